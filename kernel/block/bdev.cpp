// Block devices: lookup by number, opening and closing, and the transfer
// path that system calls on device nodes use.
#include "kernel/block/bdev.h"

#include <string.h>

#include <unordered_map>

#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/block/internal.h"
#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/module/module.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/sync/completion.h"
#include "kernel/uaccess/uaccess.h"

using ksim::blk::registry_lock;

namespace {

// One device per number, guarded by registry_lock. The map holds no reference of its own: the last
// bdput takes the entry out and frees the device.
std::unordered_map<dev_t, struct block_device *> bdevs;

struct block_device *new_bdev(dev_t dev)
{
	// the kernel takes the device from its slab cache "bdev_cache"
	if (ksim::fault_check(ksim::FAULT_SLAB, sizeof(struct block_device), "bdev_cache", GFP_KERNEL, nullptr))
		return NULL;
	// Zeroed memory makes the new device unopened and without a disk; the count of 1 set below
	// belongs to the caller.
	struct block_device *bdev = (struct block_device *)ksim::host::zalloc(sizeof(*bdev));
	if (!bdev)
		return NULL;
	bdev->bd_dev = dev;
	bdev->bd_block_size = 512;
	atomic_set(&bdev->ksim_count, 1);
	mutex_init(&bdev->bd_mutex);
	init_MUTEX(&bdev->bd_mount_sem);
	return bdev;
}

// The added disk behind dev with a reference, and dev's partition number.
struct gendisk *get_disk_of(dev_t dev, int *partno)
{
	// The lookup and get_disk happen under one hold of the lock, so nobody else who takes
	// registry_lock comes between finding the disk and referencing it.
	ksim::host::lock_guard<ksim::host::mutex> g(registry_lock);
	struct gendisk *disk = ksim::blk::__lookup_disk(dev, partno);
	if (disk)
		get_disk(disk);
	return disk;
}

} // namespace

// Gives the caller a reference to drop with bdput, or NULL when no device could be allocated.
// Search and insertion share one hold of registry_lock, so two callers cannot create two devices
// for the same number.
struct block_device *bdget(dev_t dev)
{
	ksim::__might_sleep("bdget", 0);
	ksim::host::lock_guard<ksim::host::mutex> g(registry_lock);
	auto it = bdevs.find(dev);
	if (it != bdevs.end()) {
		atomic_inc(&it->second->ksim_count);
		return it->second;
	}
	// Any number gets a device, as in 2.6.18; opening it finds the disk.
	struct block_device *bdev = new_bdev(dev);
	if (bdev)
		bdevs[dev] = bdev;
	return bdev;
}

// The count falls under the lock bdget searches with, so a device whose count has reached zero
// cannot be found again. NULL is ignored.
void bdput(struct block_device *bdev)
{
	if (!bdev)
		return;
	ksim::host::lock_guard<ksim::host::mutex> g(registry_lock);
	BUG_ON(atomic_read(&bdev->ksim_count) <= 0);
	if (!atomic_dec_and_test(&bdev->ksim_count))
		return;
	auto it = bdevs.find(bdev->bd_dev);
	// bdev_shutdown may have emptied the map while this device was still held; a newer device
	// under the same number must then keep its entry.
	if (it != bdevs.end() && it->second == bdev)
		bdevs.erase(it);
	ksim::host::ops->mem_free(bdev);
}

// Size in 512-byte sectors as fixed by the first open, for a partition its own size; 0 while the
// device is not open.
sector_t ksim::bdev_sectors(struct block_device *bdev)
{
	if (!bdev->bd_disk)
		return 0;
	return (sector_t)(bdev->ksim_i_size >> 9);
}

