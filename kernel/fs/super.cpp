// Super blocks: the list of mounted file systems, get_super/drop_super, and
// freeze, thaw and sync on top of each file system's own operations.

#include "kernel/fs/super.h"


#include "kernel/block/bdev.h"
#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/mutex.h"
#include "kernel/sync/semaphore.h"

// Tracks mounted file systems and coordinates users, freezers and unmounters of each one. Two
// things protect a super block: s_count under sb_lock keeps its memory, while s_umount held for
// reading keeps it mounted. A freeze takes bd_mount_sem, closes the writer gate, waits for writers
// inside, syncs, and leaves both semaphores held until the thaw. Writers pass through
// sb_start_write and sb_end_write, whose counters and the freeze level share s_freeze_lock.
// Unmount takes s_umount for writing, so it waits for every such holder.
static LIST_HEAD(super_blocks);
static DEFINE_SPINLOCK(sb_lock);

static void __put_super(struct super_block *sb)
{
	/* sb_lock held */
	if (--sb->s_count == 0) {
		list_del_init(&sb->s_list);
		kfree(sb);
	}
}

static void put_super_ref(struct super_block *sb)
{
	spin_lock(&sb_lock);
	__put_super(sb);
	spin_unlock(&sb_lock);
}

static struct super_block *__find_super(dev_t dev)
{
	/* sb_lock held */
	struct super_block *sb;

	list_for_each_entry(sb, &super_blocks, s_list) {
		// An unmounted super block stays listed until its last reference goes, so s_alive must be
		// tested to skip it.
		if (sb->s_alive && sb->s_dev == dev)
			return sb;
	}
	return NULL;
}

struct super_block *get_super(struct block_device *bdev)
{
	struct super_block *sb;

	if (!bdev)
		return NULL;
	might_sleep();
	for (;;) {
		spin_lock(&sb_lock);
		sb = __find_super(bdev->bd_dev);
		if (!sb) {
			spin_unlock(&sb_lock);
			return NULL;
		}
		// The reference is taken before sb_lock is dropped: down_read may sleep, which a spinlock
		// forbids, and the count keeps sb from being freed meanwhile.
		sb->s_count++;
		spin_unlock(&sb_lock);

		down_read(&sb->s_umount);
		if (sb->s_alive)
			return sb;
		/* lost a race with unmount: look again */
		up_read(&sb->s_umount);
		put_super_ref(sb);
	}
}

void drop_super(struct super_block *sb)
{
	if (!sb)
		return;
	// s_umount lives inside sb, so it is released before the reference, whose drop may free sb.
	up_read(&sb->s_umount);
	put_super_ref(sb);
}

static int sync_super(struct super_block *sb)
{
	int ret = 0;

	// Operations a file system leaves out are skipped; without sync_fs the result is 0.
	if (sb->s_dirt && sb->s_op->write_super)
		sb->s_op->write_super(sb);
	if (sb->s_op->sync_fs)
		ret = sb->s_op->sync_fs(sb, 1);
	return ret;
}

static bool frozen_at_least(struct super_block *sb, int level)
{
	unsigned long flags;
	bool frozen;

	spin_lock_irqsave(&sb->s_freeze_lock, flags);
	frozen = sb->s_frozen >= level;
	spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
	return frozen;
}

static bool no_writers(struct super_block *sb)
{
	unsigned long flags;
	bool none;

	spin_lock_irqsave(&sb->s_freeze_lock, flags);
	none = sb->s_writers == 0;
	spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
	return none;
}

static void set_frozen(struct super_block *sb, int level)
{
	unsigned long flags;

	spin_lock_irqsave(&sb->s_freeze_lock, flags);
	sb->s_frozen = level;
	spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
}

/*
 * As 2.6.18: bd_mount_sem is taken here and released only by thaw_bdev, also
 * when nothing is mounted and none is returned; the returned super block
 * keeps its reference and s_umount held for reading until thaw_bdev.
 */
