// The model side of the bridge: the serving threads as threads of one model
// process, and the model's block devices published as nodes whose reads and
// writes are the model's system calls on the device nodes.

#include "bridge/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "bridge/fuse_dir.h"
#include "bridge/hostos.h"
#include "kernel/block/watch.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

namespace vlkbridge {

namespace {

// "vlk" followed by digits: a snapshot device of the driver.
bool snapshot_name(const char *n)
{
	if (strncmp(n, "vlk", 3) || !n[3])
		return false;
	for (const char *p = n + 3; *p; p++)
		if (*p < '0' || *p > '9')
			return false;
	return true;
}

// The command name of host thread tid, empty when it cannot be read.
std::string host_comm(pid_t tid)
{
	if (tid <= 0)
		return {};
	char path[64], buf[64];
	snprintf(path, sizeof(path), "/proc/%d/comm", (int)tid);
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
	::close(fd);
	if (n <= 0)
		return {};
	std::string c(buf, (size_t)n);
	while (!c.empty() && (c.back() == '\n' || c.back() == '\r'))
		c.pop_back();
	return c;
}

// Runs fn with the calling task named name (when there is one): the driver
// tells its agent ("mox...") and names its openers by the command name of
// the task that calls.
template <class F>
void as_named(const std::string &name, F fn)
{
	char saved[TASK_COMM_LEN] = {};
	bool renamed = !name.empty();
	if (renamed) {
		task_lock(current);
		memcpy(saved, current->comm, sizeof(saved));
		strncpy(current->comm, name.c_str(), TASK_COMM_LEN - 1);
		current->comm[TASK_COMM_LEN - 1] = '\0';
		task_unlock(current);
	}
	fn();
	if (renamed) {
		task_lock(current);
		memcpy(current->comm, saved, sizeof(saved));
		task_unlock(current);
	}
}

// A model block device: every open is an open of its node by number, so a
// name taken over by another device later is never reached by mistake.
//
// The node's file belongs to the serving process, not to the host process
// that opened it, for a host file outlives its opener (a loop device keeps
// it after losetup is gone). The driver still sees the opener: open, every
// transfer and the release run under the opener's command name.
class blockdev_ops : public node_ops {
public:
	blockdev_ops(dev_t dev, bool readonly) : dev_(dev), readonly_(readonly) {}

	int open(const caller &c, int flags, uint64_t *handle) override
	{
		int acc = flags & O_ACCMODE;
		if (readonly_ && acc != O_RDONLY)
			return -EROFS;
		char path[64];
		snprintf(path, sizeof(path), "/dev/block/%u:%u", MAJOR(dev_), MINOR(dev_));
		auto *f = new bdev_file;
		f->comm = host_comm(c.pid);
		int err = 0;
		as_named(f->comm, [&] {
			f->fd = sys_open(path, acc);
			err = errno;
		});
		if (f->fd < 0) {
			delete f;
			return -err;
		}
		*handle = (uint64_t)f;
		return 0;
	}
	void release(const caller &, uint64_t handle) override
	{
		auto *f = (bdev_file *)handle;
		as_named(f->comm, [f] { sys_close(f->fd); });
		delete f;
	}
	long read(const caller &, uint64_t handle, void *buf, size_t count, long long pos) override
	{
		auto *f = (bdev_file *)handle;
		long r = 0;
		as_named(f->comm, [&] {
			r = sys_pread64(f->fd, buf, count, pos);
			if (r < 0)
				r = -errno;
		});
		return r;
	}
	long write(const caller &, uint64_t handle, const void *buf, size_t count, long long pos) override
	{
		auto *f = (bdev_file *)handle;
		long r = 0;
		as_named(f->comm, [&] {
			r = sys_pwrite64(f->fd, buf, count, pos);
			if (r < 0)
				r = -errno;
		});
		return r;
	}

private:
	struct bdev_file {
		int fd = -1;
		std::string comm; // the opener's
	};

	dev_t dev_;
	bool readonly_;
};

// The model's kernel log, "<level>text" a line, oldest first: what a
// reader's call logged follows the last line it read before the call.
// Root's only, as the log names devices, sessions and their openers.
class kmsg_ops : public node_ops {
public:
	int open(const caller &c, int flags, uint64_t *handle) override
	{
		if (c.uid != 0)
			return -EACCES;
		if ((flags & O_ACCMODE) != O_RDONLY)
			return -EROFS;
		texts_.open(handle);
		return 0;
	}
	void release(const caller &, uint64_t handle) override { texts_.release(handle); }
	long read(const caller &, uint64_t handle, void *buf, size_t count, long long pos) override
	{
		return texts_.read(handle, buf, count, pos, [] { return ksim::klog::dump(); });
	}

private:
	detail::text_snapshots texts_;
};

} // namespace

struct server::impl {
	options opt;
	std::unique_ptr<detail::fuse_dir> dir;
	ksim::process *proc = nullptr;
	std::vector<ksim::thread> threads;
	int watch = 0;
	int recorded = 0; // the FUSE mount in the run record
	bool running = false;
	std::mutex published_lock;
	std::set<std::string> published; // block device nodes we added

