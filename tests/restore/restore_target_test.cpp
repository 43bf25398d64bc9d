// A restore's target: a new file, a file written over on request, and a
// partition of the model served by the bridge (a bare-metal restore). A
// device in use or too small is refused with nothing written; what was
// written is read back and checked; the restored partition mounts and holds
// the files it was made from, judged by the host's ext4 and e2fsck.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_tools.h"
#include "vlkbackup/repo/repository.h"
#include "vlkbackup/restore_target.h"
#include "bridge/bridge.h"
#include "kernel/drivers/simdisk.h"
#include "tests/support/host_needs.h"

namespace {

using vlktest::random_bytes;
using vlktest::read_file;
using vlktest::run_quiet;

using namespace vlkbackup::repo;

// Makes one snapshot of a small ext4 image and restores it onto files and onto partitions of a
// simulated disk that the bridge serves. SetUp goes from random files to the image, then through
// backup_writer into a repository, and ends with snap_; restore_to goes the other way, through
// open_restore_target, restore and check_written. image_ keeps the bytes that restored targets are
// compared with. TearDown takes down mount, loop device, bridge and disk in that order, since each
// can rest on the next.
class RestoreTarget : public testing::Test {
protected:
	void SetUp() override
	{
		VLK_NEED_FUSE();
		if (geteuid() != 0 || run_quiet("command -v mke2fs") != 0) {
			if (vlktest::host_required())
				FAIL() << "root and e2fsprogs are required here";
			GTEST_SKIP() << "needs root (loop devices) and e2fsprogs";
		}
		char tmpl[] = "/tmp/vlk-restore-XXXXXX";
		// mkdtemp rewrites tmpl in place, and top_ is set only once it has succeeded, so
		// TearDown's rm -rf cannot meet a half-made name.
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		top_ = tmpl;
		bridge_ = top_ + "/bridge";
		fs_ = top_ + "/fs";
		ASSERT_EQ(mkdir(bridge_.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(fs_.c_str(), 0700), 0);
		ksim::simdisk_options d;
		d.name = "sda";
		d.sectors = 64 * 2048;				// 64 MiB
		// In 512-byte sectors: sda1 starts at 1 MiB and has 48 MiB, room for the 40 MiB image;
		// sda2 starts at 50 MiB and has 8 MiB, too few for it.
		d.partitions = {{1, 2048, 48 * 2048}, {2, 50 * 2048, 8 * 2048}};
		disk_ = ksim::simdisk::create(d);
		ASSERT_TRUE(disk_);
		vlkbridge::options o;
		o.mountpoint = bridge_;
		o.log = [](const std::string &) {};
		std::string err;
		ASSERT_EQ(br_.start(o, &err), 0) << err;
		started_ = true;

		// An ext4 of a few files, backed up whole into a repository.
		std::string src = top_ + "/src";
		ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
		for (int i = 0; i < 4; i++) {
			// The sizes are 100000, 500000, 900000 and 1300000 bytes: 2.8 MB in a 40 MiB image, so
			// much of it is zeros and can come back as holes.
			files_.emplace_back("f" + std::to_string(i), random_bytes((size_t)(100000 + i * 400000), (unsigned)i + 5));
			std::ofstream(src + "/" + files_.back().first, std::ios::binary) << files_.back().second;
		}
		std::string img = top_ + "/img";
		ASSERT_EQ(run_quiet("truncate -s 40M '" + img + "'"), 0);
		ASSERT_EQ(run_quiet("mke2fs -F -q -t ext4 -b 4096 -d '" + src + "' '" + img + "'"), 0);
		image_ = read_file(img);
		status s;
		auto st = open_storage(top_ + "/repo", s);
		ASSERT_TRUE(st) << s.message;
		ASSERT_TRUE(s = init(*st)) << s.message;
		repo_ = repository::open(top_ + "/repo", s);
		ASSERT_TRUE(repo_) << s.message;
		snapshot meta;
		meta.device = "sda1";
		meta.major = 8;
		meta.minor = 1;
		meta.size = image_.size();
		meta.moment = meta.taken = 1700000000;
		backup_writer w(*repo_, meta);
		ASSERT_TRUE(s = w.add(0, image_.data(), image_.size())) << s.message;
		ASSERT_TRUE(s = w.finish(snap_)) << s.message;
	}
	// Runs after a skipped or failed SetUp too, so the steps ask whether their part was reached.
	void TearDown() override
	{
		if (!fs_.empty())
			umount2(fs_.c_str(), 0);
		if (!loop_.empty())
			run_quiet("losetup -d " + loop_);
		repo_.reset();
		if (started_)
			br_.stop();
		if (disk_)
			disk_->destroy();
		// Last, when nothing is mounted under top_ any more: rm -rf would otherwise go into the
		// mounts.
		if (!top_.empty())
			run_quiet("rm -rf '" + top_ + "'");
	}

	// A restore the way the command does it: open, write, read back.
	int restore_to(const std::string &to, bool force, std::string &err, const vlkbackup::device_busy &busy = {})
	{
		vlkbackup::restore_target t;
		if (vlkbackup::open_restore_target(to, force, snap_.size, busy, t, err) != 0)
			return -1;
		restore_options ro;
		ro.sparse = t.sparse;
		restore_stats rs;
		// On a file, a restore that leaves zeros as holes can end before the image does; the
		// ftruncate below sets the exact length. A device has a fixed size and is left alone.
		status s = restore(*repo_, snap_, t.fd, ro, rs);
		if (s && !t.device && ftruncate(t.fd, (off_t)snap_.size) != 0)
			s = status{fail::io, "truncate"};
		int r = s ? vlkbackup::check_written(t.fd, snap_, err) : -1;
		if (!s)
			err = s.message;
		close(t.fd);
		return r;
	}
	std::string dev(const char *name) const { return bridge_ + "/" + name; }

	std::string top_, bridge_, fs_, loop_;
	ksim::simdisk *disk_ = nullptr;
	vlkbridge::server br_;
	bool started_ = false;
	std::vector<std::pair<std::string, std::string>> files_;
	std::string image_;
	std::unique_ptr<repository> repo_;
	snapshot snap_;
};

TEST_F(RestoreTarget, OntoAPartitionOfTheBridgeThatThenMountsWithEveryFile)
{
	std::string err;
	ASSERT_EQ(restore_to(dev("sda1"), true, err), 0) << err;
	EXPECT_TRUE(read_file(dev("sda1"), image_.size()) == image_) << "the partition holds the image byte for byte";
	EXPECT_EQ(run_quiet("e2fsck -fn '" + dev("sda1") + "'"), 0);
	ASSERT_EQ(run_quiet("mount -o loop,ro,noload '" + dev("sda1") + "' '" + fs_ + "'"), 0);
	for (auto &[n, d] : files_)
		EXPECT_TRUE(read_file(fs_ + "/" + n) == d) << n;
	ASSERT_EQ(umount2(fs_.c_str(), 0), 0);
}

TEST_F(RestoreTarget, IntoANewFileAndOverAnOldOneOnlyWithForce)
{
	std::string to = top_ + "/restored.img", err;
	ASSERT_EQ(restore_to(to, false, err), 0) << err;
	EXPECT_TRUE(read_file(to) == image_);
	struct stat st;
	ASSERT_EQ(stat(to.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	// st_blocks counts 512-byte units whatever the file system's block size, so a sum below the
	// file's length means holes.
	EXPECT_LT((uint64_t)st.st_blocks * 512, image_.size()) << "the image's zero chunks are holes";
	// An old file longer than the image, written over on request only.
	std::ofstream(to, std::ios::binary | std::ios::trunc) << random_bytes(image_.size() + 12345, 77);
	EXPECT_EQ(restore_to(to, false, err), -1);
	EXPECT_NE(err.find("give --force"), std::string::npos) << err;
	// The old file was 12345 bytes longer and full of random bytes, so equality also shows that
	// its tail is gone and that zeros replaced its data where the image has them.
	ASSERT_EQ(restore_to(to, true, err), 0) << err;
	EXPECT_TRUE(read_file(to) == image_);
}

// Each refusal says why and writes nothing.
TEST_F(RestoreTarget, RefusalsWriteNothing)
{
	std::string link = top_ + "/link", target = top_ + "/target";
	std::ofstream(target) << "keep me";
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
	// Gives a reason for each device it is asked about but says busy for minor 1 alone, so sda2 is
	// refused for its size and not for this.
	auto busy = [](unsigned major, unsigned minor, std::string &why) {
		why = "snapshot session 1 of " + std::to_string(major) + ":" + std::to_string(minor);
		return minor == 1;
	};
	// The two sda1 rows differ in force alone: without it the refusal asks for --force though the
	// device is busy as well; with it the busy reason is given.
	struct refusal {
		std::string to;
		bool force;
		const char *says;
	} table[] = {
		{link, true, "is a symbolic link"},
		{top_, true, "is a directory"},
		{dev("sda1"), false, "give --force"},
		{dev("sda2"), true, "fewer than the image's"},
		{dev("sda1"), true, "snapshot session 1 of 8:1"},
	};
	std::string before1 = read_file(dev("sda1")), before2 = read_file(dev("sda2"));
	for (auto &r : table) {
		std::string err;
		EXPECT_EQ(restore_to(r.to, r.force, err, busy), -1) << r.to;
		EXPECT_NE(err.find(r.says), std::string::npos) << r.to << ": " << err;
	}
	EXPECT_EQ(read_file(target), "keep me");
	EXPECT_TRUE(read_file(dev("sda1")) == before1);
	EXPECT_TRUE(read_file(dev("sda2")) == before2);

	// Mounted, or only attached to a loop device: in use.
	std::string err;
	ASSERT_EQ(restore_to(dev("sda1"), true, err), 0) << err;
	ASSERT_EQ(run_quiet("mount -o loop,ro,noload '" + dev("sda1") + "' '" + fs_ + "'"), 0);
	EXPECT_EQ(restore_to(dev("sda1"), true, err), -1);
	// The mount sits on a loop device, so the target has to be traced through that to its mount
	// point.
	EXPECT_NE(err.find("mounted on " + fs_), std::string::npos) << err;
	ASSERT_EQ(umount2(fs_.c_str(), 0), 0);
	std::string out = top_ + "/loop";
	ASSERT_EQ(std::system(("losetup -f --show -r '" + dev("sda1") + "' > '" + out + "'").c_str()), 0);
	// Kept in the field so that TearDown detaches it even when a check below fails. The newline
	// has to go, as the name is matched in err and put into a command.
	loop_ = read_file(out);
	while (!loop_.empty() && loop_.back() == '\n')
		loop_.pop_back();
	EXPECT_EQ(restore_to(dev("sda1"), true, err), -1);
	EXPECT_NE(err.find("attached to " + loop_), std::string::npos) << err;
}

TEST_F(RestoreTarget, TheReadBackNamesAChunkThatDiffers)
{
	std::string to = top_ + "/restored.img", err;
	ASSERT_EQ(restore_to(to, false, err), 0) << err;
	int fd = open(to.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	char c = 0x5a;
	// Byte 458852 lies in chunk 7, which spans 458752 to 524287. restore_to would write over the
	// change, so check_written is called directly.
	ASSERT_EQ(pwrite(fd, &c, 1, 7 * 65536 + 100), 1);
	EXPECT_EQ(vlkbackup::check_written(fd, snap_, err), -1);
	// The space after 7 keeps chunk 70 and the like from matching.
	EXPECT_NE(err.find("chunk 7 "), std::string::npos) << err;
	close(fd);
}

} // namespace
