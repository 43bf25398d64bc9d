// vlkd as a host process: the disks it is told published in its directory,
// a clean stop on each stop signal (driver unloaded, no leak report, no
// mount left), refusals with one line and nothing left behind, root only,
// the fault file armed at start, a stop while host programs hold its files.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_needs.h"

#include "tests/support/vlkd_daemon.h"

namespace {

namespace fs = std::filesystem;
using vlkdtest::daemon;
using vlkdtest::get;
using vlkdtest::lines;
using vlkdtest::make_image;
using vlkdtest::put;
using vlkdtest::ran;
using vlkdtest::slurp;
using vlkdtest::spit;

std::string xattr(const std::string &path)
{
	char v[64] = {0};
	ssize_t n = getxattr(path.c_str(), "user.vlk.dev", v, sizeof(v) - 1);
	return n < 0 ? std::string("(none: ") + strerror(errno) + ")" : std::string(v, (size_t)n);
}

std::string pattern(size_t len, int seed)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = (char)((i * 31 + (size_t)seed * 7 + i / 4096) & 0xff);
	return s;
}

class Daemon : public testing::Test {
protected:
	std::string tmp;

	void SetUp() override
	{
		VLK_NEED_FUSE();
		char t[] = "/tmp/vlkd_test_XXXXXX";
		ASSERT_NE(mkdtemp(t), nullptr);
		tmp = t;
	}

	void TearDown() override
	{
		if (tmp.empty())
			return;
		EXPECT_EQ(vlkdtest::mounts_under(tmp), std::vector<std::string>()) << "left mounted";
		std::error_code ec;
		fs::remove_all(tmp, ec);
	}

	// Stops d with sig and checks that it released everything.
	void stop_cleanly(daemon &d, int sig = SIGTERM)
	{
		int st = d.stop(sig);
		std::string err = d.err();
		EXPECT_EQ(st, 0) << err;
		EXPECT_NE(err.find("vlkd: stopped\n"), std::string::npos) << err;
		EXPECT_EQ(err.find("ksim: BUG"), std::string::npos) << err;
		EXPECT_EQ(err.find("cannot unload"), std::string::npos) << err;
		EXPECT_EQ(vlkdtest::mounts_under(d.dir), std::vector<std::string>());
	}
};

struct node {
	const char *name;
	unsigned long long bytes;
	const char *dev;
};

// What a disk and its partitions look like from the host, and where the
// bytes go: a partition's file is its part of the disk's, an image disk's
// bytes are in its file.
TEST_F(Daemon, PublishesItsDisksAndStopsCleanlyOnEachStopSignal)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		std::string img = tmp + "/sdb.img";
		ASSERT_TRUE(make_image(img, 16 << 20));
		daemon d;
		d.dir = tmp + "/run/vlkd"; // made, parents too, and removed again
		ASSERT_TRUE(d.start({"--disk", "sda:64M:32M,+", "--image", "sdb:" + img + ":4M,+"})) << strerror(errno);
		ASSERT_TRUE(d.wait_serving()) << d.err();

		const node nodes[] = {
			{"sda", 64ull << 20, "8:0"},	    {"sda1", 32ull << 20, "8:1"}, {"sda2", 31ull << 20, "8:2"},
			{"sdb", 16ull << 20, "8:16"},	    {"sdb1", 4ull << 20, "8:17"}, {"sdb2", 11ull << 20, "8:18"},
		};
		for (const node &n : nodes) {
			std::string p = d.dir + "/" + n.name;
			struct stat st;
			ASSERT_EQ(stat(p.c_str(), &st), 0) << p << ": " << strerror(errno);
			EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
			EXPECT_EQ(st.st_uid, 0u) << p;
			EXPECT_EQ((unsigned long long)st.st_size, n.bytes) << p;
			EXPECT_EQ(xattr(p), n.dev) << p;
		}
		struct stat st;
		ASSERT_EQ(stat((d.dir + "/faults").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u);

		// sda2 starts at 33 MiB of sda; sdb2 at 5 MiB of sdb and its file.
		std::string a = pattern(128 << 10, 1), b = pattern(64 << 10, 2);
		ASSERT_EQ(put(d.dir + "/sda2", a, 4096), 0);
		EXPECT_TRUE(get(d.dir + "/sda", a.size(), (33 << 20) + 4096) == a);
		ASSERT_EQ(put(d.dir + "/sdb2", b, 1 << 20), 0);
		EXPECT_TRUE(get(img, b.size(), (6 << 20)) == b) << "the image file holds the disk";
		EXPECT_TRUE(get(d.dir + "/sdb", b.size(), 6 << 20) == b);

		std::string err = d.err();
		EXPECT_NE(err.find("vlkd: disk sda: 64 MiB in memory (8:0), sda1 32 MiB, sda2 31 MiB\n"), std::string::npos)
			<< err;
		EXPECT_NE(err.find("vlkd: disk sdb: 16 MiB in " + img + " (8:16), sdb1 4 MiB, sdb2 11 MiB\n"),
			  std::string::npos)
			<< err;
		stop_cleanly(d, sig);
		EXPECT_FALSE(fs::exists(tmp + "/run")) << "the directories vlkd made are gone";
	}
}

