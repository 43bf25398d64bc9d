/*
 * Buffered file transfer.
 *
 * Kernel pages never go to the file system: data moves between a vector's
 * page and the worker's user buffer with the user-copy calls, and between
 * the buffer and the file through the file's own read/write operations at
 * a position we name, as pread(2)/pwrite(2) on the descriptor would.
 * The buffer and the file belong to one worker thread: no locks.
 */
#include "backupdriver/kfc.h"
#include "backupdriver/cow_log.h"

#include "kernel/block/bio.h"
#include "kernel/fs/fs.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/uaccess/uaccess.h"

/* The only place the file's operations are called. */
ssize_t buf_to_file_f_op(int rw, struct file *file, unsigned long m_buf,
			 loff_t pos, ssize_t s, ssize_t need)
{
	loff_t lpos = pos;
	ssize_t ret;

	if (!file) {
		printk(VLK_ERR "An IO error occurred: file no longer exisist.",
		       VLK_TAG);
		return 0;
	}

	if (rw)
		ret = file->f_op->write(file, (const char __user *)m_buf, s, &lpos);
	else
		ret = file->f_op->read(file, (char __user *)m_buf, s, &lpos);

	if (ret == s)
		return s;
	if (ret >= need)
		return ret;

	if (!rw) {
		if (ret > s)
			printk(VLK_ERR "An IO error occurred while reading from file: offset %llu, length %ld\n, needed %ld, got %ld\n",
			       VLK_TAG, (unsigned long long)lpos, (long)s,
			       (long)need, (long)ret);
		else
			printk(VLK_ERR "An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld\n",
			       VLK_TAG, (unsigned long long)lpos, (long)s,
			       (long)ret, (long)need);
	} else {
		if (ret > s)
			printk(VLK_ERR "An IO error occurred while writing to file: offset %llu, length %ld\n",
			       VLK_TAG, (unsigned long long)lpos, (long)s);
		else if (ret == -ENOSPC)
			printk(VLK_ERR "Out of space on file: offset %llu, length %ld\n",
			       VLK_TAG, (unsigned long long)lpos, (long)s);
		else
			printk(VLK_ERR "An error occurred while writing to file: offset %llu, length %ld, got %ld\n",
			       VLK_TAG, (unsigned long long)lpos, (long)s,
			       (long)ret);
	}
	return 0;
}

/*
 * Write the window back. A failed write still clears dirty: those bytes
 * are given up and the caller fails the session.
 */
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
	ssize_t w, ret;

	if (!ub->dirty || !ub->pos)
		return 0;

	w = buf_to_file_f_op(KFC_WRITE, file, ub->addr, ub->file_pos - ub->pos,
			     ub->pos, ub->pos);
	ub->dirty = 0;
	ret = (w == ub->pos) ? w : -1;

	if (reset) {
		ub->pos = 0;
		ub->file_pos = 0;
		ub->used = 0;
	}
	return ret;
}

/*
 * Counts a read refill at pos and says how much it takes: the whole window,
 * unless refills in a
 * row served nothing but the read that made them and this read does not go
 * on from the window.  Readers taking turns on chunks far apart (two readers
 * served by one worker, or a shuffled order) would otherwise reload the
 * whole window for every page; a reader going on in order gets the whole
 * window again.
 */
static ssize_t refill_size(struct user_buffer *ub, loff_t pos, ssize_t size)
{
	ssize_t want;

	if (ub->fill_reads == 1)
		ub->idle_fills++;
	else
		ub->idle_fills = 0;
	if (ub->idle_fills < 2 || (ub->pos && pos == ub->file_pos))
		return ub->size;
	want = (size + PAGE_SIZE - 1) & ~((ssize_t)PAGE_SIZE - 1);
	return want < ub->size ? want : ub->size;
}

