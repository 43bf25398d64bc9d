// The request hook table on simulated disks.
#include "tests/driver_module/driver_test.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "backupdriver/cow.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/mrf.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/raw_lock.h"

namespace {

// The driver's function as the hook installs it; passes requests on.
std::atomic<int> hook_calls;
// Returns 0 without completing the bio if no saved function is found, so a waiting sender would
// hang. Use it only where the record stays in the table while requests arrive; failing_hook suits
// the other cases.
int test_hook(request_queue_t *q, struct bio *bio)
{
	hook_calls++;
	make_request_fn *saved = get_mrf_fn(bio->bi_bdev);
	return saved ? saved(q, bio) : 0;
}

// As the driver's request path does: without a saved function the request fails.
int failing_hook(request_queue_t *q, struct bio *bio)
{
	make_request_fn *saved = get_mrf_fn(bio->bi_bdev);
	if (!saved) {
		bio_endio(bio, bio->bi_size, -EIO);
		return 0;
	}
	return saved(q, bio);
}

// Another driver stacking itself on top of ours.
make_request_fn *below_stacked;
// below_stacked must hold the function underneath before this one goes into the queue.
int stacked_fn(request_queue_t *q, struct bio *bio)
{
	return below_stacked(q, bio);
}

using dsess::close_dev;
using dsess::open_dev;

// Adds a disk with two partitions to the loaded driver and keeps sda and sda1 open, so that both
// lead to a disk. sda2 stays closed, which gives tests a device without one. The queue's first
// function is remembered to check that a hook was taken off, and to restore it by hand where the
// driver leaves the queue alone.
class HookTable : public DriverLoaded {
protected:
	ksim::simdisk *sda = nullptr;
	struct block_device *disk = nullptr;	// sda, held open
	struct block_device *part = nullptr;	// sda1, held open
	make_request_fn *original = nullptr;

	void SetUp() override
	{
		DriverLoaded::SetUp();
		ksim::simdisk_options opt;
		opt.name = "sda";
		opt.major = 8;
		opt.first_minor = 0;
		opt.minors = 16;
		opt.sectors = 8192;
		// Number, start and length: sda1 covers sectors 64 to 4159, sda2 begins at 4160 and ends
		// with the disk at 8192.
		opt.partitions = { { 1, 64, 4096 }, { 2, 4160, 4032 } };
		sda = ksim::simdisk::create(opt);
		ASSERT_NE(sda, nullptr);
		original = sda->queue()->make_request_fn;
		disk = open_dev(sda->dev(0));
		part = open_dev(sda->dev(1));
		ASSERT_NE(disk, nullptr);
		ASSERT_NE(part, nullptr);
		// The counter is global and would carry over from the test before.
		hook_calls = 0;
	}

	void TearDown() override
	{
		// A test that closes a device itself sets the pointer to null, so it is not closed twice.
		// The handles go before the disk, and the module is removed last.
		if (part)
			close_dev(part);
		if (disk)
			close_dev(disk);
		if (sda)
			sda->destroy();
		DriverLoaded::TearDown();
	}


