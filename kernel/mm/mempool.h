// Memory pools: a reserve of preallocated elements for allocations that
// must make progress under memory pressure.
#pragma once

#include "kernel/mm/gfp.h"
#include "kernel/module/owner.h"

typedef void *(mempool_alloc_t)(gfp_t gfp, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool_s;
typedef struct mempool_s mempool_t;

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn,
			  mempool_free_t *free_fn, void *pool_data);
void mempool_destroy(mempool_t *pool);
// Tries alloc_fn, then the reserve; a sleeping class then waits for an
// element to come back and never fails; other classes return null.
void *mempool_alloc(mempool_t *pool, gfp_t gfp);
void mempool_free(void *element, mempool_t *pool);

// Pool helpers: pool_data is the element size (cast to a pointer).
void *mempool_kmalloc(gfp_t gfp, void *pool_data);
void *mempool_kzalloc(gfp_t gfp, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
// pool_data is a kmem_cache_t.
void *mempool_alloc_slab(gfp_t gfp, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);

namespace ksim {
mempool_t *mempool_create_owner(int min_nr, mempool_alloc_t *alloc_fn,
				mempool_free_t *free_fn, void *pool_data,
				struct module *owner);
// Elements currently in the reserve.
int mempool_reserve(const mempool_t *pool);
// Tasks sleeping in mempool_alloc for an element.
int mempool_waiters(const mempool_t *pool);
}

#ifdef MODULE
#define mempool_create(min_nr, alloc_fn, free_fn, pool_data) \
	ksim::mempool_create_owner((min_nr), (alloc_fn), (free_fn), (pool_data), KSIM_OWNER)
#endif
