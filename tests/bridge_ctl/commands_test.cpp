// The control node through the bridge against the driver in this process:
// one sequence of calls covering every command, run once by an agent
// process of the model (sys_ioctl on its own memory) and once by a real host
// process (ioctl on <dir>/vlkdriver with its own memory and descriptors).
// Each call must give the same result, errno, record bytes, bytes behind
// pointers in the record and kernel log lines both ways, also for records
// in read-only memory, pointers inside records that point nowhere or to
// read-only memory, and calls from a thread that is not the agent.
//
// Needs FUSE on the host; without it the cases skip and say why, unless
// VLK_HOST_EXT4=require makes that a failure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backupdriver/vlkdriver.h"
#include "bridge/bridge.h"
#include "bridge/control.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/time/time.h"
#include "kernel/user/host_process.h"
#include "kernel/user/syscalls.h"
#include "tests/bridge_ctl/ctl_child.h"
#include "tests/bridge_ctl/host_caller.h"
#include "tests/support/host_needs.h"
#include "tests/support/world.h"

namespace {

// What a call left behind.
struct outcome {
	long long r = 0;
	int err = 0;
	std::vector<int> rec;	// record bytes after: -1 unchanged, -2 varies run to run
	std::vector<int> extra;	// bytes behind the record's pointer, the same way
	std::vector<std::string> log;
};

// ---- the model's own agent process ----

class model_executor : public executor {
public:
	explicit model_executor(const std::string &cow)
	{
		proc_ = ksim::process_create("mox-ctl");
		mem_.buf = map(CTL_REGION_BYTES, PROT_READ | PROT_WRITE);
		mem_.big = map(CTL_BIG_BYTES, PROT_READ | PROT_WRITE);
		mem_.ro = map(CTL_REGION_BYTES, PROT_READ);
		mem_.none = map(CTL_REGION_BYTES, PROT_NONE);
		cow_ = open(cow.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ksim::run_as(proc_, [&] { ctl_ = sys_open("/dev/vlkdriver", O_RDWR); });
	}
	~model_executor() override
	{
		if (worker_.joinable())
			worker_.join();
		ksim::run_as(proc_, [&] { sys_close(ctl_); });
		close(cow_);
		munmap((void *)mem_.buf, CTL_REGION_BYTES);
		munmap((void *)mem_.big, CTL_BIG_BYTES);
		munmap((void *)mem_.ro, CTL_REGION_BYTES);
		munmap((void *)mem_.none, CTL_REGION_BYTES);
	}

	ctl_regions where() override { return mem_; }
	void poke(unsigned long at, const std::string &bytes) override
	{
		bool ro = at >= mem_.ro && at < mem_.ro + CTL_REGION_BYTES;
		if (ro)
			mprotect((void *)mem_.ro, CTL_REGION_BYTES, PROT_READ | PROT_WRITE);
		memcpy((void *)at, bytes.data(), bytes.size());
		if (ro)
			mprotect((void *)mem_.ro, CTL_REGION_BYTES, PROT_READ);
	}
	std::string peek(unsigned long at, size_t n) override { return std::string((const char *)at, n); }
	void name(const std::string &comm) override { comm_ = comm; }
	void call(unsigned int cmd, unsigned long arg, long long *r, int *err) override
	{
		ksim::run_as(proc_, [&] {
			rename(comm_);
			int res = sys_ioctl(ctl_, cmd, arg);
			*err = res < 0 ? errno : 0;
			*r = res;
		});
	}
	void worker_start(unsigned int cmd, unsigned long arg, const std::string &comm) override
	{
		worker_ = ksim::thread_start(proc_, [this, cmd, arg, comm] {
			rename(comm);
			int res = sys_ioctl(ctl_, cmd, arg);
			worker_err_ = res < 0 ? errno : 0;
			worker_r_ = res;
		});
	}
	void worker_join(long long *r, int *err) override
	{
		worker_.join();
		*r = worker_r_;
		*err = worker_err_;
	}
	int cow_fd() override { return cow_; }

private:
	static unsigned long map(size_t n, int prot)
	{
		void *p = mmap(nullptr, n, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(p, MAP_FAILED);
		return (unsigned long)p;
	}
	static void rename(const std::string &comm)
	{
		task_lock(current);
		strncpy(current->comm, comm.c_str(), TASK_COMM_LEN - 1);
		current->comm[TASK_COMM_LEN - 1] = 0;
		task_unlock(current);
	}

	ksim::process *proc_;
	ctl_regions mem_{};
	int ctl_ = -1, cow_ = -1;
	std::string comm_ = "mox-ctl";
	ksim::thread worker_;
	long long worker_r_ = 0;
	int worker_err_ = 0;
};

// ---- the sequence ----

const int ID = 1;		// the first session
const unsigned long EXTRA = 0x8000; // the area behind record pointers, in buf
const size_t EXTRA_BYTES = 0x2000;

// Where the record is: in writable memory, read-only memory, nowhere; a
// worker's record has a place of its own, which it reads after its start.
enum place { IN_BUF, IN_RO, IN_NONE, IN_WORKER };
const unsigned long WORKER_AT = 0x6000; // in buf
enum kind { CALL, WORKER, JOIN, ORIGIN }; // ORIGIN: the origin is written meanwhile

struct env {
	ctl_regions m;
	int cow_fd;
	std::string cow_dir;
};

using builder = std::function<std::string(const env &)>;
using ranges = std::vector<std::pair<size_t, size_t>>;

struct step {
	const char *what;
	const char *thread;	// the calling thread's command name
	unsigned int cmd;
	builder record;
	place at = IN_BUF;
	size_t back = 0;	// record bytes read back after the call
	ranges vary;		// of those, the ones that differ run to run
	size_t extra = 0;	// bytes read back behind the record's pointer
	size_t stride = 0;	// those are entries of stride bytes with vary_entry varying
	ranges vary_entry;
	kind k = CALL;
	bool host_efault = false; // the host's FUSE refuses the record before the driver
	const char *wait_line = nullptr; // a line another thread logs for it, waited for
};

template <class T>
std::string bytes(const T &v)
{
	return std::string((const char *)&v, sizeof(v));
}

builder snap(int id, int major = 0, int minor = 0, int mode = 0)
{
	return [=](const env &e) {
		snap_shot_request r;
		memset(&r, 0, sizeof(r));
		r.id = id;
		r.major = major;
		r.minor = minor;
		r.mode = mode;
		if (major) {
			snprintf(r.device_name, sizeof(r.device_name), "%d:%d", major, minor);
			snprintf(r.device_path, sizeof(r.device_path), "/dev/sda%d", minor);
			snprintf(r.backing_file, sizeof(r.backing_file), "%s/session", e.cow_dir.c_str());
			snprintf(r.backing_dev, sizeof(r.backing_dev), "%s", e.cow_dir.c_str());
		}
		return bytes(r);
	};
}

builder str_query(int id)
{
	return [=](const env &) {
		get_string g;
		memset(&g, 0, sizeof(g));
		g.id = id;
		return bytes(g);
	};
}

// A pointer inside a record: to the area behind, to nowhere, to read-only memory.
unsigned long target(const env &e, place p)
{
	return p == IN_BUF ? e.m.buf + EXTRA : p == IN_RO ? e.m.ro : e.m.none;
}

builder list2(int size, place p)
{
	return [=](const env &e) {
		session_list_request q;
		memset(&q, 0, sizeof(q));
		q.size = size;
		q.sl = (struct session_list *)target(e, p);
		return bytes(q);
	};
}

builder records(int size, place p, bool v2)
{
	return [=](const env &e) {
		change_recrod_request q;
		memset(&q, 0, sizeof(q));
		q.size = size;
		q.cru = (struct change_record_usr *)target(e, p);
		(void)v2; // both requests have one layout
		return bytes(q);
	};
}

builder one_int(int v)
{
	return [=](const env &) { return bytes(v); };
}

builder cow_file(int id, bool own_fd, const char *name)
{
	return [=](const env &e) {
		set_cow_file s;
		memset(&s, 0, sizeof(s));
		s.id = id;
		s.fd = own_fd ? e.cow_fd : 9999;
		snprintf(s.backing_file, sizeof(s.backing_file), "%s", name);
		return bytes(s);
	};
}

builder worker_info(int session)
{
	return [=](const env &e) {
		zq_thread_info z;
		memset(&z, 0, sizeof(z));
		z.id = 0;
		z.session_id = session;
		z.file_fd = e.cow_fd;
		z.buffer_size = 65536;
		z.user_addr = e.m.big;
		return bytes(z);
	};
}

builder version()
{
	return [](const env &) { return std::string(sizeof(version_info), '\0'); };
}

const size_t SNAP = sizeof(snap_shot_request);
const size_t LIST = sizeof(session_list);
// The times in a start's reply and in a list entry.
const ranges snap_times = {{offsetof(snap_shot_request, time), 8}, {offsetof(snap_shot_request, sec_get_freez), 32}};
const ranges entry_times = {{offsetof(session_list, time), 8}, {offsetof(session_list, sec_get_freez), 32}};

const int CT = VLK_MODE_CHANGE_TRACKING | VLK_MODE_USER_SPACE_FILE;

std::vector<step> sequence()
{
	const char *A = "mox-ctl", *U = "ctl-user";
	std::vector<step> s;
	auto add = [&](step st) { s.push_back(std::move(st)); };
	add({"GetVersion", A, VLK_GET_VERSION, version(), IN_BUF, 48});
	add({"GetVersion not the agent", U, VLK_GET_VERSION, version(), IN_BUF, 48});
	add({"GetVersion record read-only", A, VLK_GET_VERSION, version(), IN_RO, 48});
	{
		step st{"GetVersion record nowhere", A, VLK_GET_VERSION, version(), IN_NONE};
		st.host_efault = true;
		add(st);
	}
	add({"GetVKListCount", A, VLK_GET_VK_LIST_COUNT, one_int(-7), IN_BUF, 4});
	add({"StartVK obsolete", A, VLK_START_VK, snap(0, 8, 1, CT), IN_BUF, SNAP});
	add({"StartVK2", A, VLK_START_VK2, snap(0, 8, 1, CT), IN_BUF, SNAP, snap_times});
	add({"StartVK2 record read-only", A, VLK_START_VK2, snap(0, 8, 2, CT), IN_RO, SNAP, snap_times});
	add({"GetVKListCount one", U, VLK_GET_VK_LIST_COUNT, one_int(0), IN_BUF, 4});
	{
		step st{"GetVKList", A, VLK_GET_VK_LIST, [](const env &) { return std::string(16 * LIST, '\0'); },
			IN_BUF, 16 * LIST};
		for (size_t i = 0; i < 16; i++)
			for (auto &v : entry_times)
				st.vary.push_back({i * LIST + v.first, v.second});
		add(st);
	}
	{
		step st{"GetVKList2", A, VLK_GET_VK_LIST2, list2(16, IN_BUF), IN_BUF, 16};
		st.extra = 16 * LIST;
		st.stride = LIST;
		st.vary_entry = entry_times;
		add(st);
		st.what = "GetVKList2 not the agent";
		st.thread = U;
		add(st);
	}
	add({"GetVKList2 list nowhere", A, VLK_GET_VK_LIST2, list2(16, IN_NONE), IN_BUF, 16});
	add({"GetVKList2 list read-only", A, VLK_GET_VK_LIST2, list2(16, IN_RO), IN_BUF, 16});
	add({"GetVKList2 size zero", A, VLK_GET_VK_LIST2, list2(0, IN_NONE), IN_BUF, 16});
	add({"GetVKList2 negative size", A, VLK_GET_VK_LIST2, list2(-1, IN_BUF), IN_BUF, 16});
	add({"GetVKDev", A, VLK_GET_VK_DEV, snap(0, 8, 1), IN_BUF, SNAP});
	add({"GetVKDev no session", U, VLK_GET_VK_DEV, snap(0, 8, 2), IN_BUF, SNAP});
	add({"GetDevPath", A, VLK_GET_DEV_PATH, str_query(ID), IN_BUF, sizeof(get_string)});
	add({"GetDevPath no session", A, VLK_GET_DEV_PATH, str_query(99), IN_BUF, sizeof(get_string)});
	add({"GetBackingFile", U, VLK_GET_BACKING_FILE, str_query(ID), IN_BUF, sizeof(get_string)});
	add({"GetBackingFile read-only", A, VLK_GET_BACKING_FILE, str_query(ID), IN_RO, sizeof(get_string)});
	add({"GetSessionError", A, VLK_GET_SESSION_ERROR, str_query(ID), IN_BUF, sizeof(get_string)});
	add({"SetCowFile", A, VLK_SET_COW_FILE, cow_file(ID, true, "session.cow"), IN_BUF, sizeof(set_cow_file)});
	add({"SetCowFile again", A, VLK_SET_COW_FILE, cow_file(ID, true, "again.cow"), IN_BUF,
	     sizeof(set_cow_file)});
	add({"SetCowFile no session", U, VLK_SET_COW_FILE, cow_file(99, false, "none.cow"), IN_BUF,
	     sizeof(set_cow_file)});
	{
		step st{"RunIOThread", "mox-ctl-w0", VLK_RUN_IO_THREAD, worker_info(ID), IN_WORKER};
		st.k = WORKER;
		st.wait_line = "vlk_io: Thread(0) with user space address";
		add(st);
	}
	{
		step st{"ThreadWaitTimeout", A, VLK_THREAD_WAIT_TIMEOUT, snap(ID), IN_BUF, SNAP};
		add(st);
	}
	{
		step st{"the origin written", "", 0, nullptr};
		st.k = ORIGIN;
		add(st);
	}
	add({"GetVKList2 after the writes", A, VLK_GET_VK_LIST2, list2(16, IN_BUF), IN_BUF, 16, {}, 16 * LIST, LIST,
	     entry_times});
	add({"RunIOThread buffer too small", A, VLK_RUN_IO_THREAD,
	     [](const env &e) {
		     zq_thread_info z;
		     memset(&z, 0, sizeof(z));
		     z.session_id = ID;
		     z.file_fd = e.cow_fd;
		     z.buffer_size = 100;
		     z.user_addr = e.m.big;
		     return bytes(z);
	     },
	     IN_BUF, sizeof(zq_thread_info)});
	add({"UnblockChangeRecords", A, VLK_UNBLOCK_CHANGE_RECORDS, one_int(0), IN_BUF, 4});
	{
		step st{"GetChangedRecords", A, VLK_GET_CHANGED_RECORDS, records(8, IN_BUF, false), IN_BUF, 24};
		st.extra = 8 * sizeof(change_record_usr);
		add(st);
	}
	add({"UnblockChangeRecords not the agent", U, VLK_UNBLOCK_CHANGE_RECORDS, one_int(0), IN_BUF, 4});
	add({"GetChangedRecordsV2 records nowhere", U, VLK_GET_CHANGED_RECORDS_V2, records(8, IN_NONE, true), IN_BUF,
	     24});
	add({"UnblockChangeRecords again", A, VLK_UNBLOCK_CHANGE_RECORDS, one_int(0), IN_BUF, 4});
	{
		step st{"GetChangedRecordsV2", A, VLK_GET_CHANGED_RECORDS_V2, records(8, IN_BUF, true), IN_BUF, 24};
		st.extra = 8 * sizeof(change_record_usr_v2);
		add(st);
	}
	add({"GetChangedRecords negative size", A, VLK_GET_CHANGED_RECORDS, records(-1, IN_BUF, false), IN_BUF, 24});
	add({"NoThreadShutdown with a worker", A, VLK_NO_THREAD_SHUTDOWN, snap(ID), IN_BUF, SNAP});
	add({"ErrorCTS", A, VLK_ERROR_CTS, one_int(0), IN_BUF, 4});
	add({"StopVK not the agent, no session", U, VLK_STOP_VK, snap(99), IN_BUF, SNAP});
	add({"StopVK", A, VLK_STOP_VK, snap(ID), IN_BUF, SNAP});
	{
		step st{"RunIOThread returns", "mox-ctl-w0", VLK_RUN_IO_THREAD, nullptr};
		st.k = JOIN;
		add(st);
	}
	add({"StopVK again", A, VLK_STOP_VK, snap(ID), IN_BUF, SNAP});
	add({"StartVK2 without a worker", A, VLK_START_VK2, snap(0, 8, 1, CT), IN_BUF, SNAP, snap_times});
	add({"NoThreadShutdown", A, VLK_NO_THREAD_SHUTDOWN, snap(ID), IN_BUF, SNAP});
	add({"ListLokcs", U, VLK_LIST_LOKCS, one_int(0), IN_BUF, 4});
	s.back().wait_line = "vlk_watchdog: total_cow_pages:"; // the watchdog lists them
	add({"no command", A, VLK_IOC_W(24, 4), one_int(0), IN_BUF, 4});
	add({"Unload", A, VLK_UNLOAD, one_int(0), IN_BUF, 4});
	add({"StartVK2 after Unload", A, VLK_START_VK2, snap(0, 8, 1, CT), IN_BUF, SNAP, snap_times});
	return s;
}

std::vector<int> changes(const std::string &before, const std::string &after, const ranges &vary)
{
	std::vector<int> v(after.size());
	for (size_t i = 0; i < after.size(); i++)
		v[i] = i < before.size() && before[i] == after[i] ? -1 : (unsigned char)after[i];
	for (auto &r : vary)
		for (size_t i = r.first; i < r.first + r.second && i < v.size(); i++)
			v[i] = -2;
	return v;
}

// A log line without what differs run to run: addresses, process ids.
std::string plain(const std::string &line)
{
	// by hand: std::regex trips the compiler's uninitialised-use warning
	// in the sanitizer build
	auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
	std::string out;
	for (size_t i = 0; i < line.size();) {
		if (line.compare(i, 2, "0x") == 0 && i + 2 < line.size() && hex(line[i + 2])) {
			out += "0x?";
			for (i += 2; i < line.size() && hex(line[i]); i++)
				;
		} else {
			out += line[i++];
		}
	}
	return out;
}

std::vector<std::string> log_since(size_t mark)
{
	std::vector<ksim::log_line> all = ksim::klog::lines();
	std::vector<std::string> out;
	for (size_t i = mark; i < all.size(); i++)
		out.push_back(plain(all[i].text));
	return out;
}

std::vector<outcome> run_sequence(executor &x, const std::string &cow_dir, const std::function<void()> &write_origin,
				  std::vector<std::string> *whole_log)
{
	env e{x.where(), x.cow_fd(), cow_dir};
	std::vector<outcome> out;
	size_t first = ksim::klog::size();
	for (const step &st : sequence()) {
		outcome o;
		std::string rec = st.record ? st.record(e) : std::string();
		unsigned long at = st.at == IN_BUF ? e.m.buf : st.at == IN_RO ? e.m.ro
							 : st.at == IN_WORKER ? e.m.buf + WORKER_AT : e.m.none;
		if (st.at != IN_NONE && !rec.empty())
			x.poke(at, rec);
		std::string zeros(EXTRA_BYTES, '\0');
		x.poke(e.m.buf + EXTRA, zeros);
		size_t mark = ksim::klog::size();
		if (st.k == CALL) {
			x.name(st.thread);
			x.call(st.cmd, at, &o.r, &o.err);
		} else if (st.k == WORKER) {
			x.worker_start(st.cmd, at, st.thread);
		} else if (st.k == JOIN) {
			x.worker_join(&o.r, &o.err);
		} else {
			write_origin();
		}
		if (st.back)
			o.rec = changes(rec, x.peek(at, st.back), st.vary);
		if (st.extra) {
			ranges vary;
			for (size_t i = 0; st.stride && i < st.extra; i += st.stride)
				for (auto &v : st.vary_entry)
					vary.push_back({i + v.first, v.second});
			o.extra = changes(zeros, x.peek(e.m.buf + EXTRA, st.extra), vary);
		}
		if (st.wait_line) {
			EXPECT_GE(ksim::klog::wait_for(st.wait_line, 60000, mark), 0) << st.what << ": " << st.wait_line;
		}
		o.log = log_since(mark);
		out.push_back(o);
	}
	*whole_log = log_since(first);
	return out;
}

std::string show(const std::vector<std::string> &v)
{
	std::string s;
	for (auto &l : v)
		s += "\n    " + l;
	return s;
}

class ControlNode : public testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vlk_ctl_XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir_ = tmpl;
		mnt_ = dir_ + "/bridge";
		ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
	}
	void TearDown() override
	{
		std::ifstream in("/proc/mounts");
		std::string line;
		while (std::getline(in, line))
			EXPECT_EQ(line.find(" " + mnt_ + " "), std::string::npos) << "left mounted: " << line;
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}

