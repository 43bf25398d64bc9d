// blkdev_transfer: system-call reads and writes of block devices as bios.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kernel/uaccess/uaccess.h"
#include "tests/block/blk_helpers.h"

using namespace blktest;

// Moves byte ranges between user buffers and block devices with blkdev_transfer and checks the
// returned count or error, the bytes on the disk and the bios used. The tests lay down a known
// pattern, transfer through an open device and compare with the disk's own read and write, which
// take absolute byte offsets and bypass the bios. Positions given to blkdev_transfer are relative
// to the opened device, so partition tests add the partition's start when they look at the disk.
static std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
	std::vector<unsigned char> v(n);
	// i * 7 alone repeats every 256 bytes and would make all sectors equal; i >> 9 raises each
	// sector by one over the one before, so data landing a sector off is noticed.
	for (size_t i = 0; i < n; i++)
		v[i] = (unsigned char)(seed + i * 7 + (i >> 9));
	return v;
}

static ksim::simdisk *one_page_disk()
{
	ksim::simdisk_options o;
	o.name = "sdc";
	o.major = 8;
	o.first_minor = 32;
	o.sectors = 8192;
	o.partitions = {{1, 64, 4096}};
	// Each limit alone holds a bio to one page: 8 sectors, one segment of at most 4096 bytes, and
	// no segment crossing a 4 KiB boundary.
	o.limits.max_sectors = o.limits.max_hw_sectors = 8;
	o.limits.max_phys_segments = o.limits.max_hw_segments = 1;
	o.limits.max_segment_size = 4096;
	o.limits.seg_boundary_mask = 0xfff;
	ksim::simdisk *d = ksim::simdisk::create(o);
	// EXPECT and not ASSERT, which can only be used in functions returning void.
	EXPECT_NE(d, nullptr);
	return d;
}

TEST(Transfer, OnePageLimitedQueueReceivesOnePageBios)
{
	ksim::simdisk *d = one_page_disk();
	held h(d->dev());
	ASSERT_EQ(h.err, 0);
	d->log_bios(true);
	auto data = pattern(65536, 3);
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, data.data(), data.size(), 8192, true), 65536);
	auto log = d->bio_log();
	ASSERT_EQ(log.size(), 16u);
	for (size_t i = 0; i < log.size(); i++) {
		// Byte 8192 is sector 16, and the 65536 bytes go out as 16 pages in ascending order, the
		// last at sector 136.
		EXPECT_EQ(log[i].sector, 16 + 8 * i);
		EXPECT_EQ(log[i].size, 4096u);
		EXPECT_EQ(log[i].vcnt, 1);
		EXPECT_EQ(log[i].rw, WRITE);
	}
	std::vector<unsigned char> disk(65536), back(65536);
	d->read(8192, disk.data(), disk.size());
	EXPECT_EQ(disk, data);
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, back.data(), back.size(), 8192, false), 65536);
	EXPECT_EQ(back, data);
}

TEST(Transfer, DefaultQueueTakesSixteenPagesInOneBio)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	d->log_bios(true);
	auto data = pattern(65536, 9);
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, data.data(), data.size(), 0, true), 65536);
	auto log = d->bio_log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].size, 65536u);
	EXPECT_EQ(log[0].vcnt, 16);
}

TEST(Transfer, PartitionOffsetsAndUnalignedBytes)
{
	ksim::simdisk *d = one_page_disk();
	auto base = pattern(8192 * 512, 1);
	d->write(0, base.data(), base.size());
	held part(d->dev(1));
	ASSERT_EQ(part.err, 0);

	auto bytes = pattern(5000, 77);
	// Bytes 1000 to 5999 begin and end in the middle of a sector, so the rest of sectors 1 and 11
	// must survive the write. On the disk they start at 64 * 512 + 1000 = 33768.
	EXPECT_EQ(ksim::blkdev_transfer(part.bdev, bytes.data(), bytes.size(), 1000, true), 5000);
	std::copy(bytes.begin(), bytes.end(), base.begin() + 64 * 512 + 1000);
	std::vector<unsigned char> disk(base.size());
	d->read(0, disk.data(), disk.size());
	EXPECT_TRUE(disk == base) << "only the 5000 bytes at partition byte 1000 changed";

	// The read spans bytes 777 to 3777, across the seam at 1000 between the old pattern and the
	// bytes just written.
	std::vector<unsigned char> got(3001);
	EXPECT_EQ(ksim::blkdev_transfer(part.bdev, got.data(), got.size(), 777, false), 3001);
	EXPECT_TRUE(std::equal(got.begin(), got.end(), base.begin() + 64 * 512 + 777));
}