	// Whether this very record is linked in its bucket.
	static bool in_table(struct saved_mrf *smrf)
	{
		// Unloading frees the table, so it may be missing. The search takes no lock: where another
		// thread may change the table, the caller must hold mrf_mapping_lock.
		if (!mrf_hash)
			return false;
		for (int i = 0; i < MRF_HASH_SIZE; i++) {
			struct saved_mrf *cur;
			list_for_each_entry(cur, &mrf_hash[i], list)
				if (cur == smrf)
					return true;
		}
		return false;
	}
};

TEST_F(HookTable, PartitionAndDiskShareOneRecordKeyedByTheDisk)
{
	struct saved_mrf *smrf = get_smrf(part);
	ASSERT_NE(smrf, nullptr);
	EXPECT_EQ(smrf->major, 8);
	EXPECT_EQ(smrf->minor, 0);
	// The caller gets the new record with one reference, but without a claim on the hook.
	EXPECT_EQ(atomic_read(&smrf->count), 1);
	EXPECT_EQ(atomic_read(&smrf->mapped), 0);
	EXPECT_FALSE(in_table(smrf)) << "a new record waits for its mapping";

	// Given the partition, the mapping still goes to the whole disk, whose queue both share.
	EXPECT_EQ(set_mrf(smrf, part, test_hook), 0);
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: Using parent block device for mapping."));
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: Starting mapping."));
	EXPECT_EQ(sda->queue()->make_request_fn, test_hook);
	// mrf keeps the function found in the queue, to which requests are passed on; omrf keeps the
	// one put in its place.
	EXPECT_EQ(smrf->mrf, original);
	EXPECT_EQ(smrf->omrf, test_hook);

	// the bucket is the one hash_long gives the disk's number
	struct list_head *bucket = &mrf_hash[(u64)MKDEV(8, 0) * 0x9e37fffffffc0001ULL >> 52];
	// The device number is 8 << 20. The shift by 52 leaves the top 12 bits of the product, here
	// all ones, so the record belongs in bucket 4095.
	EXPECT_EQ(list_first_entry(bucket, struct saved_mrf, list), smrf);

	EXPECT_EQ(get_smrf(disk), smrf);
	EXPECT_EQ(find_smrf(part), smrf);
	// get_smrf took a second reference, while find_smrf took none.
	EXPECT_EQ(atomic_read(&smrf->count), 2);
	EXPECT_EQ(get_mrf_fn(part), original);
	EXPECT_EQ(get_mrf_fn(disk), original);

	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_EQ(sda->queue()->make_request_fn, original);
	// One put for each reference, and both after the unmapping, since put_smrf will not free a
	// mapped record.
	put_smrf(smrf);
	put_smrf(smrf);
}

TEST_F(HookTable, LastOfTwoClaimsRestoresAndFlushesEveryMinor)
{
	int err = 0;
	ksim::simfs *fs1 = ksim::simfs_mount(sda->dev(1), &err);
	ASSERT_NE(fs1, nullptr) << err;
	ksim::simfs *fs2 = ksim::simfs_mount(sda->dev(2), &err);
	ASSERT_NE(fs2, nullptr) << err;

	struct saved_mrf *smrf = get_smrf(part);
	ASSERT_NE(smrf, nullptr);
	ASSERT_EQ(set_mrf(smrf, part, test_hook), 0);
	size_t mark = ksim::klog::size();
	// The second claim comes in through the whole disk but reaches the same record, so mapped
	// rises to 2 and the queue stays as it is.
	ASSERT_EQ(set_mrf(smrf, disk, test_hook), 0);
	EXPECT_EQ(klog_count_from("vlk: INFO: Mapping unchanged.", mark), 1u);
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);
	// Saving again would store test_hook as its own successor, and requests would circle in the
	// hook.
	EXPECT_EQ(smrf->mrf, original) << "the saved function is not overwritten";
	size_t copies = 0;
	for (int i = 0; i < MRF_HASH_SIZE; i++) {
		struct saved_mrf *cur;
		list_for_each_entry(cur, &mrf_hash[i], list)
			copies += cur == smrf;
	}
	// A second claim must not link the record again, as one list entry cannot stand in a list
	// twice.
	EXPECT_EQ(copies, 1u);

	// writes pass through the hook to the disk
	char data[4096];
	memset(data, 0x3c, sizeof(data));
	ASSERT_EQ(fs1->write(0, data, sizeof(data)), (long)sizeof(data));
	ASSERT_EQ(fs1->flush(), 0);
	EXPECT_GT(hook_calls.load(), 0);

	// the first claim goes: the hook stays, nothing is flushed
	ASSERT_EQ(fs1->write(4096, data, sizeof(data)), (long)sizeof(data));
	// Unflushed data on both partitions makes it visible later whether the flush reached more than
	// the device that was claimed.
	ASSERT_EQ(fs2->write(0, data, sizeof(data)), (long)sizeof(data));
	mark = ksim::klog::size();
	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_EQ(sda->queue()->make_request_fn, test_hook);
	EXPECT_TRUE(in_table(smrf));
	EXPECT_EQ(ksim::klog::size(), mark);
	// Pages that are still dirty show that giving up the first claim wrote nothing out.
	EXPECT_GT(fs1->dirty_pages(), 0u);

