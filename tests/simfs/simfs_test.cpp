// simfs: write-back cache, write-out as bios, freeze behaviour, the writer.

#include "tests/simfs/fixture.h"

#include <atomic>

#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/errno.h"
#include "kernel/sync/completion.h"

using namespace simfs_test;

// Checks simfs by setting what it returns and counts against what the RAM disk holds, which
// on_disk reads past the cache. Data waits in the cache until flush, fsync_bdev or freeze_bdev
// sends it out as bios through the queue. To see those bios, two tests put a hook in front of the
// queue that passes them on to saved_mrf, and take it out before TearDown unmounts. Where a thread
// is expected to block, the test first waits for a state it can read, such as a count of waiters.
TEST_F(SimfsTest, WritesStayInTheCacheUntilFsyncBdev)
{
	auto a = filled(3 * BS, 'A');
	ASSERT_EQ(fs->write(0, a.data(), a.size()), (long)a.size());
	EXPECT_EQ(fs->dirty_pages(), 3u);
	EXPECT_EQ(on_disk(0, a.size()), filled(a.size(), 0));

	EXPECT_EQ(fsync_bdev(fs->bdev()), 0);
	EXPECT_EQ(on_disk(0, a.size()), a);
	EXPECT_EQ(fs->dirty_pages(), 0u);
	EXPECT_EQ(fs->stats().flushes, 1u);
}

TEST_F(SimfsTest, FreezeFlushesAndHoldsNewWritersUntilThaw)
{
	auto a = filled(8 * BS, 'A');
	auto b = filled(BS, 'B');
	ASSERT_EQ(fs->write(0, a.data(), a.size()), (long)a.size());

	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_EQ(sb, fs->sb());
	EXPECT_EQ(on_disk(0, a.size()), a);

	std::atomic<bool> done{ false };
	ksim::thread w = ksim::thread_start(ksim::process_create("writer"), [&] {
		EXPECT_EQ(fs->write(0, b.data(), BS), (long)BS);
		done = true;
	});
	// Only a writer counted as waiting proves anything: before that, done could be false because
	// the thread had not started.
	wait_until([&] { return ksim::sb_frozen_waiters(sb) == 1; });
	EXPECT_FALSE(done.load());
	std::vector<u8> page(BS);
	// Reads are not held by the freeze and still see the old page, not the waiting writer's.
	ASSERT_EQ(fs->read(0, page.data(), BS), (long)BS);
	EXPECT_EQ(page, filled(BS, 'A'));

	thaw_bdev(fs->bdev(), sb);
	w.join();
	EXPECT_TRUE(done.load());
	ASSERT_EQ(fs->read(0, page.data(), BS), (long)BS);
	EXPECT_EQ(page, b);
}

TEST_F(SimfsTest, FreezeWaitsOutWritersInProgress)
{
	auto c = filled(BS, 'C');
	struct completion entered, release, thaw_now;
	init_completion(&entered);
	init_completion(&release);
	init_completion(&thaw_now);
	std::atomic<struct super_block *> frozen{ nullptr };

	ksim::process *p = ksim::process_create("writer");
	ksim::thread w = ksim::thread_start(p, [&] {
		// The callback runs inside the write and keeps it in progress until release; entered tells
		// the test that it got that far.
		fs->write(0, c.data(), BS, [&] {
			complete(&entered);
			wait_for_completion(&release);
		});
	});
	wait_for_completion(&entered);
	// the freezer thaws on its own task: it holds what the freeze took
	ksim::thread f = ksim::thread_start(p, [&] {
		struct super_block *sb = freeze_bdev(fs->bdev());
		frozen = sb;
		wait_for_completion(&thaw_now);
		thaw_bdev(fs->bdev(), sb);
	});

	struct super_block *sb = fs->sb();
	// SB_FREEZE_WRITE is the stage in which new writers are held while the freeze waits for those
	// already in; the field is read under its lock.
	wait_until([&] {
		unsigned long flags;
		spin_lock_irqsave(&sb->s_freeze_lock, flags);
		bool freezing = sb->s_frozen == SB_FREEZE_WRITE;
		spin_unlock_irqrestore(&sb->s_freeze_lock, flags);
		return freezing;
	});
	EXPECT_EQ(frozen.load(), nullptr);
	EXPECT_EQ(on_disk(0, BS), filled(BS, 0));

	// The order matters: the write ends, the freeze can finish and flush it, the disk is checked,
	// and only then is the thaw allowed.
	complete(&release);
	w.join();
	wait_until([&] { return frozen.load() != nullptr; });
	EXPECT_EQ(frozen.load(), sb);
	EXPECT_EQ(on_disk(0, BS), c);
	complete(&thaw_now);
	f.join();
}

