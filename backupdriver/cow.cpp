/*
 * cow.cpp - the module's shared state.  Locks and counters are set up by
 * vlk_init, so each load starts them afresh.
 */
#include "backupdriver/cow.h"

struct semaphore workLock;
atomic_t session_count;
atomic_t shutdown_requested;

struct semaphore session_list_lock;
LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);

struct semaphore session_work_lock;

spinlock_t record_list_lock;
LIST_HEAD(record_list);
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;

spinlock_t cow_thread_lock;
LIST_HEAD(cow_pids_list);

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

struct task_struct *lock_debug_thread_task;
wait_queue_head_t lock_wait;
atomic_t lock_wait_count;
atomic_t lock_print_count;
struct completion lock_wait_done;
