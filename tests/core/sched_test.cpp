// Tasks, processes, signals, sleeping and kernel threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "kernel/sched/task_host.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/wait.h"
#include "kernel/time/time.h"

namespace {

// Drives simulated tasks through sleeping, waking, signals and kernel thread stops, and checks the
// outcome from another task. The sleep tests share a path: start a thread, poll its state until it
// is asleep, wake or signal it, join it, then read what its sleep returned. The kernel thread
// tests run loop_until_stopped() on a kthread_probe that lives on the test's stack. The shutdown
// and boot tests end with a fresh boot, so the next test finds a running system.
long state_of(task_struct *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
}

void wait_until_state(task_struct *t, long state)
{
	// There is no time limit here, so the task must be sure to reach the state and stay in it
	// until it is seen.
	while (state_of(t) != state)
		sched_yield();
}

TEST(Task, ForeignThreadsGetTaskOfTheirOwn)
{
	task_struct *a = nullptr, *b = nullptr;
	// a reference each: a host thread's task goes with the thread
	std::thread ta([&] { a = current; get_task_struct(a); });
	std::thread tb([&] { b = current; get_task_struct(b); });
	ta.join();
	tb.join();

	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_STREQ(a->comm, "host");
	EXPECT_NE(a->pid, b->pid);
	EXPECT_EQ(a->tgid, a->pid);
	EXPECT_NE(a->process, b->process);
	EXPECT_NE(a->sighand, b->sighand);
	EXPECT_EQ(current, current);
	EXPECT_NE(current, a);
	put_task_struct(a);
	put_task_struct(b);
}

TEST(Task, ThreadsOfAProcessShareTgidAndHandlers)
{
	ksim::process *p = ksim::process_create("mox-agent");
	task_struct *first = nullptr, *second = nullptr;

	pid_t found = 0;
	ksim::run_as(p, [&] { first = current; get_task_struct(first); });
	ksim::run_as(p, [&] {
		second = current;
		get_task_struct(second);
		found = find_task_by_pid(current->pid) == current ? current->pid : -1;
	});
	EXPECT_EQ(first->pid, p->pid);
	EXPECT_NE(second->pid, p->pid);
	EXPECT_EQ(first->tgid, p->pid);
	EXPECT_EQ(second->tgid, p->pid);
	EXPECT_EQ(first->sighand, second->sighand);
	EXPECT_EQ(first->sighand, p->sighand);
	EXPECT_STREQ(second->comm, "mox-agent");
	EXPECT_EQ(ksim::current_process(), current->process);
	EXPECT_EQ(found, second->pid);
	EXPECT_EQ(find_task_by_pid(second->pid), nullptr) << "exited: no longer found";
	put_task_struct(first);
	put_task_struct(second);
}

TEST(Task, IgnoringInOneThreadDiscardsSignalsForAll)
{
	ksim::process *p = ksim::process_create("mox-agent");
	ksim::thread other = ksim::thread_start(p, [] {
		for (int i = 0; i < _NSIG; i++)
			current->sighand->action[i].sa.sa_handler = SIG_IGN;
	});
	other.join();

	task_struct *t = nullptr;
	ksim::run_as(p, [&] { t = current; get_task_struct(t); });
	// the table is obeyed as written, SIGKILL and SIGSTOP too: only
	// do_sigaction keeps them from being ignored
	for (int sig : {SIGINT, SIGKILL, SIGSTOP}) {
		EXPECT_EQ(ksim::send_signal(t, sig), 0) << sig;
		EXPECT_FALSE(signal_pending(t)) << sig;
	}
	EXPECT_EQ(ksim::send_signal(t, 0), -EINVAL);
	EXPECT_EQ(ksim::send_signal(t, 65), -EINVAL);
	put_task_struct(t);
}

void on_signal(int) {}

TEST(Task, SigactionNeverIgnoresOrCatchesKillAndStop)
{
	ksim::process *p = ksim::process_create("mox-agent");
	struct k_sigaction ign = {}, caught = {}, old = {};
	ign.sa.sa_handler = SIG_IGN;
	caught.sa.sa_handler = on_signal;
	task_struct *t = nullptr;
	std::vector<int> results;
	ksim::run_as(p, [&] {
		t = current;
		get_task_struct(t);
		for (struct k_sigaction *act : {&ign, &caught})
			for (int sig : {SIGKILL, SIGSTOP, 0, 65})
				results.push_back(do_sigaction(sig, act, nullptr));
		// reading the action of SIGKILL is allowed
		old.sa.sa_handler = SIG_IGN;
		results.push_back(do_sigaction(SIGKILL, nullptr, &old));
	});
	std::vector<int> want(8, -EINVAL);
	want.push_back(0);
	EXPECT_EQ(results, want);
	EXPECT_EQ(old.sa.sa_handler, SIG_DFL);
	EXPECT_EQ(p->sighand->action[SIGKILL - 1].sa.sa_handler, SIG_DFL);
	EXPECT_EQ(p->sighand->action[SIGSTOP - 1].sa.sa_handler, SIG_DFL);
	for (int sig : {SIGKILL, SIGSTOP}) {
		EXPECT_EQ(ksim::send_signal(t, sig), 0) << sig;
		EXPECT_TRUE(signal_pending(t)) << sig;
		flush_signals(t);
	}
	put_task_struct(t);

	// ignoring drops what the process's threads have pending of it, only that
	std::atomic<bool> done{false};
	ksim::thread peer = ksim::thread_start(p, [&] {
		while (!done.load())
			sched_yield();
	});
	ksim::send_signal(peer.task(), SIGUSR1);
	ksim::send_signal(peer.task(), SIGUSR2);
	int set = -1;
	ksim::run_as(p, [&] { set = do_sigaction(SIGUSR1, &ign, &old); });
	EXPECT_EQ(set, 0);
	EXPECT_EQ(old.sa.sa_handler, SIG_DFL);
	EXPECT_EQ(__atomic_load_n(&peer.task()->pending_signals, __ATOMIC_SEQ_CST), 1ULL << (SIGUSR2 - 1));
	EXPECT_EQ(p->sighand->action[SIGUSR1 - 1].sa.sa_handler, SIG_IGN);
	ksim::send_signal(peer.task(), SIGUSR1);
	EXPECT_EQ(__atomic_load_n(&peer.task()->pending_signals, __ATOMIC_SEQ_CST), 1ULL << (SIGUSR2 - 1));
	done = true;
	peer.join();
}

TEST(Task, PendingFlagCanBeCleared)
{
	ksim::send_signal(current, SIGUSR2);
	EXPECT_TRUE(signal_pending(current));
	// This drops only the flag; recalc_sigpending() derives it again from the queue, so it stays
	// clear for good only after flush_signals().
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	EXPECT_FALSE(signal_pending(current));
	recalc_sigpending(); // the signal itself is still queued
	EXPECT_TRUE(signal_pending(current));
	flush_signals(current);
	recalc_sigpending();
	EXPECT_FALSE(signal_pending(current));
}

TEST(Task, NiceFlagsAndCommUnderTaskLock)
{
	current->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
	EXPECT_EQ(current->flags & 0x00108000UL, 0x00108000UL);
	set_user_nice(current, -20);
	EXPECT_EQ(task_nice(current), -20);
	// Nice values are clamped to the range -20 to 19, so 40 ends up as 19.
	set_user_nice(current, 40);
	EXPECT_EQ(task_nice(current), 19);

	task_lock(current);
	volatile int slot = 12345678; // longer than the name has room for
	// The full text "vlk_io/3/12345678" has 17 characters; snprintf() keeps 15 and the terminator,
	// which cuts the last two digits.
	snprintf(current->comm, sizeof(current->comm), "vlk_io/%d/%d", 3, (int)slot);
	task_unlock(current);
	EXPECT_EQ(strlen(current->comm), 15u);
	EXPECT_STREQ(current->comm, "vlk_io/3/123456");
}

TEST(Schedule, TimeoutInRunningStateOnlyYields)
{
	// At real time a real sleep would take a second and return 0.
	EXPECT_EQ(schedule_timeout(1000), 1000);
	EXPECT_EQ(state_of(current), TASK_RUNNING);
}

TEST(Schedule, TimeoutInSleepingStateSleepsTheTicks)
{
	ksim::set_time_scale(1000);
	unsigned long start = jiffies;

	// The state has to be set first, because a running task would get its 5000 ticks back at once
	// without sleeping.
	set_current_state(TASK_INTERRUPTIBLE);
	EXPECT_EQ(schedule_timeout(5000), 0);
	EXPECT_GE(jiffies - start, 5000UL);
	EXPECT_EQ(state_of(current), TASK_RUNNING);
}

TEST(Schedule, WakeUpProcessEndsTheSleepEarly)
{
	long left = 0;
	ksim::thread sleeper = ksim::thread_start(ksim::process_create("sleeper"), [&] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		left = schedule_timeout(600000);
	});
	// Waking a task that is still running returns 0 and would not shorten the sleep it is about to
	// start.
	wait_until_state(sleeper.task(), TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(wake_up_process(sleeper.task()), 1);
	sleeper.join();
	EXPECT_GT(left, 0);
	EXPECT_EQ(wake_up_process(sleeper.task()), 0); // already running
}

TEST(Schedule, SignalEndsOnlyAnInterruptibleSleep)
{
	ksim::set_time_scale(1000);
	long left_unint = -1, left_int = -1;
	ksim::process *p = ksim::process_create("sleepers");
	ksim::thread unint = ksim::thread_start(p, [&] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		left_unint = schedule_timeout(20000);
	});
	ksim::thread intr = ksim::thread_start(p, [&] {
		set_current_state(TASK_INTERRUPTIBLE);
		// MAX_SCHEDULE_TIMEOUT itself means no timer at all; one less is still a timed sleep, but
		// so long that only the signal can end it.
		left_int = schedule_timeout(MAX_SCHEDULE_TIMEOUT - 1);
	});
	wait_until_state(unint.task(), TASK_UNINTERRUPTIBLE);
	wait_until_state(intr.task(), TASK_INTERRUPTIBLE);
	ksim::send_signal(unint.task(), SIGINT);
	ksim::send_signal(intr.task(), SIGINT);
	intr.join();
	unint.join();
	EXPECT_GT(left_int, 0);
	EXPECT_EQ(left_unint, 0); // slept its whole time despite the signal
}

