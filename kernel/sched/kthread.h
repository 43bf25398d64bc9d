// Kernel threads.
#pragma once

#include "kernel/module/owner.h"
#include "kernel/sched/sched.h"

// Creates a kernel thread named by namefmt that starts running fn(data) once
// woken with wake_up_process. Returns the task or ERR_PTR(-ENOMEM).
// Its signals are all blocked (allow_signal lets one through). The thread
// belongs to the calling module: removing the module while it still runs
// is reported.
struct task_struct *kthread_create(int (*fn)(void *data), void *data, const char *namefmt, ...)
	__attribute__((format(printf, 3, 4)));
namespace ksim {
struct task_struct *kthread_create_owner(struct module *owner, int (*fn)(void *data), void *data,
					 const char *namefmt, ...) __attribute__((format(printf, 4, 5)));
} // namespace ksim
#if defined(MODULE) && defined(KSIM_MODULE)
#define kthread_create(fn, data, ...) ksim::kthread_create_owner(KSIM_OWNER, (fn), (data), __VA_ARGS__)
#endif

#define kthread_run(fn, data, ...)                                        \
	({                                                                \
		struct task_struct *__k = kthread_create(fn, data, __VA_ARGS__); \
		if (!IS_ERR(__k))                                         \
			wake_up_process(__k);                             \
		__k;                                                      \
	})

// Asks the thread to stop, wakes it and waits until fn returns; returns fn's
// result (-EINTR when the thread was never woken). A thread whose fn already
// returned by itself, or one stopped before, is a debug report: in the
// kernel its task is gone.
int kthread_stop(struct task_struct *k);
int kthread_should_stop(void);

namespace ksim {
// Reports every kernel thread of m that has not ended (called once m's exit
// returned: such a thread runs code that is gone).
void report_module_kthreads(struct module *m);
// Makes the next n kthread_create calls fail with -ENOMEM.
void fail_next_kthread_create(int n = 1);
// For a kernel thread of the model whose work is done: sleeps until it is
// stopped, since a thread may end only by kthread_stop.
void kthread_wait_for_stop();
} // namespace ksim
