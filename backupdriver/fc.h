/*
 * File copies: chunk transfers between a bio and a worker's cow file, and
 * their dispatch to the session's worker queues.
 */
#ifndef VLK_FC_H
#define VLK_FC_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/sync/completion.h"

#include "backupdriver/cow.h"

struct bio;
struct page;
struct file;
struct cow_chunk;
struct if_chunk;
struct cow_session;
struct user_buffer;

/*
 * struct file_copy and file_copy_end_io live in cow.h beside the cache that
 * holds them: end_io is called exactly once per copy, err 0 or -EIO, and
 * the record is freed right after it returns.
 */

struct file_copy *alloc_file_copy(struct cow_session *cs);
void put_file_copy(struct file_copy *fc, struct cow_session *cs);

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio,
	     sector_t chunk_size, sector_t sector_offset, sector_t sector_shift,
	     file_copy_end_io *end_io, unsigned long rw);
int fc_add_page(struct file_copy *fc, struct page *page);
void fc_endio(struct file_copy *fc, int err);

unsigned long mod(u64 x, u64 y);
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs);

/* worker context, the chunk's virt_lock held */
void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size);
void do_file_io(struct cow_session *cs, struct user_buffer *ub,
		struct if_chunk *ic, struct file *file);
void io_on_chunk(struct cow_session *cs, struct user_buffer *ub,
		 struct file_copy *fc, struct file *file);
void cleanup_ic(struct if_chunk *ic, struct cow_session *cs);

#endif /* VLK_FC_H */
