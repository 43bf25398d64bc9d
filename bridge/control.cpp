// The control node: host requests on <dir>/vlkdriver as the model's system
// calls on the driver's control device, made by the calling host thread's
// task.

#include "bridge/control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/mm/gfp.h"
#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"
#include "kernel/uaccess/uaccess.h"
#include "kernel/user/host_process.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

namespace vlkbridge {

namespace {

// A read or write of the node moves at most this much at a time, through
// a kernel buffer (the caller's buffer is the bridge's, not the caller's).
constexpr size_t MAX_RW = 4096;

// One host open of the node: the driver's file, a descriptor of the model
// process standing for the host process that opened it. A host file is
// shared by the processes that inherit it (fork) or are given it; each of
// those reaches the driver through a file of its own model process, opened
// at its first call. The driver keeps no state per file, and all of them
// close with the host file. The entry holds a reference to each of those
// processes: one may be reaped (its descriptors closed) before the host
// file goes.
struct ctl_file {
	ksim::process *owner = nullptr;
	int fd = -1;
	int flags = 0;
	std::map<ksim::process *, int> others;
};

// How often the signals of an interrupted caller are looked at again: the
// host interrupts a request once, and a caller that ignored its first
// signal must still die of a SIGKILL that comes later.
constexpr int WATCH_MS = 10;

// An ioctl of a host thread in the driver, by request. It may be known
// from an interrupt before its thread began.
struct in_call {
	pid_t tid = 0;
	task_struct *task = nullptr;	// the task it runs as, once it does
	bool interrupted = false;	// the host interrupted it
	bool stopping = false;		// the bridge is going away
	unsigned long long sent = 0;	// signals given to the task (bit sig-1)
};

// A field of /proc/<tid>/status as a signal mask.
unsigned long long mask_field(const std::string &status, const char *name)
{
	std::string key = std::string("\n") + name + ":";
	size_t at = ("\n" + status).find(key);
	if (at == std::string::npos)
		return 0;
	return std::strtoull(status.c_str() + at + key.size() - 1, nullptr, 16);
}

// The signals host thread tid has pending and not blocked (SIGKILL always).
unsigned long long host_pending(pid_t tid)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/status", (int)tid);
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char buf[4096];
	ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
	::close(fd);
	if (n <= 0)
		return 0;
	std::string st(buf, (size_t)n);
	const unsigned long long kill_bit = 1ULL << (SIGKILL - 1);
	unsigned long long pend = mask_field(st, "SigPnd") | mask_field(st, "ShdPnd");
	return (pend & ~mask_field(st, "SigBlk")) | (pend & kill_bit);
}

class control_ops : public node_ops {
public:
	explicit control_ops(const std::string &name) : path_("/dev/" + name) {}

	int open(const caller &c, int flags, uint64_t *handle) override
	{
		// The host's permission checks refuse others first; should they
		// be off, the file's owner is still the rule.
		if (c.uid != 0)
			return -EACCES;
		ctl_file f;
		int err = 0;
		f.flags = flags & O_ACCMODE;
		bool ran = ksim::run_as_host(c.pid, [&] {
			f.fd = sys_open(path_.c_str(), f.flags);
			err = errno;
			f.owner = ksim::current_process();
			if (f.fd >= 0)
				ksim::get_process(f.owner);
		});
		if (!ran)
			return -ESRCH; // the caller is gone
		if (f.fd < 0)
			return -err;
		std::lock_guard<std::mutex> g(m_);
		*handle = ++next_;
		files_[*handle] = f;
		return 0;
	}

	void release(const caller &c, uint64_t handle) override
	{
		ctl_file f;
		{
			std::lock_guard<std::mutex> g(m_);
			auto it = files_.find(handle);
			if (it == files_.end())
				return;
			f = it->second;
			files_.erase(it);
		}
		// The last close of the host file: the driver's files of every
		// process that used it go.
		close_in(c, f.owner, f.fd);
		ksim::put_process(f.owner);
		for (auto &o : f.others) {
			close_in(c, o.first, o.second);
			ksim::put_process(o.first);
		}
		// A last close is often a process's end: what has ended goes
		// now, not at the next caller's lookup.
		ksim::reap_host_processes();
	}

