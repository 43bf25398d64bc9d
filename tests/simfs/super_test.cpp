// Super blocks: freeze, thaw and sync reach a file system only through its
// own super_operations.

#include "tests/simfs/fixture.h"

#include <atomic>
#include <string>

#include "kernel/errno.h"
#include "kernel/sync/semaphore.h"

using namespace simfs_test;

namespace {

// Keeps the log and the two knobs of the recording operations. The operations receive only a super
// block, so they reach the test's recorder through s_fs_info; the recorder must outlive the mount.
struct recorder {
	std::vector<std::string> calls;
	int sync_result = 0;
	// Runs in the thread that calls freeze_bdev, after the call is logged. Left empty, the freeze
	// goes through as a plain one.
	std::function<void(struct super_block *)> in_lockfs;
};

recorder *rec(struct super_block *sb) { return static_cast<recorder *>(sb->s_fs_info); }

void rec_write_super(struct super_block *sb)
{
	rec(sb)->calls.push_back("write_super");
	// With the flag cleared, a later sync or freeze logs write_super again only if the test sets
	// s_dirt once more.
	sb->s_dirt = 0;
}
int rec_sync_fs(struct super_block *sb, int wait)
{
	// The wait argument goes into the logged text, so an expected "sync_fs(1)" also checks that
	// the caller asked for a waiting sync.
	rec(sb)->calls.push_back("sync_fs(" + std::to_string(wait) + ")");
	return rec(sb)->sync_result;
}
void rec_lockfs(struct super_block *sb)
{
	rec(sb)->calls.push_back("write_super_lockfs");
	// Calling an empty std::function would throw, and most tests set no hook.
	if (rec(sb)->in_lockfs)
		rec(sb)->in_lockfs(sb);
}
void rec_unlockfs(struct super_block *sb) { rec(sb)->calls.push_back("unlockfs"); }
void rec_put_super(struct super_block *sb) { rec(sb)->calls.push_back("put_super"); }

const struct super_operations rec_ops = {
	.write_super = rec_write_super,
	.sync_fs = rec_sync_fs,
	.write_super_lockfs = rec_lockfs,
	.unlockfs = rec_unlockfs,
	.put_super = rec_put_super,
};

using calls = std::vector<std::string>;

} // namespace

// Partition 2 carries a test file system with recording operations.
class SuperTest : public SimfsTest {
protected:
	void SetUp() override
	{
		SimfsTest::SetUp();
		bdev = bdget(disk->dev(2));
		ASSERT_NE(bdev, nullptr);
		ASSERT_EQ(ksim::blkdev_get(bdev, nullptr, nullptr), 0);
		// The recorder is handed over as the file system's private data, which rec() reads back.
		sb = ksim::mount_super(bdev, &rec_ops, &r);
		ASSERT_NE(sb, nullptr);
	}
	void TearDown() override
	{
		// Null once a test has unmounted by itself. gtest runs TearDown after a failed ASSERT in
		// SetUp too, so both pointers are checked.
		if (sb)
			ksim::unmount_super(sb);
		if (bdev) {
			ksim::blkdev_put(bdev, nullptr, nullptr);
			bdput(bdev);
		}
		SimfsTest::TearDown();
	}
	// Empties the log while returning it, so each expectation covers just the calls made since the
	// previous take().
	calls take()
	{
		calls c;
		c.swap(r.calls);
		return c;
	}

	recorder r;
	struct block_device *bdev = nullptr;
	struct super_block *sb = nullptr;
};

TEST_F(SuperTest, FreezeAndSyncCallTheFileSystemsOwnOperations)
{
	// s_dirt is 0 here, so write_super is left out and the sync consists of sync_fs alone.
	EXPECT_EQ(fsync_bdev(bdev), 0);
	EXPECT_EQ(take(), (calls{ "sync_fs(1)" }));

	sb->s_dirt = 1;
	EXPECT_EQ(fsync_bdev(bdev), 0);
	EXPECT_EQ(take(), (calls{ "write_super", "sync_fs(1)" }));

	// The previous write_super cleared s_dirt, so this freeze logs no second one. The order
	// matters: data is synced before the file system is locked.
	EXPECT_EQ(freeze_bdev(bdev), sb);
	EXPECT_EQ(take(), (calls{ "sync_fs(1)", "write_super_lockfs" }));
	thaw_bdev(bdev, sb);
	EXPECT_EQ(take(), (calls{ "unlockfs" }));

	r.sync_result = -EIO;
	EXPECT_EQ(fsync_bdev(bdev), -EIO);
	EXPECT_EQ(take(), (calls{ "sync_fs(1)" }));
	// Unmounting syncs once more and is expected to return 0, so the error is taken away first.
	r.sync_result = 0;

	EXPECT_EQ(ksim::unmount_super(sb), 0);
	// Keeps TearDown from unmounting a second time.
	sb = nullptr;
	EXPECT_EQ(take(), (calls{ "sync_fs(1)", "put_super" }));
	EXPECT_EQ(get_super(bdev), nullptr);
	EXPECT_EQ(fsync_bdev(bdev), 0);
	EXPECT_EQ(take(), calls{});
}