/* Refill the window at file offset pos, needing at least size bytes. */
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos,
		    ssize_t size)
{
	ssize_t want;
	ssize_t r;

	if (ub->dirty && flush_ub(file, ub, 1) < 0)
		return -1;

	want = refill_size(ub, pos, size);
	r = buf_to_file_f_op(KFC_READ, file, ub->addr, pos, want, size);
	if (r < size) {
		/* the read may have overwritten part of the old window */
		ub->pos = 0;
		ub->file_pos = 0;
		ub->fill_reads = 0;
		return -1;
	}
	ub->fill_reads = 1;

	ub->pos = r;
	ub->file_pos = pos + r;
	return r;
}

ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub,
			    struct bio_vec *bvec, loff_t pos)
{
	ssize_t len = bvec->bv_len;
	unsigned long dst;
	loff_t diff;

	if (ub->pos &&
	    ub->file_pos - ub->pos <= pos && pos <= ub->file_pos &&
	    pos + len <= ub->file_pos + (ub->size - ub->pos)) {
		/* continues, overlaps or lies inside the window */
		diff = ub->file_pos - pos;
		dst = ub->addr + ub->pos - diff;
	} else {
		if (ub->pos) {
			if (!ub->dirty) {
				/* clean: drop it without I/O */
				ub->pos = 0;
				ub->file_pos = 0;
			} else if (flush_ub(file, ub, 1) < 0) {
				return -1;
			}
		}
		diff = 0;
		dst = ub->addr;
	}

	if (len == 0)
		return 0;

	cond_resched();
	if (copy_to_user((void __user *)dst,
			 (char *)page_address(bvec->bv_page) + bvec->bv_offset,
			 len)) {
		printk(VLK_ERR "Error copying %ld bytes to user space at address %p!\n",
		       VLK_TAG, (long)len, (void *)dst);
		return 0;
	}

	ub->used = 1;
	ub->dirty = 1;
	ub->fill_reads = 0;
	if (pos + len > ub->file_pos) {
		ub->file_pos = pos + len;
		ub->pos = ub->pos - diff + len;
	}

	/* exactly full: write it out, keep it as clean data for reads */
	if (ub->pos == ub->size && flush_ub(file, ub, 0) < 0)
		return -1;

	return len;
}

static int ub_hit(struct user_buffer *ub, loff_t pos, ssize_t len)
{
	return ub->pos > 0 &&
	       ub->file_pos - ub->pos <= pos && pos < ub->file_pos &&
	       pos + len <= ub->file_pos;
}

ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub,
			   struct bio_vec *bvec, loff_t pos)
{
	ssize_t len = bvec->bv_len;
	unsigned long src;
	int refills = 0;

	/* a dirty window counts: its bytes are the newest */
	if (ub->fill_reads && ub_hit(ub, pos, len))
		ub->fill_reads++;
	while (!ub_hit(ub, pos, len)) {
		if (refills == 2)
			return 0;
		if (populate_ub(file, ub, pos, len) < 0)
			return -1;
		refills++;
	}

	cond_resched();
	src = ub->addr + ub->pos + (pos - ub->file_pos);
	if (copy_from_user((char *)page_address(bvec->bv_page) + bvec->bv_offset,
			   (const void __user *)src, len)) {
		printk(VLK_ERR "Error copying %ld bytes from user space at address %p!\n",
		       VLK_TAG, (long)len, (void *)src);
		return 0;
	}
	return len;
}

ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub,
			  struct bio_vec *bvec, loff_t pos)
{
	ssize_t r;

	switch (rw) {
	case KFC_WRITE:
		r = bvec_buffered_write(file, ub, bvec, pos);
		if (r > 0)
			return r;
		printk(VLK_ERR "An error occurred while writing to backing buffer!\n",
		       VLK_TAG);
		return 0;
	case KFC_READ:
		r = bvec_buffered_read(file, ub, bvec, pos);
		if (r > 0)
			return r;
		printk(VLK_ERR "An error occurred while reading from backing buffer!\n",
		       VLK_TAG);
		return 0;
	default:
		printk(VLK_ERR "I/O on file was not a READ or a WRITE!\n",
		       VLK_TAG);
		return 0;
	}
}

void kernel_close_file(struct file *file)
{
	if (!file)
		return;
	if (!file->f_dentry) {
		printk(VLK_ERR "File had no dentry!\n", VLK_TAG);
		return;
	}
	fput(file);
}
