// The image directory of backup points: what it lists, what it serves, and
// that a damaged piece reads as EIO and never as wrong bytes. Judged from
// outside: the host's own reads, a loop mount of a real ext4 and e2fsck.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_tools.h"
#include "vlkbackup/mount_fs.h"
#include "tests/mount/served_dir.h"
#include "tests/support/host_needs.h"

namespace {

using vlktest::random_bytes;
using vlktest::read_file;
using vlktest::run_quiet;

// The unit of damage: one flag in a bad vector covers this many bytes of the image.
constexpr uint64_t CHUNK = 65536;

// An image in memory whose chunks in bad read as EIO.
vlkbackup::image_file memory_image(std::string dir, int64_t moment, std::shared_ptr<std::string> data,
				   std::shared_ptr<std::vector<bool>> bad = nullptr)
{
	vlkbackup::image_file f;
	f.dir = std::move(dir);
	f.name = vlkbackup::image_name(moment);
	f.size = data->size();
	f.mtime = moment;
	// The callback returns 0 with the byte count in got, or a negative errno. It holds its own
	// shares of data and bad, so the image outlives the caller's pointers.
	f.read = [data, bad](char *buf, size_t len, uint64_t off, size_t &got) {
		// One damaged chunk anywhere in the range fails the whole read. For 4096 bytes at offset
		// 135168, first and last chunk are both 2, so only that flag is looked at.
		if (bad)
			for (uint64_t c = off / CHUNK; c <= (off + len - 1) / CHUNK; c++)
				if (c < bad->size() && (*bad)[c])
					return -EIO;
		// A read that runs past the end of the image is cut to the bytes that remain.
		got = std::min<size_t>(len, data->size() - off);
		memcpy(buf, data->data() + off, got);
		return 0;
	};
	return f;
}

// Serves files from a child process until the test ends, then unmounts.
class ImageDir : public testing::Test {
protected:
	void SetUp() override
	{
		// Comes first, so a skipped test has created nothing; top_ is then still empty, which
		// TearDown checks for.
		VLK_NEED_FUSE();
		char tmpl[] = "/tmp/vlk-mount-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		top_ = tmpl;
		dir_ = top_ + "/mnt";
		ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
	}
	void TearDown() override
	{
		// The loop mount reads through the served image, so it has to go while the server still
		// runs. The directory tree is deleted last, once nothing is mounted inside it.
		if (!loop_mnt_.empty()) {
			umount2(loop_mnt_.c_str(), 0);
			rmdir(loop_mnt_.c_str());
		}
		served_.stop();
		if (!top_.empty())
			run_quiet("rm -rf '" + top_ + "'");
	}

	// Returns once the child has called ready, so tests can open the images right away. The
	// child's result is 0 only if serve_images returned 0, and unmount() checks that through
	// stop().
	void serve(std::vector<vlkbackup::image_file> files)
	{
		std::string why;
		ASSERT_TRUE(served_.start(
			dir_,
			[this, files](const std::function<void()> &ready) {
				vlkbackup::mount_options o;
				o.ready = ready;
				std::string err;
				return vlkbackup::serve_images(dir_, files, o, err) == 0 ? 0 : 1;
			},
			why))
			<< why;
	}
	// For tests that look at the state after unmounting. TearDown calls stop() again, so a second
	// call has to be accepted.
	void unmount()
	{
		EXPECT_EQ(served_.stop(), 0) << "the image directory's server did not end cleanly";
	}