	// the last claim: saved function back, every minor flushed
	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_EQ(sda->queue()->make_request_fn, original);
	EXPECT_EQ(atomic_read(&smrf->mapped), 0);
	EXPECT_FALSE(in_table(smrf));
	EXPECT_EQ(find_smrf(disk), nullptr);
	EXPECT_EQ(klog_count_from("vlk: INFO: Stopping mapping (8,0).", mark), 1u);
	// The disk has 16 minors, so the flush runs from 0 to 15.
	EXPECT_EQ(klog_count_from("vlk: INFO: Flusing devices (8,0)->(15)", mark), 1u);
	EXPECT_EQ(fs1->dirty_pages(), 0u);
	EXPECT_EQ(fs2->dirty_pages(), 0u);

	put_smrf(smrf);
	EXPECT_EQ(ksim::simfs_umount(fs2), 0);
	EXPECT_EQ(ksim::simfs_umount(fs1), 0);
}

TEST_F(HookTable, FunctionStackedOnTopIsLeftInPlace)
{
	struct saved_mrf *smrf = get_smrf(disk);
	ASSERT_NE(smrf, nullptr);
	ASSERT_EQ(set_mrf(smrf, disk, test_hook), 0);

	struct request_queue *q = sda->queue();
	// Saved before the queue is changed, so stacked_fn has a target from its first request on.
	below_stacked = q->make_request_fn;
	q->make_request_fn = stacked_fn;

	size_t mark = ksim::klog::size();
	// Counts as success although the queue is not reset: writing the saved function back would cut
	// out the one stacked on top.
	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_EQ(klog_count_from("vlk: INFO: Not resetting mapping because mapping has changed "
				  "on device (8,0)!", mark), 1u);
	EXPECT_EQ(q->make_request_fn, stacked_fn);
	EXPECT_EQ(klog_count_from("Flusing devices (8,0)->(15)", mark), 1u);
	EXPECT_FALSE(in_table(smrf));

	// requests through the stacked function now find no saved function
	mark = ksim::klog::size();
	// stacked_fn still leads to test_hook, whose lookup now gives null because the record has left
	// the table.
	EXPECT_EQ(get_mrf_fn(disk), nullptr);
	EXPECT_EQ(klog_count_from("vlk: ERROR: Could not find mrf for device (8,0)", mark), 1u);

	put_smrf(smrf);
	// The driver did not restore the queue, so the test does it before TearDown closes the
	// devices.
	q->make_request_fn = original;
}

// A change-tracking claim holds the hook after the snapshot claim is gone.
TEST_F(HookTable, ChangeTrackingClaimKeepsTheHook)
{
	struct saved_mrf *smrf = get_smrf(part);
	ASSERT_NE(smrf, nullptr);
	ASSERT_EQ(set_mrf(smrf, part, test_hook), 0);
	grab_smrf(smrf);	// the change-tracking session's reference
	inc_mapped(smrf);	// and its claim
	EXPECT_EQ(atomic_read(&smrf->count), 2);
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);

	// mapped goes from 2 to 1, so the hook stays. The put after it takes count from 2 to 1, so the
	// record stays as well.
	EXPECT_EQ(unset_mrf(smrf), 0);	// the snapshot session stops
	put_smrf(smrf);
	EXPECT_EQ(sda->queue()->make_request_fn, test_hook);
	EXPECT_EQ(get_mrf_fn(part), original);

	EXPECT_EQ(unset_mrf(smrf), 0);	// change tracking stops
	EXPECT_EQ(sda->queue()->make_request_fn, original);
	put_smrf(smrf);
	EXPECT_EQ(find_smrf(part), nullptr);
}

