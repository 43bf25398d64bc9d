// Host programs around the daemon for the end-to-end cases.

#include "tests/support/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vlksim/backup.h"
#include "bridge/bridge.h"
#include "bridge/hostos.h"

extern char **environ;

namespace e2e {

namespace {

namespace fs = std::filesystem;
namespace bh = vlkbridge::hostos;
using vlkdtest::status_of;

constexpr unsigned long long CHUNK = 65536;
constexpr int TOOL_MS = 120000;

} // namespace

bool host_ready(bool ext4, std::string *why)
{
	if (ext4)
		return bh::ext4_available(why);
	return vlkbridge::fuse_available(why);
}

bool wait_for(const std::function<bool()> &cond, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		if (cond())
			return true;
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

// ---- child ----

child::~child()
{
	if (pid_ > 0) {
		kill(pid_, SIGCONT);
		kill(pid_, SIGKILL);
		wait();
	}
}

bool child::start(const std::vector<std::string> &argv, const std::string &out_dir)
{
	static int serial = 0;
	std::string n = std::to_string(getpid()) + "." + std::to_string(++serial);
	out_ = out_dir + "/child." + n + ".out";
	err_ = out_dir + "/child." + n + ".err";
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	std::vector<std::string> a = argv;
	std::vector<char *> av;
	for (auto &s : a)
		av.push_back(s.data());
	av.push_back(nullptr);
	int r = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (r != 0)
		pid_ = -1;
	return r == 0;
}

bool child::running()
{
	if (pid_ <= 0)
		return false;
	int st = 0;
	pid_t r = waitpid(pid_, &st, WNOHANG);
	if (r == 0)
		return true;
	status_ = r == pid_ ? status_of(st) : -1;
	pid_ = -1;
	return false;
}

int child::signal(int sig)
{
	return pid_ > 0 ? kill(pid_, sig) : -1;
}

ran child::wait()
{
	if (pid_ > 0) {
		int st = 0;
		pid_t r;
		while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR)
			;
		status_ = r == pid_ ? status_of(st) : -1;
		pid_ = -1;
	}
	ran out;
	out.status = status_;
	out.out = slurp(out_);
	out.err = slurp(err_);
	return out;
}

// ---- records and images ----

std::vector<json> records(const std::string &path)
{
	std::vector<json> v;
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);) {
		if (line.empty())
			continue;
		try {
			v.push_back(json::parse(line));
		} catch (const std::exception &) {
			break; // a line still being written
		}
	}
	return v;
}

std::string check_writer_image(const std::string &path, const json &record)
{
	std::vector<u64> gens = record.at("generations").get<std::vector<u64>>();
	unsigned long long first = record.at("first_block").get<unsigned long long>();
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "cannot open " + path + ": " + strerror(errno);
	struct stat st;
	fstat(fd, &st);
	std::vector<unsigned char> buf(CHUNK);
	std::string bad;
	for (unsigned long long c = 0; (off_t)(c * CHUNK) < st.st_size && bad.empty(); c++) {
		ssize_t n = pread(fd, buf.data(), CHUNK, (off_t)(c * CHUNK));
		if (n != (ssize_t)CHUNK) {
			bad = "short read of chunk " + std::to_string(c);
			break;
		}
		std::string why;
		if (vlksim::check_chunk(buf.data(), c, first, gens, &why))
			bad = "chunk " + std::to_string(c) + ": " + why;
	}
	close(fd);
	return bad;
}

std::string judge_ext4_image(const std::string &image, const json &record, const std::string &work_dir)
{
	if (record.contains("error"))
		return "the freeze record says: " + record["error"].get<std::string>();
	std::map<std::string, vlkbridge::workload::file_sum> want, got;
	for (auto it = record.at("files").begin(); it != record.at("files").end(); ++it) {
		vlkbridge::workload::file_sum s;
		s.size = it.value().at("size").get<unsigned long long>();
		s.hash = std::stoull(it.value().at("hash").get<std::string>(), nullptr, 16);
		want[it.key()] = s;
	}
	std::string out;
	int st = bh::run_tool({"e2fsck", "-fn", image}, &out, TOOL_MS);
	if (st != 0)
		return "e2fsck -fn " + image + " exited " + std::to_string(st) + ":\n" + out;
	std::string dir = work_dir + "/judge";
	fs::create_directories(dir);
	bh::loop_device ld;
	std::string err;
	if (bh::loop_attach(image, true, &ld, &err) != 0)
		return "loop device for " + image + ": " + err;
	std::string bad;
	if (bh::mount_fs(ld.path, dir, "ext4", true, "noload", &err) != 0) {
		bad = err;
	} else {
		if (!vlkbridge::workload::tree_sums(dir, &got, &err))
			bad = "checksums of " + image + ": " + err;
		std::string e2;
		if (bh::umount_fs(ld.path, dir, 30000, &e2) != 0)
			bad += (bad.empty() ? "" : "; ") + e2;
	}
	std::string e3;
	if (bh::loop_detach(ld, 10000, &e3) != 0)
		bad += (bad.empty() ? "" : "; ") + e3;
	if (!bad.empty())
		return bad;
	vlkbridge::workload::tree_diff d = vlkbridge::workload::compare_sums(want, got);
	if (d.count())
		return std::to_string(d.count()) + " of " + std::to_string(want.size()) +
		       " files differ from the freeze moment (" + d.first() + ")";
	if (want.empty())
		return "the freeze record names no file";
	return "";
}