TEST_F(SimfsTest, MountedDeviceHasItsDiskUntilUnmount)
{
	struct block_device *bdev = bdget(disk->dev(1));
	ASSERT_NE(bdev, nullptr);
	EXPECT_EQ(bdev->bd_disk, disk->disk());
	struct super_block *sb = get_super(bdev);
	EXPECT_EQ(sb, fs->sb());
	// get_super returns with s_umount held for reading; if it were kept, the unmount below would
	// block.
	drop_super(sb);
	EXPECT_EQ(ksim::simfs_find(disk->dev(1)), fs);
	EXPECT_EQ(ksim::simfs_find(disk->dev(2)), nullptr);

	EXPECT_EQ(ksim::simfs_umount(fs), 0);
	fs = nullptr;
	EXPECT_EQ(bdev->bd_disk, nullptr);
	EXPECT_EQ(get_super(bdev), nullptr);
	EXPECT_EQ(ksim::simfs_find(disk->dev(1)), nullptr);
	bdput(bdev);
}

TEST_F(SimfsTest, SecondMountAndMissingDeviceAreRefused)
{
	struct {
		const char *name;
		dev_t dev;
		int err;
	} rows[] = {
		{ "mounted partition", disk->dev(1), -EBUSY },
		{ "no such partition", MKDEV(8, 9), -ENXIO },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		int err = 0;
		EXPECT_EQ(ksim::simfs_mount(r.dev, &err), nullptr);
		EXPECT_EQ(err, r.err);
	}
}

// Pass-through hook in front of the disk's queue, like a stacking driver's.
static make_request_fn *saved_mrf;
static std::vector<std::pair<sector_t, unsigned>> hooked;
static int recording_mrf(request_queue_t *q, struct bio *bio)
{
	if (bio_data_dir(bio) == WRITE)
		hooked.push_back({ bio->bi_sector, bio->bi_size });
	return saved_mrf(q, bio);
}

TEST_F(SimfsTest, ContiguousDirtyPagesGoOutAsMultiPageBiosThroughTheQueue)
{
	// A page is 8 sectors: a limit of 64 sectors allows 8 pages, so 20 pages go out as 8, 8 and 4.
	// Pages 3 to 6 and 10 to 11 have clean pages between them and cannot share a bio.
	struct {
		const char *name;
		unsigned max_sectors;
		std::vector<std::pair<u64, unsigned>> runs; // first page, pages
		std::vector<std::pair<u64, unsigned>> bios; // first page, pages
	} rows[] = {
		{ "one run, one bio", 1024, { { 0, 64 } }, { { 0, 64 } } },
		{ "one run cut by max_sectors", 64, { { 0, 20 } }, { { 0, 8 }, { 8, 8 }, { 16, 4 } } },
		{ "two runs", 1024, { { 3, 4 }, { 10, 2 } }, { { 3, 4 }, { 10, 2 } } },
		{ "single page", 1024, { { 100, 1 } }, { { 100, 1 } } },
	};
	request_queue_t *q = disk->queue();
	// Saved before the hook goes in, since the hook calls through it.
	saved_mrf = q->make_request_fn;
	q->make_request_fn = recording_mrf;

	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		ksim::simdisk_limits lim;
		lim.max_sectors = lim.max_hw_sectors = r.max_sectors;
		disk->set_limits(lim);
		hooked.clear();
		ksim::simfs_stats before = fs->stats();
		for (auto &[first, n] : r.runs) {
			// The fill is first + 1, so page 0 too differs from the zeros of a fresh disk.
			auto d = filled((size_t)n * BS, (u8)(first + 1));
			ASSERT_EQ(fs->write(first * BS, d.data(), d.size()), (long)d.size());
		}
		ASSERT_EQ(fs->flush(), 0);

		// The hook sees sectors of the whole disk: page 8 of the partition is 2048 + 8 * 8 = 2112,
		// and 8 pages are 32768 bytes.
		std::vector<std::pair<sector_t, unsigned>> want;
		for (auto &[first, n] : r.bios)
			want.push_back({ P1_START + first * 8, n * BS });
		EXPECT_EQ(hooked, want);
		EXPECT_EQ(fs->stats().write_bios - before.write_bios, r.bios.size());
		for (auto &[first, n] : r.runs)
			EXPECT_EQ(on_disk(first * BS, (size_t)n * BS), filled((size_t)n * BS, (u8)(first + 1)));
	}
	q->make_request_fn = saved_mrf;
	EXPECT_EQ(fs->stats().max_bio_pages, 64u);
}