	static vlktest::world_options quiet_world()
	{
		vlktest::world_options o;
		o.open_control = false;
		return o;
	}

	int start_bridge(vlkbridge::server &br, vlkbridge::options o = vlkbridge::options())
	{
		o.mountpoint = mnt_;
		o.log = [](const std::string &) {};
		std::string err;
		int r = br.start(o, &err);
		EXPECT_EQ(r, 0) << err;
		if (r == 0) {
			EXPECT_EQ(vlkbridge::add_control_node(br), 0);
		}
		return r;
	}

	// The model's agent starts a session on sda1; its id, 0 when refused.
	static int start_sda1(vlktest::world &w)
	{
		int id = 0;
		w.as_agent([&] {
			snap_shot_request r;
			memset(&r, 0, sizeof(r));
			r.major = 8;
			r.minor = 1;
			r.mode = VLK_MODE_USER_SPACE_FILE;
			snprintf(r.device_path, sizeof(r.device_path), "/dev/sda1");
			snprintf(r.backing_file, sizeof(r.backing_file), "%s/s", w.cow_dir.c_str());
			EXPECT_EQ(sys_ioctl(w.control(), VLK_START_VK2, &r), 0);
			id = r.id;
		});
		return id;
	}

	// Four chunks of sda1, far from simfs's own blocks, written by a user.
	static std::function<void()> writes(vlktest::world &w)
	{
		return [&w] {
			std::string data(4 * 65536, 'w');
			w.as_user([&] {
				int fd = sys_open("/dev/sda1", O_RDWR);
				EXPECT_GE(fd, 0);
				EXPECT_EQ(sys_pwrite64(fd, data.data(), data.size(), 8 << 20), (long)data.size());
				sys_close(fd);
			});
		};
	}

