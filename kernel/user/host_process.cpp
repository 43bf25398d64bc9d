// Host processes as model processes: the registry by host pid, their user
// spaces, and running a call as a host thread's task.
#include "kernel/user/host_process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/sched/task_host.h"
#include "kernel/user/process.h"
#include "kernel/user/uspace.h"

namespace ksim {
namespace {

// The memory and descriptors of host process tgid. A copy goes through the
// calling task's own host thread, which is blocked in the call and so keeps
// the memory there even while the process is being killed; the process as
// a whole is the fallback.
class host_space final : public user_space {
public:
	host_space(pid_t tgid, int pidfd) : tgid_(tgid), pidfd_(pidfd) {}

	size_t copy_in(void *to, unsigned long from, size_t n) override
	{
		return copy(from, to, n, false);
	}
	size_t copy_out(unsigned long to, const void *from, size_t n) override
	{
		return copy(to, (void *)from, n, true);
	}
	int get_fd(int fd) override
	{
		int pidfd = __atomic_load_n(&pidfd_, __ATOMIC_ACQUIRE);
		if (pidfd < 0 || fd < 0)
			return -EBADF;
		return host::ops->process_getfd(pidfd, fd);
	}
	bool own() const override { return false; }

	// At reaping: its descriptors can no longer be taken.
	int forget_pidfd() { return __atomic_exchange_n(&pidfd_, -1, __ATOMIC_ACQ_REL); }

private:
	size_t copy(unsigned long remote, void *local, size_t n, bool out)
	{
		int tid = current->host ? current->host->host_tid : 0;
		long r = -ESRCH;
		if (tid)
			r = out ? host::ops->process_write(tid, remote, local, n)
				: host::ops->process_read(tid, local, remote, n);
		if (r == -ESRCH && tid != tgid_)
			r = out ? host::ops->process_write(tgid_, remote, local, n)
				: host::ops->process_read(tgid_, local, remote, n);
		return r > 0 ? (size_t)r : 0;
	}

