// Page blocks: page structs and page-aligned data on the host heap.
#include "kernel/mm/page.h"

#include <string.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/kmem.h"
#include "kernel/mm/mm_internal.h"
#include "kernel/printk/printk.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define page_poison_range(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define page_unpoison_range(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define page_poison_range(p, n) ((void)(p), (void)(n))
#define page_unpoison_range(p, n) ((void)(p), (void)(n))
#endif
#define page_poison(p) page_poison_range((p), PAGE_SIZE)
#define page_unpoison(p) page_unpoison_range((p), PAGE_SIZE)

namespace ksim {

static std::atomic<long> zone_stat[NR_VM_ZONE_STAT_ITEMS];

// Freed page structs keep this as their address, so a second free is
// caught while the struct is still readable.
static void *const PAGE_FREED = (void *)0x6672656570616765UL;

// Single pages come from regions of 512 page frames mapped from the host,
// their structs in the region's head: the host heap would keep what the
// driver frees mixed with small objects that pin it, and a page freed by
// another thread than the one that took it (a worker freeing a writer's copy
// pages) would wait for the lock of the taker's heap arena. Each thread keeps
// a few freed pages; batches move between it and the regions under one
// lock. A region whose pages are all free goes back to the host at once,
// as 2.6.18 gives freed pages back to the buddy allocator; mm_reap() gives
// the host the bytes of the free pages of the others. Free pages are
// poisoned under AddressSanitizer, so a use after free is still caught.
constexpr unsigned region_pages = 512;

struct page_region {
	char *data;			// region_pages pages
	unsigned long map_bytes;	// of the whole mapping, head included
	unsigned nfree;
	unsigned dirty;			// pages freed since the last discard
	size_t partial_at;		// in page_partial, or npos when full
	unsigned short free_slot[region_pages];
	struct page desc[region_pages];
};
constexpr size_t npos = (size_t)-1;
constexpr unsigned long region_head = (sizeof(page_region) + PAGE_SIZE - 1) & PAGE_MASK;

struct cached_page {
	struct page *page;
	page_region *region;
};
static const size_t page_local_max = 64, page_batch = 32;

static void *page_data(const cached_page &c)
{
	return c.region->data + (unsigned long)(c.page - c.region->desc) * PAGE_SIZE;
}

static host::mutex &page_pool_lock()
{
	static host::mutex *m = new host::mutex; // outlives static destructors
	return *m;
}
// Regions with a free page, under page_pool_lock.
static std::vector<page_region *> &page_partial()
{
	static auto *v = new std::vector<page_region *>;
	return *v;
}
static long page_regions; // mapped, under page_pool_lock

static void __region_unlist(page_region *r)
{
	auto &v = page_partial();
	v[r->partial_at] = v.back();
	v[r->partial_at]->partial_at = r->partial_at;
	v.pop_back();
	r->partial_at = npos;
}

static page_region *__region_map()
{
	unsigned long bytes = region_head + region_pages * PAGE_SIZE;
	void *m = host::ops->map(bytes);
	if (!m)
		return nullptr;
	page_region *r = (page_region *)m;
	r->data = (char *)m + region_head;
	r->map_bytes = bytes;
	r->nfree = region_pages;
	r->dirty = 0;
	for (unsigned i = 0; i < region_pages; i++)
		r->free_slot[i] = (unsigned short)(region_pages - 1 - i);
	r->partial_at = page_partial().size();
	page_partial().push_back(r);
	page_regions++;
	return r;
}

static void __region_unmap(page_region *r)
{
	if (r->partial_at != npos)
		__region_unlist(r);
	page_regions--;
	page_unpoison_range(r, r->map_bytes);
	host::ops->unmap(r, r->map_bytes);
}

// Takes up to n free pages into out; the number taken.
static size_t __pool_take(cached_page *out, size_t n)
{
	size_t got = 0;
	while (got < n) {
		auto &v = page_partial();
		page_region *r = v.empty() ? __region_map() : v.back();
		if (!r)
			break;
		while (got < n && r->nfree) {
			unsigned i = r->free_slot[--r->nfree];
			out[got++] = {&r->desc[i], r};
		}
		if (!r->nfree)
			__region_unlist(r);
	}
	return got;
}

static void __pool_give(const cached_page &c)
{
	page_region *r = c.region;
	r->free_slot[r->nfree++] = (unsigned short)(c.page - r->desc);
	r->dirty++;
	if (r->nfree == 1) {
		r->partial_at = page_partial().size();
		page_partial().push_back(r);
	}
	if (r->nfree == region_pages)
		__region_unmap(r);
}

struct page_local_cache;
static host::mutex &page_caches_lock()
{
	static host::mutex *m = new host::mutex;
	return *m;
}
static page_local_cache *page_caches; // every thread's, under page_caches_lock

// Lock order: page_caches_lock, a thread's cache, page_pool_lock.
struct page_local_cache {
	host::mutex m;	// its thread's, and mm_reap's
	cached_page e[page_local_max];
	size_t n = 0;
	page_local_cache *next = nullptr, **pprev = nullptr;

