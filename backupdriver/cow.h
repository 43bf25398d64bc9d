/*
 * cow.h - module-wide state of vlkdriver: the global locks, lists and
 * counters, the object caches and the small records they hold, the
 * allocation helpers, the log format and the control device entry points.
 *
 * Every module global is declared here and defined in cow_main.cpp; the
 * hook table's own two are in mrf.h.
 */
#ifndef VLK_COW_H
#define VLK_COW_H

#include "kernel/types.h"
#include "kernel/errno.h"
#include "kernel/lib/list.h"
#include "kernel/lib/rbtree.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/wait.h"
#include "kernel/sync/completion.h"
#include "kernel/sched/sched.h"
#include "kernel/printk/printk.h"
#include "kernel/mm/gfp.h"
#include "kernel/mm/slab.h"
#include "kernel/mm/mempool.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/fs/fs.h"

#include "backupdriver/vlkdriver.h"

struct cow_session;
struct cow_chunk;
struct if_chunk;
struct ct_session;
struct block_device;
struct poll_table_struct;
struct vm_area_struct;

/*
 * Log lines: one printk each, level, tag, "ERROR: " or "INFO: ", message.
 *	printk(VLK_ERR "ioctl command not found.\n", VLK_TAG);
 * Warnings keep "INFO: " in their text.
 */
#define VLK_TAG		"vlk"
#define VLK_ERR		KERN_ERR "%s: ERROR: "
#define VLK_INFO	KERN_INFO "%s: INFO: "
#define VLK_WARN	KERN_WARNING "%s: INFO: "

/* version reported by GetVersion and logged at load */
#define VLK_VERSION_MAJOR	4
#define VLK_VERSION_MINOR	6
#define VLK_VERSION_MAINT	0
#define VLK_VERSION_BUILD	27
#define VLK_VERSION_STRING	"4.6.0 build 27"
#define VLK_DESCRIPTION		"Linux Velk Driver"

#define VLK_MAX_SESSIONS	16	/* active sessions at most */
#define MOX_BP_POOL_SIZE	256	/* bio pairs kept for snapshot splits */
#define ZQ_MAX_CHUNK_BUFFER	160	/* in-memory chunk copies per session */

/* result of the obsolete start command */
#define VLK_OBSOLETE_START	-255

/*
 * Records held by the object caches.
 */

/* one queued write of a tracked area (record_cache) */
struct change_record {
	u64 major;			/* of the written device */
	u64 minor;
	sector_t start_sector;
	sector_t num_sectors;		/* partial last sector counts whole */
	struct ct_session *cts;		/* session the record belongs to */
	struct list_head list;		/* in record_list */
};

/* a read registration: snapshot reads of one chunk going to the origin */
struct rb_wl {
	struct rb_node node;		/* in write_locks or write_locked */
	sector_t n;			/* chunk number (key) */
	sector_t reads;			/* snapshot reads in progress */
	sector_t writes;		/* origin writes waiting for them */
	atomic_t done;			/* raised once reads fell to 0 */
	wait_queue_head_t wait;		/* origin writes sleep here */
};

/* bio fields overwritten by a snapshot read sent to the origin (saved_cache) */
struct saved_info {
	unsigned int bi_size;
	sector_t bi_sector;
	void *bi_private;
	bio_end_io_t *bi_end_io;
	struct block_device *bi_bdev;	/* the snapshot block device */
	unsigned short bi_idx;
	struct cow_session *cs;		/* holds one session user */
	struct rb_wl *rbwl;		/* read registration, or none */
};

/* one affected chunk of one session for one request (cl_cache) */
struct chunk_list {
	sector_t chunk;			/* chunk number in the session's device */
	struct cow_session *cs;		/* origin path only */
	struct cow_chunk *cc;		/* preserved mapping when gathered */
	struct if_chunk *ic;		/* in-flight record we hold a reference on */
	struct rb_wl *rbwl;		/* read registration we count a write on */
	struct bio *bio;		/* snapshot path: the piece in this chunk */
	int new_ic;			/* 1: this request made ic and copies */
	struct list_head list;		/* in the request's list, gathering order */
};

struct file_copy;
typedef void (file_copy_end_io)(struct file_copy *fc, int err);

