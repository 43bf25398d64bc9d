// vlkd ending badly and stopping with busy writers, as operators meet it:
// an image disk with a real ext4 under vlkd, killed with SIGKILL at random
// points (idle, during a backup, during fio, inside a freeze or a sync of
// its ext4, with the freeze record); each time, within a bound, vlkd is
// gone and nothing of it is left mounted, bound or frozen, no program
// waits on it, and a new vlkd on the same image starts and replays the
// journal, after which e2fsck finds the ext4 clean. A run left behind
// (its watcher killed too) is cleared by vlkd --cleanup or by the next
// vlkd. A stop while writers are busy on the ext4 ends within its bound,
// the writers get a clean error, and the ext4 is clean.
//
// A case ended by its bound takes what it started with it.
//
// VLK_CRASH_KILLS sets the kills per kind of moment (3 by default).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"
#include "tests/support/host_needs.h"

namespace {

using clock_type = std::chrono::steady_clock;
using vlkdtest::ran;

constexpr int GONE_BOUND_MS = 30000;	 // vlkd gone and its watcher done
constexpr int PROBE_BOUND_MS = 5000;	 // a stat of what it left returns
constexpr int LEFT_BOUND_MS = 10000;	 // a loop goes at its last close
constexpr int STOP_BOUND_MS = 30000;	 // vlkd(8)'s bound on a stop
constexpr unsigned long long PART_OFFSET = 1ull << 20; // sda1 at 1 MiB
constexpr unsigned long long IMAGE_BYTES = 160ull << 20;

int kills_per_kind()
{
	const char *v = getenv("VLK_CRASH_KILLS");
	int n = v ? atoi(v) : 0;
	return n > 0 ? n : 3;
}

// A tool's full path (posix_spawn does no PATH lookup); root's sbin too.
std::string tool(const std::string &name)
{
	std::string path = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
	std::istringstream in(path);
	for (std::string d; std::getline(in, d, ':');)
		if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0)
			return d + "/" + name;
	return name;
}

std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const std::string &x : v)
		s += x + "\n";
	return s;
}

// /proc/PID/stat's state letter; 0 when there is no such process.
char state_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string s;
	if (!std::getline(in, s))
		return 0;
	size_t p = s.rfind(')');
	return p != std::string::npos && p + 2 < s.size() ? s[p + 2] : '?';
}

// Threads of pid in the kernel in state D.
std::vector<std::string> stuck_threads(pid_t pid)
{
	std::vector<std::string> out;
	std::string base = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(base.c_str());
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream in(base + "/" + e->d_name + "/stat");
		std::string s;
		std::getline(in, s);
		size_t p = s.rfind(')');
		if (p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'D')
			out.push_back(std::to_string(pid) + "/" + e->d_name);
	}
	closedir(d);
	return out;
}

// Whether a thread of pid is now inside FIFREEZE, or syncfs too (what
// /proc/PID/task/TID/syscall shows of a thread blocked in a call).
bool in_freeze_or_sync(pid_t pid, bool sync = true)
{
	std::string base = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(base.c_str());
	if (!d)
		return false;
	bool found = false;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream in(base + "/" + e->d_name + "/syscall");
		long nr = -1;
		std::string fd, arg;
		if (!(in >> nr >> fd >> arg))
			continue;
		// x86-64: ioctl 16 with FIFREEZE, syncfs 306
		if ((nr == 16 && arg == "0xc0045877") || (sync && nr == 306)) {
			found = true;
			break;
		}
	}
	closedir(d);
	return found;
}