// The disk of an image file is the file: what one run wrote, the next
// reads, and a directory that was there stays.
TEST_F(Daemon, AnImageKeepsItsBytesFromRunToRun)
{
	std::string img = tmp + "/disk.img";
	ASSERT_TRUE(make_image(img, 8 << 20));
	std::string data = pattern(256 << 10, 3);
	fs::create_directories(tmp + "/b");
	for (int pass = 0; pass < 2; pass++) {
		daemon d;
		d.dir = tmp + "/b";
		ASSERT_TRUE(d.start({"--image", "sdc:" + img + ":+"}));
		ASSERT_TRUE(d.wait_serving()) << d.err();
		if (pass == 0)
			ASSERT_EQ(put(d.dir + "/sdc1", data, 64 << 10), 0);
		else
			EXPECT_TRUE(get(d.dir + "/sdc1", data.size(), 64 << 10) == data);
		stop_cleanly(d);
		EXPECT_TRUE(fs::is_directory(tmp + "/b"));
	}
	EXPECT_EQ(fs::file_size(img), 8u << 20) << "the image is neither grown nor cut";
}

struct refusal {
	const char *name;
	std::vector<std::string> args; // @TMP: the test's directory; --dir @TMP/b unless given
	int status;
	const char *says;
};

void PrintTo(const refusal &r, std::ostream *os)
{
	*os << r.name;
}

class DaemonRefuses : public Daemon, public testing::WithParamInterface<refusal> {};

// Every refusal names its cause, in one line for a failed start, and
// leaves nothing: no mount, no directory it made, no disk image changed.
TEST_P(DaemonRefuses, WithOneLineAndLeavesNothing)
{
	const refusal &c = GetParam();
	ASSERT_TRUE(make_image(tmp + "/odd.img", (1 << 20) + 100));
	ASSERT_TRUE(make_image(tmp + "/ok.img", 4 << 20));
	ASSERT_TRUE(make_image(tmp + "/shared.img", 4 << 20));
	fs::permissions(tmp + "/shared.img", fs::perms(0644));
	// an ext4's super block magic where sda1 of sda:@TMP/ext4.img:+ starts
	ASSERT_TRUE(make_image(tmp + "/ext4.img", 8 << 20));
	ASSERT_EQ(put(tmp + "/ext4.img", "\x53\xef", (1 << 20) + 1024 + 56), 0);
	spit(tmp + "/faults.bad", "# armed at start\nfreeze fail\ndisk sdq sectors=1-2 eio\n");
	fs::create_directories(tmp + "/full");
	spit(tmp + "/full/x", "x");
	auto expand = [&](std::string a) {
		for (size_t at; (at = a.find("@TMP")) != std::string::npos;)
			a.replace(at, 4, tmp);
		return a;
	};
	std::vector<std::string> args;
	bool has_dir = false;
	for (const std::string &a : c.args) {
		args.push_back(expand(a));
		has_dir = has_dir || a == "--dir";
	}
	daemon d;
	if (!has_dir)
		d.dir = tmp + "/b";
	ASSERT_TRUE(d.start(args));
	int st = d.wait();
	std::string err = d.err();
	EXPECT_EQ(st, c.status) << err;
	EXPECT_NE(err.find(expand(c.says)), std::string::npos) << err;
	if (c.status == 1) {
		EXPECT_EQ(lines(err).size(), 1u) << err;
		EXPECT_EQ(err.rfind("vlkd: ", 0), 0u) << err;
	}
	EXPECT_FALSE(fs::exists(tmp + "/b")) << "the directory it would have made";
	EXPECT_FALSE(fs::exists(tmp + "/m")) << "the mount directory it would have made";
	EXPECT_EQ(vlkdtest::mounts_under(tmp), std::vector<std::string>());
	EXPECT_EQ(vlkdtest::loops_under(tmp), std::vector<std::string>());
	EXPECT_EQ(fs::file_size(tmp + "/ok.img"), 4u << 20);
}

