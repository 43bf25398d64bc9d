// Block device nodes through the system calls: transfers as bios within the
// queue's limits, nodes that come and go with their disks, the owner module
// kept while a node is open.

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/errno.h"
#include "kernel/fs/fs.h"
#include "kernel/module/module.h"
#include "kernel/user/syscalls.h"
#include "tests/user/blkmod.h"

namespace {

// Checks what a program sees when it opens, reads, writes and closes simulated block devices. Most
// cases make a small disk, go through the sys_ calls, and compare the result with the disk's own
// read, write or bio log, which bypass the device node. The later cases follow lifetimes: a name
// lasts as long as its disk, a device as long as its last opener, and a module cannot be removed
// while its node is open. Each case destroys its disk or removes its module, so the next one can
// use the same names and numbers.
ksim::simdisk *make_disk(const char *name, int major, unsigned max_sectors = 1024)
{
	ksim::simdisk_options o;
	o.name = name;
	o.major = major;
	o.sectors = 4096;
	o.partitions = {{1, 64, 1024}, {2, 1088, 2048}};
	o.limits.max_sectors = max_sectors;
	o.limits.max_hw_sectors = max_sectors;
	return ksim::simdisk::create(o);
}

// Keeps the low byte of i * 7 + seed: with seed 3 the bytes run 3, 10, 17 and so on. Equal
// arguments give equal bytes, so a case can compare what it reads with what it wrote.
std::vector<char> pattern(size_t len, int seed)
{
	std::vector<char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = (char)(i * 7 + seed);
	return v;
}

TEST(BlockNode, OnePageQueueGetsOnePageBios)
{
	ksim::simdisk *d = make_disk("sda", 8, 8);
	ASSERT_NE(d, nullptr);
	auto data = pattern(65536, 3);
	d->write(8192, data.data(), data.size());
	// Logging starts after the data is laid down, so the log covers only what the descriptor
	// causes.
	d->log_bios(true);

	int fd = sys_open("/dev/sda", O_RDONLY);
	ASSERT_GE(fd, 0);
	std::vector<char> buf(65536);
	EXPECT_EQ(sys_pread64(fd, buf.data(), buf.size(), 8192), 65536);
	EXPECT_EQ(buf, data);
	auto log = d->bio_log();
	// A limit of 8 sectors is 4096 bytes, so 65536 bytes take 16 bios. The first starts at sector
	// 8192 / 512 = 16, the last at 16 + 15 * 8 = 136.
	ASSERT_EQ(log.size(), 16u);
	for (size_t i = 0; i < log.size(); i++) {
		EXPECT_EQ(log[i].size, 4096u) << i;
		EXPECT_EQ(log[i].sector, 16 + i * 8) << i;
		EXPECT_EQ(log[i].rw, READ) << i;
	}
	EXPECT_EQ(sys_close(fd), 0);
	d->destroy();
}

TEST(BlockNode, PartitionWritesLandAtThePartitionsOffset)
{
	ksim::simdisk *d = make_disk("sda", 8);
	ASSERT_NE(d, nullptr);
	int fd = sys_open("/dev/sda2", O_RDWR);
	ASSERT_GE(fd, 0);
	auto data = pattern(8192, 9);
	EXPECT_EQ(sys_pwrite64(fd, data.data(), data.size(), 4096), 8192);
	std::vector<char> back(8192);
	// sda2 starts at sector 1088, so offset 4096 in it is byte 557056 + 4096 = 561152 of the whole
	// disk.
	d->read(1088 * 512 + 4096, back.data(), back.size());
	EXPECT_EQ(back, data);

	// read and write advance the descriptor's position.
	char a[512], b[512];
	// sys_pwrite64 left the position at 0, so these two reads return the first and second sector
	// of the partition.
	EXPECT_EQ(sys_read(fd, a, sizeof(a)), 512);
	EXPECT_EQ(sys_read(fd, b, sizeof(b)), 512);
	std::vector<char> disk(1024);
	d->read(1088 * 512, disk.data(), disk.size());
	EXPECT_EQ(memcmp(a, disk.data(), 512), 0);
	EXPECT_EQ(memcmp(b, disk.data() + 512, 512), 0);

	// Block ioctls reach the block layer.
	unsigned long long size = 0;
	EXPECT_EQ(sys_ioctl(fd, BLKGETSIZE64, &size), 0);
	// The partition's length, 1048576 bytes, not the 2097152 of the whole disk.
	EXPECT_EQ(size, 2048ull * 512);
	EXPECT_EQ(sys_close(fd), 0);
	d->destroy();
}

TEST(BlockNode, BioErrorFailsTheCallWithEio)
{
	ksim::simdisk *d = make_disk("sda", 8, 8);
	ASSERT_NE(d, nullptr);
	// Sectors 24 to 31 fail. The calls below cover sectors 16 to 47 in bios of 8 sectors, so the
	// first bio is outside the bad range and the second hits it; the call still gives -1, not a
	// short count.
	d->inject_error(24, 8);
	int fd = sys_open("/dev/sda", O_RDWR);
	ASSERT_GE(fd, 0);
	std::vector<char> buf(16384);
	errno = 0;
	EXPECT_EQ(sys_pread64(fd, buf.data(), buf.size(), 8192), -1);
	EXPECT_EQ(errno, EIO);
	errno = 0;
	EXPECT_EQ(sys_pwrite64(fd, buf.data(), buf.size(), 8192), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(sys_pread64(fd, buf.data(), 4096, 0), 4096) << "outside the bad range";
	EXPECT_EQ(sys_close(fd), 0);
	d->destroy();
}

TEST(BlockNode, NodesExistFromAddDiskToDelGendisk)
{
	const char *names[] = {"/dev/sdb", "/dev/sdb1", "/dev/sdb2"};
	for (const char *n : names) {
		errno = 0;
		EXPECT_EQ(sys_open(n, O_RDONLY), -1) << n;
		EXPECT_EQ(errno, ENOENT) << n;
	}
	// Major 16, so that the nodes by number below are 16:0 for the disk and 16:2 for its second
	// partition.
	ksim::simdisk *d = make_disk("sdb", 8 + 8);
	ASSERT_NE(d, nullptr);
	for (const char *n : names) {
		int fd = sys_open(n, O_RDONLY);
		EXPECT_GE(fd, 0) << n;
		// fget takes a reference of its own, which fput has to give back; closing the descriptor
		// does not drop it.
		struct file *f = fget(fd);
		ASSERT_NE(f, nullptr) << n;
		EXPECT_EQ(file_inode(f)->i_mode & S_IFMT, (unsigned)S_IFBLK);
		EXPECT_NE(I_BDEV(file_inode(f)), nullptr);
		fput(f);
		EXPECT_EQ(sys_close(fd), 0) << n;
	}
	EXPECT_EQ(sys_open("/dev/sdb3", O_RDONLY), -1);

	// By number, as a node would name it.
	int byno = sys_open("/dev/block/16:2", O_RDONLY);
	ASSERT_GE(byno, 0);
	struct file *f = fget(byno);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(file_inode(f)->i_rdev, d->dev(2));
	fput(f);
	EXPECT_EQ(sys_close(byno), 0);
	// a node by number is there for any number; with no disk behind it the
	// open fails as a stale node's does
	errno = 0;
	EXPECT_EQ(sys_open("/dev/block/16:5", O_RDONLY), -1);
	EXPECT_EQ(errno, ENXIO);
	// Nothing holds the device open by now, so it goes at once and its number gives ENXIO straight
	// away.
	d->destroy();
	errno = 0;
	EXPECT_EQ(sys_open("/dev/block/16:2", O_RDONLY), -1);
	EXPECT_EQ(errno, ENXIO);
	for (const char *n : names) {
		errno = 0;
		EXPECT_EQ(sys_open(n, O_RDONLY), -1) << n;
		EXPECT_EQ(errno, ENOENT) << n;
	}
}

TEST(BlockNode, StaleNodeReachesADeviceStillHeldOpen)
{
	ksim::simdisk *d = make_disk("sdb", 16);
	ASSERT_NE(d, nullptr);
	int held = sys_open("/dev/sdb2", O_RDONLY);
	ASSERT_GE(held, 0);
	// Destroyed while held is open: the name goes now, but the device itself stays until its last
	// descriptor is closed.
	d->destroy();
	errno = 0;
	EXPECT_EQ(sys_open("/dev/sdb2", O_RDONLY), -1) << "the name went with the disk";
	EXPECT_EQ(errno, ENOENT);
	int stale = sys_open("/dev/block/16:2", O_RDONLY);
	ASSERT_GE(stale, 0) << "the device is still held";
	char buf[512];
	// Being open does not bring the disk back: the old descriptor and the new one both fail their
	// reads with EIO.
	for (int fd : {held, stale}) {
		errno = 0;
		EXPECT_EQ(sys_pread64(fd, buf, sizeof(buf), 0), -1);
		EXPECT_EQ(errno, EIO);
	}
	EXPECT_EQ(sys_close(stale), 0);
	EXPECT_EQ(sys_close(held), 0);
	errno = 0;
	EXPECT_EQ(sys_open("/dev/block/16:2", O_RDONLY), -1) << "released with its last opener";
	EXPECT_EQ(errno, ENXIO);
}

TEST(BlockNode, OwnerModuleStaysWhileTheNodeIsOpen)
{
	errno = 0;
	EXPECT_EQ(sys_open("/dev/" BLKMOD_DISK, O_RDONLY), -1);
	ASSERT_EQ(ksim::insmod(BLKMOD_NAME), 0);
	int fd = sys_open("/dev/" BLKMOD_DISK, O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(blkmod.opens, 1);
	char buf[4096];
	EXPECT_EQ(sys_pread64(fd, buf, sizeof(buf), 0), 4096);
	// The open node holds the module. rmmod returns the error itself as a negative number, where
	// the sys_ calls give -1 and set errno.
	EXPECT_EQ(ksim::rmmod(BLKMOD_NAME), -EBUSY);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(blkmod.releases, 1);
	EXPECT_EQ(ksim::rmmod(BLKMOD_NAME), 0);
	errno = 0;
	EXPECT_EQ(sys_open("/dev/" BLKMOD_DISK, O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
