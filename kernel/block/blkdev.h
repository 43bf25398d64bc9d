// Request queues: where a disk's bios arrive, and the limits a bio must keep.
#pragma once

#include "kernel/types.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/spinlock.h"
#include "kernel/mm/gfp.h"
#include "kernel/module/owner.h"
#include "kernel/block/bio.h"
#include "kernel/lib/list.h"
#include "kernel/sync/wait.h"

struct request_queue;
typedef struct request_queue request_queue_t;
struct block_device;
struct gendisk;


// Takes a bio of the queue's disk in the submitter's context. A non-zero
// result makes generic_make_request submit the (remapped) bio again.
typedef int(make_request_fn)(request_queue_t *q, struct bio *bio);
typedef void(request_fn_proc)(request_queue_t *q);
typedef void(unplug_fn)(request_queue_t *q);

namespace ksim {
// A function pointer that other CPUs read while one CPU swaps it (a
// pointer-sized store is atomic): reads and writes as plain assignment.
template <typename F> struct fn_slot {
	F *fn;
	operator F *() const { return __atomic_load_n(&fn, __ATOMIC_ACQUIRE); }
	fn_slot &operator=(F *f)
	{
		__atomic_store_n(&fn, f, __ATOMIC_RELEASE);
		return *this;
	}
};
} // namespace ksim

// Defaults set by blk_queue_make_request.
#define SAFE_MAX_SECTORS 255
#define MAX_PHYS_SEGMENTS 128
#define MAX_HW_SEGMENTS 128
#define MAX_SEGMENT_SIZE 65536

// Highest page frame the model hands out; bounce limits are expressed in it.
extern unsigned long blk_max_low_pfn, blk_max_pfn;
#define BLK_BOUNCE_HIGH ((u64)blk_max_low_pfn << 12)
#define BLK_BOUNCE_ANY ((u64)blk_max_pfn << 12)
#define BLK_BOUNCE_ISA ((u64)0x00ffffff)

struct request_queue {
	ksim::fn_slot<::make_request_fn> make_request_fn; // swapped by stacking drivers
	request_fn_proc *request_fn; // set on request-based queues
	::unplug_fn *unplug_fn;
	void *queuedata;

	spinlock_t *queue_lock; // may be NULL
	spinlock_t __queue_lock; // default target of queue_lock

	unsigned long queue_flags;

	// Limits a bio must keep (bio_add_page checks them).
	unsigned long bounce_pfn;
	gfp_t bounce_gfp;
	unsigned int max_sectors;
	unsigned int max_hw_sectors;
	unsigned short max_phys_segments;
	unsigned short max_hw_segments;
	unsigned short hardsect_size;
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask;
	unsigned int dma_alignment;

	// Request-based queues (blk_init_queue): the elevator's requests in
	// dispatch order, and the plug.
	struct list_head queue_head;
	unsigned long nr_requests; // requests that may exist at once
	int unplug_thresh;         // queued requests that unplug at once
	unsigned long unplug_delay; // ticks a plug lasts at most
	int ksim_rq_count;          // requests made and not ended
	int ksim_queued;            // of them, in queue_head
	wait_queue_head_t ksim_rq_wait; // submitters waiting for a request
	unsigned long ksim_unplug_at; // jiffies the plug times out (kblockd)
	int ksim_timer;            // on kblockd's list

	// Model state: references (allocation, disks using it) and death.
	atomic_t ksim_refs;
	int ksim_dead; // set by blk_cleanup_queue; bios then fail with -EIO
	ksim::owned ksim_own;
};

// Queue flag bits.
#define QUEUE_FLAG_STOPPED 2
#define QUEUE_FLAG_DEAD 5
#define QUEUE_FLAG_PLUGGED 7

#define blk_queue_plugged(q) ((__atomic_load_n(&(q)->queue_flags, __ATOMIC_RELAXED) >> QUEUE_FLAG_PLUGGED) & 1)

// What blk_init_queue sets.
#define BLKDEV_MAX_RQ 128
#define BLK_UNPLUG_THRESH 4
#define BLK_UNPLUG_DELAY_TICKS 3 // (3 * HZ) / 1000

static inline int blk_queue_request_based(request_queue_t *q)
{
	return q->request_fn && q->queue_lock;
}

// An empty queue with no request function; queue_lock unset. NULL on
// failure (a kmalloc fault rule, also one naming "request_queue").
request_queue_t *blk_alloc_queue(gfp_t gfp_mask);
namespace ksim {
request_queue_t *blk_alloc_queue_owner(gfp_t gfp_mask, struct module *owner);
}
#ifdef MODULE
#define blk_alloc_queue(gfp) ksim::blk_alloc_queue_owner((gfp), KSIM_OWNER)
#endif
// Installs mfn and sets the default limits.
void blk_queue_make_request(request_queue_t *q, make_request_fn *mfn);
void blk_queue_bounce_limit(request_queue_t *q, u64 dma_addr);
void blk_queue_max_sectors(request_queue_t *q, unsigned int max_sectors);
void blk_queue_max_phys_segments(request_queue_t *q, unsigned short max_segments);
void blk_queue_max_hw_segments(request_queue_t *q, unsigned short max_segments);
void blk_queue_max_segment_size(request_queue_t *q, unsigned int max_size);
void blk_queue_hardsect_size(request_queue_t *q, unsigned short size);
void blk_queue_segment_boundary(request_queue_t *q, unsigned long mask);
// Marks the queue dead and drops the allocation's reference; the memory
// goes when no disk uses it any more.
void blk_cleanup_queue(request_queue_t *q);
void blk_get_queue(request_queue_t *q);
void blk_put_queue(request_queue_t *q);
// Removes the plug and runs request_fn if it was plugged, taking queue_lock
// (request-based queues only).
void generic_unplug_device(request_queue_t *q);
// Unplugs through the queue's unplug_fn, if any.
void blk_unplug(request_queue_t *q);

// Remaps a partition's bio to its disk and hands it to the disk queue's
// make_request_fn, again while that returns non-zero. A bio past the end of
// its device, or for a device nobody holds, fails with -EIO (BIO_EOF set
// for the former).
void generic_make_request(struct bio *bio);
// Sets the direction bits rw in bi_rw and calls generic_make_request.
void submit_bio(int rw, struct bio *bio);

// Queue of the device's disk; NULL while nobody holds the device.
request_queue_t *bdev_get_queue(struct block_device *bdev);
int bdev_hardsect_size(struct block_device *bdev);
