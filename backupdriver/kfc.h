/*
 * Buffered transfer between bio vectors and a worker's cow file, through a
 * window buffer in the worker's own user memory.
 */
#ifndef VLK_KFC_H
#define VLK_KFC_H

#include "kernel/types.h"

struct file;
struct bio_vec;

/* direction codes */
#define KFC_READ	0
#define KFC_WRITE	1

/*
 * One per worker, on its stack. While pos > 0, the first pos bytes at addr
 * are the file bytes [file_pos - pos, file_pos).
 */
struct user_buffer {
	unsigned long addr;	/* user address in the worker's process */
	int size;		/* capacity in bytes */
	int pos;		/* fill level; 0: window empty */
	int used;		/* set by writes, cleared by a resetting flush */
	int dirty;		/* holds bytes not yet in the file */
	loff_t file_pos;	/* file offset just past the last valid byte */
	int idle_fills;		/* read refills in a row that served one read only */
	int fill_reads;		/* reads the window served since a read refill made it; 0: none did */
};

ssize_t buf_to_file_f_op(int rw, struct file *file, unsigned long m_buf,
			 loff_t pos, ssize_t s, ssize_t need);
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos,
		    ssize_t size);
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub,
			    struct bio_vec *bvec, loff_t pos);
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub,
			   struct bio_vec *bvec, loff_t pos);
ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub,
			  struct bio_vec *bvec, loff_t pos);
void kernel_close_file(struct file *file);

#endif /* VLK_KFC_H */