	std::string dir_, mnt_;
};

TEST_F(ControlNode, EveryCommandFromAHostProcessAsFromTheModelsOwnAgent)
{
	VLK_NEED_FUSE();
	std::vector<step> steps = sequence();
	std::vector<outcome> model, host;
	std::vector<std::string> model_log, host_log; // the lines of each whole run
	{
		vlktest::world w(quiet_world());
		ASSERT_TRUE(w.module_loaded);
		model_executor x(dir_ + "/cow");
		model = run_sequence(x, dir_, writes(w), &model_log);
	}
	{
		vlktest::world w(quiet_world());
		ASSERT_TRUE(w.module_loaded);
		vlkbridge::server br;
		ASSERT_EQ(start_bridge(br), 0);
		{
			host_executor x(mnt_ + "/vlkdriver", dir_ + "/cow");
			host = run_sequence(x, dir_, writes(w), &host_log);
			x.end();
		}
		EXPECT_TRUE(br.wait_closed("vlkdriver", 10000));
		br.stop();
	}
	ASSERT_EQ(model.size(), steps.size());
	ASSERT_EQ(host.size(), steps.size());
	for (size_t i = 0; i < steps.size(); i++) {
		const step &st = steps[i];
		SCOPED_TRACE(testing::Message() << "step " << i << ": " << st.what);
		const outcome &m = model[i], &h = host[i];
		if (st.host_efault) {
			// The host's FUSE could not read the record: the driver was
			// never asked, in-process it fails the copy itself.
			EXPECT_EQ(m.r, -1);
			EXPECT_EQ(m.err, EPERM);
			EXPECT_EQ(h.r, -1);
			EXPECT_EQ(h.err, EFAULT);
			EXPECT_TRUE(h.log.empty()) << show(h.log);
			continue;
		}
		EXPECT_EQ(h.r, m.r);
		EXPECT_EQ(h.err, m.err) << strerror(h.err) << " / " << strerror(m.err);
		EXPECT_EQ(h.rec, m.rec) << "record bytes after the call";
		EXPECT_EQ(h.extra, m.extra) << "bytes behind the record's pointer";
		EXPECT_EQ(h.log, m.log) << "host:" << show(h.log) << "\nmodel:" << show(m.log);
	}
	// A few facts that make the comparison mean something: the session
	// started, its worker served it to the stop, and came back with 0.
	auto at = [&](const char *what) {
		for (size_t i = 0; i < steps.size(); i++)
			if (!strcmp(steps[i].what, what))
				return i;
		ADD_FAILURE() << "no step " << what;
		return (size_t)0;
	};
	EXPECT_EQ(model[at("GetVersion")].r, 0);
	EXPECT_EQ(model[at("StartVK2")].r, 0);
	EXPECT_EQ(model[at("ThreadWaitTimeout")].r, 0);
	EXPECT_EQ(model[at("RunIOThread returns")].r, 0);
	EXPECT_EQ(model[at("StopVK")].r, 0);
	// The writes were copied: four chunks in the worker's session.
	const outcome &listed = model[at("GetVKList2 after the writes")];
	ASSERT_GE(listed.extra.size(), LIST);
	unsigned long long copied = 0;
	for (int i = 7; i >= 0; i--) {
		int v = listed.extra[offsetof(session_list, changed_blocks) + (size_t)i];
		copied = copied << 8 | (unsigned long long)(v < 0 ? 0 : v);
	}
	EXPECT_EQ(copied, 4u);
	EXPECT_GE(std::count(model_log.begin(), model_log.end(),
			     "vlk: INFO: session started for device:(8,1) with session id: vlk1"),
		  1);
}

} // namespace

