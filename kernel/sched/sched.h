// Tasks, sleeping and waking, signals; the model's processes and threads.
#pragma once

#include <climits>
#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "kernel/debug/debug.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/spinlock.h"
#include "kernel/types.h"

// The kernel has 64 signals; the C library counts one more.
#undef _NSIG
#define _NSIG 64

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

#define TASK_COMM_LEN 16

#define PF_EXITING 0x00000004
#define PF_KTHREAD 0x00200000
#define PF_NOFREEZE 0x00008000
#define PF_LESS_THROTTLE 0x00100000

#define TIF_SIGPENDING 2

// exit_state: the task has exited (its thread ended, or its host thread was
// found gone); its memory stays while references to it are held.
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

namespace ksim {
struct process;
struct task_host;
class user_space;
} // namespace ksim

// The C library spells sa_handler as a macro into this union; keep its shape.
#pragma push_macro("sa_handler")
#pragma push_macro("sa_sigaction")
#undef sa_handler
#undef sa_sigaction
struct ksim_sigaction {
	union {
		__sighandler_t sa_handler;
		void (*sa_sigaction)(int, siginfo_t *, void *);
	} __sigaction_handler;
	unsigned long sa_flags;
};
#pragma pop_macro("sa_sigaction")
#pragma pop_macro("sa_handler")

struct k_sigaction {
	struct ksim_sigaction sa;
};

// Signal handlers of a process, shared by its threads.
struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG]; // action[sig - 1]
	spinlock_t siglock;
};

struct mm_struct;

struct task_struct {
	volatile long state;
	atomic_t usage; // references: get_task_struct / put_task_struct
	long exit_state;
	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	unsigned long flags;
	int static_prio; // 120 + nice
	unsigned long thread_flags; // TIF_*
	unsigned long long pending_signals; // bit sig-1
	unsigned long long blocked_signals; // bit sig-1: stay pending, wake nobody
	struct sighand_struct *sighand;
	struct mm_struct *mm; // nullptr for kernel threads, as in the kernel
	spinlock_t alloc_lock;
	ksim::process *process;
	ksim::task_debug ksim_debug;
	ksim::task_host *host;
	unsigned long addr_limit; // thread_info's: USER_DS, or KERNEL_DS after set_fs
	unsigned int ksim_magic; // the model's: tells a task whose last reference went
};

namespace ksim {
extern __thread task_struct *tls_current;
extern __thread unsigned int tls_generation;
extern unsigned int model_generation;
task_struct *current_slow();

static inline task_struct *get_current()
{
	task_struct *t = tls_current;
	if (likely(t && tls_generation == __atomic_load_n(&model_generation, __ATOMIC_RELAXED)))
		return t;
	return current_slow();
}
} // namespace ksim

#define current (ksim::get_current())

#define __set_current_state(s) __atomic_store_n(&current->state, (long)(s), __ATOMIC_SEQ_CST)
#define set_current_state(s) __atomic_store_n(&current->state, (long)(s), __ATOMIC_SEQ_CST)
#define set_task_state(t, s) __atomic_store_n(&(t)->state, (long)(s), __ATOMIC_SEQ_CST)

void schedule(void);
// Sleeps up to timeout ticks when the task's state is not TASK_RUNNING; in
// TASK_RUNNING it only yields. Returns the ticks left (0 when it timed out).
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void yield(void);
void cond_resched(void);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void ssleep(unsigned int seconds);

namespace ksim {
// A task about to sleep first watches for its wake-up this long (host ns),
// so that a wake-up that comes soon costs neither side a host sleep and
// wake-up. Every boot sets the default back.
constexpr long WAKE_SPIN_NS_DEFAULT = 10000;
void set_wake_spin_ns(long ns);
} // namespace ksim

// Makes a sleeping task runnable; 1 when it was not running.
int wake_up_process(struct task_struct *p);
// Wakes p if its state is in mask (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE).
int try_to_wake_up(struct task_struct *p, unsigned int mask);

