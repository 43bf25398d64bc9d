/*
 * File copy requests, their dispatch, and the batch rule of the queues.
 *
 * A chunk is given to one worker and one slot of that worker's file the
 * first time it is queued, and keeps both for the life of the session, so
 * each worker's file fills sequentially and no two workers share a file.
 */
#include "backupdriver/fc.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"

#include "kernel/block/bio.h"
#include "kernel/errno.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/wait.h"

struct file_copy *alloc_file_copy(struct cow_session *cs)
{
	struct file_copy *fc;

	fc = (struct file_copy *)alloc_common(fc_cache, sizeof(*fc));
	if (fc)
		atomic_inc(&cs->fc_count);
	return fc;
}

void put_file_copy(struct file_copy *fc, struct cow_session *cs)
{
	free_common(fc_cache, fc);
	atomic_dec(&cs->fc_count);
}

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio,
	     sector_t chunk_size, sector_t sector_offset, sector_t sector_shift,
	     file_copy_end_io *end_io, unsigned long rw)
{
	fc->bio = bio;
	fc->cc = cc;
	fc->end_io = end_io;
	fc->rw = rw;
	init_completion(&fc->event);
	fc->disk_start = (loff_t)((bio->bi_sector - sector_offset) << sector_shift);
}

int fc_add_page(struct file_copy *fc, struct page *page)
{
	int added;

	added = bio_add_page(fc->bio, page, PAGE_SIZE, 0);
	fc->size = fc->bio->bi_size;
	return added;
}

void fc_endio(struct file_copy *fc, int err)
{
	if (fc->end_io)
		fc->end_io(fc, err);
}

/* Only the low 32 bits of y divide; a zero divisor gives 0. */
unsigned long mod(u64 x, u64 y)
{
	u32 d = (u32)y;

	if (!d)
		return 0;
	return (unsigned long)(x % d);
}

/* the worker's part of the session's chunk budget, at least 1 */
long worker_share(struct io_thread_info *info)
{
	long started = atomic_read(&info->io_threads_started);

	if (started < 1)
		started = 1;
	return (long)(zq_max_chunk_buffer / (unsigned long)started);
}

int worker_batch_due(struct io_thread_info *info, struct io_thread *t)
{
	return atomic_read(&t->pending_io) > worker_share(info) / 2;
}

/*
 * Caller holds io_threads_lock. With no worker registered yet every chunk
 * lands in queue 0, which the first worker always takes. A chunk that was
 * queued before keeps its worker and slot.
 */
static void __assign_chunk_thread(struct io_thread_info *info,
				  struct cow_chunk *cc)
{
	if (cc->thread >= 0)
		return;
	cc->thread = (int)mod(cc->old_chunk,
			      (u64)atomic_read(&info->io_threads_started));
	if (cc->thread < 0) {
		printk(VLK_ERR "chunk without thread!\n", VLK_TAG);
		BUG();
	}
	cc->new_chunk = info->io_threads[cc->thread]->thread_pos++;
}

void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs)
{
	struct io_thread_info *info = cs->thread_info;
	struct cow_chunk *cc = ic->cc;
	struct io_thread *t;
	unsigned long flags;

	spin_lock_irqsave(&info->io_threads_lock, flags);
	__assign_chunk_thread(info, cc);
	t = info->io_threads[cc->thread];
	list_add_tail(&ic->submit_list, &t->io_list);
	if (ic->anon)
		atomic_inc(&t->pending_anon_io);
	else
		atomic_inc(&t->pending_io);
	/*
	 * Only when the worker would act on it: below its batch it would wake
	 * just to find nothing due and sleep again, a context switch for every
	 * preserved chunk of every session.  Its idle timeout writes a small
	 * batch.
	 */
	if (ic->anon || worker_batch_due(info, t))
		wake_up(&t->io_wait);
	spin_unlock_irqrestore(&info->io_threads_lock, flags);
}

/* the chunk's slot in the worker's file plus the bio's offset in its chunk */
void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size)
{
	struct cow_chunk *cc = fc->cc;

	fc->file_start = (loff_t)(cc->new_chunk * chunk_size) +
			 (fc->disk_start - (loff_t)(cc->old_chunk * chunk_size));
}

void io_on_chunk(struct cow_session *cs, struct user_buffer *ub,
		 struct file_copy *fc, struct file *file)
{
	struct bio *bio = fc->bio;
	struct bio_vec *bvec;
	loff_t pos = fc->file_start;
	ssize_t n;
	int i;

	for (i = 0; i < bio->bi_vcnt; i++) {
		bvec = &bio->bi_io_vec[i];
		if (is_error(cs)) {
			fc_endio(fc, -EIO);
			return;
		}
		n = bvec_to_file_f_op((int)(fc->rw & 3), file, ub, bvec, pos);
		if (n < (ssize_t)bvec->bv_len) {
			printk(VLK_ERR "Error while doing IO on file!\n",
			       VLK_TAG);
			invalidate_session(cs, "FILE IO ERROR");
			fc_endio(fc, -EIO);
			return;
		}
		pos += n;
	}
	fc_endio(fc, 0);
}

/*
 * Once queued, only the owning worker touches the chunk's file copies, and
 * it holds virt_lock against snapshot io on the pages: no list lock.
 */
void do_file_io(struct cow_session *cs, struct user_buffer *ub,
		struct if_chunk *ic, struct file *file)
{
	struct file_copy *fc, *tmp;

	list_for_each_entry_safe(fc, tmp, &ic->fc_list_head, fc_list) {
		list_del(&fc->fc_list);
		calc_fc_file_start(fc, cs->chunk_size);
		io_on_chunk(cs, ub, fc, file);
		put_file_copy(fc, cs);
	}
}

/* No worker will ever run these: fail each without I/O. */
void cleanup_ic(struct if_chunk *ic, struct cow_session *cs)
{
	struct file_copy *fc, *tmp;

	list_for_each_entry_safe(fc, tmp, &ic->fc_list_head, fc_list) {
		list_del(&fc->fc_list);
		fc_endio(fc, -EIO);
		put_file_copy(fc, cs);
	}
}
