// The control node of vlkd as its users meet it: the shortest C agent
// (agent/examples/minimal.c, built here as C99 with warnings as errors) taking a
// snapshot through it, and a backup whose worker process is killed with
// SIGKILL: the session fails with its reason, the origin keeps working, the
// next backup runs, and the daemon still stops cleanly; and the fragments
// of docs/control-interface.md built as a host program backing up vlkd's
// live file system through the bridge, as they do in-process (tests/docs).
//
// vlkd runs as a host process of its own (tests/support/vlkd_daemon.h); skips where
// FUSE is not usable, fails then with VLK_HOST_EXT4=require.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_needs.h"

#include <nlohmann/json.hpp>

#include "vlksim/backup.h"
#include "backupdriver/vlkdriver.h"
#include "tests/support/docs_check.h"
#include "tests/bridge_ctl/host_caller.h"
#include "tests/support/vlkd_daemon.h"

namespace {

namespace fs = std::filesystem;
using vlkdtest::daemon;
using vlkdtest::ran;
using vlkdtest::slurp;

class CtlDaemon : public testing::Test {
protected:
	void SetUp() override
	{
		VLK_NEED_FUSE();
		char tmpl[] = "/tmp/vlk_ctld_XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		tmp_ = tmpl;
		cow_ = tmp_ + "/cow";
		ASSERT_EQ(mkdir(cow_.c_str(), 0700), 0);
		d_.dir = tmp_ + "/bridge";
		record_ = tmp_ + "/record";
		klog_ = tmp_ + "/klog";
		// simfs on sda1, written all the time by the model's writer
		std::vector<std::string> args = {"--disk", "sda:64M:32M,+", "--writer", "sda1"};
		for (const std::string &a : extra())
			args.push_back(a);
		ASSERT_TRUE(d_.start(args));
		ASSERT_TRUE(d_.wait_serving()) << d_.err();
	}
	virtual std::vector<std::string> extra() const { return {}; }
	void TearDown() override
	{
		if (tmp_.empty())
			return; // skipped before it made anything
		if (d_.running()) {
			EXPECT_EQ(d_.stop(SIGTERM), 0) << d_.err();
		}
		EXPECT_TRUE(vlkdtest::mounts_under(tmp_).empty());
		std::error_code ec;
		fs::remove_all(tmp_, ec);
	}

	std::string node() const { return d_.dir + "/vlkdriver"; }