INSTANTIATE_TEST_SUITE_P(
	Daemon, DaemonRefuses,
	testing::Values(
		refusal{"unknown_option", {"--bogus"}, 2, "--bogus"},
		refusal{"no_threads", {"--threads", "0"}, 2, "--threads"},
		refusal{"size_not_a_size", {"--disk", "sda:64Q"}, 2, "--disk sda:64Q: \"64Q\" is not a size"},
		refusal{"size_of_half_sectors", {"--disk", "sda:1000"}, 2, "not a whole number of 512-byte sectors"},
		refusal{"partitions_do_not_fit", {"--disk", "sda:64M:32M,32M"}, 2,
			"the partitions of sda need 65 MiB (the first starts at 1 MiB); the disk has 64 MiB"},
		refusal{"rest_not_last", {"--disk", "sda:64M:+,8M"}, 2, "only the last partition may be \"+\""},
		refusal{"no_room_for_the_rest", {"--disk", "sda:2M:1M,+"}, 2, "no room is left on sda"},
		refusal{"too_many_partitions", {"--disk", "sda:64M:1M,1M,1M,1M,1M,1M,1M,1M,1M,1M,1M,1M,1M,1M,1M,1M"}, 2,
			"at most 15 partitions"},
		refusal{"name_with_a_digit", {"--disk", "sd1:64M"}, 2, "must be 1 to 15 letters a-z"},
		refusal{"name_of_the_driver", {"--disk", "vlk:64M"}, 2, "kept for the driver's devices"},
		refusal{"name_of_the_fault_file", {"--disk", "faults:64M"}, 2, "kept for the fault file"},
		refusal{"two_disks_one_name", {"--disk", "sda:8M", "--image", "sda:@TMP/ok.img"}, 2, "two disks named sda"},
		refusal{"image_missing", {"--image", "sdb:@TMP/none.img"}, 1, "@TMP/none.img: No such file or directory"},
		refusal{"image_of_half_sectors", {"--image", "sdb:@TMP/odd.img"}, 1,
			"is not a whole, non-zero number of 512-byte sectors"},
		refusal{"image_a_directory", {"--image", "sdb:@TMP"}, 1, "not a regular file"},
		refusal{"image_shared", {"--image", "sdb:@TMP/shared.img"}, 1,
			"@TMP/shared.img is readable or writable by group or others (mode 0644), so they read or change the "
			"disk behind the driver's back: chmod 600 @TMP/shared.img (or give --allow-shared-image)"},
		refusal{"name_of_the_lifecycle_file", {"--disk", "lifecycle:8M"}, 2, "kept for the lifecycle file"},
		refusal{"name_of_the_kernel_log_file", {"--disk", "kmsg:8M"}, 2, "kept for the kernel log file"},
		refusal{"image_name_with_colons", {"--image", "sdb:@TMP/a:b:+"}, 2, "FILE may not contain ':'"},
		refusal{"image_partitions_do_not_fit", {"--image", "sdb:@TMP/ok.img:4M"}, 2, "the partitions of sdb need"},
		refusal{"dir_not_empty", {"--dir", "@TMP/full"}, 1, "@TMP/full is not empty"},
		refusal{"dir_a_file", {"--dir", "@TMP/ok.img"}, 1, "@TMP/ok.img is not a directory"},
		refusal{"faults_missing", {"--faults", "@TMP/none"}, 1, "--faults @TMP/none: No such file or directory"},
		refusal{"faults_a_directory", {"--faults", "@TMP"}, 1, "--faults @TMP: not a file"},
		// Only known once the disks exist: the bridge was up and goes again.
		refusal{"faults_bad_line",
			{"--disk", "sda:16M:+", "--faults", "@TMP/faults.bad"},
			1,
			"--faults @TMP/faults.bad: bad fault line \"disk sdq sectors=1-2 eio\": no disk or partition \"sdq\""},
		refusal{"record_without_writer", {"--writer-record", "@TMP/rec"}, 2, "--writer-record needs --writer"},
		refusal{"writer_nowhere", {"--disk", "sda:16M:+", "--writer", "sda2"}, 2,
			"--writer sda2: no such disk or partition"},
		refusal{"ext4_without_a_directory", {"--disk", "sda:16M:+", "--ext4", "sda1"}, 2,
			"--ext4 sda1: give PART:DIR"},
		refusal{"ext4_nowhere", {"--disk", "sda:16M:+", "--ext4", "sdb1:@TMP/m"}, 2,
			"no such disk or partition sdb1"},
		refusal{"ext4_inside_the_bridge", {"--disk", "sda:16M:+", "--ext4", "sda1:@TMP/b/m"}, 2,
			"the mount directory and the bridge directory @TMP/b must lie apart"},
		refusal{"ext4_where_the_writer_is", {"--disk", "sda:16M:+", "--writer", "sda1", "--ext4", "sda1:@TMP/m"}, 2,
			"--ext4 and --writer both want sda1"},
		refusal{"mkfs_without_ext4", {"--mkfs-ext4"}, 2, "--mkfs-ext4 needs --ext4"},
		refusal{"force_without_mkfs", {"--disk", "sda:16M:+", "--ext4", "sda1:@TMP/m", "--force"}, 2,
			"--force needs --mkfs-ext4"},
		refusal{"mkfs_over_an_ext4", {"--image", "sda:@TMP/ext4.img:+", "--ext4", "sda1:@TMP/m", "--mkfs-ext4"}, 1,
			"--mkfs-ext4: sda1 holds an ext4 already (in @TMP/ext4.img); give --force as well to make a new one "
			"over it, its files lost"},
		refusal{"ext4_record_without_ext4", {"--ext4-record", "@TMP/rec"}, 2, "--ext4-record needs --ext4"},
		// Only known once the bridge serves the partition: it goes again.
		refusal{"no_ext4_on_the_partition", {"--disk", "sda:16M:+", "--ext4", "sda1:@TMP/m"}, 1,
			"(no ext4 on sda1? make one first)"}),
	[](const testing::TestParamInfo<refusal> &i) { return std::string(i.param.name); });

