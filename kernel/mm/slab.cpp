// The general allocator and object caches, on the host heap. Every object
// carries a header that names its owner and kind, so that frees can be
// checked and a module's leftovers named.
#include "kernel/mm/slab.h"

#include <string.h>

#include <new>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/kmem.h"
#include "kernel/mm/mm_internal.h"
#include "kernel/printk/printk.h"

namespace ksim {

// Every allocation here passes through mm_host_alloc, which puts an mm_hdr before the object,
// records its owner and registers the address; mm_host_free undoes all of this. The kmalloc family
// and the object caches are thin layers on that pair, adding owner choice, fault injection, fill
// patterns and the counts in mm_count. Both free paths ask mm_misfree first and report a bad
// pointer instead of releasing it. They then trigger a reap check now and again, which compares
// the byte counts kept here.
counters mm_count;

void *mm_host_alloc(size_t size, size_t align, unsigned int magic, struct module *owner,
		    const char *kind, const char *name)
{
	// The object starts after the header, so the host is asked for off + size bytes.
	size_t off = sizeof(mm_hdr);
	void *base;
	if (align <= 16) {
		base = host::ops->mem_alloc(off + size, 0);
	} else {
		// Rounds the header space up to the alignment, so base + off is aligned when base is. A
		// 72-byte header with align 64 would give (72 + 63) & ~63 = 128.
		off = (off + align - 1) & ~(align - 1);
		base = host::ops->mem_alloc(off + size, align);
	}
	if (!base)
		return nullptr;
	void *obj = (char *)base + off;
	mm_hdr *h = mm_hdr_of(obj);
	h->magic = magic;
	// The padding varies with the alignment, so mm_host_free needs this to get from the object
	// back to the host's base address.
	h->offset = (unsigned int)off;
	h->cache = nullptr;
	owner_add(&h->own, owner, kind, size, name);
	kernel_memory_add(obj, size, magic);
	return obj;
}

// Returns null when p is the start of a live allocation of the wanted kind, otherwise a phrase for
// the caller's report. A page's address is refused whatever kind is wanted.
const char *mm_misfree(const void *p, unsigned int want)
{
	switch (kernel_memory_tag(p)) {
	case 0:
		// No live allocation starts at p: it was freed earlier, points into the middle of one, or
		// is unknown.
		if (kernel_memory_freed(p))
			return "freed twice";
		return kernel_memory(p, 1) ? "an address inside an allocation" : "not an allocation";
	case MM_KMALLOC:
		return want == MM_KMALLOC ? nullptr : "kmalloc memory";
	case MM_VMALLOC:
		return want == MM_VMALLOC ? nullptr : "vmalloc memory";
	case MM_SLAB:
		return want == MM_SLAB ? nullptr : "an object of a cache";
	case MM_PAGE:
		return "a page's address";
	}
	return "not an allocation";
}

void mm_host_free(void *obj)
{
	mm_hdr *h = mm_hdr_of(obj);
	// The address leaves the registry before the host gets the memory back; otherwise another
	// thread could be handed the same address and have its new entry removed here.
	kernel_memory_del(obj, h->own.size);
	owner_del(&h->own);
	h->magic = MM_FREED;
	// Overwrites the object so that a stale reader sees the pattern. The size is still read from
	// the header, so owner_del must leave it intact.
	memset(obj, POISON_FREE, h->own.size);
	host::ops->mem_free((char *)obj - h->offset);
}

void *kmalloc_owner(size_t size, gfp_t flags, struct module *owner)
{
	// Checked even when the allocation would succeed at once, so a caller that may not sleep is
	// caught each time.
	if (flags & __GFP_WAIT)
		might_sleep();
	owner = pick_owner(owner);
	if (unlikely(size > KMALLOC_MAX_SIZE))
		return nullptr; // no general cache that big
	// An injected failure looks to the caller like a lack of memory. Nothing has been allocated
	// yet, so nothing needs undoing.
	if (fault_check(FAULT_KMALLOC, size, nullptr, flags, owner))
		return nullptr;
	void *p = mm_host_alloc(size, 16, MM_KMALLOC, owner, "kmalloc", nullptr);
	if (!p)
		return nullptr;
	// Memory not asked to be zeroed gets a pattern, so code that relies on fresh memory being zero
	// shows up.
	memset(p, (flags & __GFP_ZERO) ? 0 : POISON_INUSE, size);
	mm_count.kmalloc.fetch_add(1, std::memory_order_relaxed);
	mm_count.kmalloc_bytes.fetch_add((long)size, std::memory_order_relaxed);
	return p;
}

void *kzalloc_owner(size_t size, gfp_t flags, struct module *owner)
{
	return kmalloc_owner(size, flags | __GFP_ZERO, owner);
}

void *kcalloc_owner(size_t n, size_t size, gfp_t flags, struct module *owner)
{
	// Refuses a product that would wrap. With 64-bit sizes, n = 2^61 and size = 16 would multiply
	// to 0, but the limit (2^64 - 1) / 16 is below n, so the result is null. The zero test guards
	// the division.
	if (size != 0 && n > (size_t)-1 / size)
		return nullptr;
	return kmalloc_owner(n * size, flags | __GFP_ZERO, owner);
}

char *kstrdup_owner(const char *s, gfp_t flags, struct module *owner)
{
	if (!s)
		return nullptr;
	size_t n = strlen(s) + 1;
	char *p = (char *)kmalloc_owner(n, flags, owner);
	if (p)
		memcpy(p, s, n);
	return p;
}

} // namespace ksim