// Choice of this driver: a record whose last claim could not reach its disk
// stays findable until its last holder lets it go.
TEST_F(HookTable, OfflineDiskKeepsRecordReachableUntilReleased)
{
	struct saved_mrf *smrf = get_smrf(disk);
	ASSERT_NE(smrf, nullptr);
	ASSERT_EQ(set_mrf(smrf, disk, test_hook), 0);

	// Both handles must go, as either one would keep the disk within reach.
	close_dev(part);
	part = nullptr;
	close_dev(disk);
	disk = nullptr;

	size_t mark = ksim::klog::size();
	// 1 reports that the disk could not be reached; neither the queue nor the table is changed.
	EXPECT_EQ(unset_mrf(smrf), 1);
	EXPECT_EQ(klog_count_from("vlk: INFO: Device (8,0) is offline.", mark), 1u);
	EXPECT_EQ(klog_count_from("Flusing devices", mark), 0u);
	EXPECT_EQ(sda->queue()->make_request_fn, test_hook) << "the queue was not touched";
	EXPECT_TRUE(in_table(smrf));

	disk = open_dev(sda->dev(0));
	ASSERT_NE(disk, nullptr);
	EXPECT_EQ(find_smrf(disk), smrf);
	EXPECT_EQ(get_mrf_fn(disk), original) << "requests are still passed on";

	// The claim is already spent, so this last put may free the record, and it has to unlink it as
	// well.
	put_smrf(smrf);
	EXPECT_EQ(find_smrf(disk), nullptr) << "a freed record is never found";
	// unset_mrf could not reach the queue, which still points to test_hook and would find no
	// record from now on.
	sda->queue()->make_request_fn = original;
}

// Choice of this driver: a claim that is not held is not given up.
TEST_F(HookTable, UnsetWithoutClaimChangesNothing)
{
	struct saved_mrf *smrf = get_smrf(disk);
	ASSERT_NE(smrf, nullptr);

	size_t mark = ksim::klog::size();
	// Refused silently with 1. mapped must stay at 0, for at -1 the next claim would only bring it
	// back to 0 and count as none.
	EXPECT_EQ(unset_mrf(smrf), 1);
	EXPECT_EQ(atomic_read(&smrf->mapped), 0);
	EXPECT_EQ(ksim::klog::size(), mark);

	ASSERT_EQ(set_mrf(smrf, disk, test_hook), 0);
	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_EQ(sda->queue()->make_request_fn, original);
	mark = ksim::klog::size();
	// The same refusal after a claim that was held and given up: a second unset does not count
	// down again.
	EXPECT_EQ(unset_mrf(smrf), 1);
	EXPECT_EQ(atomic_read(&smrf->mapped), 0);
	EXPECT_EQ(ksim::klog::size(), mark);
	put_smrf(smrf);
}

TEST_F(HookTable, SetMrfRefusalsChangeNothing)
{
	struct saved_mrf *smrf = get_smrf(disk);
	ASSERT_NE(smrf, nullptr);
	// bdget returns the device without opening it, so no disk is attached; bdput gives this
	// reference back.
	struct block_device *closed = bdget(sda->dev(2));	// not held open: no disk
	ASSERT_NE(closed, nullptr);

	// Each row spoils one argument and leaves the others usable, so the message shows which check
	// refused.
	struct row {
		const char *name;
		struct saved_mrf *smrf;
		struct block_device *bdev;
		make_request_fn *fn;
		const char *message;
	} rows[] = {
		{ "no record", nullptr, disk, test_hook, "vlk: ERROR: Starting mapping with no smrf!" },
		{ "no function", smrf, disk, nullptr, "vlk: ERROR: Starting mappig to NULL!." },
		{ "no device", smrf, nullptr, test_hook,
		  "vlk: ERROR: Can not start mapping: No block device!" },
		{ "no disk", smrf, closed, test_hook, "vlk: ERROR: Can not start mapping: No disk!" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		size_t mark = ksim::klog::size();
		EXPECT_EQ(set_mrf(r.smrf, r.bdev, r.fn), 1);
		EXPECT_EQ(klog_count_from(r.message, mark), 1u);
		EXPECT_EQ(sda->queue()->make_request_fn, original);
		// This is the smrf from the top of the test and not the row's, which is null in the first
		// row.
		EXPECT_EQ(atomic_read(&smrf->mapped), 0);
		EXPECT_FALSE(in_table(smrf));
	}
	bdput(closed);
	put_smrf(smrf);
}

TEST_F(HookTable, MismatchedRecordIsWarnedAbout)
{
	ksim::simdisk_options opt;
	opt.name = "sdb";
	opt.major = 8;
	opt.first_minor = 16;
	opt.minors = 16;
	opt.sectors = 2048;
	ksim::simdisk *sdb = ksim::simdisk::create(opt);
	ASSERT_NE(sdb, nullptr);
	struct block_device *other = open_dev(sdb->dev(0));
	ASSERT_NE(other, nullptr);
	// Remembered because the driver will not put it back, as shown below.
	make_request_fn *sdb_original = sdb->queue()->make_request_fn;

	struct saved_mrf *smrf = get_smrf(disk);
	ASSERT_NE(smrf, nullptr);
	EXPECT_EQ(set_mrf(smrf, other, test_hook), 0);
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: Starting mapping MRF with mismatched device "
					 "numbers (8,16) -> (8,0)."));
	// Level 4 is KERN_WARNING: the mapping goes ahead in spite of the mismatch.
	EXPECT_EQ(ksim::klog::lines()[ksim::klog::find("mismatched device numbers")].level, 4);
	EXPECT_EQ(sdb->queue()->make_request_fn, test_hook);

	// removal goes by the record's numbers: sda, which never carried the hook
	size_t mark = ksim::klog::size();
	EXPECT_EQ(unset_mrf(smrf), 0);
	// sda's queue holds its own function and not our hook, which to the driver looks like a
	// mapping changed by others, so nothing is reset.
	EXPECT_EQ(klog_count_from("Not resetting mapping because mapping has changed on device (8,0)!",
				  mark), 1u);
	EXPECT_EQ(sda->queue()->make_request_fn, original);
	EXPECT_EQ(sdb->queue()->make_request_fn, test_hook);
	put_smrf(smrf);
	// The hook on sdb has no record any more and must be gone before the device is closed.
	sdb->queue()->make_request_fn = sdb_original;

	close_dev(other);
	sdb->destroy();
}

