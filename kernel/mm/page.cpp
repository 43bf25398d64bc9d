// Page blocks: page structs and page-aligned data on the host heap.
#include "kernel/mm/page.h"

#include <string.h>

#include <atomic>
#include <unordered_map>

#include "kernel/debug/debug.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/kmem.h"
#include "kernel/mm/mm_internal.h"
#include "kernel/printk/printk.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define page_poison(p) ASAN_POISON_MEMORY_REGION((p), PAGE_SIZE)
#define page_unpoison(p) ASAN_UNPOISON_MEMORY_REGION((p), PAGE_SIZE)
#else
#define page_poison(p) ((void)(p))
#define page_unpoison(p) ((void)(p))
#endif

namespace ksim {

static std::atomic<long> zone_stat[NR_VM_ZONE_STAT_ITEMS];

// Freed page structs keep this as their address, so a second free is
// caught while the struct is still readable.
static void *const PAGE_FREED = (void *)0x6672656570616765UL;

// Freed single pages (their struct and their bytes) wait for the next
// allocation instead of going back to the host heap. There, a page freed by
// another thread than the one that took it (a worker freeing a writer's copy
// pages) waits for the lock of the taker's heap arena: a host context switch
// for every page, which a kernel's per-CPU page lists do not have; and the
// heap would trim and fault them in again. Each thread keeps a few; batches
// move between it and a bounded shared cache under one lock. Their bytes are
// poisoned while they wait, so a use after free is still caught; sanitizer
// builds give the structs back to the heap, which watches them.
struct cached_page {
	struct page *page; // null: the struct went back to the heap
	void *data;
};
static const size_t page_local_max = 64, page_batch = 32, page_shared_max = 4096;
static host::mutex page_cache_lock;
static cached_page page_shared[page_shared_max];
static size_t page_shared_n;

static void page_block_release(const cached_page &c)
{
	page_unpoison(c.data);
	host::ops->mem_free(c.data);
	if (c.page)
		host::ops->mem_free(c.page);
}

struct page_local_cache {
	cached_page e[page_local_max];
	size_t n = 0;

	// Takes up to a batch from the shared cache.
	void refill()
	{
		host::lock_guard<host::mutex> g(page_cache_lock);
		while (n < page_batch && page_shared_n)
			e[n++] = page_shared[--page_shared_n];
	}
	// Gives all but keep to the shared cache, the heap what it cannot take.
	void spill(size_t keep)
	{
		host::lock_guard<host::mutex> g(page_cache_lock);
		while (n > keep) {
			if (page_shared_n == page_shared_max)
				page_block_release(e[--n]);
			else
				page_shared[page_shared_n++] = e[--n];
		}
	}
	~page_local_cache() { spill(0); }
};
static thread_local page_local_cache page_local;

// A cached block for order 0, or false.
static bool page_cache_take(cached_page *out)
{
	page_local_cache &l = page_local;
	if (!l.n)
		l.refill();
	if (!l.n)
		return false;
	*out = l.e[--l.n];
	page_unpoison(out->data);
	return true;
}

static void page_cache_put(struct page *page, void *data)
{
	page_local_cache &l = page_local;
	page_poison(data);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	host::ops->mem_free(page);
	page = nullptr;
#endif
	if (l.n == page_local_max)
		l.spill(page_local_max - page_batch);
	l.e[l.n++] = {page, data};
}

static void page_cache_drain()
{
	page_local.spill(0);
	host::lock_guard<host::mutex> g(page_cache_lock);
	while (page_shared_n)
		page_block_release(page_shared[--page_shared_n]);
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
		if (order == 0 && page_cache_take(&c)) {
			pages = c.page ? c.page : (struct page *)host::ops->mem_alloc(sizeof(struct page), 0);
			data = c.data;
			if (!pages)
				page_block_release(c);
		} else {
			pages = (struct page *)host::ops->mem_alloc(n * sizeof(struct page), 0);
			if (pages)
				data = host::ops->mem_alloc(PAGE_SIZE << order, PAGE_SIZE);
		}
		if (pages)
			memset(pages, 0, n * sizeof(struct page));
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
	if (page->order == 0) {
		page_cache_put(page, data);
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

static int page_registrar = (on_shutdown(zone_stat_reset), on_shutdown(page_cache_drain), 0);

// __get_free_pages hands out addresses; this finds their page structs.
static host::mutex addr_lock;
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
	return v < 0 ? 0 : (unsigned long)v;
}