namespace {

ksim::host::mutex freeze_fault_lock;
int freeze_fault_left;
std::function<void()> freeze_fault_fired;

bool freeze_fault()
{
	std::function<void()> fired;
	{
		ksim::host::lock_guard<ksim::host::mutex> g(freeze_fault_lock);
		if (!freeze_fault_left)
			return false;
		// A count of 2 makes two freezes find nothing and the third proceed; -1 is never
		// decremented and so lasts until it is reset.
		if (freeze_fault_left > 0)
			freeze_fault_left--;
		fired = freeze_fault_fired;
	}
	// Runs on a copy outside the lock, so the callback may itself call freeze_finds_nothing, which
	// takes the same lock.
	if (fired)
		fired();
	return true;
}

// The comma expression exists for its side effect: initialising this variable registers the reset
// to run at boot.
int freeze_fault_registrar = (ksim::on_boot([] { ksim::freeze_finds_nothing(0); }), 0);

} // namespace

void ksim::lockfs_failed(struct super_block *sb)
{
	if (sb)
		sb->s_lockfs_failed = 1;
}

void ksim::freeze_finds_nothing(int n, std::function<void()> fired)
{
	host::lock_guard<host::mutex> g(freeze_fault_lock);
	freeze_fault_left = n;
	freeze_fault_fired = n ? std::move(fired) : std::function<void()>();
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;

	if (!bdev)
		return NULL;
	down(&bdev->bd_mount_sem);
	sb = freeze_fault() ? NULL : get_super(bdev);
	// A read-only super block is still returned with its reference and s_umount held, but its
	// level stays SB_UNFROZEN.
	if (sb && !(sb->s_flags & MS_RDONLY)) {
		// The gate closes before the wait, otherwise new writers could keep s_writers above 0.
		// Syncing comes after the wait, so no gated writer dirties the cache behind it.
		set_frozen(sb, SB_FREEZE_WRITE);
		wait_event(sb->s_wait_writers, no_writers(sb));
		sync_super(sb);
		set_frozen(sb, SB_FREEZE_TRANS);
		// Cleared just before the callback, so a failure left from an earlier freeze is not taken
		// for this one.
		sb->s_lockfs_failed = 0;
		if (sb->s_op->write_super_lockfs)
			sb->s_op->write_super_lockfs(sb);
		if (sb->s_lockfs_failed) {
			/* nothing was frozen, so nothing is left to thaw */
			set_frozen(sb, SB_UNFROZEN);
			// Writers that queued at the gate must be woken here, as the caller gets no super
			// block to pass to thaw_bdev.
			wake_up_all(&sb->s_wait_unfrozen);
			drop_super(sb);
			sb = NULL;
		}
	}
	sync_blockdev(bdev);
	return sb;
}

void thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	if (!bdev)
		return;
	if (sb) {
		if (sb->s_bdev != bdev)
			ksim::debug_report("thaw_bdev: super block %s is not the one of device %u:%u", sb->s_id,
					   MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
		// False for a read-only super block, which was never frozen and needs only the drop below.
		if (frozen_at_least(sb, SB_FREEZE_WRITE)) {
			if (sb->s_op->unlockfs)
				sb->s_op->unlockfs(sb);
			// The file system thaws before the level drops, so released writers do not enter one
			// that is still locked.
			set_frozen(sb, SB_UNFROZEN);
			wake_up_all(&sb->s_wait_unfrozen);
		}
		drop_super(sb);
	}
	up(&bdev->bd_mount_sem);
}

int fsync_bdev(struct block_device *bdev)
{
	struct super_block *sb;
	int ret = 0, err;

	if (!bdev)
		return 0;
	sb = get_super(bdev);
	if (sb) {
		ret = sync_super(sb);
		drop_super(sb);
	}
	err = sync_blockdev(bdev);
	// A file system error takes precedence over one from the device, though both syncs run.
	return ret ? ret : err;
}

int sync_blockdev(struct block_device *bdev)
{
	if (bdev)
		might_sleep();
	return 0;
}