// for_part: the whole disk opened for one of its partitions, inside the
// partition's bd_mutex (nesting level 1, as the kernel annotates it).
static int do_open(struct block_device *bdev, struct inode *inode, struct file *file, int for_part)
{
	int ret = 0;
	mutex_lock_nested(&bdev->bd_mutex, for_part);
	// The first open binds the device to its disk and keeps the disk reference from get_disk_of
	// until the last blkdev_put. Each failure below gives back what was taken up to that point.
	if (bdev->bd_openers == 0) {
		int partno = 0;
		struct gendisk *disk = get_disk_of(bdev->bd_dev, &partno);
		if (!disk) {
			ret = -ENXIO;
			goto out_unlock;
		}
		if (partno == 0) {
			struct module *owner = disk->fops ? disk->fops->owner : NULL;
			if (!try_module_get(owner)) {
				put_disk(disk);
				ret = -ENXIO;
				goto out_unlock;
			}
			// Bound before the driver's open runs, so the driver finds the disk already set; a
			// refused open clears it again.
			bdev->bd_disk = disk;
			bdev->bd_contains = bdev;
			bdev->bd_part = NULL;
			if (disk->fops && disk->fops->open) {
				ret = disk->fops->open(inode, file);
				if (ret) {
					bdev->bd_disk = NULL;
					bdev->bd_contains = NULL;
					module_put(owner);
					put_disk(disk);
					goto out_unlock;
				}
			}
		} else {
			// A partition holds its whole disk open.
			struct block_device *whole = bdget(MKDEV(disk->major, disk->first_minor));
			if (!whole) {
				put_disk(disk);
				ret = -ENXIO;
				goto out_unlock;
			}
			// The driver's open is reached through the whole disk here. Locks go partition first,
			// then whole disk; taking them the other way round could deadlock.
			ret = do_open(whole, inode, file, 1);
			if (ret) {
				bdput(whole);
				put_disk(disk);
				goto out_unlock;
			}
			bdev->bd_disk = disk;
			bdev->bd_contains = whole;
			bdev->bd_part = disk->part[partno - 1];
			// The nested do_open has released this mutex again, and bd_part_count is changed only
			// under it.
			mutex_lock_nested(&whole->bd_mutex, 1);
			whole->bd_part_count++;
			mutex_unlock(&whole->bd_mutex);
		}
	} else if (bdev->bd_contains == bdev) {
		// Each further open of a whole disk takes a module reference and calls the driver,
		// matching blkdev_put, which releases both per close. A further open of a partition takes
		// neither branch and only raises the counts below.
		struct gendisk *disk = bdev->bd_disk;
		struct module *owner = disk->fops ? disk->fops->owner : NULL;
		if (!try_module_get(owner)) {
			ret = -ENXIO;
			goto out_unlock;
		}
		if (disk->fops && disk->fops->open) {
			ret = disk->fops->open(inode, file);
			if (ret) {
				module_put(owner);
				goto out_unlock;
			}
		}
	}
	// Set by the first open only; a capacity changed later shows after the last close. The cast
	// comes before the shift, so large sizes do not overflow: 2048 sectors give 1048576 bytes.
	if (bdev->bd_openers == 0)
		bdev->ksim_i_size = (loff_t)(bdev->bd_part ? bdev->bd_part->nr_sects : get_capacity(bdev->bd_disk)) << 9;
	bdev->bd_openers++;
	atomic_inc(&bdev->ksim_count); // the open's own reference
out_unlock:
	mutex_unlock(&bdev->bd_mutex);
	return ret;
}

// On success the open has a reference of its own, dropped by blkdev_put; the one the caller got
// from bdget stays the caller's in either case.
int ksim::blkdev_get(struct block_device *bdev, struct inode *inode, struct file *file)
{
	return do_open(bdev, inode, file, 0);
}

int ksim::blkdev_put(struct block_device *bdev, struct inode *inode, struct file *file)
{
	int ret = 0;
	struct block_device *whole = NULL;
	mutex_lock(&bdev->bd_mutex);
	// Closing a device that is not open changes no count and drops no reference.
	if (WARN_ON(bdev->bd_openers <= 0)) {
		mutex_unlock(&bdev->bd_mutex);
		return -EINVAL;
	}
	struct gendisk *disk = bdev->bd_disk;
	if (bdev->bd_contains == bdev) {
		// Only a whole disk calls the driver directly. A partition reaches release through its
		// whole disk, when its own last opener goes.
		struct module *owner = disk->fops ? disk->fops->owner : NULL;
		if (disk->fops && disk->fops->release)
			ret = disk->fops->release(inode, file);
		module_put(owner);
	}
	if (--bdev->bd_openers == 0) {
		// Remembered before bd_contains is cleared, and closed only after this device's mutex is
		// released.
		if (bdev->bd_contains != bdev)
			whole = bdev->bd_contains;
		bdev->bd_disk = NULL;
		bdev->bd_part = NULL;
		bdev->bd_contains = NULL;
		put_disk(disk);
	}
	mutex_unlock(&bdev->bd_mutex);
	if (whole) {
		mutex_lock(&whole->bd_mutex);
		whole->bd_part_count--;
		mutex_unlock(&whole->bd_mutex);
		// Undoes the nested do_open, and the bdput after it undoes the bdget made there. The
		// recursion ends after one step, as a whole disk contains itself.
		ksim::blkdev_put(whole, inode, file);
		bdput(whole);
	}
	// Drops the open's reference and may free bdev, so nothing may touch bdev after it.
	bdput(bdev);
	return ret;
}

