// vlkbackup mount over a real repository: backup points of a real ext4,
// written through the repository's own writer, loop-mounted from the image
// directory and judged by e2fsck and the files they were made from; a byte
// flipped in a pack fails the file that holds it with EIO, names the chunk,
// and leaves the other files readable.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_tools.h"
#include "vlkbackup/mount.h"
#include "vlkbackup/mount_fs.h"
#include "vlkbackup/repo/repository.h"
#include "tests/mount/served_dir.h"
#include "tests/support/host_needs.h"

namespace {

using vlktest::random_bytes;
using vlktest::read_file;
using vlktest::run_quiet;

using namespace vlkbackup::repo;

// Reads a whole file; errno of the first failed read, 0 when it read.
int read_all(const std::string &path, std::string &out)
{
	out.clear();
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return errno;
	std::vector<char> buf(1 << 16);
	ssize_t n;
	// Zero is end of file and a negative count a failure; bytes read before a failure stay in out.
	while ((n = read(fd, buf.data(), buf.size())) > 0)
		out.append(buf.data(), (size_t)n);
	// Taken before close(), which may set errno itself.
	int e = n < 0 ? errno : 0;
	close(fd);
	return e;
}

// Each case works in its own folder under /tmp: a fresh repository, a directory where it is
// served, and a second mount point for the file system inside a served image.
class RepoMount : public testing::Test {
protected:
	void SetUp() override
	{
		VLK_NEED_FUSE();
		if (geteuid() != 0 || run_quiet("command -v mke2fs") != 0 || run_quiet("command -v e2fsck") != 0) {
			if (vlktest::host_required())
				FAIL() << "root and e2fsprogs are required here";
			GTEST_SKIP() << "needs root (loop mounts) and e2fsprogs";
		}
		char tmpl[] = "/tmp/vlk-rmount-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		top_ = tmpl;
		repo_ = top_ + "/repo";
		dir_ = top_ + "/mnt";
		fs_ = top_ + "/fs";
		ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(fs_.c_str(), 0700), 0);
		status s;
		auto st = open_storage(repo_, s);
		ASSERT_TRUE(st) << s.message;
		s = init(*st);
		ASSERT_TRUE(s) << s.message;
	}
	void TearDown() override
	{
		// Order matters: the loop mount keeps a served image open, so it goes first, then the
		// server, then the tree under both. A case that already unmounted makes umount2() fail,
		// which is ignored.
		umount2(fs_.c_str(), 0);
		served_.stop();
		if (!top_.empty())
			run_quiet("rm -rf '" + top_ + "'");
	}

	// An ext4 image of files (name -> contents) backed up as device at moment.
	void back_up(const std::vector<std::pair<std::string, std::string>> &files, int64_t moment, snapshot &out)
	{
		// The moment names the folder and the image, so each call in a case needs its own; a
		// repeated one fails at mkdir.
		std::string src = top_ + "/src" + std::to_string(moment);
		ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
		for (auto &[n, d] : files)
			std::ofstream(src + "/" + n, std::ios::binary) << d;
		std::string img = top_ + "/img" + std::to_string(moment);
		ASSERT_EQ(run_quiet("truncate -s 24M '" + img + "'"), 0);
		ASSERT_EQ(run_quiet("mke2fs -F -q -t ext4 -b 4096 -d '" + src + "' '" + img + "'"), 0);
		std::string data = read_file(img);
		status s;
		auto repo = repository::open(repo_, s);
		ASSERT_TRUE(repo) << s.message;
		snapshot meta;
		meta.device = "sda1";
		meta.major = 8;
		meta.minor = 1;
		meta.size = data.size();
		meta.moment = moment;
		meta.taken = moment;
		meta.host = host_name();
		backup_writer w(*repo, meta);
		// Pieces of 1 MiB hold 16 chunks of 65536 bytes, and add() gets the number of the first:
		// the piece at offset 2097152 starts at chunk 32. The 24 MiB image gives 24 pieces and 384
		// chunks.
		for (uint64_t off = 0; off < data.size(); off += 1u << 20) {
			size_t len = std::min<size_t>(1u << 20, data.size() - off);
			s = w.add(off / 65536, data.data() + off, len);
			ASSERT_TRUE(s) << s.message;
		}
		s = w.finish(out);
		ASSERT_TRUE(s) << s.message;
		images_[moment] = img;
	}

