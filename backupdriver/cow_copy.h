/*
 * cow_copy.h - the chunk copy: the old contents of a chunk read below the
 * hook into fresh pages, which an I/O worker then writes to the cow file;
 * and copying between a bio and the pages of an in-flight chunk.
 */
#ifndef VLK_COW_COPY_H
#define VLK_COW_COPY_H

#include "kernel/types.h"
#include "kernel/lib/rbtree.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"

struct block_device;
struct cow_session;
struct cow_chunk;
struct if_chunk;
struct file_copy;
struct page;

/*
 * copy_chunk runs in the intercepted request's context with no lock held
 * and sleeps; the caller made ic and holds both its gates.  rb is the
 * request's page tree, or NULL with one session.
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

/* the page tree shared by the copies of one request */
int read_from_page_cache(struct rb_root *rb, struct bio *bio);
void cache_pages(struct rb_root *rb, struct bio *bio, sector_t sector);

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

#endif /* VLK_COW_COPY_H */
