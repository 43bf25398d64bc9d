// Block devices: lookup, holding open, owners, majors and node names.
#include <gtest/gtest.h>

#include "kernel/mm/fault.h"
#include "kernel/module/module.h"
#include "kernel/uaccess/uaccess.h"
#include "tests/block/blk_helpers.h"
#include "tests/block/owner_module.h"

using namespace blktest;

// Checks the block layer from number to disk: bdget and bdput take and drop a reference to a
// number's device, while blkdev_get and blkdev_put open and close it, and only an open ties it to
// a disk. The calls nest, so a device is closed before its reference is dropped. Other tests cover
// majors, node names, ioctls and failing allocations. The OwnerModule fixture loads a module with
// its own disk to show that open devices pin the module and that opens and closes reach its
// operations.
TEST(Bdev, BdgetGivesAnyNumberADeviceThatOnlyOpensWithADisk)
{
	ksim::simdisk *d = make_disk();
	struct block_device *a = bdget(d->dev(1));
	struct block_device *b = bdget(d->dev(1));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b) << "one block device per number";
	EXPECT_EQ(a->bd_dev, d->dev(1));
	bdput(b);
	bdput(a);

	for (dev_t none : { d->dev(3), MKDEV(9, 0) }) {
		struct block_device *n = bdget(none);
		ASSERT_NE(n, nullptr) << "no partition 3, or no disk: a device all the same";
		EXPECT_EQ(n->bd_dev, none);
		EXPECT_EQ(n->bd_disk, nullptr);
		EXPECT_EQ(ksim::blkdev_get(n, nullptr, nullptr), -ENXIO);
		EXPECT_EQ(n->bd_openers, 0);
		bdput(n);
	}

	// MKDEV(9, 1) was not looked up earlier in this test, so bdget has to allocate a device and
	// runs into the failing cache.
	int rule = ksim::fail_cache("bdev_cache", true);
	EXPECT_EQ(bdget(MKDEV(9, 1)), nullptr) << "none only without memory";
	ksim::fault_remove(rule);
}

TEST(Bdev, DiskIsPresentOnlyWhileHeldAndAPartitionHoldsItsDisk)
{
	ksim::simdisk *d = make_disk();
	struct block_device *whole = bdget(d->dev());
	struct block_device *part = bdget(d->dev(2));
	EXPECT_EQ(whole->bd_disk, nullptr);
	EXPECT_EQ(part->bd_disk, nullptr);
	// References alone fill in none of these fields; the open below does.
	EXPECT_EQ(part->bd_contains, nullptr);

	// Only the partition is opened, yet the checks below find the whole disk filled in too.
	// Partition 2 of make_disk starts at sector 1100 and has 2000 sectors, which is what bd_part
	// must show.
	ASSERT_EQ(ksim::blkdev_get(part, nullptr, nullptr), 0);
	EXPECT_EQ(part->bd_disk, d->disk());
	EXPECT_EQ(part->bd_contains, whole);
	ASSERT_NE(part->bd_part, nullptr);
	EXPECT_EQ(part->bd_part->start_sect, 1100u);
	EXPECT_EQ(part->bd_part->nr_sects, 2000u);
	EXPECT_EQ(whole->bd_disk, d->disk()) << "the partition holds its whole disk";
	EXPECT_EQ(whole->bd_contains, whole);
	EXPECT_EQ(whole->bd_part, nullptr);
	EXPECT_EQ(ksim::bdev_sectors(part), 2000u);
	EXPECT_EQ(ksim::bdev_sectors(whole), 4096u);

	// The whole disk gets an open of its own before the partition closes, so that close drops only
	// the partition's hold and bd_disk of the whole device stays set until the second blkdev_put.
	ASSERT_EQ(ksim::blkdev_get(whole, nullptr, nullptr), 0);
	ksim::blkdev_put(part, nullptr, nullptr);
	EXPECT_EQ(part->bd_disk, nullptr);
	EXPECT_EQ(part->bd_part, nullptr);
	EXPECT_EQ(whole->bd_disk, d->disk()) << "still held on its own";
	ksim::blkdev_put(whole, nullptr, nullptr);
	EXPECT_EQ(whole->bd_disk, nullptr);
	EXPECT_EQ(whole->bd_contains, nullptr);
	bdput(part);
	bdput(whole);
}