TEST_F(HookTable, PutSmrfRefusesRecordsInUse)
{
	struct saved_mrf *smrf = get_smrf(disk);
	ASSERT_NE(smrf, nullptr);
	ASSERT_EQ(set_mrf(smrf, disk, test_hook), 0);

	// Drops the only reference while the claim is still held, so the record must survive it.
	put_smrf(smrf);
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: Freeing of smrf while mapped, will not allow!"));
	EXPECT_EQ(find_smrf(disk), smrf) << "kept";

	EXPECT_EQ(unset_mrf(smrf), 0);
	// Raised by hand to make the record look in use, now that no claim protects it.
	atomic_inc(&smrf->users);
	// The refused put has still spent its reference, so count is 0 here. The grab makes it 1
	// again, and the next put brings it back to 0, where the users check applies.
	grab_smrf(smrf);
	put_smrf(smrf);
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: Freeing of smrf while users, will not allow!"));

	atomic_dec(&smrf->users);
	grab_smrf(smrf);
	put_smrf(smrf);	// frees: removal leaves nothing behind
}

TEST_F(HookTable, LookupsWithoutRecordOrDevice)
{
	size_t mark = ksim::klog::size();
	EXPECT_EQ(get_mrf_fn(part), nullptr);
	// The lookup for sda1 names (8,0), the disk's number, because the table is keyed by disk.
	EXPECT_EQ(klog_count_from("vlk: ERROR: Could not find mrf for device (8,0)", mark), 1u);
	EXPECT_EQ(get_mrf_fn(nullptr), nullptr);
	EXPECT_EQ(klog_count_from("vlk: ERROR: Get make request function for null block device!",
				  mark), 1u);
	EXPECT_EQ(find_smrf(nullptr), nullptr);
	// The prefix says get_smrf although find_smrf was called.
	EXPECT_EQ(klog_count_from("vlk: ERROR: get_smrf: no block device!", mark), 1u);

	struct block_device *closed = bdget(sda->dev(2));
	ASSERT_NE(closed, nullptr);
	EXPECT_EQ(get_smrf(closed), nullptr);
	EXPECT_EQ(klog_count_from("vlk: ERROR: get_smrf: no disk!", mark), 1u);
	bdput(closed);

	inc_mapped(nullptr);	// tolerated
}

TEST_F(HookTable, GetSmrfReportsAllocationFailure)
{
	int rule = ksim::fail_size(ksim::FAULT_KMALLOC, sizeof(struct saved_mrf));
	EXPECT_EQ(get_smrf(disk), nullptr);
	char msg[96];
	// The size is worked out here, so the expected text follows changes to the structure.
	snprintf(msg, sizeof(msg), "vlk: ERROR: Failed to allocate saved_mrf, size: %zu.",
		 sizeof(struct saved_mrf));
	EXPECT_TRUE(ksim::klog::contains(msg));
	ksim::fault_remove(rule);
}