bool flip_byte(const std::string &path, unsigned long long at)
{
	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return false;
	unsigned char c = 0;
	bool ok = pread(fd, &c, 1, (off_t)at) == 1;
	c ^= 0x5a;
	ok = ok && pwrite(fd, &c, 1, (off_t)at) == 1;
	close(fd);
	return ok;
}

// ---- world ----

world::world()
{
	char t[] = "/tmp/vlk_e2e_XXXXXX";
	if (mkdtemp(t))
		tmp = t;
	bridge = tmp + "/bridge";
	klog = tmp + "/klog";
	record = tmp + "/record";
	mnt = tmp + "/mnt";
	state = tmp + "/state";
	repo = tmp + "/repo";
	ran r = vlkdtest::run({VLKBACKUP_PATH, "init", repo});
	if (r.status != 0)
		ADD_FAILURE() << "vlkbackup init " << repo << ": " << r.err;
}

world::~world()
{
	if (tmp.empty())
		return;
	if (d.running()) {
		stop_tracker();
		d.stop(SIGTERM);
	}
	// Nothing of ours may stay mounted before the directory goes.
	if (vlkdtest::mounts_under(tmp).empty()) {
		std::error_code ec;
		fs::remove_all(tmp, ec);
	}
}

bool world::start(const std::vector<std::string> &args)
{
	std::vector<std::string> a = args;
	a.insert(a.end(), {"--dir", bridge, "--klog", klog});
	d.dir = bridge;
	return d.start(a) && d.wait_serving();
}

bool world::start_with_writer(const std::vector<std::string> &more)
{
	std::vector<std::string> a = {"--disk", "sda:64M:32M,+", "--writer", "sda1", "--writer-record", record};
	a.insert(a.end(), more.begin(), more.end());
	return start(a);
}

bool world::start_with_ext4(unsigned mib, const std::vector<std::string> &more)
{
	std::vector<std::string> a = {"--disk",	      "sda:" + std::to_string(mib) + "M:+", "--ext4", "sda1:" + mnt,
				      "--mkfs-ext4",  "--ext4-record", record};
	a.insert(a.end(), more.begin(), more.end());
	return start(a);
}

std::vector<std::string> world::vlkbackup_argv(const std::vector<std::string> &args) const
{
	std::vector<std::string> a = {VLKBACKUP_PATH, "--bridge", bridge, "--state", state, "--repo", repo};
	a.insert(a.end(), args.begin(), args.end());
	return a;
}

ran world::vlkbackup(const std::vector<std::string> &args)
{
	return vlkdtest::run(vlkbackup_argv(args));
}

ran world::minimal(unsigned minor, const std::string &cow_dir)
{
	return vlkdtest::run({MINIMAL_PATH, bridge, "8", std::to_string(minor), cow_dir});
}

int world::arm(const std::string &lines)
{
	int fd = open((bridge + "/faults").c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	ssize_t n = write(fd, lines.data(), lines.size());
	int e = n == (ssize_t)lines.size() ? 0 : (n < 0 ? errno : EIO);
	close(fd);
	return e;
}

std::string world::fault_list() const
{
	return slurp(bridge + "/faults");
}

std::vector<json> world::wait_records(size_t n, int timeout_ms)
{
	std::vector<json> v;
	wait_for(
		[&] {
			v = records(record);
			return v.size() >= n;
		},
		timeout_ms);
	return v;
}

bool world::wait_klog(const std::string &needle, int timeout_ms, size_t from)
{
	return wait_for(
		[&] {
			std::string text = slurp(klog);
			return text.size() > from && text.find(needle, from) != std::string::npos;
		},
		timeout_ms);
}

std::string world::klog_text() const
{
	return slurp(klog);
}

json world::sessions()
{
	ran r = vlkbackup({"--json", "sessions"});
	if (r.status != 0)
		return json{{"error", r.err}};
	try {
		return json::parse(r.out)["sessions"];
	} catch (const std::exception &) {
		return json{{"error", r.out}};
	}
}

void world::stop_tracker()
{
	if (fs::exists(state + "/state.json"))
		vlkbackup({"track", "--stop"});
}

std::string restored_against(world &w, const std::string &id, const json &record)
{
	std::string img = w.tmp + "/restored.img";
	fs::remove(img);
	ran r = w.vlkbackup({"restore", id, "--to", img});
	if (r.status != 0)
		return "restore of " + id + " failed: " + r.err;
	std::string why = check_writer_image(img, record);
	fs::remove(img);
	return why;
}

void world::expect_nothing_left()
{
	EXPECT_EQ(vlkdtest::mounts_under(tmp), std::vector<std::string>()) << "left mounted";
	EXPECT_EQ(vlkdtest::loops_under(tmp), std::vector<std::string>()) << "loop devices left bound";
}

void world::stop_cleanly()
{
	stop_tracker();
	int st = d.stop(SIGTERM);
	std::string err = d.err();
	std::string log = klog_text();
	EXPECT_EQ(st, 0) << err;
	EXPECT_NE(err.find("vlkd: stopped\n"), std::string::npos) << err;
	EXPECT_EQ(err.find("debug reports"), std::string::npos) << err;
	EXPECT_EQ(err.find("cannot unload"), std::string::npos) << err;
	EXPECT_EQ(log.find("ksim: BUG"), std::string::npos) << log;
	EXPECT_NE(log.find("vlk driver has been shutdown."), std::string::npos) << log;
	expect_nothing_left();
}

} // namespace e2e
