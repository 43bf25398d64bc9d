// The host side of a task: what it sleeps on, and the host thread behind a
// kernel thread. Private to the model.
#pragma once

#include <functional>

#include "kernel/host/sync.h"
#include "kernel/sched/sched.h"

namespace ksim {

struct task_host {
	host::mutex m;
	// Set while the task may sleep on the host: a waker that finds it
	// clear has nobody to wake. The sleep itself is a wait on the task's
	// state word, so a wake-up is one host call and takes no lock.
	int sleeping = 0;
	// Kernel threads.
	bool is_kthread = false;
	struct module *owner = nullptr; // module whose code the kernel thread runs
	int (*fn)(void *) = nullptr;
	void *data = nullptr;
	bool should_stop = false;   // under m
	bool finished = false;      // under m
	bool stopped = false;       // kthread_stop returned, or shutdown took it
	int result = 0;
	host::cond exit_cv;
	host::thread th;
	// A task of a host process (kernel/user/host_process.h): the host
	// thread it stands for, and the host thread running it now (0: none).
	int host_tid = 0;
	int bound_on = 0;           // under m
	// The boot the task belongs to; the host thread that runs a kernel
	// thread's fn (it cannot join itself when it frees its own task).
	unsigned int generation = 0;
	int runner_tid = 0;
};

// The host sleep of a task: waits while t->state still reads as expected
// (up to rel_ns host ns; negative: no limit). Wakes every sleeper of t.
void task_host_sleep(task_struct *t, long expected, long long rel_ns);
void task_host_wake(task_struct *t);

namespace detail {
// A new task of p with usage references (p gets one of its own).
task_struct *new_task(process *p, const char *comm, int usage = 1);
// The task has exited: its thread ended or its host thread is gone.
void task_exited(task_struct *t);
// get_task_struct for what: false, with a report and no reference, when
// the task's last reference went already.
bool task_get(task_struct *t, const char *what);
// The model's current boot; tasks and processes of an older one are gone.
unsigned int generation();
// Closes the descriptors of a process whose last reference went (set by
// the system-call layer).
extern void (*process_files_gone)(process *p);
void bind_current(task_struct *t);
// The calling host thread's task binding, to put back after running as
// another task for a while.
struct binding {
	task_struct *task;
	unsigned int generation;
};
binding save_binding();
void restore_binding(binding b);
bool task_alive(task_struct *t);
// The same with the scheduler's lock held (for_each_task's callback).
bool task_known_locked(task_struct *t);
void register_kthread(task_struct *t);
// Calls fn for every task of this boot, under the scheduler's lock.
void for_each_task(const std::function<void(task_struct *, bool ended)> &fn);
double ticks_now();
long long ticks_to_host_ns(double ticks);
} // namespace detail

} // namespace ksim
