// Kernel threads: a host thread bound to a task, started by the first wake-up.
#include "kernel/sched/kthread.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/debug/stack.h"
#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/module/module.h"
#include "kernel/sched/task_host.h"
#include "kernel/sync/raw_lock.h"

namespace ksim {
namespace {
// Runs each kernel thread as a host thread tied to a task in a process of its own. kthread_create
// starts the host thread at once, but kthread_main holds it back until a wake-up sets the task's
// state to TASK_RUNNING. kthread_stop sets should_stop, wakes the task and waits for the result
// that kthread_main stores under the host lock; fn has to poll kthread_should_stop to end early.
int fail_kthreads; // guarded by atomics
} // namespace

void fail_next_kthread_create(int n)
{
	__atomic_store_n(&fail_kthreads, n, __ATOMIC_SEQ_CST);
}

namespace detail {
void kthread_reset()
{
	__atomic_store_n(&fail_kthreads, 0, __ATOMIC_SEQ_CST);
}
} // namespace detail

// The thread has returned: as keventd reaps its children at once, both
// references of its start go; one who will kthread_stop it holds another.
static void kthread_exit(task_struct *t, unsigned int gen)
{
	if (detail::generation() != gen)
		return; // left running at a shutdown
	put_task_struct(t);
	put_task_struct(t);
}

static void kthread_main(task_struct *t, unsigned int gen)
{
	task_host *h = t->host;
	int ret;

	detail::bind_current(t);
	{
		__atomic_store_n(&h->sleeping, 1, __ATOMIC_SEQ_CST);
		for (long st; (st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST)) != TASK_RUNNING;)
			task_host_sleep(t, st, -1);
		__atomic_store_n(&h->sleeping, 0, __ATOMIC_SEQ_CST);
		host::unique_lock<host::mutex> lk(h->m);
		if (h->should_stop) {
			detail::task_exited(t);
			h->finished = true;
			h->result = -EINTR;
			h->exit_cv.notify_all();
			lk.unlock();
			kthread_exit(t, gen);
			return;
		}
	}
	{
		kernel_entry entry(STACK_KTHREAD);
		ret = h->fn(h->data);
	}
	debug_check_no_locks_held(t);
	{
		host::lock_guard<host::mutex> g(h->m);
		detail::task_exited(t);
		h->result = ret;
		h->finished = true;
		h->exit_cv.notify_all();
	}
	kthread_exit(t, gen);
}

} // namespace ksim

using namespace ksim;

static struct task_struct *kthread_create_v(struct module *owner, int (*fn)(void *data), void *data,
					    const char *namefmt, va_list args)
{
	ksim::__might_sleep("kthread_create", 0);
	int n = __atomic_load_n(&fail_kthreads, __ATOMIC_SEQ_CST);
	while (n > 0) {
		if (__atomic_compare_exchange_n(&fail_kthreads, &n, n - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return (struct task_struct *)ERR_PTR(-ENOMEM);
	}

	char name[TASK_COMM_LEN];
	vsnprintf(name, sizeof(name), namefmt, args);

	process *p = process_create(name);
	// its own reference, and its reaper's
	task_struct *t = detail::new_task(p, name, 2);
	task_host *h = t->host;
	unsigned int gen = h->generation;

	put_process(p); // the task holds it

	note_creation(t);
	h->is_kthread = true;
	h->owner = owner;
	h->fn = fn;
	h->data = data;
	// as keventd's children: every signal blocked
	t->blocked_signals = ~0ULL;
	t->state = TASK_UNINTERRUPTIBLE;
	detail::register_kthread(t);
	{
		// the thread may free its own task: it must know itself
		host::unique_lock<host::mutex> lk(h->m);
		h->th = host::thread([t, gen] {
			{
				host::lock_guard<host::mutex> g(t->host->m);
				t->host->runner_tid = host::ops->gettid();
			}
			kthread_main(t, gen);
		});
	}
	return t;
}

#undef kthread_create
struct task_struct *kthread_create(int (*fn)(void *data), void *data, const char *namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *t = kthread_create_v(nullptr, fn, data, namefmt, args);
	va_end(args);
	return t;
}

struct task_struct *ksim::kthread_create_owner(struct module *owner, int (*fn)(void *data), void *data,
					       const char *namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *t = kthread_create_v(owner, fn, data, namefmt, args);
	va_end(args);
	return t;
}

void ksim::report_module_kthreads(struct module *m)
{
	if (!m)
		return;
	std::vector<task_struct *> live;
	detail::for_each_task([&](task_struct *t, bool ended) {
		if (!ended && t->host && t->host->is_kthread && t->host->owner == m)
			live.push_back(t);
	});
	for (task_struct *t : live)
		debug_report("module %s removed while its kernel thread %s (pid %d) was not stopped: the thread "
			     "runs the module's freed code",
			     m->name, t->comm, t->pid);
}

int kthread_stop(struct task_struct *k)
{
	int ret;

	__might_sleep("kthread_stop", 0);
	// A thread that returned on its own is reaped at once: its task is gone.
	if (!detail::task_get(k, "kthread_stop"))
		return -EINTR;
	task_host *h = k->host;
	wait_note note(WAIT_KTHREAD, k, __builtin_return_address(0));
	{
		host::unique_lock<host::mutex> lk(h->m);
		// A thread that has returned is gone in 2.6.18: its task may be reused.
		bool gone = h->finished && !h->should_stop;
		bool again = h->stopped;
		h->should_stop = true;
		if (gone || again) {
			int result = h->result;
			lk.unlock();
			debug_report("kthread_stop of %s (pid %d), which %s", k->comm, k->pid,
				     again ? "was stopped before" : "already returned on its own");
			if (again) {
				put_task_struct(k);
				return result;
			}
		}
	}
	wake_up_process(k);
	// The wait below is the caller's sleep: a wake-up it queued while
	// holding a lock (the one just made among them) must not wait for it,
	// or a stop called, wrongly, under a spinlock never ends.
	if (tls_wakes_queued)
		flush_queued_wakes();
	{
		host::unique_lock<host::mutex> lk(h->m);
		h->exit_cv.wait(lk, [h] { return h->finished; });
		ret = h->result;
	}
	if (h->th.joinable())
		h->th.join();
	{
		host::lock_guard<host::mutex> g(h->m);
		h->stopped = true;
	}
	put_task_struct(k);
	return ret;
}

int kthread_should_stop(void)
{
	task_host *h = current->host;
	host::lock_guard<host::mutex> g(h->m);
	return h->should_stop;
}

void ksim::kthread_wait_for_stop()
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}
