// Request queues and bio submission.
#include "kernel/block/blkdev.h"

#include <stdio.h>
#include <string.h>

#include "kernel/block/bdev.h"
#include "kernel/block/genhd.h"
#include "kernel/block/internal.h"
#include "kernel/debug/debug.h"
#include "kernel/host/host.h"
#include "kernel/errno.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"

// Host addresses are the model's physical addresses: every page is below.
unsigned long blk_max_low_pfn = ~0UL >> PAGE_SHIFT;
unsigned long blk_max_pfn = ~0UL >> PAGE_SHIFT;

// The new queue holds one reference, which blk_cleanup_queue drops. It comes back zeroed, so
// generic_make_request fails bios sent to it until a make_request_fn is installed.
request_queue_t *ksim::blk_alloc_queue_owner(gfp_t gfp_mask, struct module *owner)
{
	might_sleep_if(gfp_may_sleep(gfp_mask));
	if (ksim::fault_check(ksim::FAULT_KMALLOC, sizeof(request_queue_t), "request_queue", gfp_mask, owner))
		return NULL;
	request_queue_t *q = (request_queue_t *)ksim::host::zalloc(sizeof(*q));
	if (!q)
		return NULL;
	spin_lock_init(&q->__queue_lock);
	atomic_set(&q->ksim_refs, 1);
	ksim::owner_add(&q->ksim_own, owner, "request_queue", sizeof(*q));
	return q;
}

request_queue_t *blk_alloc_queue(gfp_t gfp_mask)
{
	return ksim::blk_alloc_queue_owner(gfp_mask, ksim::default_owner());
}

// Overwrites every limit, so a driver calls this first and its own limit setters afterwards.
void blk_queue_make_request(request_queue_t *q, make_request_fn *mfn)
{
	q->make_request_fn = mfn;
	q->max_phys_segments = MAX_PHYS_SEGMENTS;
	q->max_hw_segments = MAX_HW_SEGMENTS;
	q->max_sectors = SAFE_MAX_SECTORS;
	q->max_hw_sectors = SAFE_MAX_SECTORS;
	q->hardsect_size = 512;
	q->max_segment_size = MAX_SEGMENT_SIZE;
	q->seg_boundary_mask = 0xffffffffUL;
	q->dma_alignment = 511;
	blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
}

void blk_queue_bounce_limit(request_queue_t *q, u64 dma_addr)
{
	// Kept as a page frame number: BLK_BOUNCE_ISA, 0x00ffffff, becomes 0xfff with 4096-byte pages.
	q->bounce_pfn = (unsigned long)(dma_addr >> PAGE_SHIFT);
	q->bounce_gfp = 0;
}

void blk_queue_max_sectors(request_queue_t *q, unsigned int max_sectors)
{
	// A whole page must always fit, so with 4096-byte pages a limit of 4 sectors is raised to 8.
	if (max_sectors < (PAGE_SIZE >> 9))
		max_sectors = PAGE_SIZE >> 9;
	q->max_sectors = q->max_hw_sectors = max_sectors;
}

