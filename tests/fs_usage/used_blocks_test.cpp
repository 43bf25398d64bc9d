// The used chunks of a file system, judged by e2fsprogs' own tools: an image
// rebuilt from the used chunks alone (the rest left zero) passes e2fsck and
// gives every file back byte for byte, deleted files' old blocks and all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_tools.h"
#include "vlkbackup/used_blocks.h"

namespace {

using vlktest::random_bytes;
using vlktest::read_file;
using vlktest::run_quiet;

constexpr uint64_t CHUNK = 65536;

bool have(const char *tool)
{
	std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
	return std::system(cmd.c_str()) == 0;
}

void spit(const std::string &path, const std::string &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << data;
}

uint64_t size_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// A copy of img holding only the chunks map calls used.
void copy_used(const std::string &img, const std::string &to, const vlkbackup::used_map &map)
{
	int in = open(img.c_str(), O_RDONLY | O_CLOEXEC);
	int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	ASSERT_GE(in, 0);
	ASSERT_GE(out, 0);
	uint64_t bytes = size_of(img);
	ASSERT_EQ(ftruncate(out, (off_t)bytes), 0);
	std::vector<char> buf(CHUNK);
	for (uint64_t c = 0; c < map.used.size(); c++) {
		if (!map.used[c])
			continue;
		ssize_t n = pread(in, buf.data(), CHUNK, (off_t)(c * CHUNK));
		ASSERT_GT(n, 0);
		ASSERT_EQ(pwrite(out, buf.data(), (size_t)n, (off_t)(c * CHUNK)), n);
	}
	close(in);
	close(out);
}

class UsedBlocks : public testing::Test {
protected:
	void SetUp() override
	{
		if (!have("mke2fs") || !have("debugfs") || !have("e2fsck"))
			GTEST_SKIP() << "e2fsprogs (mke2fs, debugfs, e2fsck) not installed";
		char tmpl[] = "/tmp/vlk-used-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		ASSERT_EQ(mkdir((dir_ + "/src").c_str(), 0700), 0);
	}
	void TearDown() override
	{
		if (!dir_.empty())
			run_quiet("rm -rf '" + dir_ + "'");
	}