namespace {

// Waits until host thread tid sleeps in the model on a wait queue (in the
// driver); false after ms.
bool sleeps_in_driver(pid_t tid, int ms)
{
	for (int waited = 0; waited < ms; waited += 2) {
		task_struct *t = ksim::get_host_task(tid);
		bool asleep = t && ksim::task_sleep_of(t).queue;
		if (t)
			put_task_struct(t);
		if (asleep)
			return true;
		usleep(2000);
	}
	return false;
}

std::string records_wait(const ctl_regions &m)
{
	change_recrod_request q;
	memset(&q, 0, sizeof(q));
	q.size = 1; // none comes: the call waits
	q.cru = (struct change_record_usr *)(m.buf + EXTRA);
	return bytes(q);
}

TEST_F(ControlNode, BlockedCallersHoldNoServingThreadAndASignalEndsTheirWait)
{
	VLK_NEED_FUSE();
	// The agent keeps the control device open throughout: no close in
	// between is the last, whose flush would let the next waiter go.
	vlktest::world w;
	ASSERT_TRUE(w.module_loaded);

	// In-process first: an agent task waiting for a change record, then a
	// signal to it.
	long long model_r = -2;
	int model_err = 0;
	std::string model_rec;
	{
		model_executor x(dir_ + "/cow");
		ctl_regions m = x.where();
		x.poke(m.buf, records_wait(m));
		ksim::thread t = ksim::thread_start(w.agent, [&] {
			int ctl = sys_open("/dev/vlkdriver", O_RDWR);
			int res = sys_ioctl(ctl, VLK_GET_CHANGED_RECORDS, m.buf);
			model_err = res < 0 ? errno : 0;
			model_r = res;
			sys_close(ctl);
		});
		for (int i = 0; i < 30000 && !ksim::task_sleep_of(t.task()).queue; i++)
			usleep(1000);
		ASSERT_TRUE(ksim::task_sleep_of(t.task()).queue) << "the agent does not wait in the driver";
		ksim::send_signal(t.task(), SIGUSR1);
		t.join();
		model_rec = x.peek(m.buf, sizeof(change_recrod_request));
	}

	// More host callers waiting than the bridge has serving threads. (The
	// bridge goes first should the test fail: its stop ends their calls.)
	std::vector<std::unique_ptr<host_executor>> kids;
	vlkbridge::server br;
	ASSERT_EQ(start_bridge(br), 0);
	const int callers = 6; // the bridge serves with 4 threads
	for (int i = 0; i < callers; i++) {
		kids.push_back(std::make_unique<host_executor>(mnt_ + "/vlkdriver", dir_ + "/cow" + std::to_string(i)));
		ctl_regions m = kids.back()->where();
		kids.back()->poke(m.buf, records_wait(m));
		long long fd = 0;
		kids.back()->ask(CTL_OPEN, 0, O_RDWR, 0, mnt_ + "/vlkdriver", &fd);
		ASSERT_GE(fd, 0);
		kids.back()->send(CTL_IOCTL, VLK_GET_CHANGED_RECORDS, (unsigned long long)fd, m.buf);
	}
	for (auto &k : kids) {
		ASSERT_TRUE(sleeps_in_driver((pid_t)k->where().tid, 30000))
			<< "caller " << k->pid() << " does not wait\n" << ksim::show_tasks();
		EXPECT_FALSE(k->reply_ready(0));
	}

	// The bridge still serves: a block device file reads.
	int fd = open((mnt_ + "/sda1").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	std::vector<char> block(4096);
	EXPECT_EQ(pread(fd, block.data(), block.size(), 0), (ssize_t)block.size());
	close(fd);

	// A signal to each caller (its handler does nothing) ends its wait
	// in the driver: the call comes back as in-process.
	for (auto &k : kids) {
		ASSERT_EQ(syscall(SYS_tgkill, k->pid(), (pid_t)k->where().tid, SIGUSR1), 0);
		ASSERT_TRUE(k->reply_ready(30000)) << "the signal did not end the wait of " << k->pid();
		long long r = -2;
		int err = 0;
		k->receive(&r, &err);
		EXPECT_EQ(r, model_r);
		EXPECT_EQ(err, model_err);
		EXPECT_EQ(k->peek(k->where().buf, sizeof(change_recrod_request)).substr(0, 16), model_rec.substr(0, 16))
			<< "size, tracking and inqueue as in-process";
	}
	for (auto &k : kids)
		k->end();
	EXPECT_TRUE(br.wait_closed("vlkdriver", 10000));
	br.stop();
}

// Host callers killed at random points of their calls (before a call
// began, while it waits in the driver, as it comes back), with SIGKILL
// alone or after a signal that ended a call or landed between two: each
// dies within a bound, as on the kernel. The bridge's interrupt can come
// before the call's thread started, and the host interrupts a request once.
TEST_F(ControlNode, HostCallersKilledAtAnyPointOfACallDie)
{
	VLK_NEED_FUSE();
	vlktest::world w;
	ASSERT_TRUE(w.module_loaded);
	vlkbridge::server br;
	ASSERT_EQ(start_bridge(br), 0);
	std::mt19937 rnd(20270104);
	const int children = 100, batch = 10;
	int died = 0;
	for (int first = 0; first < children; first += batch) {
		std::vector<std::unique_ptr<host_executor>> kids;
		for (int i = first; i < first + batch; i++) {
			kids.push_back(std::make_unique<host_executor>(mnt_ + "/vlkdriver", dir_ + "/cow" + std::to_string(i % batch)));
			host_executor &k = *kids.back();
			ctl_regions m = k.where();
			env e{m, k.cow_fd(), dir_};
			// Half wait in the driver for a record that never comes,
			// half make quick calls back to back.
			bool waits = i % 2 == 0;
			k.poke(m.buf, waits ? records_wait(m) : version()(e));
			k.send(CTL_IOCTL_LOOP, waits ? VLK_GET_CHANGED_RECORDS : VLK_GET_VERSION, (unsigned long long)k.ctl(),
			       m.buf);
		}
		for (size_t j = 0; j < kids.size(); j++) {
			host_executor &k = *kids[j];
			int i = first + (int)j;
			usleep(rnd() % 3000);
			if (i % 4 >= 2) {
				ASSERT_EQ(syscall(SYS_tgkill, k.pid(), (pid_t)k.where().tid, SIGUSR1), 0);
				usleep(rnd() % 3000);
			}
			ASSERT_EQ(kill(k.pid(), SIGKILL), 0);
		}
		for (auto &k : kids) {
			pid_t pid = k->pid();
			if (k->reaped_within(20000))
				died++;
			else
				ADD_FAILURE() << "child " << pid << " lives on after SIGKILL\n" << ksim::show_tasks();
		}
	}
	EXPECT_EQ(died, children);
	EXPECT_TRUE(br.wait_closed("vlkdriver", 10000));
	br.stop();
}

// Root's files, checked by the host: another user is refused at open and
// the bridge never sees the request. The path to them is open to that
// user (its group may list the directory), so the files are what refuse.
TEST_F(ControlNode, AUserThatIsNotRootIsRefusedAtOpenOfEveryFile)
{
	VLK_NEED_FUSE();
	vlktest::world w;
	ASSERT_TRUE(w.module_loaded);
	ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
	vlkbridge::server br;
	vlkbridge::options o;
	o.group = 65534;
	ASSERT_EQ(start_bridge(br, o), 0);
	// A snapshot device too, while its session lives.
	int id = start_sda1(w);
	ASSERT_GT(id, 0);
	std::string snap_name = "vlk" + std::to_string(id);
	ASSERT_TRUE(br.wait_node(snap_name, true, 10000));

	std::vector<std::string> files = br.node_names();
	EXPECT_NE(std::find(files.begin(), files.end(), "vlkdriver"), files.end());
	EXPECT_NE(std::find(files.begin(), files.end(), snap_name), files.end());
	size_t mark = ksim::klog::size();
	unsigned long long opens = br.counters().opens;
	for (const std::string &f : files) {
		SCOPED_TRACE(f);
		struct stat a;
		ASSERT_EQ(stat(br.path(f).c_str(), &a), 0);
		EXPECT_EQ(a.st_uid, 0u);
		EXPECT_EQ(a.st_mode & 077, 0u);
		for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
			// A child of ours that became nobody.
			int p[2];
			ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				int e = 0;
				if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
					e = -1;
				else if (open(br.path(f).c_str(), flags) >= 0)
					e = 0;
				else
					e = errno;
				(void)!write(p[1], &e, sizeof(e));
				_exit(0);
			}
			close(p[1]);
			int e = -2;
			EXPECT_EQ(read(p[0], &e, sizeof(e)), (ssize_t)sizeof(e));
			close(p[0]);
			int st;
			waitpid(pid, &st, 0);
			EXPECT_EQ(e, EACCES) << "flags " << flags << ": " << (e > 0 ? strerror(e) : "opened or no nobody");
		}
	}
	EXPECT_EQ(br.counters().opens, opens) << "an open reached the bridge";
	EXPECT_EQ(br.open_count("vlkdriver"), 0);
	for (const std::string &f : files)
		EXPECT_EQ(br.open_count(f), 0) << f;
	// Nothing reached the driver: no line from an open or a command.
	EXPECT_EQ(log_since(mark), std::vector<std::string>());
	w.as_agent([&] {
		snap_shot_request r;
		memset(&r, 0, sizeof(r));
		r.id = id;
		EXPECT_EQ(sys_ioctl(w.control(), VLK_STOP_VK, &r), 0);
	});
	br.stop();
}