/* one transfer between a chunk and the cow file (fc_cache) */
struct file_copy {
	unsigned long rw;		/* 1 bio -> file, 0 file -> bio */
	struct bio *bio;		/* all bi_vcnt vectors are moved */
	struct cow_chunk *cc;		/* where the chunk lives in the cow file */
	struct completion event;	/* origin read of a copy bio done */
	unsigned int saved_size;	/* bio size across the origin read */
	loff_t file_start;		/* byte offset in the worker's file */
	loff_t disk_start;		/* byte offset in the session's device */
	sector_t size;			/* bio size after the last page */
	file_copy_end_io *end_io;	/* called exactly once */
	struct list_head fc_list;	/* in the in-flight chunk's fc_list_head */
};

/* a node of a request's page tree (rb_cache) */
struct rb_cache {
	struct rb_node node;
	sector_t n;			/* absolute disk sector of the page */
	struct page *p;			/* private copy of those 4096 bytes */
};

/*
 * Module globals.
 *
 * Lock order: workLock before session_list_lock; session_list_lock and
 * session_work_lock are never held together.  Under session_work_lock the
 * spinlocks are taken one at a time.
 */
extern struct semaphore workLock;		/* start, stop, unload, lookups by id */
extern struct semaphore session_list_lock;	/* session_list_head */
extern struct semaphore session_work_lock;	/* affected and in-flight chunks */

extern struct list_head session_list_head;	/* started cow_sessions, by list */
extern atomic_t session_count;		/* started sessions; changed under workLock,
						   read anywhere */
extern struct list_head ct_list_head;		/* change-tracking sessions */

extern struct list_head record_list;		/* queued change records */
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;

extern struct list_head cow_pids_list;		/* registered I/O worker threads */
extern spinlock_t cow_thread_lock;

extern kmem_cache_t *record_cache;		/* struct change_record */
extern kmem_cache_t *saved_cache;		/* struct saved_info */
extern kmem_cache_t *cl_cache;			/* struct chunk_list */
extern kmem_cache_t *fc_cache;			/* struct file_copy */
extern kmem_cache_t *rb_cache;			/* struct rb_cache */
extern mempool_t *mox_bp_cache;			/* bio pairs for bio_split */

extern atomic_t total_cow_pages;		/* pages held by chunk copies */
extern unsigned long zq_max_chunk_buffer;

extern atomic_t users;				/* open control handles */
extern atomic_t global_shutdown;		/* 1 while not running */
extern atomic_t shutdown_requested;		/* no new sessions; never cleared */

extern struct task_struct *lock_debug_thread_task;	/* watchdog, or none */
extern wait_queue_head_t lock_wait;
extern atomic_t lock_wait_count;
extern atomic_t lock_print_count;
extern struct completion lock_wait_done;

extern struct file_operations cow_file_opts;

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

/*
 * Allocation helpers.  alloc_common/free_common never sleep and fall back
 * to the general allocator when a cache could not be created at load.
 */
kmem_cache_t *kmem_cache_create_zq(const char *name, size_t size);
void *alloc_common(kmem_cache_t *cache, size_t size);
void free_common(kmem_cache_t *cache, void *p);

struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *cr);
struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *si);
struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *rbc);
/* may sleep (GFP_NOIO) */
struct rb_wl *alloc_rb_wl(void);
void put_rbwl(struct rb_wl *rbwl);

/* module lifecycle */
int vlk_init(void);
void vlk_exit(void);
int vlk_unload(void);

/* control device */
int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
int cow_ioctl(struct inode *inode, struct file *file, unsigned int command, unsigned long arg);
long cow_ioctl_unlocked(struct file *file, unsigned int command, unsigned long arg);