TEST(Schedule, MsleepFollowsTheScaledClock)
{
	ksim::set_time_scale(1000);
	unsigned long start = jiffies;
	msleep(30000);
	EXPECT_GE(jiffies - start, 30000UL);
}

TEST(Schedule, MsleepInterruptibleReturnsEarlyOnSignal)
{
	unsigned long left = 0;
	ksim::thread sleeper = ksim::thread_start(ksim::process_create("sleeper"), [&] { left = msleep_interruptible(600000); });
	wait_until_state(sleeper.task(), TASK_INTERRUPTIBLE);
	ksim::send_signal(sleeper.task(), SIGINT);
	sleeper.join();
	EXPECT_GT(left, 0UL);
}

// Shared between a test and its kernel thread. It must outlive the thread, so the thread is
// stopped before the test returns, and running must be initialised before the thread is created.
struct kthread_probe {
	std::atomic<int> runs{ 0 };
	std::atomic<bool> saw_stop{ false };
	struct completion running;
};

int loop_until_stopped(void *data)
{
	kthread_probe *p = (kthread_probe *)data;
	// Counted before complete(), so a test that has waited for running is sure to see the run.
	p->runs++;
	complete(&p->running);
	while (!kthread_should_stop()) {
		// The state is set before the second stop check. A stop that arrives after the loop
		// condition is then either seen by that check or its wake-up ends the sleep; otherwise it
		// could be missed for 60000 ticks.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule_timeout(60000);
		// When the second check skips the sleep, the task is still marked as sleeping and has to
		// be put back by hand.
		__set_current_state(TASK_RUNNING);
	}
	p->saw_stop = true;
	return 42;
}