	page_local_cache()
	{
		host::lock_guard<host::mutex> g(page_caches_lock());
		next = page_caches;
		if (next)
			next->pprev = &next;
		page_caches = this;
		pprev = &page_caches;
	}
	~page_local_cache()
	{
		host::lock_guard<host::mutex> g(page_caches_lock());
		*pprev = next;
		if (next)
			next->pprev = pprev;
		host::lock_guard<host::mutex> c(m);
		__spill(0);
	}
	// Under m: gives the pool all but keep.
	void __spill(size_t keep)
	{
		host::lock_guard<host::mutex> g(page_pool_lock());
		while (n > keep)
			__pool_give(e[--n]);
	}
};
static thread_local page_local_cache page_local;

// A free page for order 0, or false.
static bool page_cache_take(cached_page *out)
{
	page_local_cache &l = page_local;
	host::lock_guard<host::mutex> g(l.m);
	if (!l.n) {
		host::lock_guard<host::mutex> p(page_pool_lock());
		l.n = __pool_take(l.e, page_batch);
	}
	if (!l.n)
		return false;
	*out = l.e[--l.n];
	page_unpoison_range(out->page, sizeof(struct page));
	page_unpoison(page_data(*out));
	return true;
}

static void page_cache_put(struct page *page)
{
	page_local_cache &l = page_local;
	cached_page c{page, (page_region *)page->ksim_region};
	page_poison(page_data(c));
	page_poison_range(page, sizeof(struct page));
	bool spilled = false;
	{
		host::lock_guard<host::mutex> g(l.m);
		if (l.n == page_local_max) {
			l.__spill(page_local_max - page_batch);
			spilled = true;
		}
		l.e[l.n++] = c;
	}
	if (spilled)
		mm_reap_check();
}

void page_reap()
{
	{
		host::lock_guard<host::mutex> g(page_caches_lock());
		for (page_local_cache *c = page_caches; c; c = c->next) {
			host::lock_guard<host::mutex> l(c->m);
			c->__spill(0);
		}
	}
	host::lock_guard<host::mutex> g(page_pool_lock());
	for (page_region *r : page_partial()) {
		if (!r->dirty)
			continue;
		r->dirty = 0;
		// the free pages in runs of consecutive slots
		bool is_free[region_pages] = {};
		for (unsigned i = 0; i < r->nfree; i++)
			is_free[r->free_slot[i]] = true;
		for (unsigned i = 0; i < region_pages;) {
			if (!is_free[i]) {
				i++;
				continue;
			}
			unsigned j = i;
			while (j < region_pages && is_free[j])
				j++;
			host::ops->discard(r->data + (unsigned long)i * PAGE_SIZE, (unsigned long)(j - i) * PAGE_SIZE);
			i = j;
		}
	}
}

long page_regions_mapped()
{
	host::lock_guard<host::mutex> g(page_pool_lock());
	return page_regions;
}

struct page *alloc_pages_owner(gfp_t gfp, unsigned int order, struct module *owner)
{
	if (gfp & __GFP_WAIT)
		might_sleep();
	owner = pick_owner(owner);
	if (order >= MAX_ORDER)
		return nullptr;
	size_t n = (size_t)1 << order;
	struct page *pages = nullptr;
	void *data = nullptr;
	if (!fault_check(FAULT_PAGE, PAGE_SIZE << order, nullptr, gfp, owner)) {
		cached_page c;
		if (order == 0) {
			if (page_cache_take(&c)) {
				pages = c.page;
				data = page_data(c);
			}
		} else {
			pages = (struct page *)host::ops->mem_alloc(n * sizeof(struct page), 0);
			if (pages)
				data = host::ops->mem_alloc(PAGE_SIZE << order, PAGE_SIZE);
		}
		if (pages && data) {
			memset(pages, 0, n * sizeof(struct page));
			if (order == 0)
				pages->ksim_region = c.region;
		}
	}
	if (!pages || !data) {
		if (pages)
			host::ops->mem_free(pages);
		if (!(gfp & __GFP_NOWARN))
			printk(KERN_WARNING "page allocation failure. order:%u, mode:0x%x\n", order,
			       gfp);
		return nullptr;
	}
	if (gfp & __GFP_ZERO)
		memset(data, 0, PAGE_SIZE << order);
	for (size_t i = 0; i < n; i++)
		pages[i].virtual_ = (char *)data + i * PAGE_SIZE;
	pages[0].order = order;
	pages[0]._count = 1;
	owner_add(&pages[0].ksim_own, owner, "page", PAGE_SIZE << order);
	kernel_memory_add(data, PAGE_SIZE << order, MM_PAGE);
	mm_count.pages.fetch_add((long)n, std::memory_order_relaxed);
	return pages;
}

static void free_block(struct page *page)
{
	size_t n = (size_t)1 << page->order;
	owner_del(&page->ksim_own);
	mm_count.pages.fetch_sub((long)n, std::memory_order_relaxed);
	kernel_memory_del(page->virtual_, PAGE_SIZE << page->order);
	void *data = page->virtual_;
	page->virtual_ = PAGE_FREED;
	if (page->ksim_region) {
		page_cache_put(page);
		return;
	}
	host::ops->mem_free(data);
	host::ops->mem_free(page);
}

long zone_page_state_raw(enum zone_stat_item item)
{
	return zone_stat[item].load(std::memory_order_relaxed);
}

static void zone_stat_reset()
{
	for (auto &s : zone_stat)
		s.store(0, std::memory_order_relaxed);
}

static int page_registrar = (on_shutdown(zone_stat_reset), on_shutdown(page_reap), 0);

// __get_free_pages hands out addresses; this finds their page structs.
static host::mutex addr_lock;
// Keyed by the block's first address, so an address further inside a block is not found.
static std::unordered_map<unsigned long, struct page *> addr_pages;

} // namespace ksim