static inline void set_tsk_thread_flag(struct task_struct *t, int flag)
{
	__atomic_fetch_or(&t->thread_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag)
{
	__atomic_fetch_and(&t->thread_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
static inline int test_tsk_thread_flag(struct task_struct *t, int flag)
{
	return (__atomic_load_n(&t->thread_flags, __ATOMIC_SEQ_CST) >> flag) & 1;
}
static inline int signal_pending(struct task_struct *t)
{
	return test_tsk_thread_flag(t, TIF_SIGPENDING);
}

// Drops every pending signal of t and clears its pending flag.
void flush_signals(struct task_struct *t);
// Sets or clears the pending flag from the pending signals.
void recalc_sigpending(void);
int send_sig(int sig, struct task_struct *p, int priv);
// A kernel thread starts with every signal blocked: these let one through
// to the current task, or block it again.
void allow_signal(int sig);
void disallow_signal(int sig);
// What rt_sigaction does for the current process: gives the old action in
// oact, sets act (either may be null). SIGKILL and SIGSTOP keep their
// default (-EINVAL), as do numbers outside 1..64. Ignoring a signal drops
// what its threads have pending of it.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);

void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);

static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

// A task's memory goes with its last reference. A task holds one for itself
// until it exits; whoever must reach it later (its reaper, a thread handle,
// kthread_stop, a driver keeping the pointer) holds one of its own. A use
// after the last put is a debug report while the model still knows the task.
void get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);

// The task with this pid, not yet exited; no reference is taken: as under
// tasklist_lock, the caller takes one before the task may exit.
struct task_struct *find_task_by_pid(pid_t pid);

namespace ksim {

// A simulated user process: pid (= tgid of its threads), command name, the
// signal handler table its threads share, and where its user memory and
// descriptors are (kernel/user/uspace.h; none: the model's own).
//
// Its records go with its last reference: each of its tasks holds one until
// the task's memory goes, and process_create gives the caller one. When they
// are gone, descriptors it still has are closed, as its exit would, and
// uspace_free (if set) takes its space.
struct process {
	pid_t pid;
	char comm[TASK_COMM_LEN];
	sighand_struct *sighand;
	user_space *uspace;
	void (*uspace_free)(user_space *);
	int count; // references, atomically
};

// A new process with one reference, the caller's.
process *process_create(const char *comm);
process *current_process();
void get_process(process *p);
void put_process(process *p);

// Tasks and processes whose records are held now, of this boot.
int live_tasks();
int live_processes();

struct thread_state;

// A joinable handle of a thread running as a task of a process. Joins on
// destruction if still joinable.
class thread {
public:
	thread() = default;
	explicit thread(std::shared_ptr<thread_state> st) : st_(std::move(st)) {}
	thread(thread &&) = default;
	thread &operator=(thread &&other);
	~thread();
	void join();
	bool joinable() const;
	// Its function has returned and its task has exited: true also for a
	// thread a shutdown left running, which join() no longer waits for.
	bool finished() const;
	// The thread's task (valid from thread_start on).
	task_struct *task() const;

private:
	std::shared_ptr<thread_state> st_;
};

// Starts fn on a new thread of p, running as a new task of p (own pid).
// The handle holds a reference to the task: task() stays valid while it lives.
thread thread_start(process *p, std::function<void()> fn);
// Runs fn on a new thread of p and waits for it.
void run_as(process *p, std::function<void()> fn);

// Sends sig to t: marks it pending and ends an interruptible sleep. A signal
// whose handler is SIG_IGN in t's process is discarded, SIGKILL too: only
// do_sigaction keeps SIGKILL and SIGSTOP from being ignored, code that
// writes the handler table itself can make a process unkillable. Returns 0,
// or -EINVAL for a bad signal number.
int send_signal(task_struct *t, int sig);

// Every task of this boot with its state, what it waits on (and who holds
// that), the locks it holds and where it was created, like the kernel's
// show-tasks dump. Safe to call while tasks hang; tasks whose threads ended
// are only counted.
std::string show_tasks();

// Where t sleeps now, as the dump sees it: its state, the wait queue it is
// queued on (null: none) and the ticks left of its timed sleep (-1: none).
struct task_sleep {
	long state;
	const void *queue;
	double ticks_left;
};
task_sleep task_sleep_of(task_struct *t);

} // namespace ksim