TEST(Kthread, RunsOnlyAfterWakeUpAndStopReturnsItsResult)
{
	kthread_probe probe;
	init_completion(&probe.running);

	task_struct *k = kthread_create(loop_until_stopped, &probe, "vlk_%s", "watchdog");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_STREQ(k->comm, "vlk_watchdog");
	// A created kernel thread waits for its first wake-up, so this wait must run out its 50 ticks.
	EXPECT_EQ(wait_for_completion_timeout(&probe.running, 50), 0UL);
	EXPECT_EQ(probe.runs.load(), 0);

	wake_up_process(k);
	wait_for_completion(&probe.running);
	EXPECT_EQ(probe.runs.load(), 1);
	EXPECT_EQ(kthread_stop(k), 42);
	EXPECT_TRUE(probe.saw_stop.load());
}

struct signal_probe {
	struct completion ready, signalled;
	int pending_blocked = -1, pending_allowed = -1;
	unsigned long left = 1;
};

int watch_signals(void *data)
{
	signal_probe *p = (signal_probe *)data;
	complete(&p->ready);
	wait_for_completion(&p->signalled);
	p->pending_blocked = signal_pending(current);
	p->left = msleep_interruptible(100);
	allow_signal(SIGTERM);
	p->pending_allowed = signal_pending(current);
	flush_signals(current);
	ksim::kthread_wait_for_stop();
	return 0;
}

