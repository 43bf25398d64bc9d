/*
 * cow_cache.cpp - the object caches and the allocation helpers.
 */
#include "backupdriver/cow_cache.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
/* the records the caches hold, for their sizes */
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_tree.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/fc.h"

kmem_cache_t *kmem_cache_create_zq(const char *name, size_t size)
{
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
}

/* request and completion context: never sleeps, one retry */
void *alloc_common(kmem_cache_t *cache, size_t size)
{
	void *p;

	if (cache) {
		p = kmem_cache_alloc(cache, GFP_ATOMIC | __GFP_NOWARN);
		if (!p)
			p = kmem_cache_alloc(cache, GFP_ATOMIC | __GFP_NOWARN);
	} else {
		p = kmalloc(size, GFP_ATOMIC | __GFP_NOWARN);
		if (!p)
			p = kmalloc(size, GFP_ATOMIC | __GFP_NOWARN);
	}
	return p;
}

void free_common(kmem_cache_t *cache, void *p)
{
	if (cache)
		kmem_cache_free(cache, p);
	else
		kfree(p);
}

void destroy_caches(void)
{
	if (record_cache) {
		kmem_cache_destroy(record_cache);
		record_cache = NULL;
	}
	if (saved_cache) {
		kmem_cache_destroy(saved_cache);
		saved_cache = NULL;
	}
	if (cl_cache) {
		kmem_cache_destroy(cl_cache);
		cl_cache = NULL;
	}
	if (fc_cache) {
		kmem_cache_destroy(fc_cache);
		fc_cache = NULL;
	}
	if (rb_cache) {
		kmem_cache_destroy(rb_cache);
		rb_cache = NULL;
	}
	if (mox_bp_cache) {
		mempool_destroy(mox_bp_cache);
		mox_bp_cache = NULL;
	}
}

/* a missing cache is tolerated: its objects come from kmalloc instead */
void create_caches(void)
{
	record_cache = kmem_cache_create_zq("mox_record_cache", sizeof(struct change_record));
	if (!record_cache)
		printk(VLK_ERR "Could not create mox record cache.\n", VLK_TAG);

	saved_cache = kmem_cache_create_zq("mox_saved_cache", sizeof(struct saved_info));
	if (!saved_cache)
		printk(VLK_ERR "Could not create mox saved cache.\n", VLK_TAG);

	cl_cache = kmem_cache_create_zq("mox_chunk_list_cache", sizeof(struct chunk_list));
	if (!cl_cache)
		printk(VLK_ERR "Could not create mox cunk list cache.\n", VLK_TAG);

	fc_cache = kmem_cache_create_zq("mox_fc_cache", sizeof(struct file_copy));
	if (!fc_cache)
		printk(VLK_ERR "Could not create mox fc cache.\n", VLK_TAG);

	rb_cache = kmem_cache_create_zq("mox_rb_cache", sizeof(struct rb_cache));
	if (!rb_cache)
		printk(VLK_ERR "Could not create mox rb cache.\n", VLK_TAG);
}
