// The driver's deepest kernel stack on each of its paths, as the agent runs
// them: a write to an origin that two sessions snapshot (both copy the
// chunk), a snapshot read served from a cow file, and the worker inside
// RunIOThread writing copies out and serving that read. Each is measured
// from the task's entry into the model and printed with its call stack,
// against the 8 KiB a kernel stack has on 2.6.18 x86-64.

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/vlkdriver.h"
#include "kernel/debug/stack.h"
#include "kernel/ksim.h"
#include "kernel/sched/sched.h"
#include "kernel/user/syscalls.h"
#include "tests/support/start_helpers.h"
#include "tests/support/virt_fixture.h"
#include "tests/support/world.h"

namespace {

using namespace dvirt;

constexpr u64 CHUNKS = 32;

struct agent_session {
	int id = -1;
	struct cow_session *cs = nullptr;
	std::vector<char> ubuf;
	struct zq_thread_info zti = {};
	ksim::thread worker;
};

bool start_session(vlktest::world &w, agent_session &s, const std::string &name)
{
	auto req = dstart::request(w.dev(1), dstart::MODE_USER_FILE, w.cow_path(name));
	if (dstart::start(w, req.get()) != 0)
		return false;
	s.id = req->id;
	s.cs = dstart::registered_by_id(s.id);
	s.ubuf.assign(CHUNK, 0);
	int fd = w.create_cow_file(name + ".worker");
	s.zti = {0, s.id, fd, (int)s.ubuf.size(), (unsigned long)s.ubuf.data()};
	int ctl = w.control();
	agent_session *p = &s;
	s.worker = w.agent_thread([p, ctl] { sys_ioctl(ctl, VLK_RUN_IO_THREAD, &p->zti); });
	auto wait = dstart::request(0, 0, "");
	wait->id = s.id;
	return dstart::command(w, VLK_THREAD_WAIT_TIMEOUT, wait.get()) == 0;
}

void wait_written(agent_session &s)
{
	while (atomic_read(&s.cs->thread_info->io_threads[0]->pending_io))
		std::this_thread::yield();
}

// The deepest record of a task whose command name starts so.
const ksim::stack_record *deepest(const std::vector<ksim::stack_record> &rs, const std::string &comm)
{
	for (const ksim::stack_record &r : rs)
		if (r.task.compare(0, comm.size(), comm) == 0)
			return &r;
	return nullptr;
}

const char *entry_name(int kind)
{
	switch (kind) {
	case ksim::STACK_SYSCALL:
		return "system call";
	case ksim::STACK_KTHREAD:
		return "kernel thread";
	case ksim::STACK_COMPLETION:
		return "completion";
	}
	return "entry";
}

void print_path(const char *what, const ksim::stack_record *r)
{
	if (!r) {
		std::printf("\n%s: not measured\n", what);
		return;
	}
	std::printf("\n%s: %zu bytes below the %s entry (task %s, pid %d), %.0f%% of 8192\n", what, r->bytes,
		    entry_name(r->entry), r->task.c_str(), r->pid, 100.0 * (double)r->bytes / 8192);
	std::string path = ksim::stack_path(*r);
	size_t at = 0;
	for (int n = 0; at < path.size() && n < 40; n++) {
		size_t nl = path.find('\n', at);
		std::printf("    %s\n", path.substr(at, nl - at).c_str());
		if (nl == std::string::npos)
			break;
		at = nl + 1;
	}
}

} // namespace

int main()
{
	ksim::boot();
	{
		vlktest::world w;
		fill_pattern(w, CHUNKS);
		agent_session a, b;
		if (!start_session(w, a, "first") || !start_session(w, b, "second")) {
			std::fprintf(stderr, "stack_bench: no sessions\n");
			return 1;
		}
		ksim::stack_trace_paths(true);

		// every chunk's first write: both sessions copy it, then the workers write it out
		ksim::stack_reset();
		std::vector<unsigned char> buf(4096, 0x77);
		for (u64 c = 0; c < CHUNKS; c++)
			node_io(w.user, "/dev/sda1", buf.data(), buf.size(), c * CHUNK, true);
		wait_written(a);
		wait_written(b);
		std::vector<ksim::stack_record> writes = ksim::stack_records();

		// the old contents now come from the first session's cow file
		ksim::stack_reset();
		std::string node = "/dev/vlk" + std::to_string(a.id);
		for (u64 c = 0; c < CHUNKS; c++)
			node_io(w.user, node, buf.data(), buf.size(), c * CHUNK, false);
		std::vector<ksim::stack_record> reads = ksim::stack_records();

		std::printf("deepest kernel stack per driver path (budget %zu bytes in this build)\n",
			    ksim::stack_budget());
		print_path("write interception, two sessions", deepest(writes, "user"));
		print_path("snapshot read from a cow file", deepest(reads, "user"));
		print_path("worker in RunIOThread, writing copies out", deepest(writes, "vlk_io"));
		print_path("worker in RunIOThread, serving the read", deepest(reads, "vlk_io"));

		ksim::stack_trace_paths(false);
		dstart::stop(w, b.id);
		dstart::stop(w, a.id);
		a.worker.join();
		b.worker.join();
	}
	int reports = ksim::take_debug_reports();
	ksim::shutdown();
	reports += ksim::take_debug_reports();
	if (reports) {
		std::printf("\n%d debug report(s), among them any path past the budget: see the kernel log\n",
			    reports);
		return 1;
	}
	return 0;
}