TEST_F(SimfsTest, ReadsComeFromTheCacheThenTheDevice)
{
	std::vector<u8> x(2 * BS);
	for (size_t i = 0; i < x.size(); i++)
		x[i] = (u8)(i * 7);
	// Put on the disk behind simfs, before the first read: a block already cached would not show
	// it.
	disk->write(P1_START * 512, x.data(), x.size());

	std::vector<u8> got(x.size());
	ASSERT_EQ(fs->read(0, got.data(), got.size()), (long)got.size());
	EXPECT_EQ(got, x);
	u64 reads = fs->stats().read_bios;
	EXPECT_GE(reads, 1u);

	// a partial write keeps the rest of the block as the device had it
	ASSERT_EQ(fs->write(100, "hello", 5), 5);
	ASSERT_EQ(fs->flush(), 0);
	memcpy(x.data() + 100, "hello", 5);
	EXPECT_EQ(on_disk(0, x.size()), x);

	reads = fs->stats().read_bios;
	ASSERT_EQ(fs->read(0, got.data(), BS), (long)BS);
	EXPECT_EQ(fs->stats().read_bios, reads) << "cached block read from the device";

	// After the flush no page is dirty, so this empties the cache and the next read has to go to
	// the device.
	fs->drop_clean();
	ASSERT_EQ(fs->read(0, got.data(), got.size()), (long)got.size());
	EXPECT_EQ(got, x);
	EXPECT_GT(fs->stats().read_bios, reads);

	// One of the two bytes would fit; the write is refused whole, not cut short.
	EXPECT_EQ(fs->write(fs->size() - 1, "ab", 2), -ENOSPC);
	EXPECT_EQ(fs->size(), P1_SECTORS * 512);
}

TEST_F(SimfsTest, WriteErrorsAreCountedReportedAndRetried)
{
	auto d = filled(2 * BS, 'E');
	ASSERT_EQ(fs->write(0, d.data(), d.size()), (long)d.size());
	disk->inject_error(P1_START, 16, WRITE);

	EXPECT_EQ(fs->flush(), -EIO);
	EXPECT_GE(fs->stats().io_errors, 1u);
	// The pages stay dirty after the error, which is what lets a later fsync_bdev write them once
	// the error is gone.
	EXPECT_EQ(fs->dirty_pages(), 2u);
	EXPECT_EQ(fsync_bdev(fs->bdev()), -EIO);

	disk->clear_errors();
	EXPECT_EQ(fsync_bdev(fs->bdev()), 0);
	EXPECT_EQ(on_disk(0, d.size()), d);
	EXPECT_EQ(fs->dirty_pages(), 0u);
}

TEST(SimfsPattern, BlocksCarryTheirNumberAndGeneration)
{
	std::vector<u8> buf(BS, 0);
	// Starting at 99 shows that the check sets gen: a block of zeros passes as generation 0.
	u64 gen = 99;
	EXPECT_TRUE(ksim::simfs_pattern_check(buf.data(), 5, &gen));
	EXPECT_EQ(gen, 0u);

	ksim::simfs_pattern_fill(buf.data(), 5, 42);
	EXPECT_TRUE(ksim::simfs_pattern_check(buf.data(), 5, &gen));
	EXPECT_EQ(gen, 42u);
	EXPECT_FALSE(ksim::simfs_pattern_check(buf.data(), 6, &gen)) << "wrong place";
	// One bit in the last byte: the check covers the block to its end.
	buf[BS - 1] ^= 1;
	EXPECT_FALSE(ksim::simfs_pattern_check(buf.data(), 5, &gen)) << "torn block";
}

TEST_F(SimfsTest, WriterGenerationsAtFreezeMatchTheDevice)
{
	constexpr u64 first = 16, count = 48;
	ksim::simfs_writer w(fs, first, count, 3);
	w.start();
	// Each block has to reach generation 2, so that a stale first write on the disk could be told
	// from a later one.
	wait_until([&] {
		for (u64 i = 0; i < count; i++)
			if (w.generation(i) < 2)
				return false;
		return true;
	});

	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_EQ(sb, fs->sb());
	EXPECT_EQ(w.freezes(), 1u);
	std::vector<u64> gens = w.frozen_generations();
	ASSERT_EQ(gens.size(), count);
	for (u64 i = 0; i < count; i++) {
		u64 gen = 0;
		// Read while still frozen; after the thaw the writer goes on and the disk moves past the
		// recorded generations.
		auto blk = on_disk((first + i) * BS, BS);
		ASSERT_TRUE(ksim::simfs_pattern_check(blk.data(), first + i, &gen)) << "block " << i;
		EXPECT_EQ(gen, gens[i]) << "block " << i;
		EXPECT_GE(gen, 2u) << "block " << i;
	}
	u64 at_freeze = w.writes();
	thaw_bdev(fs->bdev(), sb);
	wait_until([&] { return w.writes() > at_freeze + count; });
	// Stopped before the flush, so generation(i) is final and can be compared with the disk.
	w.stop();
	EXPECT_EQ(w.error(), 0);

	ASSERT_EQ(fs->flush(), 0);
	for (u64 i = 0; i < count; i++) {
		u64 gen = 0;
		auto blk = on_disk((first + i) * BS, BS);
		ASSERT_TRUE(ksim::simfs_pattern_check(blk.data(), first + i, &gen));
		EXPECT_EQ(gen, w.generation(i)) << "block " << i;
	}
}

