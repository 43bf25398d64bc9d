// A tiny block driver module: one disk whose fops name this module, so
// opening the disk must hold the module.
#include "kernel/block/bdev.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/errno.h"
#include "kernel/module/module.h"
#include "tests/block/owner_module.h"

// Registers a one-disk block driver whose queue moves no data: each bio is ended with success as
// soon as it arrives. Setup takes the major, then the queue, then the disk, and teardown gives
// them back in reverse. Opens and releases go through the fops and are tallied in two globals that
// code outside can read.
static struct gendisk *owner_disk;
static request_queue_t *owner_queue;
int owner_opens, owner_releases;

static int owner_make_request(request_queue_t *q, struct bio *bio)
{
	// Ends the full size with no error and leaves the pages as they were; the zero returned below
	// means no resubmission.
	bio_endio(bio, bio->bi_size, 0);
	return 0;
}

static int owner_open(struct inode *inode, struct file *file)
{
	owner_opens++;
	return 0;
}

static int owner_release(struct inode *inode, struct file *file)
{
	owner_releases++;
	return 0;
}

static int owner_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == OWNER_IOCTL_ECHO ? (int)arg : -EINVAL;
}

static struct block_device_operations owner_fops = {
	.open = owner_open,
	.release = owner_release,
	.ioctl = owner_ioctl,
	.owner = THIS_MODULE,
};

static int owner_init(void)
{
	int ret = register_blkdev(OWNER_MAJOR, "blkowner");
	if (ret)
		return ret;
	owner_queue = blk_alloc_queue(GFP_KERNEL);
	if (!owner_queue)
		goto out_unregister;
	blk_queue_make_request(owner_queue, owner_make_request);
	owner_disk = alloc_disk(1);
	if (!owner_disk)
		goto out_queue;
	owner_disk->major = OWNER_MAJOR;
	owner_disk->first_minor = 3;
	owner_disk->fops = &owner_fops;
	owner_disk->queue = owner_queue;
	snprintf(owner_disk->disk_name, sizeof(owner_disk->disk_name), "vlk%d", 3);
	set_capacity(owner_disk, 64);
	// Comes last because the disk can be opened from here on, so fops, queue and capacity must
	// already be set.
	add_disk(owner_disk);
	return 0;

out_queue:
	blk_cleanup_queue(owner_queue);
out_unregister:
	unregister_blkdev(OWNER_MAJOR, "blkowner");
	return -ENOMEM;
}

static void owner_exit(void)
{
	del_gendisk(owner_disk);
	put_disk(owner_disk);
	blk_cleanup_queue(owner_queue);
	unregister_blkdev(OWNER_MAJOR, "blkowner");
}

module_init(owner_init);
module_exit(owner_exit);
