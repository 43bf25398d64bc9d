/*
 * cow.h - the module's shared state: every global the files of the module
 * share, each beside the lock that guards it, and the order of those locks.
 * Defined in cow.cpp; the hook table's own two are in mrf.h, the snapshot
 * devices' table in clone.h.
 *
 * Lock order: workLock before session_list_lock; session_list_lock and
 * session_work_lock are never held together.  Under session_work_lock the
 * spinlocks are taken one at a time.
 */
#ifndef VLK_COW_H
#define VLK_COW_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/wait.h"
#include "kernel/sync/completion.h"
#include "kernel/sched/sched.h"
#include "kernel/mm/slab.h"
#include "kernel/mm/mempool.h"

/* start, stop, unload, lookups by id */
extern struct semaphore workLock;
extern atomic_t session_count;		/* started sessions; changed under workLock,
						   read anywhere */
extern atomic_t shutdown_requested;		/* no new sessions; set under workLock,
						   never cleared */

/* the registry */
extern struct semaphore session_list_lock;
extern struct list_head session_list_head;	/* started cow_sessions, by list */
extern struct list_head ct_list_head;		/* change-tracking sessions; changed
						   under workLock as well */

/* affected and in-flight chunks of every session */
extern struct semaphore session_work_lock;

/* the change record queue */
extern spinlock_t record_list_lock;
extern struct list_head record_list;		/* queued change records */
extern atomic_t record_list_lenght;		/* changed under the lock, read anywhere */
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;

/* registered I/O worker threads */
extern spinlock_t cow_thread_lock;
extern struct list_head cow_pids_list;

/* the object caches: made at load, gone at exit, never changed between */
#define MOX_BP_POOL_SIZE	256	/* bio pairs kept for snapshot splits */
extern kmem_cache_t *record_cache;		/* struct change_record */
extern kmem_cache_t *saved_cache;		/* struct saved_info */
extern kmem_cache_t *cl_cache;			/* struct chunk_list */
extern kmem_cache_t *fc_cache;			/* struct file_copy */
extern kmem_cache_t *rb_cache;			/* struct rb_cache */
extern mempool_t *mox_bp_cache;			/* bio pairs for bio_split */

/* single words, no lock */
#define ZQ_MAX_CHUNK_BUFFER	160	/* in-memory chunk copies per session */
extern atomic_t total_cow_pages;		/* pages held by chunk copies */
extern unsigned long zq_max_chunk_buffer;
extern atomic_t users;				/* open control handles */
extern atomic_t global_shutdown;		/* 1 while not running */

/* the watchdog, and the lock activity it watches */
extern struct task_struct *lock_debug_thread_task;	/* or none */
extern wait_queue_head_t lock_wait;
extern atomic_t lock_wait_count;
extern atomic_t lock_print_count;
extern struct completion lock_wait_done;

/*
 * Lock activity signal, given right after every uninterruptible take of a
 * driver semaphore: the watchdog stays quiet while these keep coming.
 */
static inline void lock_wait_signal(void)
{
	atomic_inc(&lock_wait_count);
	wake_up(&lock_wait);
}

/* how the driver takes its semaphores when it must not be interrupted */
static inline void vlk_down(struct semaphore *sem)
{
	cond_resched();
	down(sem);
	lock_wait_signal();
}

#endif /* VLK_COW_H */