// The kernel log's lines from mark on, each with its newline.
std::string text_since(size_t mark)
{
	std::string s;
	std::vector<ksim::log_line> all = ksim::klog::lines();
	for (size_t i = mark; i < all.size(); i++)
		s += all[i].text + "\n";
	return s;
}

// A snapshot device file opens in the driver under its opener's command
// name: the agent's handles never hold back a stop, anybody else's do,
// and the driver names them, as for openers in the model.
TEST_F(ControlNode, SnapshotDeviceFilesOpenUnderTheirOpenersName)
{
	VLK_NEED_FUSE();
	ksim::set_time_scale(50); // the stop's attempts a second apart
	vlktest::world w;
	ASSERT_TRUE(w.module_loaded);
	std::unique_ptr<host_executor> agent_kid, user_kid;
	vlkbridge::server br;
	ASSERT_EQ(start_bridge(br), 0);
	int id = start_sda1(w);
	ASSERT_EQ(id, 1);
	ASSERT_TRUE(br.wait_node("vlk1", true, 10000));
	auto stop = [&] {
		long r = -2;
		w.as_agent([&] {
			snap_shot_request q;
			memset(&q, 0, sizeof(q));
			q.id = id;
			r = sys_ioctl(w.control(), VLK_STOP_VK, &q);
		});
		return r;
	};

	size_t mark = ksim::klog::size();
	agent_kid = std::make_unique<host_executor>(mnt_ + "/vlkdriver", dir_ + "/cow-a");
	user_kid = std::make_unique<host_executor>(mnt_ + "/vlkdriver", dir_ + "/cow-u");
	agent_kid->name("mox-ctl");
	user_kid->name("ctl-user");
	long long afd = -1, ufd = -1;
	agent_kid->ask(CTL_OPEN, 0, O_RDONLY, 0, mnt_ + "/vlk1", &afd);
	user_kid->ask(CTL_OPEN, 0, O_RDONLY, 0, mnt_ + "/vlk1", &ufd);
	ASSERT_GE(afd, 0);
	ASSERT_GE(ufd, 0);
	std::string log = text_since(mark);
	EXPECT_NE(log.find(",mox-ctl\n"), std::string::npos) << log;
	EXPECT_NE(log.find("inc_device_user: 1,"), std::string::npos) << log;
	EXPECT_NE(log.find(",ctl-user\n"), std::string::npos) << log;

	// The user's handle holds the stop back, the agent's does not.
	mark = ksim::klog::size();
	long held = stop();
	log = text_since(mark);
	EXPECT_NE(log.find("on vlk1 with 1 users and 1 mox users."), std::string::npos) << log;
	EXPECT_EQ(held, -1) << "a stop held back by a handle that is not the agent's";
	EXPECT_EQ(br.open_count("vlk1"), 2);

	mark = ksim::klog::size();
	user_kid->ask(CTL_CLOSE, 0, (unsigned long long)ufd, 0);
	for (int i = 0; i < 10000 && text_since(mark).find("dec_device_user: 1,") == std::string::npos; i++)
		usleep(1000);
	log = text_since(mark);
	EXPECT_NE(log.find(",ctl-user\n"), std::string::npos) << "the release as its opener: " << log;
	EXPECT_EQ(stop(), 0) << "with only the agent's handle left";
	agent_kid->ask(CTL_CLOSE, 0, (unsigned long long)afd, 0);
	agent_kid->end();
	user_kid->end();
	EXPECT_TRUE(br.wait_closed("vlkdriver", 10000));
	br.stop();
}

