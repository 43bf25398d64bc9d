// Requests and the elevator of request-based queues: what a disk driver
// with a request_fn sees (blkdev.h has the queue itself).
#pragma once

#include "kernel/block/blkdev.h"

struct gendisk;

// A request of a request-based queue: bios that continue one another on the
// disk, merged by the elevator, handed to the driver's request_fn.
struct request {
	struct list_head queuelist; // in the queue until the driver dequeues it
	unsigned long flags;        // REQ_RW: a write
	sector_t sector;            // next sector to complete
	unsigned long nr_sectors;   // sectors left
	unsigned int nr_phys_segments;
	struct bio *bio, *biotail;  // linked through bi_next, in disk order
	request_queue_t *q;
	struct gendisk *rq_disk;
	unsigned long start_time;   // jiffies when made
	int errors;
	void *special;              // the driver's
	u64 ksim_made_ns;           // model time when made
};

#define REQ_RW 0
#define rq_data_dir(rq) ((int)((rq)->flags & (1UL << REQ_RW)))

// A request-based queue with the elevator: __make_request merges bios into
// requests while the queue is plugged, rfn takes them (called with lock
// held; lock NULL: the queue's own). Unplugged by generic_unplug_device, at
// unplug_thresh queued requests, by a sync bio, or unplug_delay ticks after
// the plug. NULL on failure.
request_queue_t *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
// The elevator's make_request_fn: merges bio into a queued request that it
// continues (or that continues it) within the queue's limits, else makes a
// request for it, sleeping while nr_requests exist.
int __make_request(request_queue_t *q, struct bio *bio);
// The next request to serve, still queued; NULL when none. Under queue_lock.
struct request *elv_next_request(request_queue_t *q);
// Takes rq out of the queue: it is the driver's now. Under queue_lock.
void blkdev_dequeue_request(struct request *rq);
// Completes nr_sectors of rq from its front with uptodate (1: fine, 0: -EIO,
// negative: that error), bio by bio; returns 0 once nothing is left.
int end_that_request_first(struct request *rq, int uptodate, int nr_sectors);
// Frees rq once all of it is completed. Under queue_lock.
void end_that_request_last(struct request *rq, int uptodate);
// Plugs the queue (with the delay's timer) unless plugged; under queue_lock.
void blk_plug_device(request_queue_t *q);
// Removes the plug; 1 when the queue was plugged. Under queue_lock.
int blk_remove_plug(request_queue_t *q);
// Removes the plug and runs request_fn if it was plugged; under queue_lock.
void __generic_unplug_device(request_queue_t *q);
// Removes the plug and runs request_fn when requests are queued; under
// queue_lock (a driver calls it when it can take requests again).
void __blk_run_queue(request_queue_t *q);
