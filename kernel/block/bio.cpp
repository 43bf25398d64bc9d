// Bios: allocation, page adding within queue limits, completion, splitting.
#include "kernel/block/bio.h"

#include <string.h>

#include "kernel/block/bdev.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/internal.h"
#include "kernel/debug/debug.h"
#include "kernel/debug/stack.h"
#include "kernel/errno.h"
#include "kernel/host/host.h"
#include "kernel/lib/list.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"

// A bio starts in bio_alloc_owner, is filled by bio_add_page within the limits of its device's
// queue, and is completed piecewise by bio_endio, which passes progress and errors to bi_end_io.
// Its memory goes through the destructor that bio_put calls at the last reference. bio_split puts
// two halves into one bio_pair whose counter completes the split bio once, while a clone is a
// separate bio with its own vector over the same pages. The size check applies only where atomic_t
// takes four bytes.
static_assert(sizeof(atomic_t) != 4 || sizeof(struct bio_pair) == 248, "bio_pair keeps its size");

namespace {

// Hidden in front of every bio from bio_alloc: the owner record.
struct bio_head {
	// This record sits in the same allocation as the bio, so it has to be unregistered before the
	// block is freed.
	ksim::owned own;
	alignas(16) struct bio bio;
};

// Raised in bio_alloc_owner and lowered in bio_fs_destructor, so the halves inside a bio_pair are
// not counted.
ksim::blk::sharded_counter live_bios;

// Valid only for bios made by bio_alloc_owner; for a bio embedded elsewhere the result would point
// into unrelated memory.
bio_head *head_of(struct bio *bio)
{
	return (bio_head *)((char *)bio - offsetof(bio_head, bio));
}

void bio_fs_destructor(struct bio *bio)
{
	bio_head *h = head_of(bio);
	ksim::owner_del(&h->own);
	live_bios.add(-1);
	ksim::host::ops->mem_free(h);
}

inline void set_flag(struct bio *bio, int flag)
{
	__atomic_fetch_or(&bio->bi_flags, 1UL << flag, __ATOMIC_RELAXED);
}

// An atomic read-modify-write keeps changes that other CPUs make to neighbouring flag bits;
// relaxed order is enough because the bit publishes no other data.
inline void clear_flag(struct bio *bio, int flag)
{
	__atomic_fetch_and(&bio->bi_flags, ~(1UL << flag), __ATOMIC_RELAXED);
}

// Whether b can follow a in one segment of q.
bool phys_mergeable(request_queue_t *q, const struct bio_vec *a, unsigned int seg_len, struct page *page,
		    unsigned int len, unsigned int offset)
{
	const char *end = (const char *)page_address(a->bv_page) + a->bv_offset + a->bv_len;
	const char *start = (const char *)page_address(page) + offset;
	if (end != start)
		return false;
	if (seg_len + len > q->max_segment_size)
		return false;
	// Both ends of the grown segment must lie in the same boundary window. With mask 0xffff, a
	// segment from 0x1f000 whose last byte is 0x20fff gives 0x1ffff against 0x2ffff and is
	// refused. Using the last byte, not the one after it, lets a segment end exactly on a
	// boundary.
	unsigned long first = (unsigned long)end - seg_len;
	unsigned long last = (unsigned long)start + len - 1;
	return (first | q->seg_boundary_mask) == (last | q->seg_boundary_mask);
}

} // namespace

int ksim::blk::this_shard()
{
	static int next;
	// Each thread takes its number on its first call and keeps it, which spreads threads over the
	// shards in turn.
	thread_local int shard = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED) % kShards;
	return shard;
}

void bio_init(struct bio *bio)
{
	// The vector storage is the only thing that survives the memset, so a caller sets bi_io_vec
	// and bi_max_vecs before this call and all other fields after it.
	struct bio_vec *vecs = bio->bi_io_vec;
	unsigned int max = bio->bi_max_vecs;
	memset(bio, 0, sizeof(*bio));
	bio->bi_io_vec = vecs;
	bio->bi_max_vecs = max;
	bio->bi_flags = 1UL << BIO_UPTODATE;
	atomic_set(&bio->bi_cnt, 1);
}