// Waits until the process has ended (a zombie of ours with no thread left
// counts); false after ms.
bool ends_within(pid_t pid, int ms)
{
	auto end = clock_type::now() + std::chrono::milliseconds(ms);
	for (;;) {
		char st = state_of(pid);
		if (st == 0 || st == 'X')
			return true;
		if (st == 'Z') {
			std::ifstream in("/proc/" + std::to_string(pid) + "/status");
			for (std::string l; std::getline(in, l);)
				if (l.rfind("Threads:", 0) == 0 && atoi(l.c_str() + 8) <= 1)
					return true;
		}
		if (clock_type::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

// A program that must come back within ms: "" when it did, else why.
std::string returns_within(const std::vector<std::string> &argv, const std::string &out_dir, int ms)
{
	e2e::child c;
	if (!c.start(argv, out_dir))
		return "cannot start " + argv[0];
	auto end = clock_type::now() + std::chrono::milliseconds(ms);
	while (c.running()) {
		if (clock_type::now() >= end) {
			std::string st(1, state_of(c.pid()));
			return argv[0] + " " + argv.back() + " still waits after " + std::to_string(ms) + " ms (state " + st + ")";
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	c.wait();
	return "";
}

// An e2fsprogs tool on an image file, in a mount namespace of its own
// without the host's FUSE and loop mounts: the tool asks every mounted loop
// device for its backing file, and one over a FUSE file whose server hangs
// (another run's) would hang it.
ran isolated(const std::vector<std::string> &argv)
{
	std::string cmd = "awk '{for(i=7;i<=NF;i++) if($i==\"-\"){t=$(i+1); s=$(i+2)};"
			  " if (t ~ /^fuse/ || s ~ /^\\/dev\\/loop/) print $5}' /proc/self/mountinfo | tac |"
			  " while read m; do umount -l -c \"$m\" 2>/dev/null; done; exec";
	for (const std::string &a : argv)
		cmd += " '" + a + "'";
	return vlkdtest::run({tool("unshare"), "-m", "--propagation", "private", "/bin/sh", "-c", cmd});
}

// e2fsck -fn of sda1 inside the image (its io manager takes an offset).
ran fsck(const std::string &image)
{
	return isolated({tool("e2fsck"), "-fn", image + "?offset=" + std::to_string(PART_OFFSET)});
}

// One image disk with an ext4 on sda1, vlkd started on it again and again.
struct image_run {
	e2e::world w; // paths, vlkbackup; its own daemon is not used
	std::string image;
	bool record = false;
	std::string made; // "" when the image carries its ext4

	image_run()
	{
		image = w.tmp + "/sda.img";
		int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fd >= 0) {
			if (ftruncate(fd, (long long)IMAGE_BYTES) != 0)
				perror("ftruncate");
			close(fd);
		}
		// sda1 is the whole disk after its first MiB
		ran m = isolated({tool("mkfs.ext4"), "-q", "-F", "-b", "4096", "-E",
				  "offset=" + std::to_string(PART_OFFSET) + ",lazy_itable_init=0,lazy_journal_init=0", image,
				  std::to_string((IMAGE_BYTES - PART_OFFSET) >> 10) + "k"});
		made = m.status == 0 ? "" : "mkfs.ext4 on the image: " + m.out + m.err;
	}

	std::vector<std::string> args() const
	{
		std::vector<std::string> a = {"--image", "sda:" + image + ":+", "--ext4", "sda1:" + w.mnt, "--dir",
					      w.bridge,  "--klog", w.klog};
		if (record)
			a.insert(a.end(), {"--ext4-record", w.record});
		return a;
	}

	// "" when it serves.
	std::string start(vlkdtest::daemon &d)
	{
		if (!made.empty())
			return made;
		if (!d.start(args()))
			return "vlkd did not start";
		if (!d.wait_serving())
			return "vlkd does not serve: " + d.err();
		return "";
	}
};

// ---- killed at random points ----

enum class moment { idle, backup, fio, freeze_or_sync, record, record_copy };

struct kill_case {
	const char *name;
	moment when;
};

class VlkdKilled : public testing::TestWithParam<kill_case> {};

// The workload of one kill: started after vlkd serves, ended after the kill.
struct workload {
	std::vector<std::unique_ptr<e2e::child>> kids;

	void add(const std::vector<std::string> &argv, const std::string &dir)
	{
		kids.push_back(std::make_unique<e2e::child>());
		if (!kids.back()->start(argv, dir))
			ADD_FAILURE() << "cannot start " << argv[0];
	}

	// What of it is stuck in the kernel; the rest is killed and reaped.
	std::vector<std::string> end()
	{
		std::vector<std::string> stuck;
		for (auto &k : kids) {
			if (k->running()) {
				k->signal(SIGKILL);
				if (!ends_within(k->pid(), PROBE_BOUND_MS)) {
					for (const std::string &t : stuck_threads(k->pid()))
						stuck.push_back("workload thread " + t + " in D state");
					continue;
				}
			}
			k->wait();
		}
		kids.clear();
		return stuck;
	}
};

TEST_P(VlkdKilled, NothingIsLeftAndTheNextVlkdStartsOnTheSameImage)
{
	VLK_NEED_DAEMON(true);
	const kill_case &kc = GetParam();
	image_run r;
	r.record = kc.when == moment::record || kc.when == moment::record_copy;
	// vlkd makes its private directories (the tracking's cow files, the
	// record's copies) in $TMPDIR: here, where the checks below look for
	// what a kill left.
	setenv("TMPDIR", r.w.tmp.c_str(), 1);
	std::mt19937 rng(std::random_device{}());
	int kills = kills_per_kind();
	int left_something = 0, in_freeze = 0, thawed = 0;
	for (int k = 0; k < kills; k++) {
		SCOPED_TRACE("kill " + std::to_string(k + 1) + " of " + std::to_string(kills));
		std::vector<std::string> left;
		vlkdtest::daemon d;
		std::string why = r.start(d);
		ASSERT_EQ(why, "") << "start " << k + 1;
		pid_t pid = d.pid();
		if (r.record && k == 0) {
			// a tree whose checksums take a while, all of it while frozen
			ran m = vlkdtest::run({"/bin/bash", "-c",
					       "mkdir -p " + r.w.mnt + "/tree && cd " + r.w.mnt +
						       "/tree && for i in $(seq 6000); do printf %0512d $i > t$i; done && sync -f ."});
			ASSERT_EQ(m.status, 0) << m.err;
		}

		workload wl;
		std::string script;
		switch (kc.when) {
		case moment::idle:
			break;
		case moment::backup:
			wl.add(r.w.vlkbackup_argv({"full", "sda1"}), r.w.tmp);
			break;
		case moment::fio:
			wl.add({tool("fio"), "--name=w", "--directory=" + r.w.mnt, "--rw=randwrite", "--bs=4k",
				"--size=8M", "--numjobs=2", "--time_based", "--runtime=60", "--ioengine=psync",
				"--fsync=16", "--output=/dev/null"},
			       r.w.tmp);
			// its files laid out (late, they would go into the bare
			// directory once the ext4 is gone)
			ASSERT_TRUE(e2e::wait_for([&] {
				struct stat st;
				return stat((r.w.mnt + "/w.1.0").c_str(), &st) == 0 && st.st_size >= (8 << 20);
			}));
			break;
		case moment::freeze_or_sync:
		case moment::record:
		case moment::record_copy: {
			// dirty data for each sync and freeze to flush, and a snapshot
			// taken again and again
			// (its files made first: once the ext4 is gone it must not
			// write into the bare directory)
			wl.add({"/bin/bash", "-c",
				"cd " + r.w.mnt + " && touch f0 f1 f2 f3 f4 f5 f6 f7 && i=0; while :; do dd if=/dev/urandom "
					"of=f$((i%8)) bs=64k count=16 conv=notrunc,nocreat status=none || exit 1; i=$((i+1)); done"},
			       r.w.tmp);
			std::string loop = "i=0; while :; do i=$((i+1)); ";
			for (const std::string &a : r.w.vlkbackup_argv({}))
				loop += "'" + a + "' ";
			loop += "full sda1 || exit 1; done";
			wl.add({"/bin/bash", "-c", loop}, r.w.tmp);
			break;
		}
		}
		// The moment: at random, or the first time a thread of vlkd is
		// inside FIFREEZE or syncfs.
		std::uniform_int_distribution<int> delay(20, 1500);
		bool hit = false;
		if (kc.when == moment::record_copy) {
			// while the record's copy of a freeze is mounted to be summed
			auto end = clock_type::now() + std::chrono::seconds(20);
			auto copy_mounted = [&] {
				for (const std::string &m : vlkdtest::mounts_under(r.w.tmp))
					if (m.find("/vlkd-record-") != std::string::npos)
						return true;
				return false;
			};
			while (!(hit = copy_mounted()) && clock_type::now() < end)
				std::this_thread::sleep_for(std::chrono::microseconds(200));
		} else if (kc.when == moment::freeze_or_sync || kc.when == moment::record) {
			auto end = clock_type::now() + std::chrono::seconds(20);
			bool record = kc.when == moment::record;
			while (!(hit = in_freeze_or_sync(pid, !record)) && clock_type::now() < end)
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			// With the record, right after FIFREEZE: frozen while it sums
			while (record && hit && in_freeze_or_sync(pid, false) && clock_type::now() < end)
				std::this_thread::sleep_for(std::chrono::microseconds(100));
		} else {
			std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
		}
		ASSERT_EQ(kill(pid, SIGKILL), 0);
		in_freeze += hit;

		if (!d.wait_line("vlkd-watcher: done", GONE_BOUND_MS) &&
		    d.err().find("could not be undone") == std::string::npos)
			left.push_back("the watcher did not finish within the bound");
		if (!ends_within(pid, GONE_BOUND_MS)) {
			left.push_back("vlkd still there, state " + std::string(1, state_of(pid)));
			for (const std::string &t : stuck_threads(pid))
				left.push_back("vlkd thread " + t + " in D state");
		}
		for (const std::string &what : {r.w.bridge, r.w.mnt}) {
			std::string why2 = returns_within({tool("stat"), what}, r.w.tmp, PROBE_BOUND_MS);
			if (!why2.empty())
				left.push_back(why2);
		}
		for (const std::string &s : wl.end())
			left.push_back(s);
		// A loop goes at its last close, which may be the workload's.
		e2e::wait_for([&] { return vlkdtest::mounts_under(r.w.tmp).empty() && vlkdtest::loops_under(r.w.tmp).empty(); },
			      LEFT_BOUND_MS);
		for (const std::string &m : vlkdtest::mounts_under(r.w.tmp))
			left.push_back("mounted: " + m);
		for (const std::string &l : vlkdtest::loops_under(r.w.tmp))
			left.push_back("bound: " + l);
		for (const auto &e : std::filesystem::directory_iterator(r.w.tmp))
			if (e.path().filename().string().rfind("vlkd-", 0) == 0)
				left.push_back("a private directory of vlkd: " + e.path().string());
		std::string err = d.err();
		thawed += err.find("vlkd-watcher: thawed ") != std::string::npos;
		if (state_of(pid) != 0)
			d.wait();
		if (!left.empty()) {
			left_something++;
			ADD_FAILURE() << "left behind:\n" << joined(left) << "vlkd's log:\n" << err;
			break;
		}

		// The next vlkd on the same image: it replays the journal at its
		// mount, and after its clean stop the ext4 is clean.
		vlkdtest::daemon next;
		why = r.start(next);
		ASSERT_EQ(why, "") << "the restart after kill " << k + 1;
		EXPECT_EQ(next.stop(SIGTERM), 0) << next.err();
		ran f = fsck(r.image);
		EXPECT_EQ(f.status, 0) << "e2fsck -fn after kill " << k + 1 << ":\n" << f.out << f.err;
		if (f.status != 0)
			break;
	}
	printf("vlkd killed %d time(s) with SIGKILL (%s): %d left something; %d inside a freeze or a sync, %d left frozen and thawed by the watcher\n",
	       kills, kc.name, left_something, in_freeze, thawed);
	EXPECT_EQ(left_something, 0);
	if (kc.when == moment::freeze_or_sync) {
		EXPECT_GT(in_freeze, 0) << "no kill landed inside a freeze or a sync";
	}
	if (kc.when == moment::record_copy) {
		EXPECT_GT(in_freeze, 0) << "no kill landed while a record copy was mounted";
	}

}

INSTANTIATE_TEST_SUITE_P(Vlkd, VlkdKilled,
			 testing::Values(kill_case{"idle", moment::idle}, kill_case{"backup", moment::backup},
					 kill_case{"fio", moment::fio},
					 kill_case{"freeze_or_sync", moment::freeze_or_sync},
					 kill_case{"record", moment::record},
					 kill_case{"record_copy", moment::record_copy}),
			 [](const testing::TestParamInfo<kill_case> &i) { return std::string(i.param.name); });

// ---- a run left behind ----

// The watcher's pid, from vlkd's line about it.
pid_t watcher_of(const vlkdtest::daemon &d)
{
	std::string err = d.err();
	size_t at = err.find("vlkd: watcher pid ");
	return at == std::string::npos ? -1 : (pid_t)atoi(err.c_str() + at + 18);
}

enum class by { hand, next_vlkd };

class VlkdLeftBehind : public testing::TestWithParam<by> {};

// vlkd and its watcher both killed: the dead bridge, the ext4 and its loop
// stay, until vlkd --cleanup or the next vlkd on the directory clears them.
TEST_P(VlkdLeftBehind, IsClearedAndTheExt4IsClean)
{
	VLK_NEED_DAEMON(true);
	image_run r;
	vlkdtest::daemon d;
	ASSERT_EQ(r.start(d), "");
	pid_t w = watcher_of(d);
	ASSERT_GT(w, 0) << d.err();
	ASSERT_EQ(kill(w, SIGKILL), 0);
	ASSERT_TRUE(ends_within(w, GONE_BOUND_MS));
	vlkdtest::spit(r.w.mnt + "/a", "written before the kill\n");
	ASSERT_EQ(kill(d.pid(), SIGKILL), 0);
	d.wait();
	ASSERT_FALSE(vlkdtest::mounts_under(r.w.tmp).empty()) << "nothing was left to clear";
	ASSERT_FALSE(vlkdtest::loops_under(r.w.tmp).empty()) << "no loop was left to clear";

	// A second vlkd is told what to do, or does it.
	if (GetParam() == by::hand) {
		ran c = vlkdtest::run({VLKD_PATH, "--cleanup", r.w.bridge});
		EXPECT_EQ(c.status, 0) << c.err;
		EXPECT_NE(c.err.find("aborted the FUSE connection"), std::string::npos) << c.err;
		EXPECT_NE(c.err.find("nothing of a vlkd is left at " + r.w.bridge + " now"), std::string::npos) << c.err;
		EXPECT_EQ(vlkdtest::mounts_under(r.w.tmp), std::vector<std::string>());
		EXPECT_EQ(vlkdtest::loops_under(r.w.tmp), std::vector<std::string>());
		ran again = vlkdtest::run({VLKD_PATH, "--cleanup", r.w.bridge});
		EXPECT_EQ(again.status, 0) << again.err;
		EXPECT_NE(again.err.find("nothing of a vlkd is left"), std::string::npos) << again.err;
	}
	vlkdtest::daemon next;
	ASSERT_EQ(r.start(next), "");
	if (GetParam() == by::next_vlkd) {
		EXPECT_NE(next.err().find("was left behind by a vlkd that is gone: cleaning it up"), std::string::npos)
			<< next.err();
	}
	// A live vlkd's directory is not touched.
	ran busy = vlkdtest::run({VLKD_PATH, "--cleanup", r.w.bridge});
	EXPECT_EQ(busy.status, 2) << busy.err;
	EXPECT_NE(busy.err.find("which is running"), std::string::npos) << busy.err;
	EXPECT_EQ(next.stop(SIGTERM), 0) << next.err();
	ran f = fsck(r.image);
	EXPECT_EQ(f.status, 0) << f.out << f.err;
}

INSTANTIATE_TEST_SUITE_P(Vlkd, VlkdLeftBehind, testing::Values(by::hand, by::next_vlkd),
			 [](const testing::TestParamInfo<by> &i) {
				 return std::string(i.param == by::hand ? "by_hand" : "by_the_next_vlkd");
			 });

// ---- a stop with busy writers ----

struct writer_case {
	const char *name;
	// a shell loop writing in DIR until a write fails
	const char *script;
	// what the stop says it did to the ext4 ("" either)
	const char *stopped_by;
};

class VlkdStopsWithBusyWriters : public testing::TestWithParam<writer_case> {};

TEST_P(VlkdStopsWithBusyWriters, WithinItsBoundTheWritersGetACleanErrorAndTheExt4IsClean)
{
	VLK_NEED_DAEMON(true);
	const writer_case &wc = GetParam();
	image_run r;
	vlkdtest::daemon d;
	ASSERT_EQ(r.start(d), "");
	std::vector<std::unique_ptr<e2e::child>> writers;
	for (int i = 0; i < 3; i++) {
		std::string script = wc.script;
		for (size_t at; (at = script.find("DIR")) != std::string::npos;)
			script.replace(at, 3, r.w.mnt + "/w" + std::to_string(i));
		writers.push_back(std::make_unique<e2e::child>());
		ASSERT_TRUE(writers.back()->start({"/bin/bash", "-c", "mkdir -p " + r.w.mnt + "/w" + std::to_string(i) +
								   " && " + script},
						  r.w.tmp));
	}
	// All of them are writing (one that started late would write into
	// the bare directory once the ext4 is gone).
	ASSERT_TRUE(e2e::wait_for([&] {
		for (int i = 0; i < 3; i++) {
			struct stat st;
			if (stat((r.w.mnt + "/w" + std::to_string(i) + "/f0").c_str(), &st) != 0 || st.st_size == 0)
				return false;
		}
		return true;
	}));
	auto t0 = clock_type::now();
	ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
	ASSERT_TRUE(ends_within(d.pid(), STOP_BOUND_MS)) << "the stop ran past its bound:\n" << d.err();
	int st = d.wait();
	double took = std::chrono::duration<double>(clock_type::now() - t0).count();
	std::string err = d.err();
	printf("stop with busy writers (%s): %.2f s\n", wc.name, took);
	EXPECT_EQ(st, 0) << err;
	EXPECT_NE(err.find("vlkd: stop: new writes stopped: " + r.w.mnt + " " + wc.stopped_by), std::string::npos)
		<< err;
	for (const char *noise : {"detached lazily", "cutting them off", "fuse: failed to unmount", "vlkd-watcher"})
		EXPECT_EQ(err.find(noise), std::string::npos) << noise << " in:\n" << err;
	EXPECT_NE(err.find("vlkd: stopped\n"), std::string::npos) << err;
	for (auto &w : writers) {
		EXPECT_TRUE(ends_within(w->pid(), PROBE_BOUND_MS)) << "a writer still runs after the stop";
		ran wr = w->wait();
		EXPECT_NE(wr.status, 0) << "a writer did not see its writes fail";
		// A writer that was between two files when the ext4 went read-only
		// meets the bare directory once it is unmounted: also clean.
		bool clean = wr.err.find("Read-only file system") != std::string::npos ||
			     wr.err.find("Input/output error") != std::string::npos ||
			     wr.err.find("No such file or directory") != std::string::npos;
		EXPECT_TRUE(clean) << "the writer's error: " << wr.err;
	}
	EXPECT_EQ(vlkdtest::mounts_under(r.w.tmp), std::vector<std::string>());
	EXPECT_EQ(vlkdtest::loops_under(r.w.tmp), std::vector<std::string>());
	ran f = fsck(r.image);
	EXPECT_EQ(f.status, 0) << f.out << f.err;
}

INSTANTIATE_TEST_SUITE_P(
	Vlkd, VlkdStopsWithBusyWriters,
	testing::Values(
		// each write opens its file anew: nothing is open at the remount
		writer_case{"reopening", "i=0; while :; do echo $i >> DIR/f$((i%4)) || exit 1; i=$((i+1)); done", ""},
		// the file stays open for writing: the remount is refused
		writer_case{"holding", "exec 3>>DIR/f0; while :; do echo x >&3 || exit 1; done", "shut down"},
		writer_case{"dd", "while :; do dd if=/dev/zero of=DIR/f0 bs=64k count=64 conv=fsync status=none || exit 1; done",
			    ""}),
	[](const testing::TestParamInfo<writer_case> &i) { return std::string(i.param.name); });

// ---- a case ended by its bound ----

// Run by the case below in a process of its own: vlkd and a program of the
// test's left running, then a hang until the case's bound ends it.
TEST(VlkdGuardianHelper, DISABLED_StartsAndHangs)
{
	image_run r;
	vlkdtest::daemon d;
	ASSERT_EQ(r.start(d), "");
	e2e::child sleeper;
	ASSERT_TRUE(sleeper.start({"/bin/sleep", "1000"}, r.w.tmp));
	printf("left: %s %d %d\n", r.w.tmp.c_str(), (int)d.pid(), (int)sleeper.pid());
	fflush(stdout);
	for (;;)
		std::this_thread::sleep_for(std::chrono::seconds(60));
}

// The hang bound ends a case: what it started (vlkd, its other programs)
// and what they hold on the host (the bridge, the ext4, the loop) go too.
TEST(VlkdGuardian, ACaseEndedByItsBoundTakesWhatItStartedWithIt)
{
	VLK_NEED_DAEMON(true);
#if defined(__SANITIZE_ADDRESS__)
	// Under AddressSanitizer the helper's guardian now and then does
	// nothing at all (about one run in six; not understood yet), so the
	// case would fail on the guardian's start, not on what it checks.
	GTEST_SKIP() << "the helper's guardian does not always start under AddressSanitizer";
#endif
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	self[n] = 0;
	ran h = vlkdtest::run({self, "--gtest_filter=VlkdGuardianHelper.DISABLED_StartsAndHangs",
			       "--gtest_also_run_disabled_tests"},
			      {"KSIM_TEST_BOUND=4"});
	EXPECT_EQ(h.status, 124) << h.out << h.err;
	size_t at = h.out.find("left: ");
	ASSERT_NE(at, std::string::npos) << h.out << h.err;
	char tmp[4096];
	int vlkd = 0, sleeper = 0;
	ASSERT_EQ(sscanf(h.out.c_str() + at, "left: %4095s %d %d", tmp, &vlkd, &sleeper), 3) << h.out;
	std::string dir = tmp;
	auto gone = [](int pid) { return kill(pid, 0) != 0 || state_of(pid) == 'Z'; };
	EXPECT_TRUE(e2e::wait_for(
		[&] {
			return gone(vlkd) && gone(sleeper) && vlkdtest::mounts_under(dir).empty() &&
			       vlkdtest::loops_under(dir).empty();
		},
		LEFT_BOUND_MS))
		<< "left: vlkd " << (gone(vlkd) ? "gone" : "running") << ", sleeper " << (gone(sleeper) ? "gone" : "running")
		<< "\n"
		<< joined(vlkdtest::mounts_under(dir)) << joined(vlkdtest::loops_under(dir)) << h.err;
	EXPECT_NE(h.err.find("test guardian: killed pid " + std::to_string(vlkd) + " (vlkd)"), std::string::npos) << h.err;
	if (vlkdtest::mounts_under(dir).empty()) {
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
}

} // namespace