	std::string tmp_, cow_, record_, klog_;
	daemon d_;
};

// With the writer's generations at each freeze and the kernel log in files.
class CtlDaemonWithRecord : public CtlDaemon {
protected:
	std::vector<std::string> extra() const override
	{
		return {"--writer-record", record_, "--klog", klog_};
	}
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

// A worker's host thread gets signals the driver's worker ignores first
// (the host interrupts its request once, for the first), then the whole
// process gets SIGKILL: it dies within a bound as on the kernel, and its
// session fails for that reason.
TEST_F(CtlDaemon, AWorkerKilledAfterSignalsItIgnoredStillDies)
{
	for (int ignored : {0, 1, 3}) {
		SCOPED_TRACE(testing::Message() << ignored << " signals before the SIGKILL");
		agent b(node(), cow_ + "/b.cow");
		int id = 0;
		{
			agent a(node(), cow_ + "/a.cow");
			id = a.start(cow_);
			ASSERT_GT(id, 0);
			a.serve(id);
			pid_t worker = a.x.worker_tid();
			ASSERT_GT(worker, 0);
			for (int i = 0; i < ignored; i++) {
				ASSERT_EQ(syscall(SYS_tgkill, a.x.pid(), worker, SIGUSR1), 0);
				usleep(20000);
			}
			EXPECT_EQ(b.error(id), "") << "a signal the worker ignores fails nothing";
			ASSERT_EQ(kill(a.x.pid(), SIGKILL), 0);
			EXPECT_TRUE(a.x.reaped_within(20000)) << "the killed worker does not end";
		}
		std::string why;
		for (int i = 0; i < 4000 && (why = b.error(id)).empty(); i++)
			usleep(5000);
		EXPECT_EQ(why, "THREAD KILLED");
		EXPECT_EQ(b.by_id(VLK_STOP_VK, id), 0);
		b.x.end();
	}
	EXPECT_EQ(d_.stop(SIGTERM), 0) << d_.err();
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

// ---- the document's fragments as a host program ----

// The writer's block generations at each freeze, from its record file.
std::vector<std::vector<u64>> freezes(const std::string &record, u64 *first)
{
	std::vector<std::vector<u64>> out;
	std::istringstream in(slurp(record));
	for (std::string line; std::getline(in, line);) {
		nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
		if (j.is_discarded() || !j.contains("generations"))
			continue;
		*first = j["first_block"].get<u64>();
		out.push_back(j["generations"].get<std::vector<u64>>());
	}
	return out;
}

// Chunks of image that are not the file system's blocks at a freeze.
unsigned bad_chunks(const std::string &image, u64 first, const std::vector<u64> &gens, std::string &why)
{
	unsigned bad = 0;
	for (u64 c = 0; c < image.size() / 65536; c++)
		if (vlksim::check_chunk((const unsigned char *)&image[c * 65536], c, first, gens, bad ? nullptr : &why))
			bad++;
	return bad;
}

TEST_F(CtlDaemonWithRecord, TheDocumentsFragmentsBackUpItsLiveFileSystemThroughTheBridge)
{
	// The fragments after their prelude with /dev standing for the bridge
	// directory, then the document's backup and a main around it.
	const std::string root = VLK_SOURCE_DIR;
	vlkdocs::doc_info doc = vlkdocs::parse_doc(vlkdocs::read_file(root + "/docs/control-interface.md"));
	ASSERT_FALSE(doc.fragments.empty());
	std::string src = doc.fragments[0].code;
	src += "#line 1 \"tests/bridge_ctl/doc_bridge.c\"\n" + vlkdocs::read_file(root + "/tests/bridge_ctl/doc_bridge.c");
	for (size_t i = 1; i < doc.fragments.size(); i++)
		src += "#line " + std::to_string(doc.fragments[i].line + 1) + " \"control-interface.md\"\n" +
		       doc.fragments[i].code;
	src += "#line 1 \"tests/support/doc_backup.c\"\n" + vlkdocs::read_file(root + "/tests/support/doc_backup.c");
	src += "#line 1 \"tests/bridge_ctl/doc_main.c\"\n" + vlkdocs::read_file(root + "/tests/bridge_ctl/doc_main.c");
	vlkdocs::compile_result c = vlkdocs::compile_c99(VLK_C_COMPILER, root, tmp_, "doc", src);
	ASSERT_EQ(c.status, 0) << c.output;
	std::string bin = tmp_ + "/doc";
	ran ld = vlkdtest::run({VLK_C_COMPILER, tmp_ + "/doc.o", "-o", bin, "-lpthread"});
	ASSERT_EQ(ld.status, 0) << ld.out << ld.err;

	const u64 chunks = (32ull << 20) / 65536; // sda1
	std::string full = tmp_ + "/full.img", final_img = tmp_ + "/final.img";
	ran r = vlkdtest::run({bin, cow_, std::to_string(chunks), full, final_img}, {"VLK_BRIDGE=" + d_.dir});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("step 0: \n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("full " + std::to_string(chunks) + " "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("tracking 1"), std::string::npos) << r.out;

	// The full image is the file system at the first freeze, the final one
	// at the second, while the writer kept writing.
	u64 first = 0;
	std::vector<std::vector<u64>> gens = freezes(record_, &first);
	ASSERT_EQ(gens.size(), 2u) << slurp(record_);
	std::string why;
	std::string full_bytes = slurp(full), final_bytes = slurp(final_img);
	ASSERT_EQ(full_bytes.size(), chunks * 65536);
	ASSERT_EQ(final_bytes.size(), chunks * 65536);
	EXPECT_EQ(bad_chunks(full_bytes, first, gens[0], why), 0u) << "full backup: " << why;
	EXPECT_EQ(bad_chunks(final_bytes, first, gens[1], why), 0u) << "incremental backup: " << why;

	// The lines the document promises, in the daemon's kernel log.
	EXPECT_EQ(d_.stop(SIGTERM), 0) << d_.err();
	std::string log = slurp(klog_);
	for (const char *line : {
		     "vlk: ERROR: The velk or mox-agent making this snapshot request is out of date. Please update to the latest version.",
		     "vlk: ERROR: ioctl command not found.",
		     "vlk: INFO: starting new session on device:(8,1).",
		     "vlk: ERROR: cow file already set on vlk session with id: ",
		     "vlk: INFO: vlk_io: Thread(1) with user space address ",
		     "vlk: INFO: stopping vlk session vlk",
		     "vlk: INFO: vlk driver has been shutdown.",
		     "vlk: ERROR: Driver is currently not accepting new Velk sessions request.",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << "not in the kernel log: " << line;
}

} // namespace
