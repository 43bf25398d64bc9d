/*
 * cow_request.h - the origin request path: the request function in front
 * of every hooked disk, the chunks a request affects, and the read
 * registrations that hold origin writes back while snapshot reads still
 * read the chunk from the origin.
 */
#ifndef VLK_COW_REQUEST_H
#define VLK_COW_REQUEST_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/lib/rbtree.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/wait.h"
#include "kernel/block/blkdev.h"

struct bio;
struct cow_session;
struct cow_chunk;
struct if_chunk;

/* a read registration: snapshot reads of one chunk going to the origin */
struct rb_wl {
	struct rb_node node;		/* in write_locks or write_locked */
	sector_t n;			/* chunk number (key) */
	sector_t reads;			/* snapshot reads in progress */
	sector_t writes;		/* origin writes waiting for them */
	atomic_t done;			/* raised once reads fell to 0 */
	wait_queue_head_t wait;		/* origin writes sleep here */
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

struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
/* may sleep (GFP_NOIO) */
struct rb_wl *alloc_rb_wl(void);
void put_rbwl(struct rb_wl *rbwl);

/* the origin disks' request function */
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

#endif /* VLK_COW_REQUEST_H */
