/*
 * mrf.h - the per-disk request hook.
 *
 * The driver's request function sits in front of a hooked disk's queue; the
 * function that was there before is kept in a saved_mrf, one per whole disk,
 * shared by every session on the disk and its partitions.
 */
#ifndef VLK_MRF_H
#define VLK_MRF_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/spinlock.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/bdev.h"

#define MRF_HASH_BITS		12
#define MRF_HASH_SIZE		(1 << MRF_HASH_BITS)	/* 4096 buckets */

struct saved_mrf {
	atomic_t users;			/* nothing raises it; blocks freeing */
	atomic_t mapped;		/* claims on the hook being in place */
	atomic_t count;			/* holders of the record */
	int major;			/* whole disk: gendisk major */
	int minor;			/* whole disk: first minor */
	make_request_fn *mrf;		/* the function we pass requests on to */
	make_request_fn *omrf;		/* ours, as installed by set_mrf */
	struct list_head list;		/* in an mrf_hash bucket */
};

extern struct list_head *mrf_hash;
extern spinlock_t mrf_mapping_lock;	/* guards every bucket */

int init_mrf_hash(void);
void free_mrf_hash(void);

struct saved_mrf *find_smrf(struct block_device *bdev);
struct saved_mrf *get_smrf(struct block_device *bdev);
void grab_smrf(struct saved_mrf *smrf);
void put_smrf(struct saved_mrf *smrf);
void inc_mapped(struct saved_mrf *smrf);

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);
int unset_mrf(struct saved_mrf *smrf);

make_request_fn *get_mrf_fn(struct block_device *bdev);
void doMRF(request_queue_t *q, make_request_fn *savedMRF, struct bio *bio);

/*
 * Requests inside the origin hook's function (cow_request), so that taking
 * a hook away can wait for those that found it: enter gives the counter to
 * hand back at leave.
 */
atomic_t *cow_request_enter(void);
void cow_request_leave(atomic_t *active);
/* returns once every request that was inside cow_request has left; may sleep */
void wait_for_cow_requests(void);

#endif /* VLK_MRF_H */