TEST_F(SimfsTest, UnmountWaitsForThaw)
{
	auto d = filled(BS, 'U');
	ASSERT_EQ(fs->write(0, d.data(), BS), (long)BS);
	// our own reference, as a freezer holds it: the unmount drops the
	// file system's while thaw_bdev still works on the device
	struct block_device *bdev = bdget(fs->bdev()->bd_dev);
	ASSERT_NE(bdev, nullptr);
	struct super_block *sb = freeze_bdev(bdev);
	ASSERT_EQ(sb, fs->sb());

	std::atomic<bool> done{ false };
	ksim::thread u = ksim::thread_start(ksim::process_create("umount"), [&] {
		EXPECT_EQ(ksim::simfs_umount(fs), 0);
		done = true;
	});
	// the freeze holds s_umount for reading: the unmount waits to write it
	wait_until([&] { return __atomic_load_n(&sb->s_umount.waiting_writers, __ATOMIC_SEQ_CST) == 1; });
	// False means something here because the unmount is already queued for s_umount.
	EXPECT_FALSE(done.load());
	thaw_bdev(bdev, sb);
	u.join();
	bdput(bdev);
	EXPECT_TRUE(done.load());
	fs = nullptr;
	EXPECT_EQ(on_disk(0, BS), d);
}

TEST_F(SimfsTest, ReadErrorsAreCountedAndReported)
{
	// Sectors 8 to 15 of the partition are block 1, the middle one of the three read below; the
	// whole read fails, with no short count for block 0.
	disk->inject_error(P1_START + 8, 8, READ);
	std::vector<u8> buf(3 * BS);
	EXPECT_EQ(fs->read(0, buf.data(), buf.size()), -EIO);
	EXPECT_GE(fs->stats().io_errors, 1u);
	// a partial write needs the rest of the block from the device
	EXPECT_EQ(fs->write(BS + 10, "x", 1), -EIO);
	// A failed partial write must leave no dirty page, or a later flush would put out a block
	// whose rest was never read.
	EXPECT_EQ(fs->dirty_pages(), 0u);
	disk->clear_errors();
	EXPECT_EQ(fs->read(0, buf.data(), buf.size()), (long)buf.size());
}

static std::atomic<u64> hooked_writes;
static int counting_mrf(request_queue_t *q, struct bio *bio)
{
	if (bio_data_dir(bio) == WRITE)
		hooked_writes++;
	return saved_mrf(q, bio);
}

TEST_F(SimfsTest, FlushingWriterKeepsTheDiskWrittenExceptWhileFrozen)
{
	constexpr u64 count = 16;
	constexpr unsigned threads = 2;
	request_queue_t *q = disk->queue();
	saved_mrf = q->make_request_fn;
	q->make_request_fn = counting_mrf;
	hooked_writes = 0;

	ksim::simfs_writer w(fs, 0, count, threads, 4);
	w.start();
	wait_until([&] { return hooked_writes.load() >= 20; });

	struct super_block *sb = freeze_bdev(fs->bdev());
	ASSERT_EQ(sb, fs->sb());
	// Taken after freeze_bdev returns, so the freeze's own write-out is already counted.
	u64 at_freeze = hooked_writes.load();
	// With both threads held, no writer is left that could still submit.
	wait_until([&] { return ksim::sb_frozen_waiters(sb) == (int)threads; });
	EXPECT_EQ(hooked_writes.load(), at_freeze) << "written while frozen";
	std::vector<u64> gens = w.frozen_generations();
	for (u64 i = 0; i < count; i++) {
		u64 gen = 0;
		auto blk = on_disk(i * BS, BS);
		ASSERT_TRUE(ksim::simfs_pattern_check(blk.data(), i, &gen));
		EXPECT_EQ(gen, gens[i]) << "block " << i;
	}
	thaw_bdev(fs->bdev(), sb);

	wait_until([&] { return hooked_writes.load() > at_freeze + 10; });
	// The writer stops before the queue gets its function back, so none of its threads submits
	// during the change.
	w.stop();
	q->make_request_fn = saved_mrf;
	EXPECT_EQ(w.error(), 0);
}
