// Backups of two partitions of one driver at the same time, both asking the
// resident collector for their turns: each round both backups are inside
// their turns at once, both are incremental after the first, and every
// point restored equals one state of its partition's numbered writer. A
// process of another user is refused at the collector's socket itself; a
// collector that goes away during a backup's turn makes that backup and
// the next read the whole device, saying why, and both still restore
// exactly.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/sys.h"
#include "vlkbackup/changes.h"
#include "kernel/fs/simfs/simfs.h"
#include "tests/collector/numbered.h"

namespace {

using collectortest::chain_tool;
using collectortest::numbered_writer;

std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

class TwoDevices : public testing::Test {
public:
	vlktest::world w{collectortest::small_disk()};
	ksim::simfs *fs2 = nullptr;
	// sda2 has 112 chunks; both writers keep clear of the file systems'
	// first chunks.
	numbered_writer w1{w, 8, 120, "sda1"}, w2{w, 8, 100, "sda2"};
	std::string repo = w.cow_dir + "/repo", state = w.cow_dir + "/state", run = w.cow_dir + "/run";
	chain_tool c1{w, repo, state, 1}, c2{w, repo, state, 2, false};
	collectortest::tool t1 = c1.get(), t2 = c2.get();

	// Both backups of a round have their snapshots started, inside their
	// turns, before either goes on: they cannot wait for each other's end.
	std::mutex m;
	std::condition_variable cv;
	int begun = 0;
	bool meet = false;
	std::atomic<bool> apart{false};

	void SetUp() override
	{
		setenv("VLKBACKUP_RUN_DIR", run.c_str(), 1);
		int err = 0;
		fs2 = ksim::simfs_mount(w.dev(2), &err);
		ASSERT_NE(fs2, nullptr) << "simfs on sda2: " << err;
		w1.start();
		w2.start();
		vlkbackup::set_turn_hook([this](vlkbackup::turn_step s) {
			if (s != vlkbackup::turn_step::started)
				return;
			std::unique_lock<std::mutex> g(m);
			if (!meet)
				return;
			begun++;
			cv.notify_all();
			if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return begun % 2 == 0; }))
				apart = true;
			// Writes racing the turn-overs, after both moments.
			w1.allow(1);
			w2.allow(1);
		});
	}
	void TearDown() override
	{
		vlkbackup::set_turn_hook({});
		c1.stop_successor();
		c2.stop_successor();
		w1.stop();
		w2.stop();
		EXPECT_EQ(w1.error(), 0);
		EXPECT_EQ(w2.error(), 0);
		if (fs2)
			ksim::simfs_umount(fs2);
		unsetenv("VLKBACKUP_RUN_DIR");
	}

	struct outcome {
		int ret = -2;
		std::string kind, note, err;
	};
	// One backup of each partition at the same time.
	void both(bool incremental, outcome &a, outcome &b)
	{
		std::thread ta([&] { a.ret = t1.backup(incremental, a.kind, a.note, a.err); });
		std::thread tb([&] { b.ret = t2.backup(incremental, b.kind, b.note, b.err); });
		ta.join();
		tb.join();
	}

	// Point at of a tool restored: the writer's state it equals lies in
	// [lo, hi].
	void expect_point(collectortest::tool &t, numbered_writer &wr, long at, u64 lo, u64 hi, const std::string &what)
	{
		std::string to = w.cow_dir + "/restored-" + what, err;
		ASSERT_EQ(t.restore(at, to, err), 0) << what << ": " << err;
		std::vector<unsigned char> img = read_file(to);
		unlink(to.c_str());
		std::string why;
		long long n = wr.state_of(img, why);
		ASSERT_GE(n, 0) << what << " point " << at << " is no state of its writer: " << why;
		EXPECT_GE((u64)n, lo) << what << " point " << at << " misses writes made before its start";
		EXPECT_LE((u64)n, hi) << what << " point " << at << " holds writes made after it";
	}

	// Lets n writes of each writer happen and waits for them.
	void writes(u64 n)
	{
		w1.allow(n);
		w2.allow(n);
		ASSERT_TRUE(w1.wait_done());
		ASSERT_TRUE(w2.wait_done());
	}
};

TEST_F(TwoDevices, BackupsOfTwoPartitionsGoAtOnceIncrementalAndExact)
{
	const int rounds = 12;
	{
		std::lock_guard<std::mutex> g(m);
		meet = true;
	}
	for (int i = 0; i <= rounds && !HasFatalFailure(); i++) {
		writes(3);
		u64 lo1 = w1.done(), lo2 = w2.done();
		outcome a, b;
		both(i > 0, a, b);
		ASSERT_EQ(a.ret, 0) << "round " << i << ", sda1: " << a.err;
		ASSERT_EQ(b.ret, 0) << "round " << i << ", sda2: " << b.err;
		ASSERT_FALSE(apart.load()) << "round " << i << ": the two backups were not in their turns at once";
		u64 hi1 = w1.done(), hi2 = w2.done();
		EXPECT_EQ(a.kind, i ? "incremental" : "full") << "round " << i << ", sda1: " << a.note;
		EXPECT_EQ(b.kind, i ? "incremental" : "full") << "round " << i << ", sda2: " << b.note;
		expect_point(t1, w1, i, lo1, hi1, "sda1");
		expect_point(t2, w2, i, lo2, hi2, "sda2");
		ASSERT_TRUE(w1.wait_done());
		ASSERT_TRUE(w2.wait_done());
	}
	// One collector served both all along: the one the first backup
	// started.
	EXPECT_NE(c1.successor() != nullptr, c2.successor() != nullptr);
}