TEST(Transfer, EndOfDevice)
{
	ksim::simdisk *d = make_disk(); // sda1: 1000 sectors
	held part(d->dev(1));
	const loff_t end = 1000 * 512;
	std::vector<unsigned char> buf(8192, 0xee);
	// Transfers that begin inside the device are cut short at its end. From the end on, a read
	// gives 0 as at the end of a file, while a write gives -ENOSPC.
	struct {
		loff_t pos;
		bool write;
		ssize_t result;
	} rows[] = {
		{end, false, 0}, {end - 512, false, 512}, {end + 4096, false, 0},
		{end, true, -ENOSPC}, {end - 1024, true, 1024},
	};
	for (auto &r : rows)
		EXPECT_EQ(ksim::blkdev_transfer(part.bdev, buf.data(), buf.size(), r.pos, r.write), r.result)
			<< "pos " << r.pos << (r.write ? " write" : " read");
	unsigned char after[512];
	// The first sector behind sda1. Had the last write run on, buf[1024] would be here, still 0xee
	// because the short read replaced only the first 512 bytes of buf.
	d->read((100 + 1000) * 512, after, sizeof(after));
	EXPECT_NE(after[0], 0xee) << "nothing written past the partition";
}

TEST(Transfer, FailedBioGivesEio)
{
	ksim::simdisk *d = one_page_disk();
	held h(d->dev());
	// Sector 40 falls in the sixth one-page bio of the 64 KiB read. The five before it succeed,
	// yet the caller gets the error and not a partial count. The 4096-byte read ends at sector 7.
	d->inject_error(40, 1, READ);
	std::vector<unsigned char> buf(65536);
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, buf.data(), buf.size(), 0, false), -EIO);
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, buf.data(), buf.size(), 0, true), 65536) << "writes unaffected";
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, buf.data(), 4096, 0, false), 4096) << "outside the range";
}

// Reads of several windows: every byte lands where it belongs, at any
// offset, up to the end of the device, and a bio failing in a later window
// fails the read.
TEST(Transfer, ReadsOfManyWindows)
{
	ksim::simdisk *d = one_page_disk();
	auto base = pattern(8192 * 512, 5);
	d->write(0, base.data(), base.size());
	held part(d->dev(1)); // 4096 sectors from 64
	ASSERT_EQ(part.err, 0);
	const size_t size = 4096 * 512;
	// Starts on and off a page boundary, lengths that are not whole windows, and a request of 1
	// MiB with only 700000 bytes left, which must come back short.
	struct {
		loff_t pos;
		size_t len;
		ssize_t result;
	} rows[] = {
		{0, 1 << 20, 1 << 20},
		{777, (1 << 20) + 3000, (1 << 20) + 3000},
		{4096, 5 * 262144, 5 * 262144},
		{(loff_t)size - 700000, 1 << 20, 700000},
	};
	for (auto &r : rows) {
		std::vector<unsigned char> got(r.len, 0xee);
		EXPECT_EQ(ksim::blkdev_transfer(part.bdev, got.data(), got.size(), r.pos, false), r.result)
			<< "pos " << r.pos;
		EXPECT_TRUE(std::equal(got.begin(), got.begin() + r.result, base.begin() + 64 * 512 + r.pos))
			<< "pos " << r.pos;
	}
	// Partition sector 1544 is byte 790528, just past the three full windows that end at 786432.
	// The read of exactly three windows therefore succeeds.
	d->inject_error(64 + 3 * 512 + 8, 1, READ); // in the fourth window of 256 KiB
	std::vector<unsigned char> buf(1 << 20);
	EXPECT_EQ(ksim::blkdev_transfer(part.bdev, buf.data(), buf.size(), 0, false), -EIO);
	EXPECT_EQ(ksim::blkdev_transfer(part.bdev, buf.data(), 3 * 262144, 0, false), 3 * 262144);
}

TEST(Transfer, BadUserBufferGivesEfault)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, ksim::user_fault_page(), 4096, 0, false), -EFAULT);
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, ksim::user_fault_page(), 4096, 0, true), -EFAULT);
	// A read from the device stores into the user buffer, so a page that may only be read fails as
	// well.
	EXPECT_EQ(ksim::blkdev_transfer(h.bdev, ksim::user_readonly_page(), 4096, 0, false), -EFAULT);
}

TEST(Transfer, DeviceNotHeldGivesEnxio)
{
	ksim::simdisk *d = make_disk();
	// Having a reference from bdget does not count as having the device open.
	struct block_device *bdev = bdget(d->dev());
	char buf[512];
	EXPECT_EQ(ksim::blkdev_transfer(bdev, buf, sizeof(buf), 0, false), -ENXIO);
	bdput(bdev);
}