TEST_F(SuperTest, ReadOnlyFileSystemIsNotFrozen)
{
	// The freeze still returns the super block and still needs its thaw, but neither of them calls
	// an operation: one take() at the end covers both.
	sb->s_flags |= MS_RDONLY;
	EXPECT_EQ(freeze_bdev(bdev), sb);
	thaw_bdev(bdev, sb);
	EXPECT_EQ(take(), calls{});
}

TEST_F(SuperTest, FreezeHoldsMountSemUntilThaw)
{
	EXPECT_EQ(freeze_bdev(bdev), sb);
	// down_trylock returns 0 when it got the semaphore, the reverse of down_write_trylock, which
	// returns 1 on success.
	EXPECT_NE(down_trylock(&bdev->bd_mount_sem), 0);
	thaw_bdev(bdev, sb);
	ASSERT_EQ(down_trylock(&bdev->bd_mount_sem), 0);
	up(&bdev->bd_mount_sem);
}

// The fault: a freeze finds no super block although one is mounted, as on a
// device with nothing mounted; the file system is neither synced nor frozen.
TEST_F(SuperTest, FreezeFaultFindsNothing)
{
	int fired = 0;
	// Armed for one freeze; the callback counts how often the fault really fired.
	ksim::freeze_finds_nothing(1, [&fired] { fired++; });
	EXPECT_EQ(freeze_bdev(bdev), nullptr);
	EXPECT_EQ(fired, 1);
	EXPECT_EQ(take(), calls{});
	EXPECT_EQ(sb->s_frozen, SB_UNFROZEN);
	// Even a freeze that found nothing holds bd_mount_sem. Without the thaw of nullptr below, the
	// next freeze would wait for it forever.
	EXPECT_NE(down_trylock(&bdev->bd_mount_sem), 0);
	thaw_bdev(bdev, nullptr);
	EXPECT_EQ(freeze_bdev(bdev), sb) << "spent after one";
	thaw_bdev(bdev, sb);
	take();

	// A count of -1 lasts until it is set to 0, here across three freezes. No callback is given,
	// so fired stays at 1.
	ksim::freeze_finds_nothing(-1);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(freeze_bdev(bdev), nullptr);
		thaw_bdev(bdev, nullptr);
	}
	ksim::freeze_finds_nothing(0);
	EXPECT_EQ(freeze_bdev(bdev), sb);
	thaw_bdev(bdev, sb);
	EXPECT_EQ(fired, 1);
}

// A file system whose own freeze fails (a host one whose FIFREEZE did) has
// frozen nothing: the freeze returns none as on a device with nothing
// mounted, the writers it held go on, nothing is thawed, and the super
// block is neither referenced nor held any more.
TEST_F(SuperTest, AFileSystemWhoseOwnFreezeFailsIsFrozenToNone)
{
	int count = sb->s_count;
	std::atomic<bool> wrote{false};
	ksim::thread writer;
	// Called from inside freeze_bdev, so the writer starts while the freeze is under way and is
	// already held when that freeze is made to fail.
	r.in_lockfs = [&](struct super_block *s) {
		// a writer that comes now is held by the freeze
		writer = ksim::thread_start(ksim::process_create("writer"), [&, s] {
			ksim::sb_start_write(s);
			wrote = true;
			ksim::sb_end_write(s);
		});
		// Failing before the writer waits would prove nothing: it might start late and never meet
		// the freeze.
		wait_until([&] { return ksim::sb_frozen_waiters(s) == 1; });
		ksim::lockfs_failed(s);
	};
	EXPECT_EQ(freeze_bdev(bdev), nullptr);
	// A writer that was not let go would hang the test here.
	writer.join();
	EXPECT_TRUE(wrote.load()) << "the held writer went on";
	EXPECT_EQ(sb->s_frozen, SB_UNFROZEN);
	EXPECT_EQ(sb->s_count, count) << "the super block is not referenced";
	ASSERT_EQ(down_write_trylock(&sb->s_umount), 1) << "nor held";
	up_write(&sb->s_umount);
	EXPECT_NE(down_trylock(&bdev->bd_mount_sem), 0) << "a freeze to none keeps bd_mount_sem";
	thaw_bdev(bdev, nullptr);
	EXPECT_EQ(take(), (calls{ "sync_fs(1)", "write_super_lockfs" })) << "and nothing is thawed";

	// The next freeze that succeeds is a plain one.
	r.in_lockfs = nullptr;
	EXPECT_EQ(freeze_bdev(bdev), sb);
	EXPECT_EQ(sb->s_frozen, SB_FREEZE_TRANS);
	thaw_bdev(bdev, sb);
	EXPECT_EQ(take(), (calls{ "sync_fs(1)", "write_super_lockfs", "unlockfs" }));
}