void blk_queue_max_phys_segments(request_queue_t *q, unsigned short max_segments)
{
	// A limit of 0 would make bio_add_page refuse even the first page.
	q->max_phys_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_hw_segments(request_queue_t *q, unsigned short max_segments)
{
	q->max_hw_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_segment_size(request_queue_t *q, unsigned int max_size)
{
	q->max_segment_size = max_size < PAGE_SIZE ? PAGE_SIZE : max_size;
}

void blk_queue_hardsect_size(request_queue_t *q, unsigned short size)
{
	q->hardsect_size = size;
}

void blk_queue_segment_boundary(request_queue_t *q, unsigned long mask)
{
	// Windows smaller than a page would split single pages; a mask of 511 becomes 4095 with
	// 4096-byte pages.
	q->seg_boundary_mask = mask < PAGE_SIZE - 1 ? PAGE_SIZE - 1 : mask;
}

void blk_get_queue(request_queue_t *q)
{
	atomic_inc(&q->ksim_refs);
}

void blk_put_queue(request_queue_t *q)
{
	if (atomic_dec_and_test(&q->ksim_refs)) {
		// The owner record is part of the queue, so it is removed before the memory goes.
		ksim::owner_del(&q->ksim_own);
		ksim::host::ops->mem_free(q);
	}
}

void blk_cleanup_queue(request_queue_t *q)
{
	ksim::__might_sleep("blk_cleanup_queue", 0);
	// The order matters: the dead mark turns new bios away, then the unplug timer is dealt with,
	// and the reference goes last because dropping it may free the queue.
	__atomic_store_n(&q->ksim_dead, 1, __ATOMIC_SEQ_CST);
	ksim::blk::unplug_timer_sync(q);
	blk_put_queue(q);
}

void blk_unplug(request_queue_t *q)
{
	if (q->unplug_fn)
		q->unplug_fn(q);
}

request_queue_t *bdev_get_queue(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	return disk ? disk->queue : NULL;
}

int bdev_hardsect_size(struct block_device *bdev)
{
	request_queue_t *q = bdev_get_queue(bdev);
	// Falls back to 512 when the device is not open or its queue has no sector size set.
	return q && q->hardsect_size ? q->hardsect_size : 512;
}

static void fail_bio(struct bio *bio, int eof)
{
	// Set before bio_endio, whose callback may drop the last reference to the bio.
	if (eof)
		__atomic_fetch_or(&bio->bi_flags, 1UL << BIO_EOF, __ATOMIC_RELAXED);
	bio_endio(bio, bio->bi_size, -EIO);
}

void generic_make_request(struct bio *bio)
{
	might_sleep();
	int ret;
	// The size of the device the bio was sent to, once: a driver that
	// remaps it and has it resubmitted is trusted with the new place.
	{
		struct block_device *bdev = bio->bi_bdev;
		sector_t maxsector = bdev ? ksim::bdev_sectors(bdev) : 0;
		sector_t nr = bio_sectors(bio);
		// Written as subtractions so that a huge bi_sector cannot wrap past the check. With a
		// limit of 1000 and 8 sectors, a start of 992 passes and 993 fails. A size of 0 skips the
		// test, and a device without a disk is failed in the loop below.
		if (maxsector && (maxsector < nr || maxsector - nr < bio->bi_sector)) {
			char name[32];
			if (bdev->bd_part)
				ksim::blk::partition_name(bdev->bd_disk, bdev->bd_part->partno, name, sizeof(name));
			else
				snprintf(name, sizeof(name), "%s", bdev->bd_disk->disk_name);
			printk(KERN_INFO "attempt to access beyond end of device\n");
			printk(KERN_INFO "%s: rw=%lu, want=%llu, limit=%llu\n", name, bio->bi_rw,
			       (unsigned long long)(bio->bi_sector + nr), (unsigned long long)maxsector);
			fail_bio(bio, 1);
			return;
		}
	}
	do {
		// Read afresh on each round, because the driver may have pointed the bio at another device
		// before returning non-zero.
		struct block_device *bdev = bio->bi_bdev;
		struct gendisk *disk = bdev ? bdev->bd_disk : NULL;
		if (unlikely(!disk)) {
			printk(KERN_ERR "generic_make_request: no open block device %u:%u for sector %llu\n",
			       bdev ? MAJOR(bdev->bd_dev) : 0, bdev ? MINOR(bdev->bd_dev) : 0,
			       (unsigned long long)bio->bi_sector);
			fail_bio(bio, 0);
			return;
		}
		sector_t nr = bio_sectors(bio);
		request_queue_t *q = disk->queue;
		if (unlikely(!q || __atomic_load_n(&q->ksim_dead, __ATOMIC_SEQ_CST) || !q->make_request_fn)) {
			printk(KERN_ERR "generic_make_request: no queue for %s, sector %llu\n", disk->disk_name,
			       (unsigned long long)bio->bi_sector);
			fail_bio(bio, 0);
			return;
		}
		unsigned int max_segs = min(q->max_phys_segments, q->max_hw_segments);
		// Counted anew against this queue, since the bio may have been built under another queue's
		// limits. The count is skipped when the bio is already too long.
		unsigned int segs = nr > q->max_hw_sectors ? 0 : ksim::blk::phys_segments(q, bio);
		if (unlikely(nr > q->max_hw_sectors || segs > max_segs)) {
			char name[32];
			ksim::blk::partition_name(disk, bdev->bd_part ? bdev->bd_part->partno : 0, name, sizeof(name));
			if (nr > q->max_hw_sectors)
				printk(KERN_ERR "bio too big device %s (%u > %u)\n", name, (unsigned int)nr,
				       q->max_hw_sectors);
			else
				printk(KERN_ERR "bio too big device %s (%u segments > %u)\n", name, segs, max_segs);
			fail_bio(bio, 0);
			return;
		}
		// A partition's bio goes to its whole disk.
		if (bdev->bd_part && bdev->bd_contains && bdev->bd_contains != bdev) {
			// Sector 10 of a partition that starts at 63 becomes sector 73 of the disk. Switching
			// bi_bdev along with it keeps a further round from adding the start again.
			bio->bi_sector += bdev->bd_part->start_sect;
			bio->bi_bdev = bdev->bd_contains;
		}
		// After a zero return the bio may already be completed and freed, so only ret is looked
		// at.
		ret = q->make_request_fn(q, bio);
	} while (ret);
}

void submit_bio(int rw, struct bio *bio)
{
	// ORed in, so bits set earlier, such as BIO_RW_BARRIER, survive. READ is 0 and clears nothing:
	// a bio that is to be read must arrive with bit 0 clear.
	bio->bi_rw |= (unsigned long)rw;
	generic_make_request(bio);
}