using namespace ksim;

void *kmalloc(size_t size, gfp_t flags)
{
	return kmalloc_owner(size, flags, nullptr);
}

void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc_owner(size, flags | __GFP_ZERO, nullptr);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kcalloc_owner(n, size, flags, nullptr);
}

char *kstrdup(const char *s, gfp_t flags)
{
	return kstrdup_owner(s, flags, nullptr);
}

// Every so many frees of a thread look whether a reap is due.
static void note_free()
{
	// One counter per thread needs no atomics; the check runs on the thread's 64th, 128th, 192nd
	// free and so on.
	static thread_local unsigned frees;
	if (++frees % 64 == 0)
		mm_reap_check();
}

void kfree(const void *p)
{
	if (!p)
		return;
	if (const char *what = mm_misfree(p, MM_KMALLOC)) {
		// A cache object is still live, so its header can name the cache it came from.
		if (kernel_memory_tag(p) == MM_SLAB)
			debug_report("kfree: %p is an object of cache %s", p,
				     kmem_cache_name(mm_hdr_of(p)->cache));
		else if (kernel_memory_freed(p))
			debug_report("kfree: %p freed twice", p);
		else
			debug_report("kfree: %p was not allocated by kmalloc (%s)", p, what);
		// The bad pointer is left alone: freeing it would damage the host heap or another owner's
		// object.
		return;
	}
	mm_hdr *h = mm_hdr_of(p);
	// Must come before mm_host_free, which poisons any lock inside the object and gives up the
	// header that holds the size.
	debug_check_no_locks_freed(p, h->own.size);
	mm_count.kmalloc.fetch_sub(1, std::memory_order_relaxed);
	mm_count.kmalloc_bytes.fetch_sub((long)h->own.size, std::memory_order_relaxed);
	mm_host_free((void *)p);
	note_free();
}

size_t ksize(const void *p)
{
	// The size asked for, without header or rounding. The pointer's kind is not checked.
	return p ? mm_hdr_of(p)->own.size : 0;
}

// Object caches. The cache keeps one reference of its own on `refs`
// besides one per live object, so the last of destroy and the final
// kmem_cache_free releases it.
struct kmem_cache {
	// Not copied, so the string must outlive the cache.
	const char *name;	// the creator's string, as the kernel keeps it
	size_t size;
	// The effective alignment, at least 16, not the one the creator passed.
	size_t align;
	unsigned long flags;
	kmem_cache_ctor_t ctor;
	kmem_cache_ctor_t dtor;
	std::atomic<long> refs;
	bool listed;		// on the name list (not yet destroyed)
	// Its owner is also charged for objects allocated without an owner of their own.
	ksim::owned own;
};