using namespace ksim;

struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	return alloc_pages_owner(gfp, order, nullptr);
}

struct page *alloc_page(gfp_t gfp)
{
	return alloc_pages_owner(gfp, 0, nullptr);
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!page)
		return;
	if (page->virtual_ == PAGE_FREED) {
		debug_report("__free_pages: page %p freed twice", (void *)page);
		return;
	}
	if (page->order != order) {
		debug_report("__free_pages: page %p is of order %u, freed as order %u",
			     (void *)page, page->order, order);
		return;
	}
	int left = __atomic_sub_fetch(&page->_count, 1, __ATOMIC_ACQ_REL);
	if (left == 0) {
		debug_check_no_locks_freed(page->virtual_, PAGE_SIZE << order);
		free_block(page);
	}
	else if (left < 0)
		debug_report("__free_pages: page %p has no reference left", (void *)page);
}

void __free_page(struct page *page)
{
	__free_pages(page, 0);
}

void put_page(struct page *page)
{
	__free_pages(page, page->order);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	struct page *page = alloc_pages_owner(gfp, order, nullptr);
	if (!page)
		return 0;
	unsigned long addr = (unsigned long)page_address(page);
	host::lock_guard<host::mutex> g(addr_lock);
	addr_pages[addr] = page;
	return addr;
}

unsigned long get_zeroed_page(gfp_t gfp)
{
	return __get_free_pages(gfp | __GFP_ZERO, 0);
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	struct page *page = nullptr;
	{
		host::lock_guard<host::mutex> g(addr_lock);
		auto it = addr_pages.find(addr);
		if (it != addr_pages.end()) {
			page = it->second;
			if (page->order == order)
				addr_pages.erase(it);
		}
	}
	if (!page) {
		debug_report("free_pages: %#lx was not allocated by __get_free_pages", addr);
		return;
	}
	__free_pages(page, order);
}

void free_page(unsigned long addr)
{
	free_pages(addr, 0);
}

void inc_zone_page_state(struct page *, enum zone_stat_item item)
{
	zone_stat[item].fetch_add(1, std::memory_order_relaxed);
}

void dec_zone_page_state(struct page *, enum zone_stat_item item)
{
	zone_stat[item].fetch_sub(1, std::memory_order_relaxed);
}

void mod_zone_page_state(struct page *, enum zone_stat_item item, int delta)
{
	zone_stat[item].fetch_add(delta, std::memory_order_relaxed);
}

unsigned long global_page_state(enum zone_stat_item item)
{
	long v = zone_stat[item].load(std::memory_order_relaxed);
	// Decrements may outrun increments, so -2 reads as 0 and not as a huge unsigned value.
	// zone_page_state_raw gives the signed count.
	return v < 0 ? 0 : (unsigned long)v;
}
