// Memory pools: min_nr elements kept in reserve. An allocation first asks
// the pool's allocator without sleeping, then takes from the reserve, and
// for a sleeping class waits until an element comes back.
#include "kernel/mm/mempool.h"

#include <new>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/host/sync.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/mm_internal.h"
#include "kernel/mm/slab.h"

// The lock guards reserve and waiters. The callbacks, pool_data, min_nr and owner are set once at
// creation, so they are read without it.
struct mempool_s {
	ksim::host::mutex lock;
	ksim::host::cond freed;
	int min_nr;
	std::vector<void *> reserve;	// capacity min_nr, never reallocates
	int waiters;			// sleeping in mempool_alloc
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	void *pool_data;
	struct module *owner;		// elements are allocated on its behalf
	ksim::owned own;
};

using namespace ksim;

static void *pool_alloc_elem(mempool_t *pool, gfp_t gfp)
{
	owner_scope s(pool->owner);
	return pool->alloc(gfp, pool->pool_data);
}

static void pool_free_elem(mempool_t *pool, void *elem)
{
	pool->free(elem, pool->pool_data);
}

mempool_t *ksim::mempool_create_owner(int min_nr, mempool_alloc_t *alloc_fn,
				      mempool_free_t *free_fn, void *pool_data,
				      struct module *owner)
{
	might_sleep();
	// Resolved before the fault check, so that a rule sees the real owner instead of null.
	owner = pick_owner(owner);
	if (min_nr < 0 || !alloc_fn || !free_fn)
		return nullptr;
	if (fault_check(FAULT_MEMPOOL_CREATE, (size_t)min_nr, nullptr, GFP_KERNEL, owner))
		return nullptr;
	mempool_t *pool = new (std::nothrow) mempool_s;
	if (!pool)
		return nullptr;
	pool->min_nr = min_nr;
	pool->waiters = 0;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	pool->pool_data = pool_data;
	pool->owner = owner;
	// With the capacity taken here, the push_back in mempool_free never has to allocate while
	// memory is short.
	pool->reserve.reserve((size_t)min_nr);
	for (int i = 0; i < min_nr; i++) {
		void *e = pool_alloc_elem(pool, GFP_KERNEL);
		if (!e) {
			// A pool is created with its full reserve or not at all: the elements gathered so far
			// go back through free_fn. The pool is not yet registered or counted, so deleting it
			// is enough.
			for (void *x : pool->reserve)
				pool_free_elem(pool, x);
			delete pool;
			return nullptr;
		}
		pool->reserve.push_back(e);
	}
	owner_add(&pool->own, owner, "mempool",
		  sizeof(mempool_s) + (size_t)min_nr * sizeof(void *));
	mm_count.mempools.fetch_add(1, std::memory_order_relaxed);
	return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data)
{
	return mempool_create_owner(min_nr, alloc_fn, free_fn, pool_data, nullptr);
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	// Counts only what the reserve lacks: with min_nr 4 and 3 in reserve it reports 1 of 4.
	// Elements still out while the reserve is full go unnoticed.
	int have = (int)pool->reserve.size();
	if (have != pool->min_nr)
		debug_report("mempool_destroy: %d of %d elements still in use", pool->min_nr - have,
			     pool->min_nr);
	for (void *e : pool->reserve)
		pool_free_elem(pool, e);
	owner_del(&pool->own);
	mm_count.mempools.fetch_sub(1, std::memory_order_relaxed);
	delete pool;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp)
{
	if (gfp & __GFP_WAIT)
		might_sleep();
	if (fault_check(FAULT_MEMPOOL, (size_t)pool->min_nr, nullptr, gfp, pool->owner))
		return nullptr;
	// The first try keeps the reserve for when memory is really short.
	gfp_t first = (gfp & ~__GFP_WAIT) | __GFP_NOWARN | __GFP_NORETRY;
	for (;;) {
		// Called without the pool lock, since later rounds may sleep here. In the first round
		// GFP_KERNEL (0xd0) becomes 0x12c0, without __GFP_WAIT.
		void *e = pool_alloc_elem(pool, first);
		if (e)
			return e;
		host::unique_lock<host::mutex> g(pool->lock);
		if (!pool->reserve.empty()) {
			e = pool->reserve.back();
			pool->reserve.pop_back();
			return e;
		}
		if (!(gfp & __GFP_WAIT))
			return nullptr;
		// Wait for mempool_free; look at the allocator again now and then
		// in case memory came back elsewhere.
		pool->waiters++;
		// The wait releases the lock and wakes after 100 ms at the latest. With min_nr 0 nothing
		// enters the reserve, so only this timeout leads to another try.
		pool->freed.wait_for_ns(g, 100000000LL,
				     [pool] { return !pool->reserve.empty(); });
		pool->waiters--;
		if (!pool->reserve.empty()) {
			e = pool->reserve.back();
			pool->reserve.pop_back();
			return e;
		}
		// Later rounds use the caller's own flags, so the allocator may now sleep.
		first = gfp;
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	{
		host::lock_guard<host::mutex> g(pool->lock);
		// Refilling the reserve comes first: with min_nr 4, an element returned at size 3 is kept,
		// one at size 4 goes to the pool's free function. One element serves one waiter, hence
		// notify_one.
		if ((int)pool->reserve.size() < pool->min_nr) {
			pool->reserve.push_back(element);
			pool->freed.notify_one();
			return;
		}
	}
	// Reached after the lock is dropped, so the callback never runs under it.
	pool_free_elem(pool, element);
}

int ksim::mempool_reserve(const mempool_t *pool)
{
	host::lock_guard<host::mutex> g(const_cast<mempool_t *>(pool)->lock);
	return (int)pool->reserve.size();
}

int ksim::mempool_waiters(const mempool_t *pool)
{
	host::lock_guard<host::mutex> g(const_cast<mempool_t *>(pool)->lock);
	return pool->waiters;
}

void *mempool_kmalloc(gfp_t gfp, void *pool_data)
{
	// The pointer carries a number and is never dereferenced: (void *)512 asks for 512 bytes.
	return kmalloc((size_t)pool_data, gfp);
}

void *mempool_kzalloc(gfp_t gfp, void *pool_data)
{
	return kzalloc((size_t)pool_data, gfp);
}

void mempool_kfree(void *element, void *pool_data)
{
	kfree(element);
}

void *mempool_alloc_slab(gfp_t gfp, void *pool_data)
{
	return kmem_cache_alloc((kmem_cache_t *)pool_data, gfp);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free((kmem_cache_t *)pool_data, element);
}