TEST(Bdev, OpenOfAVanishedDiskFails)
{
	ksim::simdisk *d = make_disk();
	struct block_device *bdev = bdget(d->dev());
	// The reference from bdget does not keep the disk: it is gone before the open, which must fail
	// and leave bd_disk null. The device itself stays valid until bdput.
	d->destroy();
	EXPECT_EQ(ksim::blkdev_get(bdev, nullptr, nullptr), -ENXIO);
	EXPECT_EQ(bdev->bd_disk, nullptr);
	bdput(bdev);
}

TEST(Bdev, RegisterBlkdevWithAFixedMajor)
{
	EXPECT_EQ(register_blkdev(121, "clone"), 0);
	EXPECT_EQ(register_blkdev(121, "other"), -EBUSY);
	// Major 0 asks for a free major, and the return value is the one chosen; it has to be kept for
	// the release at the end.
	int dyn = register_blkdev(0, "dyn");
	EXPECT_GT(dyn, 0);
	EXPECT_LT(dyn, 255);
	EXPECT_NE(dyn, 121);
	EXPECT_EQ(unregister_blkdev(121, "other"), -EINVAL) << "not its name";
	EXPECT_EQ(register_blkdev(121, "other"), -EBUSY) << "the failed release kept it";
	EXPECT_EQ(unregister_blkdev(121, "clone"), 0);
	EXPECT_EQ(register_blkdev(121, "clone"), 0) << "free again";
	EXPECT_EQ(unregister_blkdev(121, "clone"), 0);
	EXPECT_EQ(unregister_blkdev(dyn, "dyn"), 0);
	// 2.6.18 hashes any major
	EXPECT_EQ(register_blkdev(1000, "high"), 0);
	EXPECT_EQ(register_blkdev(1000, "high"), -EBUSY);
	EXPECT_EQ(unregister_blkdev(1000, "high"), 0);
	// names are kept to 15 characters: the long name no longer matches
	EXPECT_EQ(register_blkdev(122, "a_name_of_twenty_chars"), 0);
	EXPECT_EQ(unregister_blkdev(122, "a_name_of_twenty_chars"), -EINVAL);
	// These are exactly the first 15 characters of the registered name, so this release succeeds
	// and major 122 is free again.
	EXPECT_EQ(unregister_blkdev(122, "a_name_of_twent"), 0);
}

TEST(Bdev, FindBlockNodeByName)
{
	ksim::simdisk *d = make_disk();
	ksim::simdisk *e = make_disk("vlk3", 121, 64, {{1, 8, 16}});
	// A dev of 0 means that no node has the name: sda3 has no partition behind it, and "sd" shows
	// that a prefix is no match. A disk name ending in a digit puts a "p" before the partition
	// number, as in vlk3p1.
	struct {
		const char *name;
		dev_t dev;
	} rows[] = {
		{"sda", MKDEV(8, 0)}, {"sda1", MKDEV(8, 1)}, {"sda2", MKDEV(8, 2)}, {"sda3", 0},
		{"sd", 0}, {"sdb", 0}, {"vlk3", MKDEV(121, 0)}, {"vlk3p1", MKDEV(121, 1)}, {"", 0},
	};
	for (auto &r : rows)
		EXPECT_EQ(ksim::find_block_node(r.name), r.dev) << r.name;
	e->destroy();
	EXPECT_EQ(ksim::find_block_node("vlk3"), 0u) << "gone with del_gendisk";
	EXPECT_EQ(ksim::find_block_node("sda"), d->dev());
}

TEST(Bdev, DeviceHeldOpenKeepsItsOldDiskAfterDelGendisk)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	struct gendisk *old = h.bdev->bd_disk;
	d->destroy();
	// The new disk takes the same name and number, 8:0, while h still holds the old one open.
	ksim::simdisk *again = make_disk();
	struct block_device *b = bdget(again->dev());
	EXPECT_EQ(b, h.bdev) << "the number still names the held device";
	// A lookup does not switch an open device to the new disk; it keeps the gendisk it was opened
	// with.
	EXPECT_EQ(b->bd_disk, old);
	EXPECT_NE(old, again->disk());
	bdput(b);
}

class OwnerModule : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The counters are globals that outlive a test, so each test starts them from zero.
		owner_opens = owner_releases = 0;
		ASSERT_EQ(ksim::insmod("blkowner"), 0);
	}
	void TearDown() override
	{
		// Tests may unload the module themselves, so it is removed only if still loaded. The
		// -EBUSY checks show that a test has to close its opens before it gets here.
		if (ksim::module_loaded("blkowner")) {
			EXPECT_EQ(ksim::rmmod("blkowner"), 0);
		}
	}
};