// A kernel thread starts with every signal blocked: a signal neither shows
// nor cuts its sleeps short until the thread lets it through.
TEST(Kthread, StartsWithEverySignalBlocked)
{
	signal_probe probe;
	init_completion(&probe.ready);
	init_completion(&probe.signalled);
	ksim::set_time_scale(10);
	task_struct *k = kthread_run(watch_signals, &probe, "vlk_watchdog");
	ASSERT_FALSE(IS_ERR(k));
	wait_for_completion(&probe.ready);
	EXPECT_EQ(ksim::send_signal(k, SIGTERM), 0);
	EXPECT_EQ(ksim::send_signal(k, SIGKILL), 0);
	EXPECT_FALSE(signal_pending(k));
	complete(&probe.signalled);
	EXPECT_EQ(kthread_stop(k), 0);
	EXPECT_EQ(probe.pending_blocked, 0);
	EXPECT_EQ(probe.left, 0UL) << "slept its full time";
	EXPECT_EQ(probe.pending_allowed, 1) << "let through, the pending one shows";
}

TEST(Kthread, StoppedBeforeItRanNeverRuns)
{
	kthread_probe probe;
	init_completion(&probe.running);

	task_struct *k = kthread_create(loop_until_stopped, &probe, "idle");
	ASSERT_FALSE(IS_ERR(k));
	// The thread function never got to run, so there is no 42 to return and the result is -EINTR.
	EXPECT_EQ(kthread_stop(k), -EINTR);
	EXPECT_EQ(probe.runs.load(), 0);
}

int return_at_once(void *data)
{
	complete((struct completion *)data);
	return 7;
}

void wait_returned(task_struct *k)
{
	std::unique_lock<std::mutex> lk(k->host->m);
	k->host->exit_cv.wait(lk, [k] { return k->host->finished; });
}

