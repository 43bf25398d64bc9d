// The control node of vlkd as its users meet it: the shortest C agent
// (agent/examples/minimal.c, built here as C99 with warnings as errors) taking a
// snapshot through it, and a backup whose worker process is killed with
// SIGKILL: the session fails with its reason, the origin keeps working, the
// next backup runs, and the daemon still stops cleanly.
//
// vlkd runs as a host process of its own (tests/vlkd/daemon.h); skips where
// FUSE is not usable, fails then with VLK_HOST_EXT4=require.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backupdriver/vlkdriver.h"
#include "tests/bridge_ctl/host_caller.h"
#include "tests/vlkd/daemon.h"

namespace {

namespace fs = std::filesystem;
using vlkdtest::daemon;
using vlkdtest::ran;

class CtlDaemon : public testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		if (!vlkdtest::fuse_here(&why)) {
			if (vlkdtest::host_required())
				FAIL() << "FUSE is required here: " << why;
			GTEST_SKIP() << "no FUSE on this host: " << why;
		}
		char tmpl[] = "/tmp/vlk_ctld_XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		tmp_ = tmpl;
		cow_ = tmp_ + "/cow";
		ASSERT_EQ(mkdir(cow_.c_str(), 0700), 0);
		d_.dir = tmp_ + "/bridge";
		// simfs on sda1, written all the time by the model's writer
		ASSERT_TRUE(d_.start({"--disk", "sda:64M:32M,+", "--writer", "sda1"}));
		ASSERT_TRUE(d_.wait_serving()) << d_.err();
	}
	void TearDown() override
	{
		if (d_.running()) {
			EXPECT_EQ(d_.stop(SIGTERM), 0) << d_.err();
		}
		EXPECT_TRUE(vlkdtest::mounts_under(tmp_).empty());
		std::error_code ec;
		if (!tmp_.empty())
			fs::remove_all(tmp_, ec);
	}

	std::string node() const { return d_.dir + "/vlkdriver"; }

	std::string tmp_, cow_;
	daemon d_;
};