// Requests keep looking the disk up while its hook record is made, mapped,
// unmapped and freed: a lookup never reaches a freed record.
TEST_F(HookTable, LookupsRaceWithRecordLifetime)
{
	std::atomic<bool> stop{ false };
	std::atomic<long> reads{ 0 };
	std::thread reader([&] {
		static char buf[4096];
		while (!stop) {
			ssize_t n = ksim::blkdev_transfer(part, buf, sizeof(buf), 0, false);
			// A read either passes in full or ends with -EIO, which failing_hook gives when it
			// finds no record. Any other result would mean that the lookup went wrong.
			EXPECT_TRUE(n == (ssize_t)sizeof(buf) || n == -EIO) << n;
			reads++;
		}
	});

	// At least 200 rounds, and more until 50 reads are done, so that a slow reader still overlaps
	// with the mapping.
	for (int round = 0; round < 200 || reads < 50; round++) {
		struct saved_mrf *smrf = get_smrf(part);
		ASSERT_NE(smrf, nullptr);
		ASSERT_EQ(set_mrf(smrf, part, failing_hook), 0);
		ASSERT_EQ(unset_mrf(smrf), 0);
		// Drops the last reference, so each round frees the record that the reader may just have
		// been looking up.
		put_smrf(smrf);
	}
	stop = true;
	reader.join();
	EXPECT_EQ(sda->queue()->make_request_fn, original);
}

// A request may reach the hook the moment it is in place, from another cpu:
// by then its record, with the function to pass it on to, must be found.
// Held here, the table lock stops the mapping where it enters the record.
TEST_F(HookTable, RecordIsFoundBeforeTheHookTakesRequests)
{
	struct saved_mrf *smrf = get_smrf(part);
	ASSERT_NE(smrf, nullptr);
	request_queue_t *q = sda->queue();
	std::atomic<bool> go{ false };
	int ret = -1;
	ksim::thread setter = ksim::thread_start(ksim::process_create("insmod"), [&] {
		// The mapping must not begin before this test holds the table lock, or it could be over
		// before it is watched.
		while (!go.load())
			sched_yield();
		ret = set_mrf(smrf, part, failing_hook);
	});
	ksim::task_debug *td = &setter.task()->ksim_debug;
	auto waits_for_table = [&] {
		// The wait record belongs to the other task, so it is read under that task's guard.
		ksim::raw_lock(&td->guard);
		// Both the kind and the object must fit: the setter could also be waiting for some other
		// lock.
		bool spins = td->wait.kind == ksim::WAIT_SPIN && td->wait.obj == &mrf_mapping_lock;
		ksim::raw_unlock(&td->guard);
		return spins;
	};

	unsigned long flags;
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	go = true;
	// From here on the setter stands still at the table lock, and the queue shows what was done
	// before that point.
	while (!waits_for_table())
		sched_yield();
	make_request_fn *seen = q->make_request_fn;
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	setter.join();
	// If the hook were installed before the record was entered, seen would already be
	// failing_hook.
	EXPECT_EQ(seen, original) << "the hook took requests before its record could be found";
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(q->make_request_fn, failing_hook);
	EXPECT_TRUE(in_table(smrf));
	EXPECT_EQ(get_mrf_fn(part), original);

	EXPECT_EQ(unset_mrf(smrf), 0);
	put_smrf(smrf);
	EXPECT_EQ(q->make_request_fn, original);
}