struct bio *ksim::bio_alloc_owner(gfp_t gfp_mask, int nr_iovecs, struct module *owner)
{
	might_sleep_if(gfp_may_sleep(gfp_mask));
	if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES)
		return NULL;
	size_t size = sizeof(bio_head) + (size_t)nr_iovecs * sizeof(struct bio_vec);
	// The injected failure comes before the allocation, so there is nothing to undo.
	if (ksim::fault_check(ksim::FAULT_BIO, size, nullptr, gfp_mask, owner))
		return NULL;
	bio_head *h = (bio_head *)ksim::host::ops->mem_alloc(size, 0);
	if (!h)
		return NULL;
	memset(&h->own, 0, sizeof(h->own));
	struct bio *bio = &h->bio;
	// The vectors follow the head in the same block, so one free releases both.
	bio->bi_io_vec = nr_iovecs ? (struct bio_vec *)(h + 1) : NULL;
	bio->bi_max_vecs = nr_iovecs;
	bio_init(bio);
	if (nr_iovecs)
		memset(bio->bi_io_vec, 0, nr_iovecs * sizeof(struct bio_vec));
	// Must follow bio_init, which would clear it.
	bio->bi_destructor = bio_fs_destructor;
	live_bios.add(1);
	ksim::owner_add(&h->own, owner, "bio", size);
	return bio;
}

struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs)
{
	return ksim::bio_alloc_owner(gfp_mask, nr_iovecs, ksim::default_owner());
}

void bio_put(struct bio *bio)
{
	// Catches a put too many while the count is still readable.
	BUG_ON(atomic_read(&bio->bi_cnt) <= 0);
	if (atomic_dec_and_test(&bio->bi_cnt)) {
		bio->bi_next = NULL;
		if (bio->bi_destructor)
			bio->bi_destructor(bio);
	}
}

long ksim::bios_in_use()
{
	return live_bios.sum();
}

unsigned int ksim::blk::phys_segments(request_queue_t *q, struct bio *bio)
{
	unsigned int segs = 0, seg_len = 0;

	for (int i = bio->bi_idx; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];
		// The segs test also keeps i - 1 at or above bi_idx. Three 4096-byte vectors of which only
		// the first two are adjacent in memory give two segments, the first 8192 bytes long.
		if (segs && phys_mergeable(q, &bio->bi_io_vec[i - 1], seg_len, bv->bv_page, bv->bv_len, bv->bv_offset)) {
			seg_len += bv->bv_len;
		} else {
			segs++;
			seg_len = bv->bv_len;
		}
	}
	return segs;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
	// The kernel looks the limits up in the device's queue: no open device, no queue.
	if (unlikely(!bio->bi_bdev || !bio->bi_bdev->bd_disk)) {
		if (bio->bi_bdev)
			ksim::debug_report("bio_add_page: device %u:%u of the bio is not open, it has no queue",
					   MAJOR(bio->bi_bdev->bd_dev), MINOR(bio->bi_bdev->bd_dev));
		else
			ksim::debug_report("bio_add_page: the bio has no device (bi_bdev not set)");
		return 0;
	}
	if (unlikely(bio_flagged(bio, BIO_CLONED)) || len == 0)
		return 0;
	request_queue_t *q = bdev_get_queue(bio->bi_bdev);
	unsigned int max_sectors = q ? min(q->max_sectors, q->max_hw_sectors) : BIO_MAX_SECTORS;
	// With the default limit of 255 sectors, 31 pages of 4096 bytes fit (248 sectors); a 32nd
	// would make 256 and is refused.
	if (((bio->bi_size + len) >> 9) > max_sectors)
		return 0;

	// Continuing the last vector in the same page needs no new slot.
	if (bio->bi_vcnt > 0) {
		struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
		if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len &&
		    (!q || prev->bv_len + len <= q->max_segment_size)) {
			prev->bv_len += len;
			bio->bi_size += len;
			return len;
		}
	}
	if (bio->bi_vcnt >= bio->bi_max_vecs)
		return 0;

	// bi_hw_front_size holds the length of the open last segment.
	unsigned int segs = bio->bi_phys_segments;
	unsigned int seg_len = bio->bi_hw_front_size;
	if (q) {
		// One count serves for both physical and hardware segments, so the smaller limit decides.
		unsigned int max_segs = min(q->max_phys_segments, q->max_hw_segments);
		if (bio->bi_vcnt > 0 &&
		    phys_mergeable(q, &bio->bi_io_vec[bio->bi_vcnt - 1], seg_len, page, len, offset)) {
			seg_len += len;
		} else {
			if (len > q->max_segment_size || segs + 1 > max_segs)
				return 0;
			segs++;
			seg_len = len;
		}
	} else {
		segs++;
		seg_len = len;
	}

	// The bio is first changed here, after all checks, so a refused page leaves it as it was and
	// the caller can submit it and go on with a new one.
	struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
	bv->bv_page = page;
	bv->bv_len = len;
	bv->bv_offset = offset;
	bio->bi_phys_segments = segs;
	bio->bi_hw_segments = segs;
	bio->bi_hw_front_size = seg_len;
	bio->bi_size += len;
	return len;
}

