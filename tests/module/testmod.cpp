// A module that allocates one of everything at load.
#include "tests/module/testmod.h"

#include "kernel/errno.h"
#include "kernel/mm/mempool.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/mm/vmalloc.h"
#include "kernel/module/module.h"

testmod_ctl testmod;

static void *buf;
static void *table;
static struct page *pg;
static kmem_cache_t *cache;
static void *obj;
static mempool_t *pool;

// Each pointer is cleared once its memory is freed, so a second call skips what is gone. That lets
// testmod_free_leftovers run after an exit that leaked and release just the kept allocations.
static void free_all(bool keep_kmalloc, bool keep_vmalloc, bool keep_page, bool keep_object,
		     bool keep_cache, bool keep_pool)
{
	if (buf && !keep_kmalloc) {
		kfree(buf);
		buf = nullptr;
	}
	if (table && !keep_vmalloc) {
		vfree(table);
		table = nullptr;
	}
	if (pg && !keep_page) {
		__free_page(pg);
		pg = nullptr;
	}
	if (obj && !keep_object) {
		kmem_cache_free(cache, obj);
		obj = nullptr;
	}
	// The object must go back before its cache is destroyed. With keep_object set, obj stays
	// non-null here, so the cache survives too, even when keep_cache is false.
	if (cache && !keep_cache && !obj) {
		kmem_cache_destroy(cache);
		cache = nullptr;
	}
	if (pool && !keep_pool) {
		mempool_destroy(pool);
		pool = nullptr;
	}
}

static int testmod_init(void)
{
	testmod.inits++;
	buf = kmalloc(123, GFP_KERNEL);
	table = vmalloc(10000);
	pg = alloc_page(GFP_KERNEL);
	cache = kmem_cache_create("mmtest_cache", 56, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
	obj = cache ? kmem_cache_alloc(cache, GFP_KERNEL) : nullptr;
	// The last argument is the element size carried in a pointer: mempool_kmalloc turns it back
	// into 248 bytes. The pool keeps 4 elements in reserve.
	pool = mempool_create(4, mempool_kmalloc, mempool_kfree, (void *)248);
	// The cache needs no test of its own, because a null cache leaves obj null.
	if (!buf || !table || !pg || !obj || !pool) {
		free_all(false, false, false, false, false, false);
		return -ENOMEM;
	}
	// A requested failure comes after all the allocations, so with leak_on_failure set all of them
	// stay held in the static pointers.
	if (testmod.init_result != 0) {
		if (!testmod.leak_on_failure)
			free_all(false, false, false, false, false, false);
		return testmod.init_result;
	}
	return 0;
}

static void testmod_exit(void)
{
	testmod.exits++;
	free_all(testmod.leak_kmalloc, testmod.leak_vmalloc, testmod.leak_page, testmod.leak_object,
		 testmod.leak_cache, testmod.leak_pool);
}

module_init(testmod_init);
module_exit(testmod_exit);
MODULE_VERSION("1.2.3 build 4");
MODULE_DESCRIPTION("Allocation test module");
MODULE_LICENSE("GPL");
MODULE_AUTHOR("Test Author");

struct module *testmod_module()
{
	return THIS_MODULE;
}

void *testmod_kmalloc(size_t n)
{
	return kmalloc(n, GFP_KERNEL);
}

void testmod_free_leftovers()
{
	free_all(false, false, false, false, false, false);
}

struct mempool_s *testmod_pool()
{
	return pool;
}

struct kmem_cache *testmod_cache()
{
	return cache;
}

void testmod_churn(int rounds)
{
	for (int i = 0; i < rounds; i++) {
		// Sizes run from 64 to 163 bytes and start over: i = 99 gives 163, i = 100 gives 64.
		void *k = kmalloc(64 + i % 100, GFP_NOIO);
		struct page *p = alloc_page(GFP_NOFS);
		void *o = kmem_cache_alloc(cache, GFP_ATOMIC);
		void *e = mempool_alloc(pool, GFP_NOIO);
		kfree(k);
		__free_page(p);
		kmem_cache_free(cache, o);
		mempool_free(e, pool);
	}
}
