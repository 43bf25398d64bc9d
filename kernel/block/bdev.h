// Block devices: a disk or one partition of it, as openers see it.
#pragma once

#include "kernel/types.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/mutex.h"

struct inode;
struct file;
struct module;
struct gendisk;
struct hd_struct;
struct super_block;

// Generic requests that the block layer answers itself.
#define BLKGETSIZE 0x1260 // unsigned long: size in sectors
#define BLKSSZGET 0x1268 // int: hardware sector size
#define BLKGETSIZE64 0x80081272 // u64: size in bytes

struct block_device_operations {
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*media_changed)(struct gendisk *);
	int (*revalidate_disk)(struct gendisk *);
	struct module *owner; // held while the device is open
};

struct block_device {
	dev_t bd_dev;
	int bd_openers; // opens of this device (partition opens count on the disk once)
	struct mutex bd_mutex; // serialises opens and closes
	struct semaphore bd_mount_sem; // mounts and freeze_bdev..thaw_bdev
	struct super_block *bd_super; // for the file system side
	void *bd_holder;
	int bd_holders;

	// Set while the device is held open, NULL otherwise.
	struct block_device *bd_contains; // the whole disk (itself for a disk)
	struct hd_struct *bd_part; // NULL for a whole disk
	struct gendisk *bd_disk;
	unsigned bd_part_count; // open partitions of this disk

	unsigned bd_block_size;
	loff_t ksim_i_size; // bd_inode->i_size: bytes, set by the first open
	unsigned long bd_private;

	atomic_t ksim_count; // bdget references
};

// A counted reference on the device numbered dev, whether or not a disk
// or partition has that number (NULL only when memory runs out); opening it
// (blkdev_get) fails with -ENXIO while no disk is behind the number.
struct block_device *bdget(dev_t dev);
void bdput(struct block_device *bdev);
namespace ksim {
// Size of the device in sectors while it is held open (0 otherwise): the
// size its first open found, not the disk's capacity of now.
sector_t bdev_sectors(struct block_device *bdev);
// Opens a device the caller holds with bdget: sets bd_disk, bd_part and
// bd_contains (a partition also holds its whole disk), takes the owner
// module of the disk's fops and calls fops->open(inode, file) (inode and
// file may be NULL for in-kernel openers such as mounts). 0 or -errno
// (-ENXIO: no disk any more, or owner module going away).
int blkdev_get(struct block_device *bdev, struct inode *inode, struct file *file);
// Closes one open: fops->release, drops the module; the last close clears
// bd_disk, bd_part and bd_contains. The bdget reference stays the caller's.
int blkdev_put(struct block_device *bdev, struct inode *inode, struct file *file);
// Device number of a disk or partition by its name ("sda", "sda1", "vlk3"),
// while it is added; 0 if none.
dev_t find_block_node(const char *name);
// Reads or writes len bytes at byte pos of an open device through bios
// within its queue's limits, and waits for them. Returns the bytes moved
// (short at the end of the device; a read at the end returns 0, a write
// -ENOSPC), -EIO when a bio fails, -EFAULT for a bad user buffer.
ssize_t blkdev_transfer(struct block_device *bdev, void __user *buf, size_t len, loff_t pos, bool write);
// Answers BLKGETSIZE, BLKGETSIZE64 and BLKSSZGET (-EFAULT for a bad arg);
// forwards everything else to fops->ioctl (or unlocked_ioctl) of the open
// device; -ENOTTY when it has none, -ENXIO when not open.
int blkdev_ioctl(struct block_device *bdev, struct inode *inode, struct file *file, unsigned int cmd,
		 unsigned long arg);
} // namespace ksim
