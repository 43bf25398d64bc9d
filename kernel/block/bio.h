// Bios: the unit of block I/O between a submitter and a request queue.
#pragma once

#include "kernel/types.h"
#include "kernel/sync/atomic.h"
#include "kernel/mm/gfp.h"
#include "kernel/mm/mempool.h"
#include "kernel/module/owner.h"

struct page;
struct block_device;
struct bio;

// Data directions (bit 0 of bi_rw) and the read-ahead bit (bit 1).
#define READ 0
#define WRITE 1
#define READA 2

// bi_rw bits.
#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2
#define BIO_RW_FAILFAST 3
#define BIO_RW_SYNC 4

// bi_flags bits.
#define BIO_UPTODATE 0 // no error seen so far
#define BIO_RW_BLOCK 1
#define BIO_EOF 2 // the bio ran past the end of its device
#define BIO_SEG_VALID 3
#define BIO_CLONED 4 // shares its vector: no pages may be added
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#define BIO_EOPNOTSUPP 7

#define BIO_MAX_PAGES 256
#define BIO_MAX_SIZE (BIO_MAX_PAGES << 12)
#define BIO_MAX_SECTORS (BIO_MAX_SIZE >> 9)

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

// Completion: called by bio_endio with the bytes just done; bi_size tells
// what is still outstanding. Returns 1 while bytes remain, else 0.
typedef int(bio_end_io_t)(struct bio *, unsigned int, int);
typedef void(bio_destructor_t)(struct bio *);

struct bio {
	sector_t bi_sector; // next sector to transfer, 512-byte units
	struct bio *bi_next; // free for the queue owner's lists
	struct block_device *bi_bdev;
	unsigned long bi_flags; // BIO_* flag bits
	unsigned long bi_rw; // bit 0 write, bit 1 read-ahead

	unsigned short bi_vcnt; // vectors in use
	unsigned short bi_idx; // current vector
	unsigned short bi_phys_segments;
	unsigned short bi_hw_segments;

	unsigned int bi_size; // bytes left
	unsigned int bi_hw_front_size;
	unsigned int bi_hw_back_size;
	unsigned int bi_max_vecs; // vectors allocated
	struct bio_vec *bi_io_vec;

	bio_end_io_t *bi_end_io;
	atomic_t bi_cnt; // reference count; bio_put frees at zero
	void *bi_private;
	bio_destructor_t *bi_destructor; // how bio_put frees this bio
};

// Two halves of a split one-vector bio, both pointing into this record.
// bio1.bi_private is the bio that was split, bio2.bi_private the pool.
struct bio_pair {
	struct bio bio1, bio2;
	struct bio_vec bv1, bv2;
	atomic_t cnt; // two halves plus the splitter's own reference
	int error; // first error of either half
};

#define bio_flagged(bio, flag) (((bio)->bi_flags & (1UL << (flag))) != 0)
#define bio_data_dir(bio) ((int)((bio)->bi_rw & 1))
#define bio_rw_ahead(bio) (((bio)->bi_rw & (1UL << BIO_RW_AHEAD)) != 0)
#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_segments(bio) ((bio)->bi_vcnt - (bio)->bi_idx)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_cur_sectors(bio) (bio_iovec(bio)->bv_len >> 9)

#define __bio_for_each_segment(bvl, bio, i, start_idx) \
	for (bvl = bio_iovec_idx((bio), (start_idx)), i = (start_idx); i < (bio)->bi_vcnt; bvl++, i++)
#define bio_for_each_segment(bvl, bio, i) __bio_for_each_segment(bvl, bio, i, (bio)->bi_idx)

// Empty bio over the given vector storage (bi_cnt 1, BIO_UPTODATE).
void bio_init(struct bio *bio);
// A bio with room for nr_iovecs pages (at most BIO_MAX_PAGES); NULL on
// failure, including an injected bio fault.
struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs);
#define bio_get(bio) atomic_inc(&(bio)->bi_cnt)
void bio_put(struct bio *bio);
// Adds len bytes of page at offset. Returns len, or 0 when the bio is full
// or the queue of its device takes no more (sectors, segments, sizes).
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
// Marks bytes_done as done: lowers bi_size, advances bi_sector, clears
// BIO_UPTODATE on error, then calls bi_end_io.
void bio_endio(struct bio *bio, unsigned int bytes_done, int error);
// Splits a one-vector bio after first_sectors. The original completes once,
// after both halves have and the caller has called bio_pair_release.
struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors);
void bio_pair_release(struct bio_pair *bp);
// A bio sharing bio's vector (BIO_CLONED); NULL on failure.
struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask);
// Zeroes the data of every vector from bi_idx on.
void zero_fill_bio(struct bio *bio);

namespace ksim {
struct bio *bio_alloc_owner(gfp_t gfp_mask, int nr_iovecs, struct module *owner);
struct bio *bio_clone_owner(struct bio *bio, gfp_t gfp_mask, struct module *owner);
// Bios allocated and not yet freed, model-wide.
long bios_in_use();
} // namespace ksim

#ifdef MODULE
#define bio_alloc(gfp, nr) ksim::bio_alloc_owner((gfp), (nr), KSIM_OWNER)
#define bio_clone(bio, gfp) ksim::bio_clone_owner((bio), (gfp), KSIM_OWNER)
#endif