	void log(const std::string &s)
	{
		if (opt.log)
			opt.log(s);
		else
			fprintf(stderr, "%s\n", s.c_str());
	}

	void on_block(const ksim::block_event &e)
	{
		std::lock_guard<std::mutex> g(published_lock);
		if (!e.added) {
			if (published.erase(e.name))
				dir->remove(e.name);
			return;
		}
		bool ro = snapshot_name(e.name) && !opt.snapshots_writable;
		node_spec s;
		s.name = e.name;
		s.mode = ro ? 0400 : 0600;
		s.size = (unsigned long long)e.sectors << 9;
		s.ops = std::make_shared<blockdev_ops>(e.dev, ro);
		s.xattrs = {{"user.vlk.dev", std::to_string(MAJOR(e.dev)) + ":" + std::to_string(MINOR(e.dev))}};
		int r = dir->add(s);
		if (r == 0)
			published.insert(e.name);
		else
			log(std::string("vlkbridge: cannot publish ") + e.name + ": " + strerror(-r));
	}
};

server::server() : p_(new impl) {}

server::~server()
{
	stop();
}

int server::start(const options &o, std::string *err)
{
	std::string dummy;
	if (!err)
		err = &dummy;
	if (p_->running) {
		*err = "already running";
		return -EBUSY;
	}
	if (!ksim::booted()) {
		*err = "the model is not booted";
		return -EINVAL;
	}
	if (o.threads < 1 || o.threads > 64 || o.max_io < 4096) {
		*err = "bad options: 1..64 threads, max_io at least 4096";
		return -EINVAL;
	}
	p_->opt = o;
	auto logger = [this](const std::string &s) { p_->log(s); };
	p_->dir = std::make_unique<detail::fuse_dir>(logger);
	bool grouped = o.group != (gid_t)-1;
	p_->dir->set_root(grouped ? 0750 : 0700, grouped ? o.group : 0, o.host_permission_checks);
	int r = p_->dir->mount(o.mountpoint, o.max_io, err);
	if (r) {
		p_->dir.reset();
		return r;
	}
	p_->recorded = hostos::run_record::get().add_fuse(o.mountpoint, p_->dir->fsname());
	p_->proc = ksim::process_create(o.process_name.c_str());
	detail::fuse_dir *dir = p_->dir.get();
	for (int i = 0; i < o.threads; i++)
		p_->threads.push_back(ksim::thread_start(p_->proc, [dir] { dir->serve(); }));
	p_->running = true;
	if (o.publish_kmsg) {
		node_spec k;
		k.name = "kmsg";
		k.mode = 0400;
		// Its size grows with the log: a reader notes it before a call
		// and reads from there afterwards.
		k.size_now = [] { return (unsigned long long)ksim::klog::dump().size(); };
		k.ops = std::make_shared<kmsg_ops>();
		p_->dir->add(k);
	}
	if (o.publish_block_devices)
		p_->watch = ksim::block_watch([this](const ksim::block_event &e) { p_->on_block(e); });
	return 0;
}

void server::stop(int stop_grace_ms)
{
	if (!p_->running)
		return;
	p_->running = false;
	if (p_->watch) {
		ksim::block_unwatch(p_->watch);
		p_->watch = 0;
	}
	p_->dir->unmount();
	// Calls that wait in the model (a worker lending its thread to the
	// driver) would not come back by themselves: they end first, so that
	// their callers can let go of their files within the grace.
	p_->dir->end_calls();
	if (!p_->dir->wait_ended(stop_grace_ms))
		p_->log("vlkbridge: host files of " + p_->opt.mountpoint +
			" still open; cutting them off");
	p_->dir->leave();
	for (ksim::thread &t : p_->threads)
		t.join();
	p_->threads.clear();
	p_->dir->destroy();
	hostos::run_record::get().forget(p_->recorded);
	p_->recorded = 0;
	// Device nodes a release never reached (cut off) close with the process.
	ksim::process_close_files(p_->proc);
	std::lock_guard<std::mutex> g(p_->published_lock);
	p_->published.clear();
}

bool server::running() const
{
	return p_->running;
}

int server::add_node(const node_spec &spec)
{
	if (!p_->dir)
		return -EINVAL;
	return p_->dir->add(spec);
}

int server::remove_node(const std::string &name)
{
	if (!p_->dir)
		return -ENOENT;
	return p_->dir->remove(name);
}

std::vector<std::string> server::node_names() const
{
	return p_->dir ? p_->dir->names() : std::vector<std::string>();
}

const std::string &server::mountpoint() const
{
	return p_->opt.mountpoint;
}

std::string server::path(const std::string &name) const
{
	return p_->opt.mountpoint + "/" + name;
}

int server::open_count(const std::string &name) const
{
	return p_->dir ? p_->dir->open_count(name) : 0;
}

bool server::wait_closed(const std::string &name, int timeout_ms) const
{
	return p_->dir ? p_->dir->wait_closed(name, timeout_ms) : true;
}

bool server::wait_node(const std::string &name, bool present, int timeout_ms) const
{
	return p_->dir ? p_->dir->wait_node(name, present, timeout_ms) : !present;
}

stats server::counters() const
{
	return p_->dir ? p_->dir->counters() : stats();
}

} // namespace vlkbridge