namespace {

// Guards cache_list and the listed flag of each cache.
host::mutex cache_lock;
std::vector<kmem_cache *> cache_list;

void cache_put(kmem_cache *c)
{
	// Whoever drops the last reference deletes the cache; acquire-release makes the other threads'
	// earlier writes visible to it. The caller must not touch c afterwards.
	if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		mm_count.caches.fetch_sub(1, std::memory_order_relaxed);
		delete c;
	}
}

} // namespace

kmem_cache_t *ksim::kmem_cache_create_owner(const char *name, size_t size, size_t align,
					    unsigned long flags, kmem_cache_ctor_t ctor,
					    kmem_cache_ctor_t dtor, struct module *owner)
{
	might_sleep();
	owner = pick_owner(owner);
	if (!name || in_interrupt() || size < sizeof(void *) || size > KMALLOC_MAX_SIZE || (dtor && !ctor)) {
		printk(KERN_ERR "kmem_cache_create: Early error in slab %s\n", name ? name : "(null)");
		BUG();
	}
	// Accepts 0 and powers of two: 64 & 63 is 0, while 48 & 47 is 32 and is refused.
	if ((align & (align - 1)) != 0) {
		debug_report("kmem_cache_create: bad alignment %zu for cache %s", align, name);
		return nullptr;
	}
	{
		// An early look that refuses a known name before fault injection and allocation. The lock
		// is dropped afterwards, so the check is repeated at insertion.
		host::lock_guard<host::mutex> g(cache_lock);
		for (kmem_cache *o : cache_list)
			if (strcmp(o->name, name) == 0) {
				printk(KERN_WARNING "kmem_cache_create: duplicate cache %s\n", name);
				debug_report("kmem_cache_create: duplicate cache %s", name);
				return nullptr;
			}
	}
	if (fault_check(FAULT_SLAB_CREATE, size, name, GFP_KERNEL, owner))
		return nullptr;
	// align 8 becomes 16, or 64 with SLAB_HWCACHE_ALIGN; align 128 stays 128 either way.
	size_t a = align < 16 ? 16 : align;
	if (flags & SLAB_HWCACHE_ALIGN)
		a = a < L1_CACHE_BYTES ? L1_CACHE_BYTES : a;
	kmem_cache *c = new (std::nothrow) kmem_cache;
	if (!c)
		return nullptr;
	c->name = name;
	c->size = size;
	c->align = a;
	c->flags = flags;
	c->ctor = ctor;
	c->dtor = dtor;
	c->refs.store(1, std::memory_order_relaxed);
	{
		host::lock_guard<host::mutex> g(cache_lock);
		// Another thread may have added the same name since the first look. Checking and inserting
		// under one lock hold keeps names unique.
		for (kmem_cache *o : cache_list)
			if (strcmp(o->name, name) == 0) {
				printk(KERN_WARNING "kmem_cache_create: duplicate cache %s\n", name);
				debug_report("kmem_cache_create: duplicate cache %s", name);
				delete c;
				return nullptr;
			}
		cache_list.push_back(c);
		c->listed = true;
	}
	owner_add(&c->own, owner, "kmem_cache", size, c->name);
	mm_count.caches.fetch_add(1, std::memory_order_relaxed);
	return c;
}

kmem_cache_t *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				kmem_cache_ctor_t ctor, kmem_cache_ctor_t dtor)
{
	return kmem_cache_create_owner(name, size, align, flags, ctor, dtor, nullptr);
}

// With objects still out, the cache stays as it was: listed under its
// name, its objects valid, a later destroy possible.
int kmem_cache_destroy(kmem_cache_t *c)
{
	if (!c || in_interrupt()) {
		printk(KERN_ERR "kmem_cache_destroy: %s\n", c ? "called from interrupt context" : "no cache");
		BUG();
	}
	might_sleep();
	{
		host::lock_guard<host::mutex> g(cache_lock);
		if (!c->listed) {
			debug_report("kmem_cache_destroy: cache %s destroyed twice", c->name);
			return 1;
		}
		// Leaves out the cache's own reference: refs of 4 means 3 live objects.
		long live = c->refs.load(std::memory_order_acquire) - 1;
		if (live > 0) {
			debug_report("slab error in kmem_cache_destroy(): cache `%s': Can't free all objects "
				     "(%ld still allocated)",
				     c->name, live);
			return 1;
		}
		for (auto it = cache_list.begin(); it != cache_list.end(); ++it)
			if (*it == c) {
				cache_list.erase(it);
				break;
			}
		c->listed = false;
	}
	// Before cache_put, which may delete the cache and the record inside it.
	owner_del(&c->own);
	cache_put(c);
	// its empty slabs go back with it
	mm_reap();
	return 0;
}