// The three size queries are answered here and never reach the driver. Other commands go to ioctl
// if the driver has one, else to unlocked_ioctl, else -ENOTTY.
int ksim::blkdev_ioctl(struct block_device *bdev, struct inode *inode, struct file *file, unsigned int cmd,
		       unsigned long arg)
{
	struct gendisk *disk = bdev->bd_disk;
	if (!disk)
		return -ENXIO;
	switch (cmd) {
	case BLKGETSIZE: {
		unsigned long n = (unsigned long)ksim::bdev_sectors(bdev);
		return copy_to_user((void __user *)arg, &n, sizeof(n)) ? -EFAULT : 0;
	}
	case BLKGETSIZE64: {
		u64 n = (u64)ksim::bdev_sectors(bdev) << 9;
		return copy_to_user((void __user *)arg, &n, sizeof(n)) ? -EFAULT : 0;
	}
	case BLKSSZGET: {
		int n = bdev_hardsect_size(bdev);
		return copy_to_user((void __user *)arg, &n, sizeof(n)) ? -EFAULT : 0;
	}
	}
	const struct block_device_operations *ops = disk->fops;
	if (ops && ops->ioctl)
		return ops->ioctl(inode, file, cmd, arg);
	if (ops && ops->unlocked_ioctl)
		return (int)ops->unlocked_ioctl(file, cmd, arg);
	return -ENOTTY;
}