namespace ksim {

struct super_block *mount_super(struct block_device *bdev, const struct super_operations *ops,
				void *fs_info)
{
	// An empty table stands in for missing operations, so callers test single members and never
	// s_op itself.
	static const struct super_operations no_ops = {};
	struct super_block *sb;

	if (!bdev)
		return NULL;
	sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
	if (!sb)
		return NULL;
	INIT_LIST_HEAD(&sb->s_list);
	sb->s_dev = bdev->bd_dev;
	sb->s_bdev = bdev;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_op = ops ? ops : &no_ops;
	sb->s_fs_info = fs_info;
	// This first reference belongs to the mount itself and is given up at the end of
	// unmount_super.
	sb->s_count = 1;
	sb->s_alive = 1;
	init_rwsem(&sb->s_umount);
	spin_lock_init(&sb->s_freeze_lock);
	init_waitqueue_head(&sb->s_wait_unfrozen);
	init_waitqueue_head(&sb->s_wait_writers);
	snprintf(sb->s_id, sizeof(sb->s_id), "%u:%u", MAJOR(sb->s_dev), MINOR(sb->s_dev));

	/* a mount waits for a freeze of the device to end */
	down(&bdev->bd_mount_sem);
	spin_lock(&sb_lock);
	// Lookup and insertion share one hold of sb_lock, so two mounts of the same device cannot both
	// succeed.
	if (__find_super(sb->s_dev)) {
		spin_unlock(&sb_lock);
		up(&bdev->bd_mount_sem);
		kfree(sb);
		return NULL;
	}
	list_add_tail(&sb->s_list, &super_blocks);
	bdev->bd_super = sb;
	spin_unlock(&sb_lock);
	up(&bdev->bd_mount_sem);
	return sb;
}

int unmount_super(struct super_block *sb)
{
	struct block_device *bdev;
	int ret;

	if (!sb)
		return 0;
	bdev = sb->s_bdev;
	/* as umount there: no bd_mount_sem; a freeze holds s_umount off */
	down_write(&sb->s_umount);
	ret = sync_super(sb);
	if (sb->s_op->put_super)
		sb->s_op->put_super(sb);
	spin_lock(&sb_lock);
	// Cleared while s_umount is still held for writing: a get_super caller asleep on it wakes to
	// find 0, drops its reference and searches again.
	sb->s_alive = 0;
	if (bdev->bd_super == sb)
		bdev->bd_super = NULL;
	spin_unlock(&sb_lock);
	up_write(&sb->s_umount);
	// Frees sb unless a late get_super caller still holds a reference, in which case that caller's
	// drop frees it.
	put_super_ref(sb);
	return ret;
}

void sb_start_write(struct super_block *sb)
{
	unsigned long flags;

	might_sleep();
	spin_lock_irqsave(&sb->s_freeze_lock, flags);
	// A new freeze can begin between the wakeup and retaking the lock, so the level is tested
	// again. The final test and the s_writers increment share one hold, so a freezer sees either
	// no writer or a counted one.
	while (sb->s_frozen != SB_UNFROZEN) {
		sb->s_frozen_waiters++;
		spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
		wait_event(sb->s_wait_unfrozen, !frozen_at_least(sb, SB_FREEZE_WRITE));
		spin_lock_irqsave(&sb->s_freeze_lock, flags);
		sb->s_frozen_waiters--;
	}
	sb->s_writers++;
	spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
}

int sb_frozen_waiters(struct super_block *sb)
{
	unsigned long flags;
	int n;

	spin_lock_irqsave(&sb->s_freeze_lock, flags);
	n = sb->s_frozen_waiters;
	spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
	return n;
}

void sb_end_write(struct super_block *sb)
{
	unsigned long flags;
	bool last;

	spin_lock_irqsave(&sb->s_freeze_lock, flags);
	last = --sb->s_writers == 0;
	spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
	// Only the drop to 0 matters to freeze_bdev, which rechecks the count itself through
	// no_writers.
	if (last)
		wake_up_all(&sb->s_wait_writers);
}

static void forget_supers()
{
	/* a test that ends with a mount leaves its super block behind: drop it */
	struct super_block *sb, *tmp;

	spin_lock(&sb_lock);
	// The safe form reads the next entry in advance, because list_del_init points the removed
	// entry at itself.
	list_for_each_entry_safe(sb, tmp, &super_blocks, s_list) {
		list_del_init(&sb->s_list);
	}
	spin_unlock(&sb_lock);
}

static struct registrar {
	registrar() { on_shutdown(forget_supers); }
} registrar_;

} // namespace ksim
