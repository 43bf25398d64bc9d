#pragma once
// Super blocks: the mounted file systems of block devices, their freeze and
// sync entry points. A file system plugs in with its own super_operations
// through ksim::mount_super, so freeze and sync reach it without knowing it.

#include <functional>

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/sync/rwsem.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/wait.h"

struct block_device;
struct dentry;
struct kstatfs;
struct super_block;

#define MS_RDONLY 1 /* s_flags: mounted read-only, nothing to freeze */

/* s_frozen levels */
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1 /* new writers wait */
#define SB_FREEZE_TRANS 2 /* cache written out, file system quiet */

struct super_operations {
	void (*write_super)(struct super_block *sb);	/* called when s_dirt is set */
	int (*sync_fs)(struct super_block *sb, int wait); /* write the cache out */
	void (*write_super_lockfs)(struct super_block *sb); /* frozen, after sync */
	void (*unlockfs)(struct super_block *sb);	/* thawing */
	void (*put_super)(struct super_block *sb);	/* unmounting, after sync */
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
};

struct super_block {
	struct list_head s_list;	/* on the mounted list, under sb_lock */
	dev_t s_dev;			/* device the file system is mounted on */
	unsigned long s_blocksize;
	unsigned char s_blocksize_bits;
	unsigned char s_dirt;
	unsigned long s_flags;
	const struct super_operations *s_op;
	struct block_device *s_bdev;
	struct rw_semaphore s_umount;	/* read: get_super holders; write: unmount */
	int s_count;			/* references, under sb_lock */
	int s_frozen;			/* SB_*, under s_freeze_lock */
	int s_writers;			/* writers inside, under s_freeze_lock */
	int s_frozen_waiters;		/* writers held by a freeze, under s_freeze_lock */
	spinlock_t s_freeze_lock;
	wait_queue_head_t s_wait_unfrozen; /* writers waiting for thaw */
	wait_queue_head_t s_wait_writers;  /* freezer waiting for writers */
	int s_alive;			/* mounted; cleared by unmount */
	int s_lockfs_failed;		/* set by ksim::lockfs_failed, during a freeze */
	void *s_fs_info;
	char s_id[32];
};

/* Finds the file system mounted on bdev and holds it (s_umount read) until
 * drop_super; none when nothing is mounted. */
struct super_block *get_super(struct block_device *bdev);
void drop_super(struct super_block *sb);

/* Takes bd_mount_sem and keeps it until thaw_bdev, also when nothing is
 * mounted on bdev (then returns none). With a file system: keeps new writers
 * waiting, waits out the writers inside, writes the cache out and returns the
 * super block, still referenced and with s_umount held for reading (unmount
 * waits) until thaw_bdev; none when the file system's own freeze failed
 * (ksim::lockfs_failed). */
struct super_block *freeze_bdev(struct block_device *bdev);
/* Undoes freeze_bdev: thaws and drops sb if one was returned, then releases
 * bd_mount_sem; thaw_bdev(bdev, NULL) only releases bd_mount_sem. */
void thaw_bdev(struct block_device *bdev, struct super_block *sb);

/* Writes the mounted file system's cache out; 0 without a file system. */
int fsync_bdev(struct block_device *bdev);
/* Block device nodes keep no page cache here: nothing to write. */
int sync_blockdev(struct block_device *bdev);

namespace ksim {

/* Mounts a file system with its own operations on bdev (the caller keeps
 * bdev referenced until unmount_super). Waits while the device is frozen.
 * Returns none when something is already mounted there. */
struct super_block *mount_super(struct block_device *bdev, const struct super_operations *ops,
				void *fs_info);
/* Waits for a freeze to end and for get_super holders (s_umount for
 * writing), syncs, calls put_super and forgets the super block. Returns the
 * sync result. */
int unmount_super(struct super_block *sb);

/* Writer gate of a file system: start waits while the super block is
 * frozen; freeze_bdev waits until every started writer has ended. */
void sb_start_write(struct super_block *sb);
void sb_end_write(struct super_block *sb);
/* Writers currently held by a freeze (for tests). */
int sb_frozen_waiters(struct super_block *sb);

/* From a file system's write_super_lockfs: its own freeze did not happen.
 * 2.6.18's file systems always freeze; one plugged in from outside the model
 * (a host file system whose FIFREEZE failed) may not. Then the freeze has
 * frozen nothing: freeze_bdev lets the held writers go, drops the super
 * block and returns none, as on a device with nothing mounted (bd_mount_sem
 * stays held until thaw_bdev(bdev, NULL)). */
void lockfs_failed(struct super_block *sb);

/* Fault: the next n freezes (-1: every one) find no super block, as on a
 * device with nothing mounted; 0 ends it. fired runs for each such freeze.
 * Reset at boot. */
void freeze_finds_nothing(int n, std::function<void()> fired = {});

} // namespace ksim