// A thread that returned on its own is reaped at once, and one stopped is
// gone after the stop: a later kthread_stop uses a freed task. Held by a
// reference, the task stays and the stop is still wrong.
TEST(Kthread, StopOfAThreadThatReturnedOrWasStoppedIsReported)
{
	DECLARE_COMPLETION(ran);
	task_struct *k = kthread_create(return_at_once, &ran, "vlk_held");
	ASSERT_FALSE(IS_ERR(k));
	get_task_struct(k);
	wake_up_process(k);
	wait_for_completion(&ran);
	wait_returned(k);
	EXPECT_EQ(kthread_stop(k), 7);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("kthread_stop of vlk_held (pid " + std::to_string(k->pid) +
					 "), which already returned on its own"));
	put_task_struct(k);

	int before = ksim::live_tasks();
	INIT_COMPLETION(ran);
	k = kthread_run(return_at_once, &ran, "vlk_early");
	ASSERT_FALSE(IS_ERR(k));
	pid_t early = k->pid;
	wait_for_completion(&ran);
	for (int i = 0; i < 100000 && ksim::live_tasks() != before; i++)
		sched_yield();
	EXPECT_EQ(ksim::live_tasks(), before) << "reaped when it returned";
	EXPECT_EQ(kthread_stop(k), -EINTR);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("kthread_stop of task vlk_early (pid " + std::to_string(early) +
					 ") after its last put_task_struct"));

	kthread_probe probe;
	init_completion(&probe.running);
	k = kthread_run(loop_until_stopped, &probe, "vlk_twice");
	ASSERT_FALSE(IS_ERR(k));
	wait_for_completion(&probe.running);
	EXPECT_EQ(kthread_stop(k), 42);
	EXPECT_EQ(ksim::take_debug_reports(), 0) << "a thread that saw the stop";
	EXPECT_EQ(ksim::live_tasks(), before);
	EXPECT_EQ(kthread_stop(k), -EINTR);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("kthread_stop of task vlk_twice"));

	// held, the stopped one is still there to tell
	INIT_COMPLETION(probe.running);
	k = kthread_run(loop_until_stopped, &probe, "vlk_again");
	ASSERT_FALSE(IS_ERR(k));
	get_task_struct(k);
	wait_for_completion(&probe.running);
	EXPECT_EQ(kthread_stop(k), 42);
	EXPECT_EQ(kthread_stop(k), 42);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("kthread_stop of vlk_again (pid " + std::to_string(k->pid) +
					 "), which was stopped before"));
	put_task_struct(k);
}

TEST(Kthread, CreationCanBeMadeToFail)
{
	kthread_probe probe;
	init_completion(&probe.running);

	// The failure applies to a single creation: the next call returns an error pointer, not null,
	// and the kthread_run() after it succeeds.
	ksim::fail_next_kthread_create();
	task_struct *k = kthread_create(loop_until_stopped, &probe, "vlk_watchdog");
	ASSERT_TRUE(IS_ERR(k));
	EXPECT_EQ(PTR_ERR(k), -ENOMEM);

	k = kthread_run(loop_until_stopped, &probe, "vlk_watchdog");
	ASSERT_FALSE(IS_ERR(k));
	wait_for_completion(&probe.running);
	EXPECT_EQ(kthread_stop(k), 42);
}

TEST(Shutdown, ReportsAndEndsAKernelThreadLeftRunning)
{
	kthread_probe probe;
	init_completion(&probe.running);
	task_struct *k = kthread_run(loop_until_stopped, &probe, "forgotten");
	ASSERT_FALSE(IS_ERR(k));
	wait_for_completion(&probe.running);

	ksim::shutdown();
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	// The shutdown did not just report the thread; it also asked it to stop, and the loop ended
	// normally.
	EXPECT_TRUE(probe.saw_stop.load());
	ksim::boot();
}

TEST(Shutdown, ReportsAThreadLeftRunning)
{
	static struct semaphore gate;
	sema_init(&gate, 0);
	static std::atomic<bool> passed{ false };
	passed = false;

	ksim::thread stuck = ksim::thread_start(ksim::process_create("stuck"), [] {
		down(&gate);
		passed = true;
	});
	wait_until_state(stuck.task(), TASK_UNINTERRUPTIBLE);
	ksim::shutdown();
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	// Its task outlives the shutdown, so it can still finish; the next
	// boot waits until it has, or its exit would meet a model half made.
	up(&gate);
	while (!stuck.finished())
		sched_yield();
	EXPECT_TRUE(passed.load());
	ksim::boot();
}

