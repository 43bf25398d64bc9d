// The host bridge: the model's block devices as files of a FUSE directory,
// host reads and writes served as the model's system calls by threads of
// the bridge's model process, further nodes with their own operations.
//
// Needs FUSE on the host; without it the cases skip and say why, unless
// VLK_HOST_EXT4=require makes that a failure.

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "kernel/block/bio.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"

#include <gtest/gtest.h>

#include "tests/support/host_needs.h"

namespace {

// Every line the bridge logged, for assertions.
struct log_lines {
	std::mutex m;
	std::vector<std::string> lines;
	std::function<void(const std::string &)> sink()
	{
		return [this](const std::string &s) {
			std::lock_guard<std::mutex> g(m);
			lines.push_back(s);
		};
	}
};

class Bridge : public testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vlkbridge-test-XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir_ = tmpl;
		ksim::simdisk_options d;
		d.name = "sda";
		d.sectors = 8192; // 4 MiB
		d.partitions = {{1, 2048, 4096}, {2, 6144, 2048}};
		disk_ = ksim::simdisk::create(d);
		ASSERT_TRUE(disk_);
	}

	void TearDown() override
	{
		br_.stop();
		for (ksim::simdisk *d : {disk_, extra_})
			if (d)
				d->destroy();
		// Our mount must be gone before the directory can be.
		std::ifstream in("/proc/mounts");
		std::string line;
		while (std::getline(in, line))
			EXPECT_EQ(line.find(" " + dir_ + " "), std::string::npos) << "left mounted: " << line;
		rmdir(dir_.c_str());
	}

	int start(vlkbridge::options o = vlkbridge::options())
	{
		o.mountpoint = dir_;
		o.log = log_.sink();
		std::string err;
		int r = br_.start(o, &err);
		EXPECT_EQ(r, 0) << err;
		return r;
	}

	std::string file(const std::string &name) const { return dir_ + "/" + name; }

	std::set<std::string> listing() const
	{
		std::set<std::string> out;
		for (auto &e : std::filesystem::directory_iterator(dir_))
			out.insert(e.path().filename().string());
		return out;
	}

	std::string dir_;
	ksim::simdisk *disk_ = nullptr;
	ksim::simdisk *extra_ = nullptr;
	vlkbridge::server br_;
	log_lines log_;
};

TEST_F(Bridge, PublishesDisksAndPartitionsWithTheirSizes)
{
	VLK_NEED_FUSE();
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(listing(), (std::set<std::string>{"kmsg", "sda", "sda1", "sda2"}));
	struct stat a;
	struct {
		const char *name;
		off_t size;
	} rows[] = {{"sda", 8192 * 512}, {"sda1", 4096 * 512}, {"sda2", 2048 * 512}};
	for (auto &r : rows) {
		ASSERT_EQ(stat(file(r.name).c_str(), &a), 0) << r.name;
		EXPECT_TRUE(S_ISREG(a.st_mode)) << r.name;
		EXPECT_EQ(a.st_size, r.size) << r.name;
		EXPECT_EQ(a.st_mode & 0777, 0600u) << r.name;
	}
	// Nothing can be made in the directory.
	EXPECT_LT(open(file("new").c_str(), O_CREAT | O_WRONLY, 0600), 0);
	EXPECT_LT(unlink(file("sda1").c_str()), 0);
	EXPECT_LT(truncate(file("sda1").c_str(), 4096), 0);
}