/* command handlers, one per command value of vlkdriver.h */
int handle_ioctlStartVK(unsigned long arg);
int handle_ioctlStopVK(unsigned long arg);
int handle_ioctlGetVKList(unsigned long arg);
int handle_ioctlGetVKDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlGetVKList2(unsigned long arg);
int handle_ioctlGetVKListCount(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int handle_ioctlStartVK2(unsigned long arg);
int handel_RunIOThread(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);

void ioctl_get_version(struct version_info *vi);

/*
 * Teardown steps of unload and of the last close (session_start.cpp,
 * session_cts.cpp, cow_records.cpp).
 */
int stop_all_vlk_sessions(void);
void stop_all_cts(void);
void clear_all_cts(void);
void safe_flush_changed_records(void);
void shutdown_flush_changed_recores(void);

/* watchdog thread (cow_watchdog.cpp) */
int lock_debug_thread(void *data);

/* ---- sessions, chunks and file copies ---- */
/* session-side declarations (drv-session) */

/* empty a page tree: nodes and their pages (cow_copy.cpp) */
void rb_free_node_and_page(struct rb_root *root);
/* empty a tree of nodes without pages of their own (cow_copy.cpp) */
void rb_free_node(struct rb_root *root);

/* ---- chunk copy and write interception (cow_copy.cpp, cow_request.cpp) ---- */

/* returns once every request that was inside cow_request has left; may sleep */
void wait_for_cow_requests(void);

/*
 * Chunk copy (cow_copy.cpp).  copy_chunk runs in the intercepted request's
 * context with no lock held and sleeps; the caller made ic and holds both
 * its gates.  rb is the request's page tree, or NULL with one session.
 */
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic,
			     struct block_device *bdev, make_request_fn *savedMRF,
			     struct rb_root *rb, struct bio *merge_bio,
			     unsigned int *copied);
void init_copy_bio(struct bio *bio, struct block_device *bdev,
		   struct file_copy *fc, sector_t chunk, sector_t chunk_size,
		   sector_t offset, sector_t sector_offset, sector_t sector_shift);
struct bio *alloc_bio(int nr_iovecs);
struct page *alloc_one_page(void);
int cow_bio_endIO(struct bio *bio, unsigned int bytes_done, int err);
/* completes bio over all it has left */
void bio_endIO(struct bio *bio, int err);
void fc_copy_end_io(struct file_copy *fc, int err);

/* page tree shared by the copies of one request */
int read_from_page_cache(struct rb_root *rb, struct bio *bio);
void cache_pages(struct rb_root *rb, struct bio *bio, sector_t sector);
struct page *rb_search(struct rb_root *root, sector_t n);
void rb_insert(struct rb_root *root, struct rb_cache *rbc);

/*
 * Copies between bio and the in-flight pages of ic where they overlap:
 * rw 1 bio -> chunk, 0 chunk -> bio.  Returns the bytes copied.  Caller
 * holds ic->virt_lock or is the copier.
 */
int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic,
		   struct cow_chunk *cc, struct bio *bio, int rw);
int bvec_to_if_chunk(struct if_chunk *ic, struct bio_vec *bvec, loff_t pos,
		     int rw);
int bvec_to_if_bvec(struct bio_vec *bvec, loff_t pos, struct bio_vec *fvec,
		    loff_t fpos, int rw);
loff_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc,
			 struct bio *bio);

/* Write interception (cow_request.cpp): the origin disks' request function. */
int cow_request(request_queue_t *q, struct bio *bio);
int __cow_request(request_queue_t *q, struct bio *bio);
/* caller holds session_work_lock */
int get_affected_chunks(struct cow_session *cs, struct bio *bio,
			struct list_head *head);
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio);

/* read registrations; caller holds the session's write_list_lock */
struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t n);
void rb_instert_wl(struct rb_root *root, struct rb_wl *rbwl);
/* marks the reads of rbwl done and wakes the writers waiting on it */
void finish_read(struct rb_wl *rbwl);
/* sleeps until finish_read; no lock held */
void wait_for_read(struct rb_wl *rbwl);

/* ---- change record queue (cow_records.cpp) ---- */

/*
 * One record per write of an enabled session; virt 1 for a write to a
 * snapshot device.  An origin write is recorded for its sectors inside
 * the area only, and not at all when it has none there.  Never sleeps; a
 * null or disabled cts records nothing.
 */
void record_change(struct ct_session *cts, struct bio *bio, int virt);
/* take up to crr->size records into cru; fills tracking and inqueue */
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
				 struct change_record_usr_v2 *cru);
/* queued records let go of cts (null: of every session) before it is freed */
void detach_changed_records(struct ct_session *cts);