	long ioctl(const caller &c, uint64_t handle, const ioctl_request &rq, void *) override
	{
		ctl_file f;
		if (!find(handle, &f))
			return -EBADF;
		long r = -EINTR;
		bool ran = ksim::run_as_host(c.pid, [&] {
			arrived(c);
			int fd = fd_here(handle, f);
			// The driver copies the record in and out itself, at
			// the caller's address.
			int res = sys_ioctl(fd, rq.cmd, rq.arg);
			r = res < 0 ? -(long)errno : res;
			// What interrupted the call was taken by the host
			// thread on its way back.
			std::lock_guard<std::mutex> g(m_);
			auto it = calls_.find(c.call);
			if (it != calls_.end())
				it->second.task = nullptr; // nothing more for it
			flush_signals(current);
		});
		// Not run: the caller has gone, nobody waits for the reply.
		return ran ? r : -EINTR;
	}

	long read(const caller &c, uint64_t handle, void *buf, size_t count, long long) override
	{
		return transfer(c, handle, buf, count, false);
	}

	long write(const caller &c, uint64_t handle, const void *buf, size_t count, long long) override
	{
		return transfer(c, handle, (void *)buf, count, true);
	}

	unsigned int poll(const caller &c, uint64_t handle, std::shared_ptr<poll_waker>) override
	{
		// The driver's poll takes no wait queue: what it says now is all
		// a host waiter gets.
		ctl_file f;
		if (!find(handle, &f))
			return POLLERR;
		int ev = POLLERR;
		ksim::run_as_host(c.pid, [&] { ev = sys_poll_events(fd_here(handle, f)); });
		return ev < 0 ? (unsigned int)POLLERR : (unsigned int)ev;
	}

	~control_ops() override
	{
		{
			std::lock_guard<std::mutex> g(m_);
			quit_ = true;
		}
		cv_.notify_all();
		if (watcher_.joinable())
			watcher_.join();
	}

	void interrupt(const caller &c, uint64_t, bool stopping) override
	{
		if (!c.call)
			return;
		std::lock_guard<std::mutex> g(m_);
		// Before the call found its task, it delivers this itself.
		in_call &ic = calls_[c.call];
		ic.tid = c.pid;
		ic.interrupted = true;
		ic.stopping |= stopping;
		if (ic.task)
			deliver(ic);
		watch();
	}

	void call_ended(const caller &c, uint64_t) override
	{
		std::lock_guard<std::mutex> g(m_);
		calls_.erase(c.call);
	}

private:
	bool find(uint64_t handle, ctl_file *f)
	{
		std::lock_guard<std::mutex> g(m_);
		auto it = files_.find(handle);
		if (it == files_.end())
			return false;
		*f = it->second;
		return true;
	}

	// The driver's file of handle for the calling task's process (opened
	// now when that process has none yet); -1 when it cannot be opened.
	int fd_here(uint64_t handle, const ctl_file &f)
	{
		ksim::process *me = ksim::current_process();
		if (me == f.owner)
			return f.fd;
		{
			std::lock_guard<std::mutex> g(m_);
			auto it = files_.find(handle);
			if (it != files_.end()) {
				auto o = it->second.others.find(me);
				if (o != it->second.others.end())
					return o->second;
			}
		}
		int fd = sys_open(path_.c_str(), f.flags);
		if (fd < 0)
			return -1;
		int kept = fd;
		{
			std::lock_guard<std::mutex> g(m_);
			auto it = files_.find(handle);
			if (it == files_.end())
				kept = -1; // released meanwhile
			else if (it->second.others.count(me))
				kept = it->second.others[me]; // another thread of ours was first
			else {
				it->second.others[me] = fd;
				ksim::get_process(me);
			}
		}
		if (kept != fd)
			ksim::process_close_node(me, fd);
		return kept;
	}