TEST(Boot, EachBootStartsFresh)
{
	printk(KERN_INFO "before reboot\n");
	ksim::set_manual_clock(true);
	ksim::advance_ticks(1000000);
	ksim::set_time_scale(50);
	auto t0 = std::chrono::steady_clock::now();
	ksim::boot();
	unsigned long since_boot = jiffies - INITIAL_JIFFIES;
	auto real_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_FALSE(ksim::klog::contains("before reboot"));
	EXPECT_EQ(ksim::time_scale(), 1.0);
	// at real time again, from 0: no more ticks than real milliseconds since
	EXPECT_LE((double)since_boot, real_ms + 1);
}

// A boot after a shutdown in the middle of a case keeps the reports nobody
// took yet, and their lines; the case still fails on them.
TEST(Boot, KeepsReportsNotYetTaken)
{
	ksim::debug_report("taken before");
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	ksim::debug_report("left for the case");
	ksim::shutdown();
	ksim::boot();
	EXPECT_TRUE(ksim::klog::contains("ksim: BUG: left for the case"));
	EXPECT_FALSE(ksim::klog::contains("taken before"));
	EXPECT_EQ(ksim::take_debug_reports(), 1);
}

TEST(Boot, HooksRunInOrder)
{
	static std::vector<int> calls;
	static bool registered = false;
	// Hooks stay registered across boots, so adding them again when the test is repeated would
	// record each number twice.
	if (!registered) {
		registered = true;
		ksim::on_boot([] { calls.push_back(1); });
		ksim::on_shutdown([] { calls.push_back(2); });
		ksim::on_shutdown([] { calls.push_back(3); });
	}
	calls.clear();
	ksim::shutdown();
	ksim::boot();
	// Shutdown hooks run in reverse order of registration, giving 3 then 2; the boot that follows
	// adds 1.
	EXPECT_EQ(calls, (std::vector<int>{ 3, 2, 1 }));
}

// ---- lifetimes: a task goes with its last reference, a process with its tasks ----

int return_seven(void *)
{
	return 7;
}

int until_stopped(void *)
{
	ksim::kthread_wait_for_stop();
	return 0;
}

// Every kind of short-lived task and process gives its records back: model
// processes with threads, kernel threads that return or are stopped, host
// threads that touch the model without a task.
TEST(Lifetime, ShortLivedTasksAndProcessesGiveTheirRecordsBack)
{
	(void)current; // this thread's own task is there from the start
	int tasks = ksim::live_tasks(), procs = ksim::live_processes();
	std::vector<pid_t> pids;
	for (int i = 0; i < 1000; i++) {
		ksim::process *p = ksim::process_create("brief");
		ksim::run_as(p, [&] { pids.push_back(current->pid); });
		ksim::thread th = ksim::thread_start(p, [] { cond_resched(); });
		th.join();
		ksim::put_process(p);
		if (i % 10 == 0) {
			task_struct *k = kthread_run(until_stopped, nullptr, "brief_k");
			ASSERT_FALSE(IS_ERR(k));
			int r = kthread_stop(k);
			EXPECT_TRUE(r == 0 || r == -EINTR) << r; // it may not have run yet
			std::thread host([] { (void)current->pid; });
			host.join();
		}
	}
	// one that returns on its own is reaped when it does
	for (int i = 0; i < 20; i++)
		ASSERT_FALSE(IS_ERR(kthread_run(return_seven, nullptr, "brief_r")));
	// The last of them may still be on its way out: its task goes first,
	// its process right after. Wait on both, with a bound a loaded host keeps.
	auto settled = [&] { return ksim::live_tasks() == tasks && ksim::live_processes() == procs; };
	for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	     !settled() && std::chrono::steady_clock::now() < end;)
		sched_yield();
	EXPECT_EQ(ksim::live_tasks(), tasks);
	EXPECT_EQ(ksim::live_processes(), procs);
	EXPECT_EQ(find_task_by_pid(pids.back()), nullptr);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