// A request that found the hook before the last claim took it off still
// looks its record up: the record stays until such requests have left.
// Held here, the registry lock keeps one write inside the hook meanwhile.
TEST_F(HookTable, RecordOutlivesTheRequestsInsideTheHook)
{
	struct saved_mrf *smrf = get_smrf(part);
	ASSERT_NE(smrf, nullptr);
	// The real request function is used, since it takes session_list_lock and can be held there.
	ASSERT_EQ(set_mrf(smrf, part, cow_request), 0);
	request_queue_t *q = sda->queue();

	down(&session_list_lock);
	ssize_t wrote = 0;
	ksim::thread writer = ksim::thread_start(ksim::process_create("writer"), [&] {
		static char buf[4096];
		memset(buf, 0x5a, sizeof(buf));
		wrote = ksim::blkdev_transfer(part, buf, sizeof(buf), 0, true);
	});
	// Once the writer waits for this lock it is inside the hook, and it has still to look up its
	// record.
	ASSERT_TRUE(dsess::wait_until([&] {
		ksim::task_debug *td = &writer.task()->ksim_debug;
		ksim::raw_lock(&td->guard);
		bool waits = td->wait.obj == &session_list_lock;
		ksim::raw_unlock(&td->guard);
		return waits;
	}));
	std::atomic<bool> unset{ false };
	int left = -1;
	ksim::thread unmapper = ksim::thread_start(ksim::process_create("unmapper"), [&] {
		left = unset_mrf(smrf);
		unset = true;
	});
	// the hook is off; the unmapper either is done or waits for the writer
	ASSERT_TRUE(dsess::wait_until([&] {
		// Accepts both orders: unset_mrf has already returned, or it sleeps until the writer has
		// left. The check of the table afterwards tells whether the record was kept.
		return q->make_request_fn == original &&
		       (unset.load() || ksim::task_sleep_of(unmapper.task()).state == TASK_UNINTERRUPTIBLE);
	}));
	unsigned long flags;
	// The unmapper may be about to unlink the record, so the table is searched under its lock.
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	bool listed = in_table(smrf);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	// Has to come before the joins: the writer needs this lock to go on, and the unmapper may be
	// waiting for the writer.
	up(&session_list_lock);
	writer.join();
	unmapper.join();
	EXPECT_TRUE(listed) << "the record went while a request inside the hook had still to find it";
	EXPECT_EQ(wrote, 4096);
	// Counted over the whole log: the write found its saved function although the hook was already
	// off the queue.
	EXPECT_EQ(ksim::klog::count("Could not find mrf"), 0u);
	EXPECT_EQ(left, 0);
	EXPECT_FALSE(in_table(smrf));
	put_smrf(smrf);
}

// doMRF passes a bio below the hook and submits it again exactly when the
// saved function asks for that.
std::atomic<int> saved_calls, resubmits, completions;
// What saved_fn returns: 0 makes it complete the bio itself, another value hands the bio back
// untouched to be submitted again.
int saved_result;
int saved_fn(request_queue_t *q, struct bio *bio)
{
	saved_calls++;
	if (saved_result)
		return saved_result;
	bio_endio(bio, bio->bi_size, 0);
	return 0;
}
// Stands in the queue, so a bio that is submitted again arrives and is completed here.
int resubmit_fn(request_queue_t *q, struct bio *bio)
{
	resubmits++;
	bio_endio(bio, bio->bi_size, 0);
	return 0;
}
int count_end_io(struct bio *bio, unsigned int done, int err)
{
	// Bytes still left mean a partial completion, which is not counted.
	if (bio->bi_size)
		return 1;
	completions++;
	return 0;
}

TEST_F(HookTable, DoMrfResubmitsExactlyOnNonZero)
{
	struct request_queue *q = sda->queue();
	// No hook record is needed, as doMRF is given the saved function directly.
	q->make_request_fn = resubmit_fn;
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);

	for (int result : { 0, 1 }) {
		SCOPED_TRACE(result);
		saved_calls = resubmits = completions = 0;
		saved_result = result;
		struct bio *bio = bio_alloc(GFP_NOIO, 1);
		ASSERT_NE(bio, nullptr);
		bio->bi_bdev = disk;
		bio->bi_sector = 8;
		bio->bi_end_io = count_end_io;
		ASSERT_EQ(bio_add_page(bio, page, 4096, 0), 4096);
		doMRF(q, saved_fn, bio);
		EXPECT_EQ(saved_calls.load(), 1);
		// With 0, saved_fn completes the bio and the queue sees nothing. With 1, the bio goes to
		// the queue once and resubmit_fn completes it, so completions is 1 both times.
		EXPECT_EQ(resubmits.load(), result ? 1 : 0);
		EXPECT_EQ(completions.load(), 1);
		// Completing the bio does not free it; this drops the reference from bio_alloc.
		bio_put(bio);
	}
	__free_page(page);
	q->make_request_fn = original;
}

} // namespace