	std::string top_, dir_, loop_mnt_;
	vlktest::served_dir served_;
};

TEST_F(ImageDir, ListsEachDeviceWithItsPointsAndServesThemReadOnly)
{
	// The size is not a multiple of the chunk, so the last 77 bytes test a short final read.
	// Different seeds make any mix-up of images visible.
	auto older = std::make_shared<std::string>(random_bytes(5 * CHUNK + 77, 1));
	auto newer = std::make_shared<std::string>(random_bytes(5 * CHUNK + 77, 2));
	auto other = std::make_shared<std::string>(random_bytes(CHUNK, 3));
	// The newer point of sda1 is passed first, so latest must be chosen by moment and not by
	// position in the list.
	serve({memory_image("sda1", 1800000000, newer), memory_image("sda1", 1700000000, older),
	       memory_image("sdb", 1700000000, other)});

	EXPECT_EQ(read_file(dir_ + "/sda1/" + vlkbackup::image_name(1700000000)), *older);
	EXPECT_EQ(read_file(dir_ + "/sda1/" + vlkbackup::image_name(1800000000)), *newer);
	EXPECT_EQ(read_file(dir_ + "/sda1/latest"), *newer) << "latest is the newest point";
	EXPECT_EQ(read_file(dir_ + "/sdb/latest"), *other);
	struct stat st;
	ASSERT_EQ(stat((dir_ + "/sda1/latest").c_str(), &st), 0);
	EXPECT_EQ((uint64_t)st.st_size, newer->size());
	EXPECT_EQ(st.st_mtime, 1800000000);
	EXPECT_EQ(st.st_mode & 07777, 0400u);

	// Both attempts must fail: opening an existing point for writing and creating a new file
	// beside it.
	int fd = open((dir_ + "/sda1/latest").c_str(), O_RDWR);
	EXPECT_LT(fd, 0) << "a backup point opened for writing";
	if (fd >= 0)
		close(fd);
	fd = open((dir_ + "/sda1/new.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
	EXPECT_LT(fd, 0) << "a file made in the image directory";
	if (fd >= 0)
		close(fd);

	unmount();
	// A mount point has another device number than its parent directory; equal numbers mean that
	// the mount is gone.
	struct stat a, b;
	ASSERT_EQ(stat(dir_.c_str(), &a), 0);
	ASSERT_EQ(stat(top_.c_str(), &b), 0);
	EXPECT_EQ(a.st_dev, b.st_dev) << "still mounted after the unmount";
}

TEST_F(ImageDir, ADamagedChunkFailsItsReadsOnlyWithEIO)
{
	auto data = std::make_shared<std::string>(random_bytes(4 * CHUNK, 4));
	auto bad = std::make_shared<std::vector<bool>>(4, false);
	(*bad)[2] = true;
	serve({memory_image("sda1", 1700000000, data, bad)});
	int fd = open((dir_ + "/sda1/latest").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	std::vector<char> buf(CHUNK);
	// The neighbour of the damaged chunk must read in full, even if the kernel reads ahead into
	// chunk 2.
	EXPECT_EQ(pread(fd, buf.data(), CHUNK, 1 * CHUNK), (ssize_t)CHUNK);
	EXPECT_EQ(memcmp(buf.data(), data->data() + CHUNK, CHUNK), 0);
	// Cleared so that the EIO below can only come from this pread, which lies wholly inside chunk
	// 2.
	errno = 0;
	EXPECT_EQ(pread(fd, buf.data(), 4096, 2 * CHUNK + 4096), -1);
	EXPECT_EQ(errno, EIO);
	// The same descriptor keeps working after the error.
	EXPECT_EQ(pread(fd, buf.data(), CHUNK, 3 * CHUNK), (ssize_t)CHUNK);
	EXPECT_EQ(memcmp(buf.data(), data->data() + 3 * CHUNK, CHUNK), 0);
	close(fd);
}

// A real ext4 served from memory, loop-mounted read-only as the manual page
// says: every file as it was; a file whose block lies in a damaged chunk
// fails with EIO while the others read.
TEST_F(ImageDir, AServedExt4MountsByLoopAndPassesE2fsck)
{
	if (geteuid() != 0 || run_quiet("command -v mke2fs") != 0 || run_quiet("command -v e2fsck") != 0) {
		// Where the host is required to have the tools, their absence is a failure instead of a
		// skip.
		if (vlktest::host_required())
			FAIL() << "root and e2fsprogs are required here";
		GTEST_SKIP() << "needs root and e2fsprogs";
	}
	std::string src = top_ + "/src";
	ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
	std::vector<std::string> contents;
	for (int i = 0; i < 4; i++) {
		// The sizes run from 300000 to 1050000 bytes, so each file spans several chunks.
		contents.push_back(random_bytes((size_t)(300000 + i * 250000), (unsigned)(10 + i)));
		std::ofstream(src + "/f" + std::to_string(i), std::ios::binary) << contents.back();
	}
	std::string img = top_ + "/disk.img";
	ASSERT_EQ(run_quiet("truncate -s 32M '" + img + "'"), 0);
	// The -d option fills the file system from src without mounting it. The 4096-byte block size
	// is what the chunk computation below relies on.
	ASSERT_EQ(run_quiet("mke2fs -F -q -t ext4 -b 4096 -d '" + src + "' '" + img + "'"), 0);
	auto data = std::make_shared<std::string>(read_file(img));
	ASSERT_EQ(data->size(), 32u << 20);
	// A chunk in the middle of f2, holding nothing else, is damaged.
	std::string out = top_ + "/bmap";
	// Asks which disk block holds block 60 of f2, byte 245760 of its 800000. A chunk covers 16
	// blocks, so with f2 laid out in one run the damage stays well inside it.
	ASSERT_EQ(std::system(("debugfs -R 'bmap /f2 60' '" + img + "' > '" + out + "' 2>/dev/null").c_str()), 0);
	uint64_t block = std::strtoull(read_file(out).c_str(), nullptr, 10);
	// A hole or output without a number gives 0, which would put the damage at the start of the
	// image.
	ASSERT_GT(block, 0u);
	// 32 MiB make 512 flags. Disk block 1000, for example, falls into chunk 1000 * 4096 / 65536 =
	// 62.
	auto bad = std::make_shared<std::vector<bool>>(data->size() / CHUNK, false);
	(*bad)[block * 4096 / CHUNK] = true;
	auto clean = std::make_shared<std::string>(*data);
	serve({memory_image("sda1", 1700000000, clean), memory_image("sdb1", 1700000000, data, bad)});

	// -f forces a full check and -n keeps e2fsck from writing to the read-only image.
	EXPECT_EQ(run_quiet("e2fsck -fn '" + dir_ + "/sda1/latest'"), 0);
	// Set before the mount, so TearDown unmounts it if a later assertion ends the test.
	loop_mnt_ = top_ + "/fs";
	ASSERT_EQ(mkdir(loop_mnt_.c_str(), 0700), 0);
	// noload skips the journal, whose replay would need to write.
	ASSERT_EQ(run_quiet("mount -o loop,ro,noload '" + dir_ + "/sda1/latest' '" + loop_mnt_ + "'"), 0);
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(read_file(loop_mnt_ + "/f" + std::to_string(i)) == contents[i]) << "f" << i;
	ASSERT_EQ(umount2(loop_mnt_.c_str(), 0), 0);

	// The mount itself must work, since the damaged chunk holds only data of f2 and no metadata.
	ASSERT_EQ(run_quiet("mount -o loop,ro,noload '" + dir_ + "/sdb1/latest' '" + loop_mnt_ + "'"), 0);
	for (int i = 0; i < 4; i++) {
		std::string path = loop_mnt_ + "/f" + std::to_string(i);
		int fd = open(path.c_str(), O_RDONLY);
		ASSERT_GE(fd, 0) << path;
		std::string got;
		std::vector<char> buf(1 << 16);
		ssize_t n;
		errno = 0;
		while ((n = read(fd, buf.data(), buf.size())) > 0)
			got.append(buf.data(), (size_t)n);
		// Saved before close(), which may change errno.
		int e = errno;
		close(fd);
		// Reads before the damaged chunk succeed, so the loop may collect part of f2 before it
		// ends with -1. The other files end with 0 and must be complete.
		if (i == 2) {
			EXPECT_EQ(n, -1) << "f2 read through its damaged chunk";
			EXPECT_EQ(e, EIO);
		} else {
			EXPECT_TRUE(got == contents[i]) << "f" << i;
		}
	}
}

} // namespace