	// Closes fd of model process p as the closing host thread when it is a
	// thread of p, else from a task of p of its own (p may have been
	// reaped, its files closed, meanwhile).
	static void close_in(const caller &c, ksim::process *p, int fd)
	{
		auto close = [p, fd] { ksim::process_close_node(p, fd); };
		bool done = false;
		if (c.pid)
			ksim::run_as_host(c.pid, [&] {
				if (ksim::current_process() == p) {
					close();
					done = true;
				}
			});
		if (!done)
			ksim::run_as(p, close);
	}

	// The host's pending signals that the task has not had yet go to it
	// (SIGKILL first); a bridge going away kills the call in the model
	// (the host thread only gets its reply). m_ held.
	static void deliver(in_call &ic)
	{
		const unsigned long long kill_bit = 1ULL << (SIGKILL - 1);
		// A stop sends its SIGKILL each time it asks: the call must end.
		unsigned long long now = ic.stopping ? kill_bit : host_pending(ic.tid) & ~ic.sent;
		if (now & kill_bit)
			ksim::send_signal(ic.task, SIGKILL);
		for (int sig = 1; sig <= 64; sig++)
			if (sig != SIGKILL && (now & (1ULL << (sig - 1))))
				ksim::send_signal(ic.task, sig);
		ic.sent |= now;
	}

	// On the caller's task: an interrupt that came before it is delivered.
	void arrived(const caller &c)
	{
		if (!c.call)
			return;
		std::lock_guard<std::mutex> g(m_);
		in_call &ic = calls_[c.call];
		ic.tid = c.pid;
		ic.task = current;
		if (ic.interrupted)
			deliver(ic);
	}

	// Interrupted calls have their callers' signals looked at again and
	// again until they end: the host sends no second interrupt. m_ held.
	void watch()
	{
		if (watcher_.joinable()) {
			cv_.notify_all();
			return;
		}
		watcher_ = std::thread([this] {
			std::unique_lock<std::mutex> g(m_);
			while (!quit_) {
				bool any = false;
				for (auto &e : calls_)
					if (e.second.interrupted && e.second.task) {
						deliver(e.second);
						any = true;
					}
				if (any)
					cv_.wait_for(g, std::chrono::milliseconds(WATCH_MS));
				else
					cv_.wait(g);
			}
		});
	}

	// A read or write through a kernel buffer, as kernel code of the
	// caller would make it.
	long transfer(const caller &c, uint64_t handle, void *buf, size_t count, bool out)
	{
		ctl_file f;
		if (!find(handle, &f))
			return -EBADF;
		if (count > MAX_RW)
			count = MAX_RW;
		long r = -EINTR;
		ksim::run_as_host(c.pid, [&] {
			void *kbuf = kmalloc(count ? count : 1, GFP_KERNEL);
			if (!kbuf) {
				r = -ENOMEM;
				return;
			}
			if (out)
				memcpy(kbuf, buf, count);
			mm_segment_t old = get_fs();
			set_fs(KERNEL_DS);
			int fd = fd_here(handle, f);
			long n = out ? sys_write(fd, kbuf, count) : sys_read(fd, kbuf, count);
			r = n < 0 ? -(long)errno : n;
			set_fs(old);
			if (!out && n > 0)
				memcpy(buf, kbuf, (size_t)n);
			kfree(kbuf);
			flush_signals(current);
		});
		return r;
	}

	std::string path_;
	std::mutex m_;
	std::condition_variable cv_;
	uint64_t next_ = 0;
	std::map<uint64_t, ctl_file> files_;
	std::map<uint64_t, in_call> calls_; // by caller::call
	std::thread watcher_;
	bool quit_ = false;
};

} // namespace

int add_control_node(server &br, const std::string &name)
{
	node_spec s;
	s.name = name;
	s.mode = 0600;
	s.uid = 0;
	s.gid = 0;
	s.nonseekable = true;
	s.ioctl_thread = true;
	s.ioctl_direct = true;
	s.ops = std::make_shared<control_ops>(name);
	return br.add_node(s);
}

} // namespace vlkbridge