TEST_F(OwnerModule, OpenDeviceHoldsItsModuleAndCallsItsOperations)
{
	dev_t dev = ksim::find_block_node("vlk3");
	ASSERT_EQ(dev, MKDEV(OWNER_MAJOR, 3));
	struct block_device *bdev = bdget(dev);
	ASSERT_NE(bdev, nullptr);
	ASSERT_EQ(ksim::blkdev_get(bdev, nullptr, nullptr), 0);
	// The second open of the same device counts separately: it needs its own blkdev_put, and the
	// module stays pinned until both are done.
	ASSERT_EQ(ksim::blkdev_get(bdev, nullptr, nullptr), 0);
	EXPECT_EQ(owner_opens, 2) << "every open of a disk reaches its open";
	EXPECT_EQ(ksim::blkdev_ioctl(bdev, nullptr, nullptr, OWNER_IOCTL_ECHO, 77), 77);

	EXPECT_EQ(ksim::rmmod("blkowner"), -EBUSY);
	ksim::blkdev_put(bdev, nullptr, nullptr);
	EXPECT_EQ(ksim::rmmod("blkowner"), -EBUSY) << "one open left";
	ksim::blkdev_put(bdev, nullptr, nullptr);
	EXPECT_EQ(owner_releases, 2);
	bdput(bdev);
	EXPECT_EQ(ksim::rmmod("blkowner"), 0);
	EXPECT_EQ(ksim::find_block_node("vlk3"), 0u);
}

TEST_F(OwnerModule, RemovedModuleLeavesNoDiskOrQueueBehind)
{
	EXPECT_EQ(ksim::rmmod("blkowner"), 0);
	EXPECT_EQ(ksim::take_debug_reports(), 0) << "exit freed the disk and the queue";
	// A major still held would give -EBUSY here, so success proves that the module's exit released
	// it.
	EXPECT_EQ(register_blkdev(OWNER_MAJOR, "clone"), 0) << "the major was released";
	unregister_blkdev(OWNER_MAJOR, "clone");
}

TEST(Bdev, GenericIoctlsAnswerSizesAndTheRestReachesTheDriver)
{
	ksim::simdisk *d = make_disk();
	held part(d->dev(1));
	u64 bytes = 0;
	unsigned long sectors = 0;
	int ssz = 0;
	EXPECT_EQ(ksim::blkdev_ioctl(part.bdev, nullptr, nullptr, BLKGETSIZE64, (unsigned long)&bytes), 0);
	// Sizes are those of the partition, not the disk: partition 1 has 1000 sectors, so 512000
	// bytes. BLKGETSIZE below gives the same size in 512-byte sectors.
	EXPECT_EQ(bytes, 1000u * 512);
	EXPECT_EQ(ksim::blkdev_ioctl(part.bdev, nullptr, nullptr, BLKGETSIZE, (unsigned long)&sectors), 0);
	EXPECT_EQ(sectors, 1000u);
	EXPECT_EQ(ksim::blkdev_ioctl(part.bdev, nullptr, nullptr, BLKSSZGET, (unsigned long)&ssz), 0);
	EXPECT_EQ(ssz, 512);
	// The result cannot be stored at this address, so the ioctl reports the fault instead of
	// success.
	EXPECT_EQ(ksim::blkdev_ioctl(part.bdev, nullptr, nullptr, BLKGETSIZE64,
				     (unsigned long)ksim::user_fault_page()),
		  -EFAULT);
	EXPECT_EQ(ksim::blkdev_ioctl(part.bdev, nullptr, nullptr, 0x4242, 0), -ENOTTY) << "a sim disk has no ioctl";
}

TEST(Bdev, DiskAndQueueAllocationsFailByName)
{
	// Each rule names one allocation and is used up by its first hit, so the same two calls
	// succeed further down without any rule being removed.
	ksim::fail_alloc({.kinds = ksim::FAULT_KMALLOC, .name = "gendisk", .once = true});
	EXPECT_EQ(alloc_disk(1), nullptr);
	ksim::fail_alloc({.kinds = ksim::FAULT_KMALLOC, .name = "request_queue", .once = true});
	EXPECT_EQ(blk_alloc_queue(GFP_KERNEL), nullptr);
	struct gendisk *disk = alloc_disk(1);
	request_queue_t *q = blk_alloc_queue(GFP_KERNEL);
	EXPECT_NE(disk, nullptr);
	EXPECT_NE(q, nullptr);
	put_disk(disk);
	blk_cleanup_queue(q);
}