// Transfers: bios over a window of bounce pages, all in flight at once.
namespace {

#define XFER_PAGES 64

// Lives on the stack of xfer_io, which therefore must not return while a bio can still complete.
struct xfer_wait {
	atomic_t pending; // bios in flight plus the submitter's bias
	int error;
	struct completion done;
};

int xfer_end_io(struct bio *bio, unsigned int bytes, int error)
{
	// Sectors are left, so this is a partial completion; only the final call may count the bio as
	// finished.
	if (bio->bi_size)
		return 1;
	struct xfer_wait *w = (struct xfer_wait *)bio->bi_private;
	if (error || !bio_flagged(bio, BIO_UPTODATE)) {
		int zero = 0;
		// Stores the error only if none is there yet: with several bios failing at once, the first
		// one stays.
		__atomic_compare_exchange_n(&w->error, &zero, error ? error : -EIO, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
	}
	bio_put(bio);
	// After this decrement w may be used only by whoever reached zero, since the submitter may
	// otherwise be gone.
	if (atomic_dec_and_test(&w->pending))
		complete(&w->done);
	return 0;
}

// Moves span bytes (a multiple of 512) at sector through the window pages.
int xfer_io(struct block_device *bdev, struct page **pages, sector_t sector, size_t span, int rw)
{
	struct xfer_wait w;
	// The submitter's own count keeps pending above zero while bios are still being sent, so an
	// early completion cannot signal the end too soon.
	atomic_set(&w.pending, 1);
	w.error = 0;
	init_completion(&w.done);

	int ret = 0;
	size_t off = 0;
	struct bio *bio = NULL;
	while (off < span) {
		if (!bio) {
			// One page more than the bytes alone need, as a bio may start inside a page. With
			// 4096-byte pages, 5120 bytes left from offset 3584 go as 512, 4096 and 512: three
			// pieces, not two.
			size_t left_pages = (span - off + PAGE_SIZE - 1) / PAGE_SIZE + 1;
			bio = bio_alloc(GFP_KERNEL, (int)min(left_pages, (size_t)BIO_MAX_PAGES));
			if (!bio) {
				ret = -ENOMEM;
				break;
			}
			bio->bi_bdev = bdev;
			bio->bi_sector = sector + (off >> 9);
			bio->bi_rw = rw;
			bio->bi_end_io = xfer_end_io;
			bio->bi_private = &w;
		}
		unsigned int in_page = off % PAGE_SIZE;
		unsigned int len = (unsigned int)min((size_t)(PAGE_SIZE - in_page), span - off);
		int added = bio_add_page(bio, pages[off / PAGE_SIZE], len, in_page);
		// A queue that takes less than this piece: offer smaller sector runs.
		while (!added && bio->bi_size == 0 && len > 512) {
			// Halves and rounds up to whole sectors: 4096, 2048, 1024, 512, or 1536, 1024, 512.
			// Only an empty bio gets this; one that already holds data is submitted, and the
			// refused piece starts the next bio.
			len = ((len >> 1) + 511) & ~511u;
			added = bio_add_page(bio, pages[off / PAGE_SIZE], len, in_page);
		}
		if (added) {
			off += added;
			if (off < span)
				continue;
		} else if (bio->bi_size == 0) {
			// Even a single sector does not fit into an empty bio, so trying again would never
			// end.
			bio_put(bio);
			bio = NULL;
			ret = -EIO;
			break;
		}
		// Counted before submit_bio, which may complete the bio before it returns. From then on
		// the bio belongs to xfer_end_io, hence the NULL.
		atomic_inc(&w.pending);
		submit_bio(rw, bio);
		bio = NULL;
	}
	if (bio)
		bio_put(bio);
	// Drops the submitter's count. The wait also happens after an error above, because bios
	// already sent still use the pages and w.
	if (!atomic_dec_and_test(&w.pending)) {
		ksim::wait_note note(ksim::WAIT_BIO, bdev, __builtin_return_address(0));
		// as a wait on the pages would: let the device have them now
		request_queue_t *q = bdev_get_queue(bdev);
		if (q)
			blk_unplug(q);
		wait_for_completion(&w.done);
	}
	if (ret)
		return ret;
	return w.error ? -EIO : 0;
}

} // namespace

ssize_t ksim::blkdev_transfer(struct block_device *bdev, void __user *buf, size_t len, loff_t pos, bool write)
{
	if (!bdev || !bdev->bd_disk)
		return -ENXIO;
	if (pos < 0)
		return -EINVAL;
	u64 size = (u64)ksim::bdev_sectors(bdev) << 9;
	if (len == 0)
		return 0;
	// At or past the end a read returns 0 as at end of file, and a write fails; a transfer that
	// only crosses the end is shortened to fit.
	if ((u64)pos >= size)
		return write ? -ENOSPC : 0;
	if (len > size - (u64)pos)
		len = size - (u64)pos;

	// One block of contiguous pages: user copies then move a round at once.
	size_t most = min(((pos & 511) + len + 511) & ~(size_t)511, (size_t)XFER_PAGES * PAGE_SIZE);
	unsigned int order = 0;
	while (((size_t)PAGE_SIZE << order) < most)
		order++;
	struct page *block = alloc_pages(GFP_KERNEL, order);
	if (!block)
		return -ENOMEM;
	struct page *pages[XFER_PAGES];
	for (unsigned int i = 0; i < (1u << order); i++)
		pages[i] = block + i;
	char *window = (char *)page_address(block);
	const size_t window_size = (size_t)PAGE_SIZE << order;

	size_t done = 0;
	ssize_t ret = 0;
	while (done < len) {
		u64 p = (u64)pos + done;
		sector_t sector = p >> 9;
		// For pos 100 and len 300000 with a 262144-byte window, round one has head 100, want
		// 262044 and span 262144; round two has head 0, want 37956 and span 38400. The device size
		// is whole sectors, so rounding up never passes its end.
		size_t head = p & 511;
		size_t want = min(len - done, window_size - head);
		size_t span = (head + want + 511) & ~(size_t)511;
		if (write) {
			// Partial sectors keep the bytes around them.
			if (head || ((head + want) & 511)) {
				// Sectors go out whole, so the old content is read first; otherwise leftovers in
				// the window would overwrite the neighbouring bytes.
				ret = xfer_io(bdev, pages, sector, span, READ);
				if (ret)
					break;
			}
			if (copy_from_user(window + head, (const char *)buf + done, want)) {
				ret = -EFAULT;
				break;
			}
			ret = xfer_io(bdev, pages, sector, span, WRITE);
			if (ret)
				break;
		} else {
			ret = xfer_io(bdev, pages, sector, span, READ);
			if (ret)
				break;
			if (copy_to_user((char *)buf + done, window + head, want)) {
				ret = -EFAULT;
				break;
			}
		}
		done += want;
	}
	__free_pages(block, order);
	// A bad user address after some full rounds gives the bytes moved so far; other errors are
	// returned even when earlier rounds went through.
	if (ret == -EFAULT && done)
		return done;
	return ret ? ret : (ssize_t)done;
}

// Reports devices that still have a reference, telling open ones from those merely held, and then
// bios not yet freed.
void ksim::blk::bdev_shutdown()
{
	host::lock_guard<host::mutex> g(registry_lock);
	for (auto &kv : bdevs) {
		struct block_device *bdev = kv.second;
		if (bdev->bd_openers)
			ksim::debug_report("block device %u:%u still open (%d) at shutdown", MAJOR(bdev->bd_dev),
					   MINOR(bdev->bd_dev), bdev->bd_openers);
		else
			ksim::debug_report("block device %u:%u still referenced at shutdown", MAJOR(bdev->bd_dev),
					   MINOR(bdev->bd_dev));
	}
	// Left-overs stay allocated: a late closer may still use them.
	bdevs.clear();
	long bios = ksim::bios_in_use();
	if (bios)
		ksim::debug_report("%ld bios not freed at shutdown", bios);
}
