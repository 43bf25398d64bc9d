/*
 * Snapshot session record, the registry lookups, users counts, failure
 * state and release; the worker queue records every session owns.
 */
#ifndef VLK_SESSION_H
#define VLK_SESSION_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/lib/rbtree.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/wait.h"
#include "kernel/sync/completion.h"
#include "kernel/block/genhd.h"

#include "backupdriver/chunk.h"

struct bio;
struct page;
struct file;
struct block_device;
struct saved_mrf;
struct ct_session;

/* worker queue slots per session */
#define MAX_IO_THREADS		64
/* size of the failure reason buffer */
#define SESSION_ERROR_SIZE	256
/* entries at most in a session's snapshot page cache */
#define SPC_MAX_PAGES		2560

#define OTHER_NAME_SIZE		256
#define OTHER_PATH_SIZE		4096

/* one queue slot, served by the worker that took it */
struct io_thread {
	struct list_head io_list;	/* if_chunks by submit_list; io_threads_lock */
	wait_queue_head_t io_wait;	/* the slot's worker sleeps here */
	atomic_t started;		/* 1 once a worker took the slot */
	atomic_t pending_io;		/* ordinary chunks queued, not done */
	atomic_t pending_anon_io;	/* snapshot io chunks queued, not done */
	sector_t thread_pos;		/* next free slot in the worker's file */
};

/* a session's worker table */
struct io_thread_info {
	struct io_thread *io_threads[MAX_IO_THREADS];	/* all allocated up front */
	atomic_t io_threads_started;	/* slots taken; never lowered */
	atomic_t io_threads_stop;	/* session is stopping */
	spinlock_t io_threads_lock;	/* io_lists, slot taking, assignment */
	struct completion io_thread_done;	/* once per registration */
};

/* one registered worker thread (cow_pids_list, cow_thread_lock) */
struct cow_pid_tracker {
	int pid;
	struct list_head list;
};

/* timings of the snapshot, filled at start */
struct snap_info {
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
	unsigned long snap_time;
};

/* names of the session */
struct other_info {
	char device_name[OTHER_NAME_SIZE];
	char device_path[OTHER_PATH_SIZE];
	char backing_file[OTHER_PATH_SIZE];
	char backing_device[OTHER_PATH_SIZE];
};

/* pages written to the snapshot device after the session failed */
struct simple_page_cache {
	int size;			/* entries */
	struct list_head list;		/* most recently used first */
	spinlock_t lock;
};

struct simple_cached_page {
	sector_t sector;		/* first sector of the write that stored it */
	struct page *page;		/* data from offset 0 */
	struct list_head list;
};

struct cow_session {
	dev_t dev;			/* origin as requested: major << 20 | minor */
	int major;			/* origin's disk */
	int first_minor;		/* origin's disk */
	struct hd_struct part;		/* copy: only start_sect, nr_sects used */
	unsigned int hw_sector_size;
	int clone_id;			/* snapshot minor, 1..254; 0 before start */
	int mode;

	sector_t chunk_size;
	sector_t chunk_mask;
	sector_t chunk_shift;
	sector_t sector_shift;

	spinlock_t chunk_lock;
	struct chunk_table chunk_table;	/* preserved chunks; chunk_lock */
	spinlock_t if_lock;
	struct chunk_table if_table;	/* in-flight chunks and their counts; if_lock */

	struct file *cow_file;		/* set once by SetCowFile */
	unsigned long long pos;		/* next provisional slot; pos_lock */
	spinlock_t pos_lock;

	struct io_thread_info *thread_info;
	struct snap_info *snap_info;
	struct other_info *other_info;
	int set_mrf;			/* start installed its hook claim; workLock */
	struct simple_page_cache *spc;
	struct rb_root block_tree;	/* rb_cache nodes without pages */
	struct rb_root page_tree;	/* rb_cache nodes with pages */

	spinlock_t write_list_lock;
	struct rb_root write_locks;	/* rb_wl; write_list_lock */
	struct rb_root write_locked;	/* rb_wl; write_list_lock */

	struct block_device *bdev;	/* origin reference, dropped at release */
	struct ct_session *cts;		/* not owned */
	struct saved_mrf *smrf;		/* one reference owned */
	unsigned long long bfree;	/* free-block minimum for workers */

	atomic_t fc_count;		/* live file_copy records */
	atomic_t copies_pending;	/* new in-flight chunks not yet copied: workers stay for them */
	atomic_t sd;			/* being stopped */
	atomic_t close_files;		/* workers stop waiting */
	atomic_t error;			/* failed; reason in errorMsg */

	spinlock_t users_lock;
	unsigned long long cs_users;	/* holders outside the registry locks */
	char *errorMsg;			/* SESSION_ERROR_SIZE bytes */
	struct list_head list;		/* session_list_head */
};

/* a short-lived reference: holds one user of cs */
struct session_node {
	struct cow_session *cs;
	struct list_head list;
};

/*
 * The sectors of bio that lie in [start, start + nr) of its disk, as
 * [*first, *end); 0 when it touches none.  A partial last sector counts.
 */
int bio_overlap(struct bio *bio, sector_t start, sector_t nr,
		sector_t *first, sector_t *end);

/* lookups; the caller holds session_list_lock or workLock */
int check_bio(struct bio *bio);
int get_cow_sessions(struct bio *bio, struct list_head *head);
int get_all_sessions(struct list_head *head);
struct cow_session *get_cow_session_by_id(int id);

struct session_node *get_session_node(struct cow_session *cs);
void put_session_node(struct session_node *node);
void put_cow_sessions(struct list_head *head);

void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);
unsigned long long get_users(struct cow_session *cs);

void invalidate_session(struct cow_session *cs, const char *reason);
void get_session_error_text(struct cow_session *cs, char *buf, size_t len);
int is_valid_session(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_mox_process(void);

void clean_spc(struct simple_page_cache *spc);
void put_cow_session(struct cow_session *cs);

/* worker queues */
int new_io_threads(struct io_thread **io_threads);
void free_io_threads(struct io_thread **io_threads);

#endif /* VLK_SESSION_H */