// A control file inherited by a forked child serves the child as well, with
// the child's own memory: on the kernel both share one open file.
TEST_F(ControlNode, AControlFileInheritedByAForkedChildServesItToo)
{
	VLK_NEED_FUSE();
	vlktest::world w(quiet_world());
	ASSERT_TRUE(w.module_loaded);
	std::unique_ptr<host_executor> x;
	vlkbridge::server br;
	ASSERT_EQ(start_bridge(br), 0);
	x = std::make_unique<host_executor>(mnt_ + "/vlkdriver", dir_ + "/cow");
	x->name("mox-ctl");
	ctl_regions m = x->where();
	env e{m, x->cow_fd(), dir_};
	long long r = -2;
	int err = 0;
	x->poke(m.buf, version()(e));
	x->ask(CTL_FORK_IOCTL, VLK_GET_VERSION, (unsigned long long)x->ctl(), m.buf, std::string(), &r, &err);
	EXPECT_EQ(r, 0) << strerror(err);
	// A session started by the child is the parent's to see and stop.
	x->poke(m.buf, snap(0, 8, 1, CT)(e));
	x->ask(CTL_FORK_IOCTL, VLK_START_VK2, (unsigned long long)x->ctl(), m.buf, std::string(), &r, &err);
	EXPECT_EQ(r, 0) << strerror(err);
	x->poke(m.buf, one_int(-1)(e));
	x->call(VLK_GET_VK_LIST_COUNT, m.buf, &r, &err);
	EXPECT_EQ(r, 0);
	int count = -1;
	memcpy(&count, x->peek(m.buf, 4).data(), 4);
	EXPECT_EQ(count, 1);
	x->poke(m.buf, snap(ID)(e));
	x->call(VLK_STOP_VK, m.buf, &r, &err);
	EXPECT_EQ(r, 0);
	x->end();
	EXPECT_TRUE(br.wait_closed("vlkdriver", 10000));
	br.stop();
}

