/*
 * cow_main.cpp - module load and unload.
 */
#include "backupdriver/cow_main.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session_cts.h"
#include "backupdriver/session_start.h"
#include "backupdriver/vlkdriver.h"

#include "kernel/block/bio.h"
#include "kernel/fs/fs.h"
#include "kernel/module/module.h"
#include "kernel/sched/kthread.h"

#ifndef NR_CPUS
// Only a fallback for kernel headers that leave it undefined; in this file the value is merely
// printed in the load message.
#define NR_CPUS 255	/* processor limit of the kernel we are built for */
#endif

MODULE_VERSION(VLK_VERSION_STRING);
MODULE_DESCRIPTION(VLK_DESCRIPTION);
MODULE_LICENSE("GPL");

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

	// Returns nonzero on success, unlike the 0 used elsewhere here. Nothing has been allocated
	// yet, so a plain return is enough.
	if (!init_mrf_hash()) {
		printk(VLK_ERR "Could not init mrf hash!\n", VLK_TAG);
		return -1;
	}

	create_caches();

	// Keeps MOX_BP_POOL_SIZE elements in reserve. mempool_kmalloc expects the element size in the
	// pool data pointer, hence the cast. Unlike the slab caches, this pool is required for
	// loading.
	mox_bp_cache = mempool_create(MOX_BP_POOL_SIZE, mempool_kmalloc, mempool_kfree,
				      (void *)sizeof(struct bio_pair));
	if (!mox_bp_cache) {
		printk(VLK_ERR "Could not create mox bp cache.\n", VLK_TAG);
		goto out_destroy_caches;
	}

	// Lets an open handle pin the module, so vlk_exit cannot run while the device is in use.
	cow_file_opts.owner = THIS_MODULE;
	// User space can open the device once this succeeds, so the semaphores, record queue and
	// caches have to exist by now.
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

	// The thread is created stopped, so the pointer can be checked and stored before it first
	// runs.
	lock_debug_thread_task = kthread_create(lock_debug_thread, NULL, "vlk_watchdog");
	if (IS_ERR(lock_debug_thread_task)) {
		/* the driver runs without its watchdog */
		printk(VLK_ERR "vlk watchdog failed to start!\n", VLK_TAG);
		lock_debug_thread_task = NULL;
	} else {
		wake_up_process(lock_debug_thread_task);
		// Loading blocks here until lock_wait_done is completed.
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

	// On failure, tracking, queued records and the mrf hash stay in place, as sessions still
	// running depend on them.
	if (stop_all_vlk_sessions()) {
		printk(VLK_ERR "could not stop all vlk sessions!\n", VLK_TAG);
		ret = 1;
		goto out_unlock;
	}

	// Tracking stops before the queue is emptied, so the flush need not look at a record's
	// session. The hash goes last because intercepted requests look up their original request
	// function through it.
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
		// Waits for the thread to exit, so it no longer runs module code when that is unloaded.
		kthread_stop(lock_debug_thread_task);
		lock_debug_thread_task = NULL;
	}

	vlk_unload();

	unregister_chrdev(VLK_CTL_MAJOR, VLK_CTL_NAME);
	// Comes after the sessions are stopped and the device is gone, since both paths allocate from
	// these caches.
	destroy_caches();
	printk(VLK_INFO "driver unloaded.\n", VLK_TAG);
}

module_init(vlk_init);
module_exit(vlk_exit);