TEST_F(Bridge, HostWritesAndReadsReachTheModelDiskAtThePartitionOffset)
{
	VLK_NEED_FUSE();
	// Every bio of the host's write comes from a thread of the bridge's
	// model process, through the disk's queue.
	std::atomic<int> bios{0}, foreign{0};
	disk_->set_bio_hook([&](const ksim::simdisk_bio_record &r) {
		if (r.rw != WRITE)
			return;
		bios++;
		if (!current->process || strcmp(current->process->comm, "vlkbridge"))
			foreign++;
	});
	ASSERT_EQ(start(), 0);
	int fd = open(file("sda1").c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << strerror(errno);
	// Unaligned, across sectors and pages, and a large one split by the
	// host into several requests.
	struct {
		off_t pos;
		size_t len;
	} rows[] = {{0, 512}, {1000, 3000}, {4095, 2}, {65536 * 3 - 7, 200000}, {4096 * 512 - 100, 100}};
	unsigned seed = 7;
	for (auto &r : rows) {
		std::vector<unsigned char> want(r.len), got(r.len);
		for (auto &b : want)
			b = (unsigned char)(seed = seed * 1103515245 + 12345) >> 16;
		ASSERT_EQ(pwrite(fd, want.data(), r.len, r.pos), (ssize_t)r.len) << r.pos << " " << strerror(errno);
		disk_->read(2048 * 512 + r.pos, got.data(), r.len);
		EXPECT_EQ(got, want) << "written at " << r.pos;
		// And back the other way: the model's content seen by the host.
		for (auto &b : want)
			b ^= 0xa5;
		disk_->write(2048 * 512 + r.pos, want.data(), r.len);
		ASSERT_EQ(pread(fd, got.data(), r.len, r.pos), (ssize_t)r.len);
		EXPECT_EQ(got, want) << "read at " << r.pos;
	}
	// Past the end: nothing read, a write refused.
	char c = 0;
	EXPECT_EQ(pread(fd, &c, 1, 4096 * 512), 0);
	EXPECT_LT(pwrite(fd, &c, 1, 4096 * 512), 0);
	// Nothing beyond the partition was touched.
	std::vector<unsigned char> after(512), zero(512, 0);
	disk_->read(6144 * 512, after.data(), after.size());
	EXPECT_EQ(after, zero);
	close(fd);
	EXPECT_GT(bios.load(), 0);
	EXPECT_EQ(foreign.load(), 0);
	EXPECT_TRUE(br_.wait_closed("sda1", 5000));
	vlkbridge::stats s = br_.counters();
	EXPECT_GE(s.write_bytes, 200000u);
	disk_->set_bio_hook(nullptr);
}

TEST_F(Bridge, DevicesComeAndGoWithTheirDisks)
{
	VLK_NEED_FUSE();
	ASSERT_EQ(start(), 0);
	ksim::simdisk_options d;
	d.name = "sdb";
	d.major = 8;
	d.first_minor = 16;
	d.sectors = 4096;
	d.partitions = {{1, 2048, 2048}};
	extra_ = ksim::simdisk::create(d);
	ASSERT_TRUE(extra_);
	EXPECT_TRUE(br_.wait_node("sdb1", true, 1000));
	EXPECT_EQ(listing(), (std::set<std::string>{"kmsg", "sda", "sda1", "sda2", "sdb", "sdb1"}));
	// A host file open while its disk goes keeps its descriptor; the name
	// is gone for new opens at once.
	int fd = open(file("sdb1").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	extra_->destroy();
	extra_ = nullptr;
	struct stat a;
	EXPECT_NE(stat(file("sdb1").c_str(), &a), 0);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_NE(stat(file("sdb").c_str(), &a), 0);
	char buf[512];
	EXPECT_LT(pread(fd, buf, sizeof(buf), 0), 0) << "a read of a deleted disk must fail";
	close(fd);
	EXPECT_EQ(listing(), (std::set<std::string>{"kmsg", "sda", "sda1", "sda2"}));
}

TEST_F(Bridge, SnapshotDeviceFilesAreReadOnlyUnlessAsked)
{
	VLK_NEED_FUSE();
	for (bool writable : {false, true}) {
		SCOPED_TRACE(writable ? "snapshots_writable" : "default");
		vlkbridge::options o;
		o.snapshots_writable = writable;
		ASSERT_EQ(start(o), 0);
		ksim::simdisk_options d;
		d.name = "vlk7";
		d.major = 121;
		d.first_minor = 7;
		d.minors = 1;
		d.sectors = 256;
		extra_ = ksim::simdisk::create(d);
		ASSERT_TRUE(extra_);
		ASSERT_TRUE(br_.wait_node("vlk7", true, 1000));
		struct stat a;
		ASSERT_EQ(stat(file("vlk7").c_str(), &a), 0);
		EXPECT_EQ(a.st_mode & 0777, writable ? 0600u : 0400u);
		int fd = open(file("vlk7").c_str(), O_RDWR);
		if (writable) {
			EXPECT_GE(fd, 0);
		} else {
			EXPECT_LT(fd, 0);
			EXPECT_EQ(errno, EROFS);
		}
		if (fd >= 0)
			close(fd);
		fd = open(file("vlk7").c_str(), O_RDONLY);
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			close(fd);
		br_.wait_closed("vlk7", 5000);
		extra_->destroy();
		extra_ = nullptr;
		br_.stop();
	}
}

// A node of a program's own: runs on the serving threads with the caller.
class echo_node : public vlkbridge::node_ops {
public:
	std::atomic<int> opens{0}, releases{0};
	std::atomic<pid_t> last_pid{0};
	std::atomic<bool> on_model_thread{true};
	std::mutex m;
	std::shared_ptr<vlkbridge::poll_waker> waker;
	std::atomic<bool> ready{false};

	void seen(const vlkbridge::caller &c)
	{
		last_pid = c.pid;
		if (!current->process || strcmp(current->process->comm, "vlkbridge"))
			on_model_thread = false;
	}
	int open(const vlkbridge::caller &c, int, uint64_t *h) override
	{
		seen(c);
		*h = 40 + opens++;
		return 0;
	}
	void release(const vlkbridge::caller &c, uint64_t) override
	{
		seen(c);
		releases++;
	}
	long read(const vlkbridge::caller &c, uint64_t h, void *buf, size_t n, long long pos) override
	{
		seen(c);
		std::string s = "handle " + std::to_string(h) + " at " + std::to_string(pos) + "\n";
		if ((size_t)pos >= s.size())
			return 0;
		size_t k = std::min(n, s.size() - (size_t)pos);
		memcpy(buf, s.data() + pos, k);
		return (long)k;
	}
	long write(const vlkbridge::caller &c, uint64_t, const void *, size_t n, long long) override
	{
		seen(c);
		return n > 10 ? -ENOSPC : (long)n;
	}
	long ioctl(const vlkbridge::caller &c, uint64_t, const vlkbridge::ioctl_request &rq, void *out) override
	{
		seen(c);
		if (rq.cmd != _IOWR('e', 1, int) || rq.in_size != sizeof(int) || rq.out_size != sizeof(int))
			return -ENOTTY;
		int v;
		memcpy(&v, rq.in, sizeof(v));
		v *= 3;
		memcpy(out, &v, sizeof(v));
		return 5;
	}
	unsigned int poll(const vlkbridge::caller &c, uint64_t, std::shared_ptr<vlkbridge::poll_waker> w) override
	{
		seen(c);
		if (ready)
			return POLLIN;
		std::lock_guard<std::mutex> g(m);
		waker = std::move(w);
		return 0;
	}
	void make_ready()
	{
		ready = true;
		std::lock_guard<std::mutex> g(m);
		if (waker)
			waker->wake();
	}
};

TEST_F(Bridge, ProgramNodesGetTheCallerAndEveryOperation)
{
	VLK_NEED_FUSE();
	vlkbridge::options o;
	o.publish_block_devices = false;
	ASSERT_EQ(start(o), 0);
	EXPECT_EQ(listing(), std::set<std::string>{"kmsg"});
	auto ops = std::make_shared<echo_node>();
	vlkbridge::node_spec s;
	s.name = "echo";
	s.mode = 0640;
	s.size = 0;
	s.direct_io = true;
	s.ops = ops;
	ASSERT_EQ(br_.add_node(s), 0);
	EXPECT_EQ(br_.add_node(s), -EEXIST);
	for (const char *bad : {"", ".", "..", "a/b"}) {
		vlkbridge::node_spec b = s;
		b.name = bad;
		EXPECT_EQ(br_.add_node(b), -EINVAL) << "name '" << bad << "'";
	}
	struct stat a;
	ASSERT_EQ(stat(file("echo").c_str(), &a), 0);
	EXPECT_EQ(a.st_mode & 0777, 0640u);

	int fd = open(file("echo").c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << strerror(errno);
	char buf[64] = {};
	ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
	EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "handle 40 at 0\n");
	EXPECT_EQ(pwrite(fd, "abc", 3, 0), 3);
	EXPECT_LT(pwrite(fd, "0123456789abc", 13, 0), 0);
	EXPECT_EQ(errno, ENOSPC);
	int v = 14;
	EXPECT_EQ(ioctl(fd, _IOWR('e', 1, int), &v), 5);
	EXPECT_EQ(v, 42);
	EXPECT_LT(ioctl(fd, _IOWR('e', 2, int), &v), 0);
	EXPECT_EQ(errno, ENOTTY);
	EXPECT_EQ(ops->last_pid.load(), getpid());

	// poll: not ready, then woken from another thread.
	struct pollfd p = {fd, POLLIN, 0};
	EXPECT_EQ(::poll(&p, 1, 0), 0);
	std::thread later([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		ops->make_ready();
	});
	p.revents = 0;
	EXPECT_EQ(::poll(&p, 1, 10000), 1);
	EXPECT_TRUE(p.revents & POLLIN);
	later.join();
	close(fd);
	EXPECT_TRUE(br_.wait_closed("echo", 5000));
	EXPECT_EQ(ops->opens.load(), 1);
	EXPECT_EQ(ops->releases.load(), 1);
	EXPECT_TRUE(ops->on_model_thread.load());

	ASSERT_EQ(br_.remove_node("echo"), 0);
	EXPECT_NE(stat(file("echo").c_str(), &a), 0);
	EXPECT_EQ(br_.remove_node("echo"), -ENOENT);
}

TEST_F(Bridge, StopCutsOffAFileTheHostStillHolds)
{
	VLK_NEED_FUSE();
	ASSERT_EQ(start(), 0);
	int fd = open(file("sda2").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[512];
	ASSERT_EQ(pread(fd, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
	auto t0 = std::chrono::steady_clock::now();
	br_.stop(200);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
	EXPECT_LT(pread(fd, buf, sizeof(buf), 0), 0);
	close(fd);
	bool said = false;
	for (auto &l : log_.lines)
		said |= l.find("still open") != std::string::npos;
	EXPECT_TRUE(said);
}

// A node whose every operation fails with the code it is set to.
struct failing_node : vlkbridge::node_ops {
	std::atomic<long> code{0};
	int open(const vlkbridge::caller &, int, uint64_t *h) override
	{
		*h = 0;
		return (int)code.load();
	}
	long read(const vlkbridge::caller &, uint64_t, void *, size_t, long long) override { return code; }
	long write(const vlkbridge::caller &, uint64_t, const void *, size_t, long long) override { return code; }
	long ioctl(const vlkbridge::caller &, uint64_t, const vlkbridge::ioctl_request &, void *) override
	{
		return code;
	}
};

// The kernel's codes for a call cut short by a signal reach a host caller
// as EINTR, as a real system call's would (never EIO); a command nobody
// handles as ENOTTY; other codes the host cannot carry as EIO. For every
// operation, served on a serving thread or on a thread of its own.
TEST_F(Bridge, TheKernelsOwnCodesReachTheHostAsASystemCallsWould)
{
	VLK_NEED_FUSE();
	vlkbridge::options o;
	o.publish_block_devices = false;
	ASSERT_EQ(start(o), 0);
	auto ops = std::make_shared<failing_node>();
	for (bool own_thread : {false, true}) {
		vlkbridge::node_spec n;
		n.name = own_thread ? "threaded" : "served";
		n.ioctl_thread = own_thread;
		n.ops = ops;
		ASSERT_EQ(br_.add_node(n), 0);
	}
	const struct {
		long code;
		int host;
	} cases[] = {
		{-512, EINTR}, // ERESTARTSYS
		{-513, EINTR}, // ERESTARTNOINTR
		{-514, EINTR}, // ERESTARTNOHAND
		{-516, EINTR}, // ERESTART_RESTARTBLOCK
		{-515, ENOTTY}, // ENOIOCTLCMD
		{-EINTR, EINTR},
		{-ENOSPC, ENOSPC},
		{-600, EIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "code " << c.code);
		ops->code = c.code;
		EXPECT_LT(open(file("served").c_str(), O_RDWR), 0);
		EXPECT_EQ(errno, c.host) << "open: " << strerror(errno);
		ops->code = 0;
		for (const char *name : {"served", "threaded"}) {
			SCOPED_TRACE(name);
			int fd = open(file(name).c_str(), O_RDWR);
			ASSERT_GE(fd, 0) << strerror(errno);
			ops->code = c.code;
			char b[16] = {};
			EXPECT_LT(pread(fd, b, sizeof(b), 0), 0);
			EXPECT_EQ(errno, c.host) << "read: " << strerror(errno);
			EXPECT_LT(pwrite(fd, b, sizeof(b), 0), 0);
			EXPECT_EQ(errno, c.host) << "write: " << strerror(errno);
			int v = 0;
			EXPECT_LT(ioctl(fd, _IOWR('f', 1, int), &v), 0);
			EXPECT_EQ(errno, c.host) << "ioctl: " << strerror(errno);
			ops->code = 0;
			close(fd);
		}
	}
}

// What a child of ours that became nobody (uid and gid 65534) got from fn:
// 0 or an errno; -1 when it could not become nobody.
int as_nobody(const std::function<int()> &fn)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return -2;
	pid_t pid = fork();
	if (pid == 0) {
		int e = -1;
		if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
			e = fn();
		(void)!write(p[1], &e, sizeof(e));
		_exit(0);
	}
	close(p[1]);
	int e = -2;
	if (pid < 0 || read(p[0], &e, sizeof(e)) != (ssize_t)sizeof(e))
		e = -2;
	close(p[0]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	return e;
}

int errno_of(int r)
{
	return r < 0 ? errno : 0;
}

int list_dir(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return errno;
	closedir(d);
	return 0;
}

// The directory is root's 0700: another user neither lists it nor reaches
// a file in it. With a group it is that group's 0750: its members list it,
// and the host still refuses them every file (root's 0600) before the
// bridge sees an open.
TEST_F(Bridge, OnlyRootListsTheDirectoryAndAGroupMayBeLetIn)
{
	VLK_NEED_FUSE();
	ASSERT_EQ(start(), 0);
	struct stat a;
	ASSERT_EQ(stat(dir_.c_str(), &a), 0);
	EXPECT_EQ(a.st_mode & 07777, 0700u);
	EXPECT_EQ(a.st_uid, 0u);
	EXPECT_EQ(chmod(dir_.c_str(), 0755), -1) << "the directory's mode is not the host's to change";
	EXPECT_EQ(as_nobody([&] { return list_dir(dir_); }), EACCES);
	EXPECT_EQ(as_nobody([&] { return errno_of(open(file("sda").c_str(), O_RDONLY)); }), EACCES);
	br_.stop();

	vlkbridge::options o;
	o.group = 65534;
	ASSERT_EQ(start(o), 0);
	ASSERT_EQ(stat(dir_.c_str(), &a), 0);
	EXPECT_EQ(a.st_mode & 07777, 0750u);
	EXPECT_EQ(a.st_gid, 65534u);
	EXPECT_EQ(as_nobody([&] { return list_dir(dir_); }), 0);
	unsigned long long opens = br_.counters().opens;
	for (const char *f : {"sda", "sda1", "kmsg"})
		for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
			SCOPED_TRACE(testing::Message() << f << " flags " << flags);
			EXPECT_EQ(as_nobody([&] { return errno_of(open(file(f).c_str(), flags)); }), EACCES);
		}
	EXPECT_EQ(br_.counters().opens, opens) << "the host's checks refuse before the bridge";
	// Root's open does reach the bridge: the counter counts.
	int fd = open(file("sda").c_str(), O_RDONLY);
	EXPECT_GE(fd, 0);
	close(fd);
	EXPECT_EQ(br_.counters().opens, opens + 1);
}

// The kernel log as a file: root reads it whole, "<level>text" a line,
// nobody writes it, and with the host's checks off the node still refuses
// another user itself.
TEST_F(Bridge, TheKernelLogIsAFileOnlyRootReads)
{
	VLK_NEED_FUSE();
	vlkbridge::options o;
	o.group = 65534;
	o.host_permission_checks = false;
	ASSERT_EQ(start(o), 0);
	struct stat a;
	ASSERT_EQ(stat(file("kmsg").c_str(), &a), 0);
	EXPECT_EQ(a.st_mode & 07777, 0400u);
	EXPECT_EQ(a.st_uid, 0u);
	std::string mark = "bridge test: a line of its own " + std::to_string(getpid());
	printk(KERN_ERR "%s\n", mark.c_str());
	std::string got;
	{
		int fd = open(file("kmsg").c_str(), O_RDONLY);
		ASSERT_GE(fd, 0) << strerror(errno);
		char buf[100]; // small reads: the text stays whole across them
		ssize_t n;
		while ((n = read(fd, buf, sizeof(buf))) > 0)
			got.append(buf, (size_t)n);
		close(fd);
	}
	EXPECT_EQ(got, ksim::klog::dump());
	EXPECT_NE(got.find("<3>" + mark + "\n"), std::string::npos) << got;
	// A reader that noted the size before a call reads what came after.
	ASSERT_EQ(stat(file("kmsg").c_str(), &a), 0);
	EXPECT_EQ((size_t)a.st_size, got.size());
	printk(KERN_INFO "bridge test: after the mark\n");
	{
		int fd = open(file("kmsg").c_str(), O_RDONLY);
		ASSERT_GE(fd, 0);
		char buf[200] = {};
		ssize_t n = pread(fd, buf, sizeof(buf) - 1, a.st_size);
		close(fd);
		EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "<6>bridge test: after the mark\n");
	}
	EXPECT_LT(open(file("kmsg").c_str(), O_WRONLY), 0);
	EXPECT_EQ(errno, EROFS);
	unsigned long long opens = br_.counters().opens;
	EXPECT_EQ(as_nobody([&] { return errno_of(open(file("kmsg").c_str(), O_RDONLY)); }), EACCES);
	EXPECT_EQ(br_.counters().opens, opens + 1) << "the node's own check refused";
}

} // namespace
