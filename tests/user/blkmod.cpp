// Test module: a disk whose block device operations name this module.

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/errno.h"
#include "kernel/lib/string.h"
#include "kernel/mm/gfp.h"
#include "kernel/module/module.h"
#include "tests/user/blkmod.h"

// Puts a one-minor disk into the block layer whose requests complete at once with no data moved,
// and tallies opens and releases where a test can read them. Loading claims the major number, then
// a queue, then the disk, and publishes the disk last. Unloading withdraws the disk first, so the
// queue outlives it.
blkmod_counts blkmod;

static struct gendisk *tst_disk;
static request_queue_t *tst_queue;

static int tst_open(struct inode *inode, struct file *file)
{
	blkmod.opens++;
	return 0;
}

static int tst_release(struct inode *inode, struct file *file)
{
	blkmod.releases++;
	return 0;
}

static int tst_request(request_queue_t *q, struct bio *bio)
{
	bio_endio(bio, bio->bi_size, 0);
	return 0;
}

static struct block_device_operations tst_ops = {
	.open = tst_open,
	.release = tst_release,
};

static int tst_init(void)
{
	blkmod = {};
	if (register_blkdev(BLKMOD_MAJOR, BLKMOD_DISK))
		return -EBUSY;
	tst_queue = blk_alloc_queue(GFP_KERNEL);
	if (!tst_queue)
		goto out_unregister;
	blk_queue_make_request(tst_queue, tst_request);
	tst_disk = alloc_disk(1);
	if (!tst_disk)
		goto out_cleanup_queue;
	// Lets the block layer hold this module while the disk is open; it must be set before add_disk
	// makes opening possible.
	tst_ops.owner = THIS_MODULE;
	tst_disk->major = BLKMOD_MAJOR;
	tst_disk->first_minor = 0;
	tst_disk->fops = &tst_ops;
	tst_disk->queue = tst_queue;
	strcpy(tst_disk->disk_name, BLKMOD_DISK);
	set_capacity(tst_disk, 64);
	add_disk(tst_disk);
	return 0;

// The labels fall through: without a disk, both queue and number are given back; without a queue,
// only the number.
out_cleanup_queue:
	blk_cleanup_queue(tst_queue);
out_unregister:
	unregister_blkdev(BLKMOD_MAJOR, BLKMOD_DISK);
	return -ENOMEM;
}

static void tst_exit(void)
{
	del_gendisk(tst_disk);
	put_disk(tst_disk);
	blk_cleanup_queue(tst_queue);
	unregister_blkdev(BLKMOD_MAJOR, BLKMOD_DISK);
}

module_init(tst_init);
module_exit(tst_exit);
