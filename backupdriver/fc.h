/*
 * File copies: chunk transfers between a bio and a worker's cow file,
 * their dispatch to the session's worker queues, and when a queue has a
 * batch due (the dispatch wakes its worker, the worker stops waiting).
 */
#ifndef VLK_FC_H
#define VLK_FC_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/sync/completion.h"

struct bio;
struct page;
struct file;
struct cow_chunk;
struct if_chunk;
struct cow_session;
struct user_buffer;
struct io_thread;
struct io_thread_info;

struct file_copy;
/* called exactly once per copy, err 0 or -EIO; the record is freed right after */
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

struct file_copy *alloc_file_copy(struct cow_session *cs);
void put_file_copy(struct file_copy *fc, struct cow_session *cs);

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio,
	     sector_t chunk_size, sector_t sector_offset, sector_t sector_shift,
	     file_copy_end_io *end_io, unsigned long rw);
int fc_add_page(struct file_copy *fc, struct page *page);
void fc_endio(struct file_copy *fc, int err);

unsigned long mod(u64 x, u64 y);
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs);

/* the part of the session's chunk budget each worker's queue has, at least 1 */
long worker_share(struct io_thread_info *info);
/* enough ordinary chunks wait for worker t to write a batch now */
int worker_batch_due(struct io_thread_info *info, struct io_thread *t);

/* worker context, the chunk's virt_lock held */
void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size);
void do_file_io(struct cow_session *cs, struct user_buffer *ub,
		struct if_chunk *ic, struct file *file);
void io_on_chunk(struct cow_session *cs, struct user_buffer *ub,
		 struct file_copy *fc, struct file *file);
void cleanup_ic(struct if_chunk *ic, struct cow_session *cs);

#endif /* VLK_FC_H */