	void serve()
	{
		std::string why, logfile = top_ + "/log";
		// The callback runs in a forked child, or in a thread under ThreadSanitizer. After a fork
		// nothing it keeps in memory reaches the test, so log lines go through a file.
		ASSERT_TRUE(served_.start(
			dir_,
			[this, logfile](const std::function<void()> &ready) {
				vlkbackup::repo_mount_options o;
				o.handle_signals = false;
				o.ready = ready;
				o.log = [logfile](const std::string &l) {
					int fd = open(logfile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
					if (fd >= 0) {
						std::string line = l + "\n";
						if (write(fd, line.data(), line.size()) < 0)
							_exit(97);
						close(fd);
					}
				};
				int code = 0;
				std::string err;
				return vlkbackup::mount_repository(repo_, dir_, o, err, code) == 0 ? 0 : 1;
			},
			why))
			<< why;
	}
	std::string log() { return read_file(top_ + "/log"); }

	std::string top_, repo_, dir_, fs_;
	// Moment to the path of the image that was backed up, kept as the reference for comparison and
	// for debugfs.
	std::map<int64_t, std::string> images_;
	vlktest::served_dir served_;
};

TEST_F(RepoMount, EachBackupPointMountsAsTheFileSystemItWas)
{
	std::vector<std::pair<std::string, std::string>> first, second;
	for (int i = 0; i < 3; i++)
		first.emplace_back("f" + std::to_string(i), random_bytes((size_t)(200000 + i * 300000), (unsigned)i + 1));
	// The second point rewrites f1, adds g and keeps f0 and f2, so the two points share file
	// contents and must still mount as different file systems.
	second = first;
	second[1].second = random_bytes(900000, 99);	// rewritten
	second.emplace_back("g", random_bytes(123457, 7));	// added
	snapshot a, b;
	back_up(first, 1700000000, a);
	back_up(second, 1700003600, b);
	serve();

	std::string older = dir_ + "/sda1/" + vlkbackup::image_name(1700000000);
	std::string latest = dir_ + "/sda1/latest";
	EXPECT_EQ(read_file(latest), read_file(images_[1700003600])) << "latest is the newer point, byte for byte";
	// -f checks even a file system marked clean, and -n answers no to every question, so the image
	// is only read.
	EXPECT_EQ(run_quiet("e2fsck -fn '" + older + "'"), 0);
	EXPECT_EQ(run_quiet("e2fsck -fn '" + latest + "'"), 0);
	for (auto &[img, files] : {std::pair{older, first}, std::pair{latest, second}}) {
		// noload leaves the journal alone, so the mount needs no write to the image.
		ASSERT_EQ(run_quiet("mount -o loop,ro,noload '" + img + "' '" + fs_ + "'"), 0) << img;
		for (auto &[n, d] : files) {
			std::string got;
			EXPECT_EQ(read_all(fs_ + "/" + n, got), 0) << img << " " << n;
			EXPECT_TRUE(got == d) << img << ": " << n << " is not what was backed up";
		}
		ASSERT_EQ(umount2(fs_.c_str(), 0), 0);
	}
}

TEST_F(RepoMount, AFlippedByteInAPackFailsOnlyTheFileThatHoldsIt)
{
	std::vector<std::pair<std::string, std::string>> files;
	for (int i = 0; i < 4; i++)
		files.emplace_back("f" + std::to_string(i), random_bytes((size_t)(400000 + i * 200000), (unsigned)i + 30));
	snapshot s;
	back_up(files, 1700000000, s);
	// A chunk in the middle of f2 (its block 60), holding nothing else.
	std::string out = top_ + "/bmap";
	ASSERT_EQ(std::system(("debugfs -R 'bmap /f2 60' '" + images_[1700000000] + "' > '" + out + "' 2>/dev/null").c_str()),
		  0);
	// debugfs prints the image block that holds block 60 of f2; 0 would mean a hole or output that
	// is no number.
	uint64_t block = std::strtoull(read_file(out).c_str(), nullptr, 10);
	ASSERT_GT(block, 0u);
	// A chunk spans 16 blocks, so image block 1000 falls in chunk 62 (4096000 / 65536, rounded
	// down).
	uint64_t n = block * 4096 / 65536;
	ASSERT_LT(n, s.chunks.size());
	status st;
	auto repo = repository::open(repo_, st);
	ASSERT_TRUE(repo) << st.message;
	location loc;
	chunk_id pack;
	ASSERT_TRUE(repo->find_chunk(s.chunks[n], loc, pack));
	std::string path = repo_ + "/" + pack_name(pack);
	int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << path;
	char c;
	// The middle of the stored chunk: offset 1000 and length 500 give byte 1250 of the pack.
	off_t at = (off_t)(loc.offset + loc.length / 2);
	ASSERT_EQ(pread(fd, &c, 1, at), 1);
	c ^= 0x40;
	ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
	close(fd);
	repo.reset();

	serve();
	ASSERT_EQ(run_quiet("mount -o loop,ro,noload '" + dir_ + "/sda1/latest' '" + fs_ + "'"), 0);
	for (int i = 0; i < 4; i++) {
		std::string got;
		int e = read_all(fs_ + "/f" + std::to_string(i), got);
		if (i == 2) {
			EXPECT_EQ(e, EIO) << "f2 read through its damaged chunk";
		} else {
			EXPECT_EQ(e, 0) << "f" << i;
			EXPECT_TRUE(got == files[(size_t)i].second) << "f" << i;
		}
	}
	ASSERT_EQ(umount2(fs_.c_str(), 0), 0);
	// Serving ends before the log is read, so no line is still being written.
	served_.stop();
	std::string lines = log();
	// Only the first 16 hex digits are looked for, so a shortened id in the log is enough.
	EXPECT_NE(lines.find(hex(s.chunks[n]).substr(0, 16)), std::string::npos)
		<< "the log names the damaged chunk:\n" << lines;
}

} // namespace