// Another user is refused before anything starts, with the reason.
TEST_F(Daemon, RefusesToRunAsAnotherUser)
{
	// A copy every user may run, in a directory every user may enter.
	std::string bin = tmp + "/bin";
	fs::create_directories(bin);
	fs::permissions(tmp, fs::perms(0755));
	fs::permissions(bin, fs::perms(0755));
	fs::copy_file(VLKD_PATH, bin + "/vlkd");
	fs::permissions(bin + "/vlkd", fs::perms(0755));
	ran r = vlkdtest::run({bin + "/vlkd", "--dir", tmp + "/b", "--disk", "sda:16M"}, {}, 65534);
	ASSERT_NE(r.status, 126) << "could not become nobody";
	ASSERT_NE(r.status, 127) << "nobody could not run " << bin << "/vlkd";
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
	EXPECT_EQ(r.err.rfind("vlkd: must run as root: ", 0), 0u) << r.err;
	EXPECT_NE(r.err.find("(running as uid 65534)"), std::string::npos) << r.err;
	EXPECT_FALSE(fs::exists(tmp + "/b"));
	// --help needs no root.
	r = vlkdtest::run({bin + "/vlkd", "--help"}, {}, 65534);
	EXPECT_EQ(r.status, 0) << r.err;
}

// Two daemons never write one image file.
TEST_F(Daemon, AnImageInUseIsRefused)
{
	std::string img = tmp + "/disk.img";
	ASSERT_TRUE(make_image(img, 4 << 20));
	daemon a, b;
	a.dir = tmp + "/a";
	b.dir = tmp + "/b";
	ASSERT_TRUE(a.start({"--image", "sda:" + img}));
	ASSERT_TRUE(a.wait_serving()) << a.err();
	ASSERT_TRUE(b.start({"--image", "sdb:" + img}));
	EXPECT_EQ(b.wait(), 1) << b.err();
	EXPECT_NE(b.err().find("--image sdb:" + img + ": in use by another program (another vlkd?)"), std::string::npos)
		<< b.err();
	stop_cleanly(a);
}