	// Files to put in: name -> contents.
	std::vector<std::pair<std::string, std::string>> files_;
	std::string dir_;
};

struct layout {
	const char *name;
	const char *mkfs;	// mke2fs options
	uint64_t image_mib, fs_mib; // the device, and the file system on it
};

class UsedBlocksOf : public UsedBlocks, public testing::WithParamInterface<layout> {};

TEST_P(UsedBlocksOf, AnImageOfTheUsedChunksAloneIsTheSameFileSystem)
{
	const layout &l = GetParam();
	// A few files of several sizes, two of which are deleted afterwards:
	// their old blocks stay on the device but are no longer in use.
	for (int i = 0; i < 6; i++) {
		std::string name = "f" + std::to_string(i);
		files_.emplace_back(name, random_bytes((size_t)(1 + i * 700000), (unsigned)(i + 1)));
		spit(dir_ + "/src/" + name, files_.back().second);
	}
	std::string img = dir_ + "/disk.img";
	int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, (off_t)(l.image_mib << 20)), 0);
	close(fd);
	ASSERT_EQ(run_quiet("mke2fs -F -q " + std::string(l.mkfs) + " -d '" + dir_ + "/src' '" + img + "' " +
		      std::to_string(l.fs_mib * 1024) + "k"),
		  0);
	ASSERT_EQ(run_quiet("debugfs -w -R 'rm /f5' '" + img + "'"), 0);
	ASSERT_EQ(run_quiet("debugfs -w -R 'rm /f3' '" + img + "'"), 0);

	vlkbackup::used_map map;
	std::string why;
	vlkbackup::find_used_chunks(img, size_of(img), CHUNK, map, why);
	ASSERT_TRUE(map.known) << why;
	EXPECT_FALSE(map.fs.empty());
	uint64_t chunks = (l.image_mib << 20) / CHUNK;
	ASSERT_EQ(map.used.size(), chunks);
	EXPECT_LT(map.used_chunks, chunks * 3 / 4) << "an image this empty should leave most chunks out";
	// Past the file system's end, everything counts.
	for (uint64_t c = (l.fs_mib << 20) / CHUNK; c < chunks; c++)
		EXPECT_TRUE(map.used[c]) << "chunk " << c << " lies past the file system";

	std::string copy = dir_ + "/copy.img";
	copy_used(img, copy, map);
	EXPECT_EQ(run_quiet("e2fsck -fn '" + copy + "'"), 0) << l.name;
	for (auto &[name, data] : files_) {
		if (name == "f5" || name == "f3")
			continue;
		std::string out = dir_ + "/out-" + name;
		ASSERT_EQ(run_quiet("debugfs -R 'dump /" + name + " " + out + "' '" + copy + "'"), 0);
		EXPECT_TRUE(read_file(out) == data) << l.name << ": " << name << " differs in the copy";
	}

	// The same check fails when one chunk of a live file is left out, so
	// the comparison above can tell.
	vlkbackup::used_map less = map;
	std::string blocks = dir_ + "/blocks";
	ASSERT_EQ(std::system(("debugfs -R 'bmap /f4 3' '" + img + "' > '" + blocks + "' 2>/dev/null").c_str()), 0);
	uint64_t block = std::strtoull(read_file(blocks).c_str(), nullptr, 10);
	ASSERT_GT(block, 0u);
	std::string stats = dir_ + "/stats";
	ASSERT_EQ(std::system(("dumpe2fs -h '" + img + "' 2>/dev/null | sed -n 's/^Block size: *//p' > '" + stats + "'").c_str()), 0);
	uint64_t bs = std::strtoull(read_file(stats).c_str(), nullptr, 10);
	ASSERT_TRUE(bs == 1024 || bs == 2048 || bs == 4096) << bs;
	ASSERT_TRUE(less.used[block * bs / CHUNK]) << "the chunk of block " << block << " of f4";
	less.used[block * bs / CHUNK] = false;
	std::string bad = dir_ + "/bad.img";
	copy_used(img, bad, less);
	std::string out = dir_ + "/bad-f4";
	ASSERT_EQ(run_quiet("debugfs -R 'dump /f4 " + out + "' '" + bad + "'"), 0);
	EXPECT_FALSE(read_file(out) == files_[4].second) << "a chunk left out went unnoticed";
}

INSTANTIATE_TEST_SUITE_P(Layouts, UsedBlocksOf,
			 testing::Values(layout{"ext4", "-t ext4", 64, 64},
					 layout{"ext4_4k_blocks", "-t ext4 -b 4096", 64, 64},
					 layout{"ext4_smaller_than_device", "-t ext4", 48, 32},
					 layout{"ext4_without_flex_bg", "-t ext4 -O ^flex_bg", 64, 64},
					 layout{"ext3", "-t ext3", 64, 64},
					 layout{"ext2_1k_blocks", "-t ext2 -b 1024", 32, 32}),
			 [](const testing::TestParamInfo<layout> &i) { return std::string(i.param.name); });

TEST_F(UsedBlocks, ADeviceWithoutAFileSystemIsReadWhole)
{
	std::string img = dir_ + "/noise.img";
	spit(img, random_bytes(3 * CHUNK + 100, 7));
	vlkbackup::used_map map;
	std::string why;
	vlkbackup::find_used_chunks(img, size_of(img), CHUNK, map, why);
	EXPECT_FALSE(map.known);
	EXPECT_FALSE(why.empty());
	ASSERT_EQ(map.used.size(), 4u);
	EXPECT_EQ(map.used_chunks, 4u);
	for (bool u : map.used)
		EXPECT_TRUE(u);
}

} // namespace
