// General allocator (kmalloc) and object caches (kmem_cache_*).
#pragma once

#include <stddef.h>

#include "kernel/mm/gfp.h"
#include "kernel/module/owner.h"

// The largest general cache of the kernel: kmalloc of more gives NULL.
#define KMALLOC_MAX_SIZE (128UL * 1024)

// Plain entry points: the owner is ksim::default_owner() (none outside pools).
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
char *kstrdup(const char *s, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);

// Object caches.
struct kmem_cache;
typedef struct kmem_cache kmem_cache_t;

#define SLAB_HWCACHE_ALIGN	0x00002000UL	// align objects on a cache line
#define SLAB_PANIC		0x00040000UL	// creation failure is fatal
#define SLAB_CTOR_CONSTRUCTOR	0x001UL		// ctor flag: constructing
#define SLAB_CTOR_ATOMIC	0x002UL		// ctor flag: may not sleep

#define L1_CACHE_BYTES 64

typedef void (*kmem_cache_ctor_t)(void *obj, kmem_cache_t *cache, unsigned long flags);

kmem_cache_t *kmem_cache_create(const char *name, size_t size, size_t align,
				unsigned long flags, kmem_cache_ctor_t ctor,
				kmem_cache_ctor_t dtor);
// 0 when destroyed; 1 when objects were still live (reported; the cache
// then goes away with its last object).
int kmem_cache_destroy(kmem_cache_t *cache);
void *kmem_cache_alloc(kmem_cache_t *cache, gfp_t flags);
void *kmem_cache_zalloc(kmem_cache_t *cache, gfp_t flags);
void kmem_cache_free(kmem_cache_t *cache, void *obj);
const char *kmem_cache_name(kmem_cache_t *cache);
size_t kmem_cache_size(kmem_cache_t *cache);

namespace ksim {
void *kmalloc_owner(size_t size, gfp_t flags, struct module *owner);
void *kzalloc_owner(size_t size, gfp_t flags, struct module *owner);
void *kcalloc_owner(size_t n, size_t size, gfp_t flags, struct module *owner);
char *kstrdup_owner(const char *s, gfp_t flags, struct module *owner);
kmem_cache_t *kmem_cache_create_owner(const char *name, size_t size, size_t align,
				      unsigned long flags, kmem_cache_ctor_t ctor,
				      kmem_cache_ctor_t dtor, struct module *owner);
void *kmem_cache_alloc_owner(kmem_cache_t *cache, gfp_t flags, struct module *owner);

// Live objects of the general allocator and of all caches (for tests).
struct mm_counts {
	long kmalloc, kmalloc_bytes;
	long vmalloc, vmalloc_bytes;
	long pages;		// order-0 pages, counting 2^order per block
	long caches, cache_objects;
	long mempools;
};
mm_counts mm_counters();

// Gives the host back what the allocators keep of freed memory: freed
// pages, the host heap's free space (the empty slabs of the caches). The
// allocators do it themselves when what they hold falls (as the kernel's
// cache reaper does); tests and programs may call it.
void mm_reap();
} // namespace ksim

#ifdef MODULE
#define kmalloc(size, flags) ksim::kmalloc_owner((size), (flags), KSIM_OWNER)
#define kzalloc(size, flags) ksim::kzalloc_owner((size), (flags), KSIM_OWNER)
#define kcalloc(n, size, flags) ksim::kcalloc_owner((n), (size), (flags), KSIM_OWNER)
#define kstrdup(s, flags) ksim::kstrdup_owner((s), (flags), KSIM_OWNER)
#define kmem_cache_create(name, size, align, flags, ctor, dtor) \
	ksim::kmem_cache_create_owner((name), (size), (align), (flags), (ctor), (dtor), KSIM_OWNER)
#define kmem_cache_alloc(cache, flags) ksim::kmem_cache_alloc_owner((cache), (flags), KSIM_OWNER)
#endif