/* ---- I/O worker threads (cow_worker.cpp) ---- */
struct user_buffer;

/* idle wait of a worker between batches, in ticks */
#define COW_IO_IDLE_TIMEOUT	5000
/* how long ThreadWaitTimeout waits for a worker to arrive, in ticks */
#define COW_THREAD_WAIT_TIMEOUT	30000

/* registry of worker thread ids (cow_pids_list under cow_thread_lock) */
int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);

/* the worker: runs inside RunIOThread until its session is gone */
void runIOThread(struct zq_thread_info zti);
/* enough ordinary chunks wait for worker t to write a batch now */
int worker_batch_due(struct io_thread_info *info, struct io_thread *t);
void adjust_thread_properites(int id, int thread_id);
int statfs(struct file *file, struct kstatfs *st);
/* one queued chunk: its file copies run under virt_lock */
void do_ic_io(struct cow_session *cs, struct if_chunk *ic,
	      struct user_buffer *ub, struct file *file);
/* a session without workers: fail all queued work, no I/O */
void runIOCleanup(struct cow_session *cs);

/* ---- snapshot device request path (cow_virt.cpp) ---- */

/* one snapshot device request, in the request function's frame */
struct handle_io {
	struct cow_session *cs;		/* behind the snapshot device */
	struct chunk_list *cl;		/* the piece being handled */
	struct block_device *bdev;	/* origin's whole disk */
	make_request_fn *mrf;		/* origin's function below our hook */
	struct bio *bio;		/* the piece's bio */
};

/* the snapshot devices' make_request function */
int virt_request(request_queue_t *q, struct bio *bio);
int __virt_request(request_queue_t *q, struct bio *bio);
/* caller holds session_work_lock; rw 0 read, 1 write */
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);
/* failed sessions only: 1 when the cache served the bio */
int cached_io(struct cow_session *cs, struct bio *bio, int rw);
/* completion of a snapshot read sent to the origin */
int vrt_bio_endIO(struct bio *bio, unsigned int size, int err);
void save_info(struct bio *bio, struct saved_info *si);
void restore_info(struct saved_info *si, struct bio *bio);

/*
 * One piece within one chunk: 0 or the bytes copied when the piece was
 * completed or handed on, -1 when neither (the caller completes it).
 */
int handle_virt_read(struct handle_io *hio);
int handle_virt_write(struct handle_io *hio);
/* file copy completion of a piece served from the cow file */
void virt_fc_end_io(struct file_copy *fc, int err);

/* ---- session queries (cow_query.cpp) and lock report (cow_watchdog.cpp) ---- */

/* record transfer of the control device (cow_ioctl.cpp) */
/* a zeroed kernel copy of the whole record, or none (messages may be null) */
void *get_user_record(unsigned long arg, size_t size, const char *nomem_msg,
		      const char *nocopy_msg);
/* 0, or -1 when the whole record could not be copied out */
int put_user_record(unsigned long arg, const void *rec, size_t size, const char *msg);
/* the snapshot request every session command takes, by the same rules */
struct snap_shot_request *get_snap_request(unsigned long arg);
int put_snap_request(unsigned long arg, const struct snap_shot_request *req);

/*
 * Lookups of the query commands.  Each takes session_list_lock for its walk
 * and drops it before anything is copied to user space.
 */
int ioctl_get_session_list_count(void);
/* fills sl[0..size) in start order, at most one entry per session */
int ioctl_get_session_list(struct session_list *sl, int size);
/* 0 and ssr->id set when a session is on major:minor, else 255 */
int ioctl_get_vlk_device(struct snap_shot_request *ssr);
/* 0 when the session with gs->id was found, else 255 */
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
/* always 0: an unknown id reads "NO ERROR" */
int ioctl_get_session_error(struct get_string *gs);
/* 0 when set or when no session has the id, 1 when refused */
int ioctl_set_session_file(struct set_cow_file *scf);

/* lock probes: 0 when obtained (caller releases), 1 when never free */
int lock_debug_lock(spinlock_t *lock);		/* release with spin_unlock_irq */
int lock_debug_sem_lock(struct semaphore *sem);	/* release with up */
/* asks the watchdog for a full report */
int ioctl_list_locks(void);

#endif /* VLK_COW_H */