// The child's verdicts.
enum { REFUSED = 0, NO_SETUP = 2, NO_CONNECT = 3, LET_IN = 4 };

// A process of uid 65534 that may still pass every permission of files
// (CAP_DAC_OVERRIDE): the collector's own check must turn it away. Without
// the capabilities the run directory already does.
int connect_as_other_user(const std::string &path, bool pass_files)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
		    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresuid(65534, 65534, 65534) != 0)
			_exit(NO_SETUP);
		if (pass_files) {
			struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
			struct __user_cap_data_struct d[2];
			memset(d, 0, sizeof(d));
			d[0].effective = d[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
			if (syscall(SYS_capset, &h, d) != 0)
				_exit(NO_SETUP);
		}
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un a;
		memset(&a, 0, sizeof(a));
		a.sun_family = AF_UNIX;
		if (fd < 0 || path.size() >= sizeof(a.sun_path))
			_exit(NO_SETUP);
		memcpy(a.sun_path, path.c_str(), path.size());
		if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
			_exit(errno == EACCES && !pass_files ? REFUSED : NO_CONNECT);
		// A turn asked for at once, as a backup would.
		const char *begin = "{\"op\":\"begin\",\"key\":\"x\",\"major\":8,\"minor\":1,\"state\":\"\"}\n";
		if (send(fd, begin, strlen(begin), MSG_NOSIGNAL) < 0) {
		}
		char buf[4096];
		std::string got;
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			got.append(buf, (size_t)n);
		bool refused = got.find("\"ok\":false") != std::string::npos &&
			       got.find("serves only uid 0; refused uid 65534") != std::string::npos &&
			       got.find("\"ok\":true") == std::string::npos;
		_exit(refused ? REFUSED : LET_IN);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

TEST_F(TwoDevices, AnotherUserIsRefusedAtTheCollectorsSocket)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to become another user";
	std::string kind, note, err;
	writes(3);
	ASSERT_EQ(t1.backup(false, kind, note, err), 0) << err;
	ASSERT_NE(c1.successor(), nullptr);
	std::string sock = run + "/" + vlkbackup::collector_file(vlkagent::model_sys().instance(), "sock");
	struct stat st;
	ASSERT_EQ(lstat(sock.c_str(), &st), 0) << sock;
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(connect_as_other_user(sock, false), REFUSED) << "the run directory let another user through";
	EXPECT_EQ(connect_as_other_user(sock, true), REFUSED) << "the collector served another user";

	// Nothing of the user's reached the book: the next backup goes on.
	writes(3);
	u64 lo = w1.done();
	ASSERT_EQ(t1.backup(true, kind, note, err), 0) << err;
	EXPECT_EQ(kind, "incremental") << note;
	expect_point(t1, w1, 1, lo, w1.done(), "sda1");
}

TEST_F(TwoDevices, ACollectorGoneDuringATurnMakesTheBackupReadAllAndSayWhy)
{
	std::string kind, note, err;
	writes(3);
	ASSERT_EQ(t1.backup(false, kind, note, err), 0) << err;
	ASSERT_NE(c1.successor(), nullptr);
	// The collector ends between the snapshot's start and the backup's
	// question what changed.
	std::atomic<bool> ended{false};
	vlkbackup::set_turn_hook([&](vlkbackup::turn_step s) {
		if (s == vlkbackup::turn_step::started && !ended.exchange(true))
			c1.stop_successor();
	});
	writes(3);
	u64 lo = w1.done();
	ASSERT_EQ(t1.backup(true, kind, note, err), 0) << err;
	EXPECT_TRUE(ended.load());
	EXPECT_EQ(kind, "full");
	EXPECT_NE(note.find("the change collector oracle tracker went away during the backup"), std::string::npos)
		<< note;
	expect_point(t1, w1, 1, lo, w1.done(), "sda1 read whole");
	vlkbackup::set_turn_hook({});

	// The next backup starts a collector, which learns the line broke.
	writes(3);
	lo = w1.done();
	ASSERT_EQ(t1.backup(true, kind, note, err), 0) << err;
	EXPECT_EQ(kind, "full");
	EXPECT_NE(note.find("the change collector oracle tracker was stopped"), std::string::npos) << note;
	expect_point(t1, w1, 2, lo, w1.done(), "sda1 after the collector ended");

	// And the line holds again.
	writes(3);
	lo = w1.done();
	ASSERT_EQ(t1.backup(true, kind, note, err), 0) << err;
	EXPECT_EQ(kind, "incremental") << note;
	expect_point(t1, w1, 3, lo, w1.done(), "sda1 on the new line");
}

} // namespace
