/*
 * cow_main.cpp - module globals, load and unload, the object caches and the
 * allocation helpers.
 */
#include "backupdriver/cow.h"
#include "backupdriver/mrf.h"

#include "kernel/module/module.h"
#include "kernel/sched/kthread.h"

#ifndef NR_CPUS
#define NR_CPUS 255	/* processor limit of the kernel we are built for */
#endif

MODULE_VERSION(VLK_VERSION_STRING);
MODULE_DESCRIPTION(VLK_DESCRIPTION);
MODULE_LICENSE("GPL");

/* semaphores are set up by vlk_init, so each load starts them afresh */
struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;

LIST_HEAD(session_list_head);
atomic_t session_count;
LIST_HEAD(ct_list_head);

LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;

LIST_HEAD(cow_pids_list);
spinlock_t cow_thread_lock;

kmem_cache_t *record_cache;
kmem_cache_t *saved_cache;
kmem_cache_t *cl_cache;
kmem_cache_t *fc_cache;
kmem_cache_t *rb_cache;
mempool_t *mox_bp_cache;

atomic_t total_cow_pages;
unsigned long zq_max_chunk_buffer = ZQ_MAX_CHUNK_BUFFER;

atomic_t users;
atomic_t global_shutdown = ATOMIC_INIT(1);
atomic_t shutdown_requested;

struct task_struct *lock_debug_thread_task;
wait_queue_head_t lock_wait;
atomic_t lock_wait_count;
atomic_t lock_print_count;
struct completion lock_wait_done;

struct file_operations cow_file_opts = {
	.owner = NULL,		/* set at load, before registration */
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.unlocked_ioctl = cow_ioctl_unlocked,
	.mmap = cow_mmap,
	.open = cow_open,
	.release = cow_release,
};

/*
 * Object caches and allocation helpers.
 */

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

struct change_record *alloc_change_record(void)
{
	return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *cr)
{
	free_common(record_cache, cr);
}

struct saved_info *alloc_saved_info(void)
{
	return (struct saved_info *)alloc_common(saved_cache, sizeof(struct saved_info));
}

void put_saved_info(struct saved_info *si)
{
	free_common(saved_cache, si);
}

struct chunk_list *alloc_chunk_list(void)
{
	return (struct chunk_list *)alloc_common(cl_cache, sizeof(struct chunk_list));
}

void put_chunk_list(struct chunk_list *cl)
{
	free_common(cl_cache, cl);
}

struct rb_cache *alloc_rb_cache(void)
{
	return (struct rb_cache *)alloc_common(rb_cache, sizeof(struct rb_cache));
}

void put_rb_cache(struct rb_cache *rbc)
{
	free_common(rb_cache, rbc);
}

/* the snapshot read path may sleep here, but must not start I/O */
struct rb_wl *alloc_rb_wl(void)
{
	struct rb_wl *rbwl;

	rbwl = (struct rb_wl *)kmalloc(sizeof(*rbwl), GFP_NOIO);
	if (!rbwl)
		rbwl = (struct rb_wl *)kmalloc(sizeof(*rbwl), GFP_NOIO);
	return rbwl;
}

void put_rbwl(struct rb_wl *rbwl)
{
	kfree(rbwl);
}

static void destroy_caches(void)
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
static void create_caches(void)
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

/*
 * Load and unload.
 */

int vlk_init(void)
{
	atomic_set(&global_shutdown, 1);
	atomic_set(&shutdown_requested, 0);
	atomic_set(&users, 0);

	sema_init(&session_list_lock, 1);
	sema_init(&session_work_lock, 1);
	sema_init(&workLock, 1);
	spin_lock_init(&cow_thread_lock);
	atomic_set(&total_cow_pages, 0);
	spin_lock_init(&record_list_lock);
	atomic_set(&record_list_lenght, 0);
	atomic_set(&record_list_unblock, 0);
	init_waitqueue_head(&record_list_wait_queue);

	if (!init_mrf_hash()) {
		printk(VLK_ERR "Could not init mrf hash!\n", VLK_TAG);
		return -1;
	}

	create_caches();

	mox_bp_cache = mempool_create(MOX_BP_POOL_SIZE, mempool_kmalloc, mempool_kfree,
				      (void *)sizeof(struct bio_pair));
	if (!mox_bp_cache) {
		printk(VLK_ERR "Could not create mox bp cache.\n", VLK_TAG);
		goto out_destroy_caches;
	}

	cow_file_opts.owner = THIS_MODULE;
	if (register_chrdev(VLK_CTL_MAJOR, VLK_CTL_NAME, &cow_file_opts) < 0) {
		printk(VLK_ERR "Could not register char device.\n", VLK_TAG);
		goto out_destroy_caches;
	}

	printk(VLK_INFO "vlk driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", VLK_TAG,
	       VLK_VERSION_MAJOR, VLK_VERSION_MINOR, VLK_VERSION_MAINT,
	       VLK_VERSION_BUILD, NR_CPUS);

	atomic_set(&global_shutdown, 0);
	atomic_set(&lock_wait_count, 0);
	atomic_set(&lock_print_count, 0);
	init_waitqueue_head(&lock_wait);
	init_completion(&lock_wait_done);

	lock_debug_thread_task = kthread_create(lock_debug_thread, NULL, "vlk_watchdog");
	if (IS_ERR(lock_debug_thread_task)) {
		/* the driver runs without its watchdog */
		printk(VLK_ERR "vlk watchdog failed to start!\n", VLK_TAG);
		lock_debug_thread_task = NULL;
	} else {
		wake_up_process(lock_debug_thread_task);
		wait_for_completion(&lock_wait_done);
	}
	return 0;

out_destroy_caches:
	/* the caches that exist, then the pool if it does; never the char device */
	destroy_caches();
	free_mrf_hash();
	return -1;
}

/* 0 when every session was stopped, 1 otherwise; also the Unload command */
int vlk_unload(void)
{
	int ret = 0;

	vlk_down(&workLock);

	/* from here on every start is refused, also if this unload fails */
	atomic_set(&shutdown_requested, 1);

	if (stop_all_vlk_sessions()) {
		printk(VLK_ERR "could not stop all vlk sessions!\n", VLK_TAG);
		ret = 1;
		goto out_unlock;
	}

	stop_all_cts();
	shutdown_flush_changed_recores();
	free_mrf_hash();
	printk(VLK_INFO "vlk driver has been shutdown.\n", VLK_TAG);

out_unlock:
	up(&workLock);
	return ret;
}

void vlk_exit(void)
{
	INIT_COMPLETION(lock_wait_done);
	atomic_set(&global_shutdown, 1);

	if (lock_debug_thread_task) {
		kthread_stop(lock_debug_thread_task);
		lock_debug_thread_task = NULL;
	}

	vlk_unload();

	unregister_chrdev(VLK_CTL_MAJOR, VLK_CTL_NAME);
	destroy_caches();
	printk(VLK_INFO "driver unloaded.\n", VLK_TAG);
}

module_init(vlk_init);
module_exit(vlk_exit);