// --faults arms its lines once the disks exist; the fault file lists them.
TEST_F(Daemon, ArmsTheFaultFileAtStart)
{
	spit(tmp + "/faults", "# a slow disk and a freeze that finds nothing\n\ndisk sda1 delay=100\nfreeze fail once\n");
	daemon d;
	d.dir = tmp + "/b";
	ASSERT_TRUE(d.start({"--disk", "sda:16M:+", "--faults", tmp + "/faults"}));
	ASSERT_TRUE(d.wait_serving()) << d.err();
	EXPECT_NE(d.err().find("vlkd: faults armed from " + tmp + "/faults: 2\n"), std::string::npos) << d.err();
	EXPECT_EQ(slurp(d.dir + "/faults"), "disk sda1 delay=100 fired=0\nfreeze fail once fired=0\n");
	// the delay fires on a read of the disk, and the listing counts it
	EXPECT_EQ(get(d.dir + "/sda1", 4096, 0).size(), 4096u);
	std::string list = slurp(d.dir + "/faults");
	EXPECT_EQ(list.find("disk sda1 delay=100 fired=0\n"), std::string::npos) << list;
	stop_cleanly(d);
}

// The kernel log goes to a file, appended, or to the standard error.
TEST_F(Daemon, WritesTheKernelLogWhereItIsTold)
{
	spit(tmp + "/klog", "from before\n");
	for (const std::string &where : {tmp + "/klog", std::string("-")}) {
		SCOPED_TRACE(where);
		daemon d;
		d.dir = tmp + "/b";
		ASSERT_TRUE(d.start({"--disk", "sda:16M:+", "--klog", where}));
		ASSERT_TRUE(d.wait_serving()) << d.err();
		stop_cleanly(d);
		std::string log = where == "-" ? d.err() : slurp(where);
		std::string head = where == "-" ? "vlkd: klog: " : "";
		EXPECT_EQ(log.rfind(where == "-" ? "vlkd: klog: <" : "from before\n<", 0), 0u) << log;
		for (const char *l : {"<6>vlk: INFO: vlk driver loaded: 4.6.0 27, NR_CPUS: 255\n",
				      "<6>vlk: INFO: vlk driver has been shutdown.\n", "<6>vlk: INFO: driver unloaded.\n"})
			EXPECT_NE(("\n" + log).find("\n" + head + l), std::string::npos) << l << " in\n" << log;
		EXPECT_EQ(log.find("BUG"), std::string::npos) << log;
	}
}

// Only root opens the published files: the host's own permission checks
// turn another user away before the bridge hears of it.
TEST_F(Daemon, AnotherUserIsRefusedAtOpenOfEveryFile)
{
	daemon d;
	d.dir = tmp + "/b";
	fs::permissions(tmp, fs::perms(0755));
	ASSERT_TRUE(d.start({"--disk", "sda:16M:4M,+"}));
	ASSERT_TRUE(d.wait_serving()) << d.err();
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(d.dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	std::vector<std::string> want = {"faults", "sda", "sda1", "sda2"};
	for (const std::string &w : want)
		EXPECT_NE(std::find(names.begin(), names.end(), w), names.end()) << w;
	for (const std::string &n : names) {
		std::string p = d.dir + "/" + n;
		for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				if (setgid(65534) || setuid(65534))
					_exit(2);
				int fd = open(p.c_str(), flags);
				_exit(fd < 0 && errno == EACCES ? 0 : 1);
			}
			int status = 0;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			ASSERT_TRUE(WIFEXITED(status));
			EXPECT_EQ(WEXITSTATUS(status), 0) << p << " flags " << flags
							  << ": 2: could not become nobody; 1: the open was not refused";
		}
	}
	stop_cleanly(d);
}