void *ksim::kmem_cache_alloc_owner(kmem_cache_t *c, gfp_t flags, struct module *owner)
{
	if (flags & __GFP_WAIT)
		might_sleep();
	owner = pick_owner(owner);
	if (!owner)
		owner = __atomic_load_n(&c->own.owner, __ATOMIC_RELAXED);
	if (fault_check(FAULT_SLAB, c->size, c->name, flags, owner))
		return nullptr;
	void *obj = mm_host_alloc(c->size, c->align, MM_SLAB, owner, "slab", c->name);
	if (!obj)
		return nullptr;
	// Lets kmem_cache_free refuse an object of another cache.
	mm_hdr_of(obj)->cache = c;
	c->refs.fetch_add(1, std::memory_order_relaxed);
	mm_count.cache_objects.fetch_add(1, std::memory_order_relaxed);
	mm_count.cache_bytes.fetch_add((long)c->size, std::memory_order_relaxed);
	// Filled before the constructor runs, so its values survive, even with __GFP_ZERO.
	memset(obj, (flags & __GFP_ZERO) ? 0 : POISON_INUSE, c->size);
	// Runs on every allocation, not once per slab, and is told when it may not sleep.
	if (c->ctor)
		c->ctor(obj, c, SLAB_CTOR_CONSTRUCTOR | ((flags & __GFP_WAIT) ? 0 : SLAB_CTOR_ATOMIC));
	return obj;
}

void *kmem_cache_alloc(kmem_cache_t *c, gfp_t flags)
{
	return kmem_cache_alloc_owner(c, flags, nullptr);
}

void *kmem_cache_zalloc(kmem_cache_t *c, gfp_t flags)
{
	return kmem_cache_alloc_owner(c, flags | __GFP_ZERO, nullptr);
}

void kmem_cache_free(kmem_cache_t *c, void *obj)
{
	if (!obj)
		return;
	if (const char *what = mm_misfree(obj, MM_SLAB)) {
		debug_report("kmem_cache_free: %p is not a cache object (%s)", obj, what);
		return;
	}
	mm_hdr *h = mm_hdr_of(obj);
	if (h->cache != c) {
		debug_report("kmem_cache_free: %p belongs to cache %s, not %s", obj,
			     h->cache->name, c ? c->name : "(null)");
		return;
	}
	debug_check_no_locks_freed(obj, c->size);
	// The destructor sees the object's contents, so it runs before they are poisoned.
	if (c->dtor)
		c->dtor(obj, c, 0);
	size_t size = c->size;
	mm_host_free(obj);
	mm_count.cache_objects.fetch_sub(1, std::memory_order_relaxed);
	mm_count.cache_bytes.fetch_sub((long)size, std::memory_order_relaxed);
	// The object's reference keeps c valid up to here; c may be gone after this.
	cache_put(c);
	note_free();
}

const char *kmem_cache_name(kmem_cache_t *c)
{
	return c ? c->name : "(null)";
}

size_t kmem_cache_size(kmem_cache_t *c)
{
	return c->size;
}

ksim::mm_counts ksim::mm_counters()
{
	// Each count is loaded on its own, so the values need not match one moment while other threads
	// allocate.
	mm_counts r;
	r.kmalloc = mm_count.kmalloc.load();
	r.kmalloc_bytes = mm_count.kmalloc_bytes.load();
	r.vmalloc = mm_count.vmalloc.load();
	r.vmalloc_bytes = mm_count.vmalloc_bytes.load();
	r.pages = mm_count.pages.load();
	r.caches = mm_count.caches.load();
	r.cache_objects = mm_count.cache_objects.load();
	r.mempools = mm_count.mempools.load();
	return r;
}