// The death of a host process is its files' release: when it held the
// driver's last open file, the last-close clean-up runs, and a collection
// made afterwards says tracking was lost.
TEST_F(ControlNode, AHostProcessThatDiesIsTheLastCloseOfTheControlDevice)
{
	VLK_NEED_FUSE();
	vlktest::world w(quiet_world());
	ASSERT_TRUE(w.module_loaded);
	std::unique_ptr<host_executor> a, b;
	vlkbridge::server br;
	ASSERT_EQ(start_bridge(br), 0);
	auto tracking = [&](host_executor &x) {
		ctl_regions m = x.where();
		env e{m, x.cow_fd(), dir_};
		long long r = -2;
		int err = 0;
		x.poke(m.buf, one_int(0)(e));
		x.call(VLK_UNBLOCK_CHANGE_RECORDS, m.buf, &r, &err);
		EXPECT_EQ(r, 0);
		x.poke(m.buf, records(8, IN_BUF, false)(e));
		x.call(VLK_GET_CHANGED_RECORDS, m.buf, &r, &err);
		EXPECT_GE(r, 0);
		change_recrod_request q;
		memcpy(&q, x.peek(m.buf, sizeof(q)).data(), sizeof(q));
		return q.tracking;
	};

	a = std::make_unique<host_executor>(mnt_ + "/vlkdriver", dir_ + "/cow-a");
	a->name("mox-ctl");
	ctl_regions m = a->where();
	env e{m, a->cow_fd(), dir_};
	long long r = -2;
	int err = 0;
	a->poke(m.buf, snap(0, 8, 1, CT)(e));
	a->call(VLK_START_VK2, m.buf, &r, &err);
	ASSERT_EQ(r, 0);
	EXPECT_EQ(tracking(*a), 1);

	a->end(); // SIGKILL: the host closes its files
	ASSERT_TRUE(br.wait_closed("vlkdriver", 10000));
	b = std::make_unique<host_executor>(mnt_ + "/vlkdriver", dir_ + "/cow-b");
	b->name("mox-ctl");
	EXPECT_EQ(tracking(*b), 0) << "the last close marks the tracking of every session lost";
	m = b->where();
	e = env{m, b->cow_fd(), dir_};
	b->poke(m.buf, snap(ID)(e));
	b->call(VLK_STOP_VK, m.buf, &r, &err);
	EXPECT_EQ(r, 0);
	b->end();
	EXPECT_TRUE(br.wait_closed("vlkdriver", 10000));
	br.stop();
}

} // namespace