TEST_F(SuperTest, GetSuperFindsOnlyTheMountedDevice)
{
	struct super_block *got = get_super(bdev);
	EXPECT_EQ(got, sb);
	// get_super returns the super block referenced and with s_umount held for reading; drop_super
	// gives up both.
	drop_super(got);

	// The whole disk contains the mounted partition 2 but is a device of its own, so the lookup
	// must not find that mount.
	struct block_device *whole = bdget(disk->dev(0));
	ASSERT_NE(whole, nullptr);
	EXPECT_EQ(get_super(whole), nullptr);
	bdput(whole);
}

TEST_F(SuperTest, FreezeKeepsTheSuperBlockHeldUntilThaw)
{
	int count = sb->s_count;
	EXPECT_EQ(freeze_bdev(bdev), sb);
	EXPECT_EQ(sb->s_count, count + 1) << "the returned super block is referenced";
	// A reader of s_umount keeps writers out, so the attempt to take it for writing returns 0.
	EXPECT_EQ(down_write_trylock(&sb->s_umount), 0) << "s_umount is held for reading";
	thaw_bdev(bdev, sb);
	EXPECT_EQ(sb->s_count, count);
	// An ASSERT, because the up_write below is valid only if the lock was taken.
	ASSERT_EQ(down_write_trylock(&sb->s_umount), 1);
	up_write(&sb->s_umount);
}

TEST_F(SuperTest, FreezeToNoneHoldsMountSemUntilThawOfNone)
{
	ksim::simdisk_options o;
	o.name = "sdb";
	o.major = 8;
	o.first_minor = 16;
	o.sectors = 4096;
	o.partitions = { { 1, 64, 1024 } };
	ksim::simdisk *other = ksim::simdisk::create(o);
	ASSERT_NE(other, nullptr);

	struct {
		const char *name;
		dev_t dev;
	} rows[] = {
		{ "whole disk", other->dev(0) },
		{ "unmounted partition", other->dev(1) },
		{ "disk under a mounted partition", disk->dev(0) },
	};
	// For each device the semaphore is tried twice, held after the freeze and free after the thaw.
	// The last row shows that a mount on a partition does not count for its whole disk.
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		struct block_device *b = bdget(row.dev);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(freeze_bdev(b), nullptr);
		EXPECT_NE(down_trylock(&b->bd_mount_sem), 0) << "a freeze to none keeps bd_mount_sem";
		thaw_bdev(b, nullptr);
		ASSERT_EQ(down_trylock(&b->bd_mount_sem), 0) << "thaw of none releases it";
		up(&b->bd_mount_sem);
		EXPECT_EQ(fsync_bdev(b), 0);
		EXPECT_EQ(sync_blockdev(b), 0);
		bdput(b);
	}
	EXPECT_EQ(take(), calls{});

	// a mount of the device waits for the thaw of none
	struct block_device *b = bdget(other->dev(1));
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(ksim::blkdev_get(b, nullptr, nullptr), 0);
	EXPECT_EQ(freeze_bdev(b), nullptr);
	std::atomic<struct super_block *> mounted{ nullptr };
	ksim::thread m = ksim::thread_start(ksim::process_create("mount"), [&] {
		mounted = ksim::mount_super(b, nullptr, nullptr);
	});
	// One waiter proves that the mount thread has reached the semaphore. Only then does a null
	// result mean that it is held back rather than not yet started.
	wait_until([&] { return __atomic_load_n(&b->bd_mount_sem.waiters, __ATOMIC_SEQ_CST) == 1; });
	EXPECT_EQ(mounted.load(), nullptr) << "mounted during the freeze";
	thaw_bdev(b, nullptr);
	m.join();
	ASSERT_NE(mounted.load(), nullptr);
	EXPECT_EQ(ksim::unmount_super(mounted.load()), 0);
	ksim::blkdev_put(b, nullptr, nullptr);
	bdput(b);
	other->destroy();
}