// A host program that keeps a file open does not keep vlkd from stopping:
// the file is cut off and later calls on it fail.
TEST_F(Daemon, StopsWhileAHostProgramHoldsItsFilesOpen)
{
	daemon d;
	d.dir = tmp + "/b";
	ASSERT_TRUE(d.start({"--disk", "sda:16M:+"}));
	ASSERT_TRUE(d.wait_serving()) << d.err();
	int fd = open((d.dir + "/sda1").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	char buf[4096];
	ASSERT_EQ(pread(fd, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
	stop_cleanly(d);
	EXPECT_NE(d.err().find("still open; cutting them off"), std::string::npos) << d.err();
	EXPECT_LT(pread(fd, buf, sizeof(buf), 0), 0);
	close(fd);
}

} // namespace

namespace {

// The lines of the lifecycle file ("" when it cannot be read).
std::vector<std::string> lifecycle_of(const daemon &d)
{
	return lines(slurp(d.dir + "/lifecycle"));
}

// The stamp of "vlkd: stopping STAMP: ..." in a stopped daemon's log.
std::string stop_stamp(const std::string &err)
{
	size_t at = err.find("vlkd: stopping ");
	return at == std::string::npos ? "" : err.substr(at + 15, 32);
}

bool hex32(const std::string &s)
{
	return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct restart_step {
	const char *name;
	std::function<void(const std::string &img)> down; // while no vlkd runs
	const char *says; // the lifecycle line of sdb, "resumed" with the last stop's stamp
	int ends_by;	  // the signal that ends this run
};

// A clean stop and the next start on the untouched image continue the
// tracking; everything else in between is lost with its reason, and a
// run after a loss stops cleanly again to be resumed.
TEST_F(Daemon, OnlyACleanStopOfAnUntouchedImageIsResumed)
{
	std::string img = tmp + "/sdb.img", rec = img + ".vlkd-stop";
	ASSERT_TRUE(make_image(img, 16 << 20));
	auto nothing = [](const std::string &) {};
	const restart_step steps[] = {
		{"first_start", nothing, "lost vlkd did not stop cleanly (no clean-stop record beside @IMG)", SIGTERM},
		{"clean_restart", nothing, "resumed", SIGTERM},
		{"written_while_down", [](const std::string &i) { ASSERT_EQ(put(i, "x", (1 << 20) + 5), 0); },
		 "lost the image @IMG was written while vlkd was down (modification time changed)", SIGKILL},
		{"after_kill_9", nothing, "lost vlkd did not stop cleanly (no clean-stop record beside @IMG)", SIGTERM},
		{"resized", [](const std::string &i) { fs::resize_file(i, 24 << 20); },
		 "lost the image @IMG was resized while vlkd was down (16777216 bytes at the stop, 25165824 now)", SIGTERM},
		{"record_damaged",
		 [&](const std::string &) {
			 std::string t = slurp(rec);
			 t[t.find("inode ") + 6] ^= 1;
			 spit(rec, t);
		 },
		 "lost the clean-stop record @IMG.vlkd-stop is damaged (its checksum does not match)", SIGTERM},
		{"record_missing", [&](const std::string &) { fs::remove(rec); },
		 "lost vlkd did not stop cleanly (no clean-stop record beside @IMG)", SIGTERM},
		{"clean_again", nothing, "resumed", SIGTERM},
	};
	std::string last_stamp;
	for (size_t i = 0; i < std::size(steps); i++) {
		const restart_step &s = steps[i];
		SCOPED_TRACE(s.name);
		s.down(img);
		daemon d;
		d.dir = tmp + "/b" + std::to_string(i);
		ASSERT_TRUE(d.start({"--image", "sdb:" + img + ":4M,4M"}));
		ASSERT_TRUE(d.wait_serving()) << d.err();
		EXPECT_FALSE(fs::exists(rec)) << "the record is taken at the start";
		std::vector<std::string> l = lifecycle_of(d);
		ASSERT_EQ(l.size(), 2u) << slurp(d.dir + "/lifecycle");
		EXPECT_EQ(l[0].substr(0, 4), "run ");
		EXPECT_TRUE(hex32(l[0].substr(4))) << l[0];
		std::string want = std::string("disk sdb ") + s.says;
		for (size_t at; (at = want.find("@IMG")) != std::string::npos;)
			want.replace(at, 4, img);
		if (want == "disk sdb resumed")
			want += " " + last_stamp;
		EXPECT_EQ(l[1], want);
		// every run writes the image: its own writes are no reason to lose
		ASSERT_EQ(put(d.dir + "/sdb1", pattern(64 << 10, (int)i), 64 << 10), 0);
		if (s.ends_by == SIGKILL) {
			EXPECT_EQ(d.stop(SIGKILL), 128 + SIGKILL);
			last_stamp.clear();
			continue;
		}
		stop_cleanly(d, s.ends_by);
		last_stamp = stop_stamp(d.err());
		EXPECT_TRUE(hex32(last_stamp)) << d.err();
		EXPECT_NE(d.err().find("vlkd: disk sdb: clean-stop record " + rec + " (stop " + last_stamp +
				       ", no write missed)\n"),
			  std::string::npos)
			<< d.err();
		struct stat st;
		ASSERT_EQ(lstat(rec.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0600u);
	}

	// Another layout is refused, naming both, and takes nothing: the next
	// start with the kept one still resumes.
	daemon other;
	other.dir = tmp + "/other";
	ASSERT_TRUE(other.start({"--image", "sdb:" + img + ":8M,4M"}));
	EXPECT_EQ(other.wait(), 1) << other.err();
	EXPECT_NE(other.err().find("the image is laid out as sdb1 4 MiB at 1 MiB, sdb2 4 MiB at 5 MiB (kept in " + img +
				   ".vlkd-layout); this start asks for sdb1 8 MiB at 1 MiB, sdb2 4 MiB at 9 MiB"),
		  std::string::npos)
		<< other.err();
	EXPECT_TRUE(fs::exists(rec));
	daemon same;
	same.dir = tmp + "/same";
	ASSERT_TRUE(same.start({"--image", "sdb:" + img + ":4M,4M"}));
	ASSERT_TRUE(same.wait_serving()) << same.err();
	EXPECT_EQ(lifecycle_of(same).at(1), "disk sdb resumed " + last_stamp);
	stop_cleanly(same);
}

// The stop tells the collectors ("stopping STAMP"), refuses writes from
// then on and waits for the control node's last close: a write tried
// meanwhile, or a collector that never closes, makes the record say the
// stop was not clean, and the next start counts the tracking as lost.
TEST_F(Daemon, AStopAccountsForEveryWriteBeforeItIsCalledClean)
{
	std::string img = tmp + "/sdb.img";
	ASSERT_TRUE(make_image(img, 16 << 20));
	struct phase {
		const char *name;
		bool write_meanwhile, close;
		const char *next_says; // "" = resumed
	};
	const phase phases[] = {
		{"collector_closes", false, true, ""},
		{"write_meanwhile", true, true,
		 "lost the last stop could not account for every write (@N writes were tried on sdb after the stop began)"},
		{"collector_stays", false, false,
		 "lost the last stop could not account for every write (the change collectors did not close the control node "
		 "within 10 s of the stop)"},
	};
	for (size_t i = 0; i < std::size(phases); i++) {
		const phase &p = phases[i];
		SCOPED_TRACE(p.name);
		daemon d;
		d.dir = tmp + "/b" + std::to_string(i);
		ASSERT_TRUE(d.start({"--image", "sdb:" + img + ":+"}));
		ASSERT_TRUE(d.wait_serving()) << d.err();
		int ctl = open((d.dir + "/vlkdriver").c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(ctl, 0) << strerror(errno);
		ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
		ASSERT_TRUE(d.wait_line("vlkd: stopping ")) << d.err();
		std::string stamp = stop_stamp(d.err());
		EXPECT_EQ(lifecycle_of(d).back(), "stopping " + stamp);
		if (p.write_meanwhile) {
			EXPECT_NE(put(d.dir + "/sdb1", pattern(4096, 1), 0), 0) << "a write after the stop began";
		}
		if (p.close)
			close(ctl);
		int st = d.wait();
		if (!p.close)
			close(ctl);
		EXPECT_EQ(st, 0) << d.err();

		daemon next;
		next.dir = tmp + "/n" + std::to_string(i);
		ASSERT_TRUE(next.start({"--image", "sdb:" + img + ":+"}));
		ASSERT_TRUE(next.wait_serving()) << next.err();
		std::string got = lifecycle_of(next).at(1), want = *p.next_says ? std::string("disk sdb ") + p.next_says
										: "disk sdb resumed " + stamp;
		// as many write bios as the host made of the one write
		size_t n = want.find("@N");
		if (n != std::string::npos && got.size() > n && got[n] >= '1' && got[n] <= '9')
			want.replace(n, 2, got.substr(n, got.find(' ', n) - n));
		EXPECT_EQ(got, want);
		stop_cleanly(next);
	}
}

// The files vlkd makes are root's alone, and a link where one goes is
// never followed.
TEST_F(Daemon, MakesItsFilesPrivate)
{
	std::string klog = tmp + "/klog", rec = tmp + "/writer.rec", victim = tmp + "/victim";
	spit(victim, "not vlkd's\n");
	fs::permissions(victim, fs::perms(0644));
	fs::create_symlink(victim, rec); // made anew: the link goes, not its target
	daemon d;
	d.dir = tmp + "/b";
	ASSERT_TRUE(d.start({"--disk", "sda:16M:+", "--klog", klog, "--writer", "sda1", "--writer-record", rec}));
	ASSERT_TRUE(d.wait_serving()) << d.err();
	stop_cleanly(d);
	for (const std::string &f : {klog, rec}) {
		struct stat st;
		ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
		EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
		EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
	}
	EXPECT_EQ(slurp(victim), "not vlkd's\n");

	// A kernel log given as a link is refused; one shared is made private.
	fs::create_symlink(victim, tmp + "/klog.link");
	daemon l;
	l.dir = tmp + "/b";
	ASSERT_TRUE(l.start({"--disk", "sda:16M:+", "--klog", tmp + "/klog.link"}));
	EXPECT_EQ(l.wait(), 1) << l.err();
	EXPECT_NE(l.err().find("--klog " + tmp + "/klog.link: "), std::string::npos) << l.err();
	fs::permissions(klog, fs::perms(0644));
	daemon s;
	s.dir = tmp + "/b";
	ASSERT_TRUE(s.start({"--disk", "sda:16M:+", "--klog", klog}));
	ASSERT_TRUE(s.wait_serving()) << s.err();
	EXPECT_NE(s.err().find("vlkd: --klog " + klog + ": made private (mode 0600)"), std::string::npos) << s.err();
	stop_cleanly(s);
	EXPECT_EQ(fs::status(klog).permissions(), fs::perms(0600));
}

// --allow-shared-image serves an image others may read, as asked.
TEST_F(Daemon, ServesASharedImageOnlyWhenAllowed)
{
	std::string img = tmp + "/shared.img";
	ASSERT_TRUE(make_image(img, 4 << 20));
	fs::permissions(img, fs::perms(0644));
	daemon d;
	d.dir = tmp + "/b";
	ASSERT_TRUE(d.start({"--image", "sdb:" + img, "--allow-shared-image"}));
	ASSERT_TRUE(d.wait_serving()) << d.err();
	stop_cleanly(d);
	EXPECT_EQ(fs::status(img).permissions(), fs::perms(0644)) << "the image's mode is the user's";
}

} // namespace