// A task another holds outlives its exit: its fields stay readable, it is
// counted as ended, and its process stays with it. The last put frees it;
// a use after that is reported, and does nothing.
TEST(Lifetime, AReferencedTaskSurvivesItsExitUntilPut)
{
	(void)current; // this thread's own task is there from the start
	int tasks = ksim::live_tasks(), procs = ksim::live_processes();
	ksim::process *p = ksim::process_create("keeper");
	task_struct *t = nullptr;
	ksim::run_as(p, [&] {
		t = current;
		get_task_struct(t);
		snprintf(t->comm, sizeof(t->comm), "vlk_io/1/0");
	});
	ksim::put_process(p);
	EXPECT_EQ(ksim::live_tasks(), tasks + 1);
	EXPECT_EQ(ksim::live_processes(), procs + 1) << "the task holds its process";
	EXPECT_NE(t->exit_state, 0);
	EXPECT_STREQ(t->comm, "vlk_io/1/0");
	EXPECT_EQ(t->process, p);
	EXPECT_STREQ(t->process->comm, "keeper");
	EXPECT_EQ(find_task_by_pid(t->pid), nullptr);
	EXPECT_NE(ksim::show_tasks().find("1 live, 1 ended"), std::string::npos) << ksim::show_tasks();
	EXPECT_EQ(ksim::send_signal(t, SIGUSR1), 0) << "a held task can still be signalled";
	pid_t pid = t->pid;

	put_task_struct(t);
	EXPECT_EQ(ksim::live_tasks(), tasks);
	EXPECT_EQ(ksim::live_processes(), procs);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
	struct row {
		const char *what;
		std::function<void()> use;
	};
	const row rows[] = {
		{"send_signal", [t] { EXPECT_EQ(ksim::send_signal(t, SIGKILL), -ESRCH); }},
		{"wake-up", [t] { EXPECT_EQ(wake_up_process(t), 0); }},
		{"get_task_struct", [t] { get_task_struct(t); }},
		{"put_task_struct", [t] { put_task_struct(t); }},
		{"kthread_stop", [t] { EXPECT_EQ(kthread_stop(t), -EINTR); }},
	};
	for (const row &r : rows) {
		r.use();
		EXPECT_EQ(ksim::take_debug_reports(), 1) << r.what;
		EXPECT_TRUE(ksim::klog::contains(std::string(r.what) + " of task vlk_io/1/0 (pid " +
						 std::to_string(pid) + ") after its last put_task_struct"))
			<< r.what;
	}
	EXPECT_EQ(ksim::live_tasks(), tasks) << "nothing brought back";
}

// Handles and kthread_stop hold their own references: a thread that ended
// is still there for its handle, a kernel thread for the stop that waits on
// it, whoever else let go.
TEST(Lifetime, HandlesAndStopsHoldTheirTasks)
{
	(void)current;
	int tasks = ksim::live_tasks();
	ksim::process *p = ksim::process_create("worker");
	ksim::thread th = ksim::thread_start(p, [] {});
	th.join();
	ksim::put_process(p);
	EXPECT_EQ(ksim::live_tasks(), tasks + 1);
	EXPECT_STREQ(th.task()->comm, "worker");
	th = ksim::thread();
	EXPECT_EQ(ksim::live_tasks(), tasks);

	task_struct *k = kthread_create(until_stopped, nullptr, "vlk_watchdog");
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_EQ(kthread_stop(k), -EINTR) << "stopped before it ran";
	EXPECT_EQ(ksim::live_tasks(), tasks);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

} // namespace