void bio_endio(struct bio *bio, unsigned int bytes_done, int error)
{
	ksim::stack_sample();
	// An error sticks: once BIO_UPTODATE is cleared, later pieces that succeed are still reported
	// as -EIO.
	if (error)
		clear_flag(bio, BIO_UPTODATE);
	else if (!bio_flagged(bio, BIO_UPTODATE))
		error = -EIO;

	if (unlikely(bytes_done > bio->bi_size)) {
		printk(KERN_ERR "bio_endio: want %u bytes done, only %u left\n", bytes_done, bio->bi_size);
		bytes_done = bio->bi_size;
	}
	// Progress is recorded before the callback, which reads bi_size to see whether more is to
	// come. Finishing 4096 of 8192 bytes leaves 4096 and moves bi_sector on by 8.
	bio->bi_size -= bytes_done;
	bio->bi_sector += bytes_done >> 9;
	if (bio->bi_end_io)
		bio->bi_end_io(bio, bytes_done, error);
}

// Split halves: the pair's reference goes when the half is fully done.
static void bio_pair_note_error(struct bio_pair *bp, int err)
{
	int zero = 0;
	// The exchange succeeds only while error is still 0, so the first failure is kept even when
	// both halves fail at the same time.
	if (err)
		__atomic_compare_exchange_n(&bp->error, &zero, err, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static int bio_pair_end_1(struct bio *bi, unsigned int done, int err)
{
	struct bio_pair *bp = container_of(bi, struct bio_pair, bio1);
	bio_pair_note_error(bp, err);
	// A partly done half keeps its reference on the pair; only its final completion drops it.
	if (bi->bi_size)
		return 1;
	bio_pair_release(bp);
	return 0;
}

static int bio_pair_end_2(struct bio *bi, unsigned int done, int err)
{
	struct bio_pair *bp = container_of(bi, struct bio_pair, bio2);
	bio_pair_note_error(bp, err);
	if (bi->bi_size)
		return 1;
	bio_pair_release(bp);
	return 0;
}

// Halves live inside the pair: dropping their last reference frees nothing.
static void bio_pair_half_destructor(struct bio *) {}

void bio_pair_release(struct bio_pair *bp)
{
	if (atomic_dec_and_test(&bp->cnt)) {
		struct bio *master = (struct bio *)bp->bio1.bi_private;
		mempool_t *pool = (mempool_t *)bp->bio2.bi_private;
		int error = __atomic_load_n(&bp->error, __ATOMIC_SEQ_CST);
		// The halves worked on copies, so the split bio still has its full bi_size and is
		// completed in one call. The pool and error were read from the pair beforehand, and the
		// pair is freed last.
		bio_endio(master, master->bi_size, error);
		mempool_free(bp, pool);
	}
}

struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors)
{
	BUG_ON(bi->bi_vcnt != 1);
	BUG_ON(bi->bi_idx != 0);
	// Both halves must be non-empty: a bio of 8 sectors can be split after 1 to 7.
	BUG_ON(first_sectors <= 0 || (unsigned int)first_sectors << 9 >= bi->bi_size);

	// GFP_NOIO keeps the allocation from starting I/O of its own while this bio is still waiting
	// to be issued.
	struct bio_pair *bp = (struct bio_pair *)mempool_alloc(pool, GFP_NOIO);
	if (!bp)
		return NULL;

	unsigned int first = (unsigned int)first_sectors << 9;
	bp->bio1 = *bi;
	bp->bio2 = *bi;
	bp->bv1 = bi->bi_io_vec[0];
	bp->bv2 = bi->bi_io_vec[0];

	// Splitting 4096 bytes after 3 sectors gives a first half of 1536 bytes and a second of 2560,
	// which starts 3 sectors later on the device and 1536 bytes further into the page.
	bp->bio1.bi_size = first;
	bp->bv1.bv_len = first;
	bp->bio2.bi_sector += first_sectors;
	bp->bio2.bi_size -= first;
	bp->bv2.bv_offset += first;
	bp->bv2.bv_len -= first;

	struct bio *halves[2] = {&bp->bio1, &bp->bio2};
	struct bio_vec *vecs[2] = {&bp->bv1, &bp->bv2};
	for (int i = 0; i < 2; i++) {
		struct bio *h = halves[i];
		h->bi_next = NULL;
		h->bi_io_vec = vecs[i];
		h->bi_max_vecs = 1;
		h->bi_vcnt = 1;
		h->bi_phys_segments = 1;
		h->bi_hw_segments = 1;
		h->bi_hw_front_size = vecs[i]->bv_len;
		h->bi_flags = 1UL << BIO_UPTODATE;
		atomic_set(&h->bi_cnt, 1);
		// The copied destructor belongs to the original's own allocation and must not run on a bio
		// embedded in the pair.
		h->bi_destructor = bio_pair_half_destructor;
	}
	bp->bio1.bi_end_io = bio_pair_end_1;
	bp->bio2.bi_end_io = bio_pair_end_2;
	bp->bio1.bi_private = bi;
	bp->bio2.bi_private = pool;
	bp->error = 0;
	// The third reference keeps the pair alive if both halves complete before the caller is
	// finished with it.
	atomic_set(&bp->cnt, 3);
	return bp;
}

// The clone gets a vector of its own, a copy of the source's, and starts
// as any new bio: up to date, with no completion and no private data.
struct bio *ksim::bio_clone_owner(struct bio *bio, gfp_t gfp_mask, struct module *owner)
{
	// Sized by bi_max_vecs, not bi_vcnt, so that the whole table can be copied and bi_idx keeps
	// its meaning.
	struct bio *b = ksim::bio_alloc_owner(gfp_mask, (int)bio->bi_max_vecs, owner);
	if (!b)
		return NULL;
	// Only the descriptors are copied and no page references are taken, so the pages must stay
	// valid until the clone is done.
	if (bio->bi_max_vecs)
		memcpy(b->bi_io_vec, bio->bi_io_vec, bio->bi_max_vecs * sizeof(struct bio_vec));
	b->bi_sector = bio->bi_sector;
	b->bi_bdev = bio->bi_bdev;
	b->bi_flags |= 1UL << BIO_CLONED;
	b->bi_rw = bio->bi_rw;
	b->bi_vcnt = bio->bi_vcnt;
	b->bi_size = bio->bi_size;
	b->bi_idx = bio->bi_idx;
	b->bi_phys_segments = bio->bi_phys_segments;
	b->bi_hw_segments = bio->bi_hw_segments;
	return b;
}

struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask)
{
	return ksim::bio_clone_owner(bio, gfp_mask, ksim::default_owner());
}

void zero_fill_bio(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	bio_for_each_segment(bv, bio, i)
	{
		// Clears just the bytes the vector describes; the rest of the page may hold other data.
		memset((char *)page_address(bv->bv_page) + bv->bv_offset, 0, bv->bv_len);
	}
}