	pid_t tgid_;
	int pidfd_;
};

struct host_thread_entry {
	task_struct *task; // the registry's reference: the host thread lives
	std::string host_comm; // as last read from the host
};

// The registry holds a reference to the process and one to each task: they
// go when the host process is found ended, or a thread of it gone. A call
// running as one of its tasks holds its own.
struct host_proc {
	pid_t tgid;
	int pidfd;
	process *proc;
	host_space *space;
	std::map<pid_t, host_thread_entry> threads;
	size_t sweep_at = 16; // threads known when the next look for gone ones is due
};

struct registry {
	host::mutex m;
	std::map<pid_t, host_proc *> procs;
};

void free_space(user_space *u)
{
	delete static_cast<host_space *>(u);
}

// The host thread's task is the model's no more.
void drop_thread(host_thread_entry &e)
{
	detail::task_exited(e.task);
	put_task_struct(e.task);
}

registry &reg()
{
	static registry *r = new registry; // outlives static destructors
	return *r;
}

std::string read_proc(const std::string &path)
{
	char buf[4096];
	long n = host::ops->read_text(path.c_str(), buf, sizeof(buf));
	return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// A field of a /proc status file ("Tgid:\t123").
std::string status_field(const std::string &status, const char *name)
{
	std::string key = std::string("\n") + name + ":";
	size_t at = ("\n" + status).find(key);
	if (at == std::string::npos)
		return {};
	size_t from = at + key.size() - 1;
	size_t end = status.find('\n', from);
	std::string v = status.substr(from, end == std::string::npos ? std::string::npos : end - from);
	size_t b = v.find_first_not_of(" \t");
	return b == std::string::npos ? std::string() : v.substr(b);
}

pid_t tgid_of(pid_t tid)
{
	std::string v = status_field(read_proc("/proc/" + std::to_string(tid) + "/status"), "Tgid");
	return v.empty() ? 0 : (pid_t)std::strtol(v.c_str(), nullptr, 10);
}

std::string comm_of(const std::string &path)
{
	std::string c = read_proc(path);
	while (!c.empty() && (c.back() == '\n' || c.back() == '\r'))
		c.pop_back();
	return c;
}

std::string thread_comm(pid_t tgid, pid_t tid)
{
	return comm_of("/proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/comm");
}

void set_comm(char *dst, const std::string &c)
{
	std::strncpy(dst, c.c_str(), TASK_COMM_LEN - 1);
	dst[TASK_COMM_LEN - 1] = '\0';
}

// Takes the ended processes out of the registry (reg().m held); the caller
// closes their files with the lock released.
void collect_ended(std::vector<host_proc *> &out)
{
	registry &r = reg();
	for (auto it = r.procs.begin(); it != r.procs.end();) {
		if (host::ops->process_exited(it->second->pidfd)) {
			out.push_back(it->second);
			it = r.procs.erase(it);
		} else {
			++it;
		}
	}
}

void finish_reaping(std::vector<host_proc *> &ended)
{
	for (host_proc *hp : ended) {
		// As its exit would: from a task of its own, so a driver that
		// counts its openers by process sees the same one go.
		process *p = hp->proc;
		run_as(p, [p] { process_close_files(p); });
		int fd = hp->space->forget_pidfd();
		if (fd >= 0)
			host::close_fd(fd);
		for (auto &e : hp->threads)
			drop_thread(e.second);
		delete hp;
		put_process(p); // its space goes with it

	}
}

// The entry of host thread tid's process, made on first use (reg().m held).
host_proc *lookup_locked(pid_t tid, std::vector<host_proc *> &ended)
{
	registry &r = reg();
	collect_ended(ended);
	pid_t tgid = tgid_of(tid);
	if (tgid <= 0)
		return nullptr;
	auto it = r.procs.find(tgid);
	if (it != r.procs.end())
		return it->second;
	int pidfd = host::ops->process_open(tgid);
	if (pidfd < 0)
		return nullptr;
	std::string comm = comm_of("/proc/" + std::to_string(tgid) + "/comm");
	host_proc *hp = new host_proc();
	hp->tgid = tgid;
	hp->pidfd = pidfd;
	hp->space = new host_space(tgid, pidfd);
	hp->proc = process_create(comm.c_str());
	hp->proc->uspace = hp->space;
	hp->proc->uspace_free = free_space;
	r.procs[tgid] = hp;
	return hp;
}

// Drops the tasks of threads the host no longer has (reg().m held). Done
// when the known threads have doubled since the last look, so a process
// that keeps making threads costs its live ones only.
void sweep_threads(host_proc *hp)
{
	if (hp->threads.size() < hp->sweep_at)
		return;
	char buf[64];
	for (auto it = hp->threads.begin(); it != hp->threads.end();) {
		std::string path = "/proc/" + std::to_string(hp->tgid) + "/task/" + std::to_string(it->first) + "/stat";
		if (host::ops->read_text(path.c_str(), buf, sizeof(buf)) < 0) {
			drop_thread(it->second);
			it = hp->threads.erase(it);
		} else {
			++it;
		}
	}
	hp->sweep_at = std::max<size_t>(16, 2 * hp->threads.size());
}

task_struct *task_locked(host_proc *hp, pid_t tid)
{
	std::string comm = thread_comm(hp->tgid, tid);
	auto it = hp->threads.find(tid);
	if (it == hp->threads.end()) {
		sweep_threads(hp);
		task_struct *t = detail::new_task(hp->proc, comm.c_str());
		t->host->host_tid = tid;
		hp->threads[tid] = {t, comm};
		return t;
	}
	// A rename on the host shows; the model's own renames (a worker's
	// "vlk_io/...") stay while the host name is unchanged.
	if (!comm.empty() && comm != it->second.host_comm) {
		task_lock(it->second.task);
		set_comm(it->second.task->comm, comm);
		task_unlock(it->second.task);
		it->second.host_comm = comm;
	}
	return it->second.task;
}

struct registrar {
	registrar()
	{
		ksim::on_shutdown([] {
			registry &r = reg();
			host::lock_guard<host::mutex> g(r.m);
			// The tasks and processes go with the model's (their
			// descriptors without calls into drivers that may be gone).
			for (auto &e : r.procs) {
				int fd = e.second->space->forget_pidfd();
				if (fd >= 0)
					host::close_fd(fd);
				delete e.second;
			}
			r.procs.clear();
		});
	}
} registrar_instance;

// The task of host thread tid, with a reference of the caller's when get.
task_struct *find_host_task(pid_t tid, bool get)
{
	std::vector<host_proc *> ended;
	task_struct *t = nullptr;
	{
		host::lock_guard<host::mutex> g(reg().m);
		host_proc *hp = lookup_locked(tid, ended);
		if (hp)
			t = task_locked(hp, tid);
		if (t && get)
			get_task_struct(t);
	}
	finish_reaping(ended);
	return t;
}

} // namespace

task_struct *host_task(pid_t tid)
{
	return find_host_task(tid, false);
}

task_struct *get_host_task(pid_t tid)
{
	return find_host_task(tid, true);
}

process *host_process_of(pid_t tid)
{
	task_struct *t = find_host_task(tid, true);
	if (!t)
		return nullptr;
	process *p = t->process;
	put_task_struct(t);
	return p;
}

bool run_as_host(pid_t tid, const std::function<void()> &fn)
{
	// The call's own reference: the host process may be reaped meanwhile
	// (killed while its call runs), its task must last until the call ends.
	task_struct *t = find_host_task(tid, true);
	if (!t)
		return false;
	unsigned int gen = detail::generation();
	int me = host::ops->gettid();
	bool busy;
	{
		host::lock_guard<host::mutex> g(t->host->m);
		busy = t->host->bound_on != 0;
		if (!busy)
			t->host->bound_on = me;
	}
	if (busy) {
		// The thread's task is busy with another call of it (one the host
		// sent without waiting): a task of its own for this one, gone
		// when the call is.
		task_struct *extra = detail::new_task(t->process, t->comm);
		extra->host->host_tid = tid;
		extra->host->bound_on = me;
		put_task_struct(t);
		t = extra;
	}
	detail::binding saved = detail::save_binding();
	detail::bind_current(t);
	fn();
	detail::restore_binding(saved);
	if (detail::generation() != gen)
		return true; // the model went down meanwhile, and its tasks
	{
		host::lock_guard<host::mutex> g(t->host->m);
		t->host->bound_on = 0;
	}
	if (busy)
		detail::task_exited(t);
	put_task_struct(t);
	return true;
}

int host_interrupt(pid_t tid)
{
	task_struct *t = nullptr;
	pid_t tgid = 0;
	{
		host::lock_guard<host::mutex> g(reg().m);
		for (auto &e : reg().procs) {
			auto it = e.second->threads.find(tid);
			if (it != e.second->threads.end()) {
				t = it->second.task;
				get_task_struct(t);
				tgid = e.first;
				break;
			}
		}
	}
	if (!t)
		return 0;
	std::string st = read_proc("/proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/status");
	unsigned long long pend = std::strtoull(status_field(st, "SigPnd").c_str(), nullptr, 16) |
				  std::strtoull(status_field(st, "ShdPnd").c_str(), nullptr, 16);
	unsigned long long blocked = std::strtoull(status_field(st, "SigBlk").c_str(), nullptr, 16);
	const unsigned long long kill_bit = 1ULL << (SIGKILL - 1);
	unsigned long long live = (pend & ~blocked) | (pend & kill_bit);
	int sig = 0;
	if (live)
		sig = live & kill_bit ? SIGKILL : __builtin_ctzll(live) + 1;
	if (sig && send_signal(t, sig) != 0)
		sig = 0;
	put_task_struct(t);
	return sig;
}

int reap_host_processes()
{
	std::vector<host_proc *> ended;
	{
		host::lock_guard<host::mutex> g(reg().m);
		collect_ended(ended);
	}
	int n = (int)ended.size();
	finish_reaping(ended);
	return n;
}

int host_processes()
{
	host::lock_guard<host::mutex> g(reg().m);
	return (int)reg().procs.size();
}

} // namespace ksim