TEST_F(CtlDaemon, TheMinimalCAgentTakesASnapshotThroughTheControlNode)
{
	// Built as agent developers build it: C99, the header alone.
	std::string bin = tmp_ + "/minimal";
	ran cc = vlkdtest::run({VLK_C_COMPILER, "-std=c99", "-Wall", "-Werror", "-I", VLK_SOURCE_DIR,
				std::string(VLK_SOURCE_DIR) + "/agent/examples/minimal.c", "-o", bin, "-lpthread"});
	ASSERT_EQ(cc.status, 0) << cc.out << cc.err;
	ran r = vlkdtest::run({bin, d_.dir, "8", "1", cow_});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("0 sessions"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("vlk1: read 33554432 bytes"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("vlk1 stopped"), std::string::npos) << r.out;
	// Its worker left the driver at the stop, its files were released.
	EXPECT_EQ(d_.stop(SIGTERM), 0) << d_.err();
	EXPECT_EQ(d_.err().find("debug reports"), std::string::npos) << d_.err();
}

template <class T>
std::string bytes(const T &v)
{
	return std::string((const char *)&v, sizeof(v));
}

// A host agent's calls on the daemon's control node.
struct agent {
	host_executor x;
	agent(const std::string &node, const std::string &cow) : x(node, cow) { x.name("mox-ctl"); }

	long long call(unsigned int cmd, const std::string &rec, std::string *back = nullptr)
	{
		ctl_regions m = x.where();
		x.poke(m.buf, rec);
		long long r = -2;
		int err = 0;
		x.call(cmd, m.buf, &r, &err);
		if (back)
			*back = x.peek(m.buf, rec.size());
		return r < 0 ? -err : r;
	}
	int start(const std::string &cow_dir)
	{
		snap_shot_request r;
		memset(&r, 0, sizeof(r));
		r.major = 8;
		r.minor = 1;
		r.mode = VLK_MODE_USER_SPACE_FILE | VLK_MODE_CHANGE_TRACKING;
		snprintf(r.device_path, sizeof(r.device_path), "/dev/sda1");
		snprintf(r.backing_file, sizeof(r.backing_file), "%s/session", cow_dir.c_str());
		std::string back;
		EXPECT_EQ(call(VLK_START_VK2, bytes(r), &back), 0);
		memcpy(&r, back.data(), sizeof(r));
		return r.id;
	}
	long long by_id(unsigned int cmd, int id)
	{
		snap_shot_request r;
		memset(&r, 0, sizeof(r));
		r.id = id;
		return call(cmd, bytes(r));
	}
	std::string error(int id)
	{
		get_string g;
		memset(&g, 0, sizeof(g));
		g.id = id;
		std::string back;
		EXPECT_EQ(call(VLK_GET_SESSION_ERROR, bytes(g), &back), 0);
		memcpy(&g, back.data(), sizeof(g));
		return std::string(g.string, strnlen(g.string, sizeof(g.string)));
	}
	// The cow file and one worker on a thread of its own.
	void serve(int id)
	{
		set_cow_file s;
		memset(&s, 0, sizeof(s));
		s.id = id;
		s.fd = x.cow_fd();
		snprintf(s.backing_file, sizeof(s.backing_file), "session.cow");
		EXPECT_EQ(call(VLK_SET_COW_FILE, bytes(s)), 0);
		ctl_regions m = x.where();
		zq_thread_info z;
		memset(&z, 0, sizeof(z));
		z.session_id = id;
		z.file_fd = x.cow_fd();
		z.buffer_size = 65536;
		z.user_addr = m.big;
		x.poke(m.buf + 0x6000, bytes(z));
		x.worker_start(VLK_RUN_IO_THREAD, m.buf + 0x6000, "mox-ctl-w0");
		EXPECT_EQ(by_id(VLK_THREAD_WAIT_TIMEOUT, id), 0);
	}
};

// Waits for pid's end (by its pid) up to ms; false when it is still there.
bool ends(pid_t pid, int ms)
{
	for (int waited = 0; waited < ms; waited += 5) {
		int st;
		if (waitpid(pid, &st, WNOHANG) == pid)
			return true;
		usleep(5000);
	}
	return false;
}

TEST_F(CtlDaemon, AWorkerKilledMidBackupFailsItsSessionTheNextBackupRuns)
{
	int id = 0;
	pid_t killed = 0;
	{
		agent a(node(), cow_ + "/a.cow");
		id = a.start(cow_);
		ASSERT_GT(id, 0);
		a.serve(id);
		// The writer keeps the worker busy copying; then the whole worker
		// process is killed while its thread is in the driver.
		killed = a.x.pid();
		ASSERT_EQ(kill(killed, SIGKILL), 0);
		EXPECT_TRUE(ends(killed, 60000)) << "the killed agent does not end: its worker stays in the driver";
	}

	agent b(node(), cow_ + "/b.cow");
	std::string why;
	for (int i = 0; i < 6000 && (why = b.error(id)).empty(); i++)
		usleep(5000);
	// The host's SIGKILL reached the worker's task in the driver.
	EXPECT_EQ(why, "THREAD KILLED") << "the failure of the killed worker's session";
	// The origin keeps working through all of it: its file writes and reads.
	{
		std::string data(65536, 'k');
		int fd = open((d_.dir + "/sda2").c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ(pwrite(fd, data.data(), data.size(), 1 << 20), (ssize_t)data.size());
		std::string got(data.size(), '\0');
		EXPECT_EQ(pread(fd, &got[0], got.size(), 1 << 20), (ssize_t)got.size());
		EXPECT_TRUE(got == data);
		close(fd);
	}
	EXPECT_EQ(b.by_id(VLK_STOP_VK, id), 0);

	// The next backup runs, and ends well.
	int next = b.start(cow_);
	ASSERT_GT(next, 0);
	b.serve(next);
	EXPECT_EQ(b.error(next), "");
	EXPECT_EQ(b.by_id(VLK_STOP_VK, next), 0);
	long long r = -2;
	int err = 0;
	b.x.worker_join(&r, &err);
	EXPECT_EQ(r, 0);
	b.x.end();
	EXPECT_EQ(d_.stop(SIGTERM), 0) << d_.err();
	EXPECT_EQ(d_.err().find("debug reports"), std::string::npos) << d_.err();
}

// SIGTERM while a worker lends its thread to the driver: the daemon ends
// the calls still in its driver, releases everything and exits 0; the
// worker's call comes back.
TEST_F(CtlDaemon, StoppedMidBackupItEndsTheCallsInItsDriverAndExitsCleanly)
{
	agent a(node(), cow_ + "/a.cow");
	int id = a.start(cow_);
	ASSERT_GT(id, 0);
	a.serve(id);
	EXPECT_EQ(d_.stop(SIGTERM), 0) << d_.err();
	EXPECT_EQ(d_.err().find("debug reports"), std::string::npos) << d_.err();
	long long r = -2;
	int err = 0;
	a.x.worker_join(&r, &err);
	EXPECT_NE(r, -2) << "the worker's call came back";
	EXPECT_TRUE(vlkdtest::mounts_under(tmp_).empty());
}

} // namespace
