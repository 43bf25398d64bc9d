// The task dump: what every task is doing, for a run that hangs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/block/bdev.h"
#include "kernel/debug/symbols.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/task_host.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/mutex.h"
#include "kernel/sync/raw_lock.h"
#include "kernel/sync/rwsem.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/spinlock.h"

namespace ksim {

namespace {

// Builds the task dump in two passes. The first walks the tasks and, under each live task's guard,
// copies what it is doing into a row, with the waited-on object already turned into text. The
// second formats those rows once the walk is over, so the slower text work happens without the
// guards. The naming helpers read other tasks and locks, so they belong in the first pass, where
// the scheduler's lock and the guard are held. A separate query reads one task's sleep under the
// same guard.
struct task_row {
	pid_t pid = 0, tgid = 0;
	char comm[TASK_COMM_LEN] = {};
	long state = 0;
	bool kthread = false;
	int (*fn)(void *) = nullptr;
	unsigned long long signals = 0;
	wait_info wait = {};
	const void *queue = nullptr, *queue_site = nullptr;
	double deadline = 0, now = 0;
	std::string object; // the waited-on object's state, read while it was safe
	std::vector<std::string> held;
	std::vector<void *> created;
};

// Called with the scheduler's lock held (the dump's walk): a holder that
// ended and was freed is only named as gone.
std::string task_name(task_struct *t)
{
	if (!t)
		return "nobody";
	// Must come before any field of t is read: the pointer comes from a lock's owner or a wait
	// record and may outlive its task.
	if (!detail::task_known_locked(t))
		return "a task that is gone";
	char buf[64];
	// The precision stops the read at TASK_COMM_LEN bytes, so a name without a terminator is still
	// printed within bounds.
	snprintf(buf, sizeof(buf), "pid %d (%.*s)", t->pid, TASK_COMM_LEN, t->comm);
	return buf;
}

std::string holder(const lockdep_map *dep)
{
	// A single relaxed load, so the null test and the name use the same owner even if the lock
	// changes hands meanwhile.
	task_struct *o = __atomic_load_n(&dep->owner, __ATOMIC_RELAXED);
	return o ? "held by " + task_name(o) : "holder not known";
}

std::string class_name(const lockdep_map *dep)
{
	const char *n = lock_class_name(dep);
	return n ? n : "(unnamed)";
}

// Reads the object the task waits on. Called with the task's guard held:
// the waiter cannot leave its wait (and free the object) meanwhile.
std::string describe_object(const wait_info &w)
{
	char buf[256];
	switch (w.kind) {
	case WAIT_SEM: {
		const struct semaphore *s = (const struct semaphore *)w.obj;
		// The temporary strings behind the c_str() calls live until the whole call ends, so the
		// pointers stay valid while snprintf copies them.
		snprintf(buf, sizeof(buf), "semaphore %s, count %d, %d waiting, %s", class_name(&s->dep).c_str(),
			 __atomic_load_n(&s->count, __ATOMIC_RELAXED), __atomic_load_n(&s->waiters, __ATOMIC_RELAXED),
			 s->tracked ? holder(&s->dep).c_str() : "a gate: no holder");
		return buf;
	}
	case WAIT_MUTEX: {
		const struct mutex *m = (const struct mutex *)w.obj;
		snprintf(buf, sizeof(buf), "mutex %s, held by %s", class_name(&m->dep).c_str(),
			 task_name(__atomic_load_n(&m->owner, __ATOMIC_RELAXED)).c_str());
		return buf;
	}
	case WAIT_RWSEM_READ:
	case WAIT_RWSEM_WRITE: {
		const struct rw_semaphore *r = (const struct rw_semaphore *)w.obj;
		// Negative means a writer is inside, otherwise it is the number of readers: -1 prints
		// "written by ...", 2 prints "2 readers inside". Loaded once so that the test and the
		// printed count agree.
		int act = __atomic_load_n(&r->activity, __ATOMIC_RELAXED);
		snprintf(buf, sizeof(buf), "rw_semaphore %s for %s, %s", class_name(&r->dep).c_str(),
			 w.kind == WAIT_RWSEM_READ ? "reading" : "writing",
			 act < 0 ? ("written by " + task_name(__atomic_load_n(&r->dep.owner, __ATOMIC_RELAXED))).c_str()
				 : (std::to_string(act) + " readers inside").c_str());
		return buf;
	}
	case WAIT_COMPLETION: {
		const struct completion *c = (const struct completion *)w.obj;
		snprintf(buf, sizeof(buf), "completion, done %u", __atomic_load_n(&c->done, __ATOMIC_RELAXED));
		return buf;
	}
	case WAIT_SPIN: {
		const spinlock_t *l = (const spinlock_t *)w.obj;
		snprintf(buf, sizeof(buf), "spinlock %s (spinning), %s", class_name(&l->dep).c_str(),
			 holder(&l->dep).c_str());
		return buf;
	}
	case WAIT_BIO: {
		const struct block_device *b = (const struct block_device *)w.obj;
		if (!b)
			return "its bios to complete";
		// The device number holds the major above bit 20 and the minor in the low 20 bits:
		// 0x800001 prints as (8,1).
		snprintf(buf, sizeof(buf), "its bios to device (%u,%u) to complete", (unsigned)(b->bd_dev >> 20),
			 (unsigned)(b->bd_dev & 0xfffff));
		return buf;
	}
	case WAIT_KTHREAD:
		return "kernel thread " + task_name((task_struct *)w.obj) + " to stop";
	case WAIT_JOIN:
		return "thread " + task_name((task_struct *)w.obj) + " to end (join)";
	case WAIT_SLEEP:
		return "sleeping";
	default:
		return "";
	}
}

const char *state_name(long st)
{
	if (st == TASK_RUNNING)
		return "R (running)";
	// The state is tested as a mask, so a value with both sleep bits set is reported as
	// uninterruptible.
	if (st & TASK_UNINTERRUPTIBLE)
		return "D (uninterruptible)";
	if (st & TASK_INTERRUPTIBLE)
		return "S (interruptible)";
	return "?";
}

// Frames of the creation stack worth showing: the model's own thread
// plumbing and the C++ library say nothing.
std::vector<std::string> creation_frames(const std::vector<void *> &frames)
{
	std::vector<std::string> out;
	for (void *pc : frames) {
		std::string d = describe_code(pc);
		// Comparing find() with 0 matches a prefix only. The walk ends here because frames from
		// main outward are the same for every task.
		if (d.find("__libc_start") == 0 || d.find("main (") == 0)
			break;
		if (d.find("kernel/sched/") != std::string::npos || d.find("/usr/") != std::string::npos ||
		    d.find("std::") == 0 || d.find("testing::") != std::string::npos ||
		    d.find("tests/support/world.h") != std::string::npos)
			continue;
		out.push_back(d);
		if (out.size() == 3)
			break;
	}
	return out;
}

} // namespace

task_sleep task_sleep_of(task_struct *t)
{
	task_debug *td = &t->ksim_debug;
	double now = detail::ticks_now();
	raw_lock(&td->guard);
	// A deadline of 0 means no timed sleep and gives -1. With a deadline of 500 at tick 480 the
	// result is 20.
	task_sleep r{__atomic_load_n(&t->state, __ATOMIC_SEQ_CST), td->queue,
		     td->sleep_deadline > 0 ? td->sleep_deadline - now : -1};
	raw_unlock(&td->guard);
	return r;
}

std::string show_tasks()
{
	std::vector<task_row> rows;
	int ended = 0;
	double now = detail::ticks_now();

	detail::for_each_task([&](task_struct *t, bool gone) {
		if (gone) {
			ended++;
			return;
		}
		task_row r;
		r.pid = t->pid;
		r.tgid = t->tgid;
		memcpy(r.comm, t->comm, TASK_COMM_LEN);
		// The formatting below prints comm with a plain %s, so the copy has to be terminated.
		r.comm[TASK_COMM_LEN - 1] = 0;
		r.kthread = t->host && t->host->is_kthread;
		r.fn = t->host ? t->host->fn : nullptr;
		r.signals = __atomic_load_n(&t->pending_signals, __ATOMIC_RELAXED);
		task_debug *td = &t->ksim_debug;
		// Held across all the reads below, so that state, wait, queue and held locks belong
		// together.
		raw_lock(&td->guard);
		r.state = __atomic_load_n(&t->state, __ATOMIC_RELAXED);
		r.wait = td->wait;
		r.queue = td->queue;
		r.queue_site = td->queue_site;
		r.deadline = td->sleep_deadline;
		// Read anew for each task, so the time left is measured from when its deadline was copied,
		// not from the start of the walk.
		r.now = detail::ticks_now();
		// Has to run before the guard is released; afterwards the waiter may return and its object
		// may be gone, so only the text is kept.
		r.object = describe_object(r.wait);
		for (int i = 0; i < td->nheld; i++)
			r.held.push_back(class_name(td->held[i].map));
		r.created.assign(td->created, td->created + td->ncreated);
		raw_unlock(&td->guard);
		rows.push_back(std::move(r));
	});

	std::string out;
	char line[512];
	snprintf(line, sizeof(line), "--- tasks at %.0f ticks since boot: %zu live, %d ended ---\n", now, rows.size(),
		 ended);
	out += line;
	for (const task_row &r : rows) {
		snprintf(line, sizeof(line), "%s pid %d tgid %d %s%s\n", r.comm, r.pid, r.tgid, state_name(r.state),
			 r.kthread ? ", kernel thread" : "");
		out += line;
		if (r.wait.kind != WAIT_NONE) {
			// Tasks and devices are already identified in the object text, so the address is
			// described only for the other kinds.
			std::string obj = r.wait.obj && r.wait.kind != WAIT_KTHREAD && r.wait.kind != WAIT_JOIN &&
						  r.wait.kind != WAIT_BIO
						  ? " at " + describe_data(r.wait.obj)
						  : "";
			if (r.wait.kind == WAIT_SLEEP)
				out += "    sleeps in " + describe_code(r.wait.site) + "\n";
			else if (r.wait.kind == WAIT_POLL)
				out += "    polls for a condition in " + describe_code(r.wait.site) + "\n";
			else
				out += "    waits on " + r.object + obj + "\n    in " + describe_code(r.wait.site) + "\n";
		}
		// A task with a more specific wait has that printed above; the queue is shown only when it
		// adds the missing reason.
		if (r.queue && (r.wait.kind == WAIT_NONE || r.wait.kind == WAIT_SLEEP))
			out += "    queued on wait queue " + describe_data(r.queue) + " by " + describe_code(r.queue_site) +
			       "\n";
		if (r.deadline > 0) {
			// Can print a negative number when the deadline has passed but the task has not yet
			// cleared it.
			snprintf(line, sizeof(line), "    timeout in %.0f ticks\n", r.deadline - r.now);
			out += line;
		}
		if (r.signals) {
			// Bit sig-1 stands for sig, so a pending signal 9 shows as 0x100.
			snprintf(line, sizeof(line), "    signals pending: 0x%llx\n", r.signals);
			out += line;
		}
		if (!r.held.empty()) {
			out += "    holds:";
			for (size_t i = 0; i < r.held.size(); i++)
				out += (i ? ", " : " ") + r.held[i];
			out += "\n";
		}
		if (r.fn)
			out += "    runs " + describe_code((const char *)(void *)r.fn + 1) + "\n";
		std::vector<std::string> cf = creation_frames(r.created);
		if (!cf.empty()) {
			out += "    created by " + cf[0];
			for (size_t i = 1; i < cf.size(); i++)
				out += "\n        from " + cf[i];
			out += "\n";
		}
	}
	out += "--- end of tasks ---\n";
	return out;
}

} // namespace ksim
