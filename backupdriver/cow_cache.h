/*
 * cow_cache.h - the object caches of the module (their pointers are in
 * cow.h) and the allocation that falls back to the general allocator when
 * a cache could not be made at load.  Each record's own alloc_/put_ pair is
 * beside the record.
 */
#ifndef VLK_COW_CACHE_H
#define VLK_COW_CACHE_H

#include "kernel/types.h"
#include "kernel/mm/slab.h"

kmem_cache_t *kmem_cache_create_zq(const char *name, size_t size);
/* never sleeps */
void *alloc_common(kmem_cache_t *cache, size_t size);
void free_common(kmem_cache_t *cache, void *p);

/* at load: a cache that could not be made is logged and left out */
void create_caches(void);
/* the caches that exist, and the bio pair pool if it does */
void destroy_caches(void);

#endif /* VLK_COW_CACHE_H */
