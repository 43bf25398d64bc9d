// The task dump and the hang bound: a stuck run says who waits on what,
// who holds it and where each task came from.
#include <gtest/gtest.h>

#include <string>

#include "kernel/debug/hang.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/task_host.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/mutex.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/wait.h"

namespace {

// Parks tasks on purpose and checks what the task dump and the hang bound print about them. The
// first test blocks one task on each kind of wait, takes a single ksim::show_tasks() while they
// all sleep, cuts it into one section per task and only then releases them. The second does the
// same with a kernel thread and with tasks that have ended; the last lets a bound expire in a
// child process. Two tests use the same global semaphore, so each sets its count first.
long state_of(task_struct *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
}

// Asleep on the host: by then the task has noted everything it waits on.
// Its state alone changes before those notes are made.
void wait_asleep(task_struct *t)
{
	while (state_of(t) == TASK_RUNNING || !__atomic_load_n(&t->host->sleeping, __ATOMIC_SEQ_CST))
		sched_yield();
}

// The dump's lines about one task, from its "comm pid N" line to the next task.
std::string section(const std::string &dump, const std::string &comm, pid_t pid)
{
	// The space after the pid keeps pid 12 from matching a line about pid 123.
	std::string head = comm + " pid " + std::to_string(pid) + " ";
	size_t at = dump.find(head);
	if (at == std::string::npos)
		return "";
	size_t end = at + head.size();
	// A newline followed by a space continues the section. For "a pid 7 D\n x\nb pid 8" the first
	// newline is passed, the second is followed by b and ends it, so two lines come back without
	// the last newline.
	for (;;) {
		end = dump.find('\n', end);
		if (end == std::string::npos || end + 1 >= dump.size() || dump[end + 1] != ' ')
			break;
		end++;
	}
	return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct semaphore stuck_sem;
struct mutex stuck_mutex;
struct completion stuck_done;
DECLARE_WAIT_QUEUE_HEAD(stuck_queue);
int stuck_flag;

void take_stuck_semaphore()
{
	down(&stuck_sem);
	up(&stuck_sem);
}

void wait_stuck_queue()
{
	// The condition is checked again after a wake-up, so whoever wakes the queue must set the flag
	// first.
	wait_event(stuck_queue, __atomic_load_n(&stuck_flag, __ATOMIC_SEQ_CST) != 0);
}

TEST(ShowTasks, NamesWhatEachTaskWaitsOnAndWhoHoldsIt)
{
	sema_init(&stuck_sem, 1);
	mutex_init(&stuck_mutex);
	init_completion(&stuck_done);
	ksim::process *holder = ksim::process_create("holder");
	ksim::process *waiters = ksim::process_create("waiter");
	std::atomic<int> held{0};
	std::atomic<bool> release{false};

	ksim::thread h = ksim::thread_start(holder, [&] {
		down(&stuck_sem);
		mutex_lock(&stuck_mutex);
		held = 1;
		// Spinning, not sleeping, keeps the holder in the running state that the dump is checked
		// for below.
		while (!release.load())
			sched_yield();
		mutex_unlock(&stuck_mutex);
		up(&stuck_sem);
	});
	// Waiters start only once both locks are taken; otherwise one of them could get the semaphore
	// or mutex first and not block.
	while (!held.load())
		sched_yield();
	ksim::thread on_sem = ksim::thread_start(waiters, take_stuck_semaphore);
	ksim::thread on_mutex = ksim::thread_start(waiters, [] {
		mutex_lock(&stuck_mutex);
		mutex_unlock(&stuck_mutex);
	});
	ksim::thread on_done = ksim::thread_start(waiters, [] { wait_for_completion(&stuck_done); });
	ksim::thread on_queue = ksim::thread_start(waiters, wait_stuck_queue);
	ksim::thread on_sleep = ksim::thread_start(waiters, [] { schedule_timeout_interruptible(600000); });
	for (ksim::thread *t : {&on_sem, &on_mutex, &on_done, &on_queue, &on_sleep})
		wait_asleep(t->task());

	std::string dump = ksim::show_tasks();
	if (getenv("SHOW_DUMP"))
		fprintf(stderr, "%s", dump.c_str());
	std::string holder_pid = "pid " + std::to_string(h.task()->pid) + " (holder)";

	std::string s = section(dump, "waiter", on_sem.task()->pid);
	EXPECT_NE(s.find("D (uninterruptible)"), std::string::npos) << s;
	EXPECT_NE(s.find("waits on semaphore &stuck_sem, count 0"), std::string::npos) << s;
	EXPECT_NE(s.find("held by " + holder_pid), std::string::npos) << s;
	EXPECT_NE(s.find("in take_stuck_semaphore"), std::string::npos) << s;
	EXPECT_NE(s.find("created by"), std::string::npos) << s;
	EXPECT_NE(s.find("hang_test.cpp"), std::string::npos) << "the creation site names this file\n" << s;

	s = section(dump, "waiter", on_mutex.task()->pid);
	EXPECT_NE(s.find("waits on mutex &stuck_mutex, held by " + holder_pid), std::string::npos) << s;

	s = section(dump, "waiter", on_done.task()->pid);
	EXPECT_NE(s.find("waits on completion, done 0 at (anonymous namespace)::stuck_done"), std::string::npos) << s;

	s = section(dump, "waiter", on_queue.task()->pid);
	EXPECT_NE(s.find("sleeps in wait_stuck_queue"), std::string::npos) << s;
	EXPECT_NE(s.find("queued on wait queue (anonymous namespace)::stuck_queue by wait_stuck_queue"), std::string::npos)
		<< s;

	s = section(dump, "waiter", on_sleep.task()->pid);
	EXPECT_NE(s.find("sleeps in "), std::string::npos) << s;
	EXPECT_NE(s.find("timeout in "), std::string::npos) << s;

	s = section(dump, "holder", h.task()->pid);
	EXPECT_NE(s.find("R (running)"), std::string::npos) << s;
	EXPECT_NE(s.find("holds: &stuck_sem, &stuck_mutex"), std::string::npos) << s;

	// EXPECT macros carry on after a failure, so the tasks are released even when a line of the
	// dump is wrong.
	release = true;
	complete(&stuck_done);
	__atomic_store_n(&stuck_flag, 1, __ATOMIC_SEQ_CST);
	wake_up(&stuck_queue);
	wake_up_process(on_sleep.task());
	// The holder's lambda refers to held and release on this stack, so it must end before the test
	// returns.
	for (ksim::thread *t : {&h, &on_sem, &on_mutex, &on_done, &on_queue, &on_sleep})
		t->join();
}

int stuck_kthread(void *)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
	return 0;
}

TEST(ShowTasks, KernelThreadsNameTheirFunctionAndEndedTasksAreOnlyCounted)
{
	task_struct *k = kthread_create(stuck_kthread, nullptr, "stuckd");
	ASSERT_FALSE(IS_ERR(k));
	wake_up_process(k);
	wait_asleep(k);
	// one ended and held by its handle, one ended and gone
	ksim::thread brief = ksim::thread_start(ksim::process_create("brief"), [] {});
	brief.join();
	ksim::run_as(ksim::process_create("gone"), [] {});

	std::string dump = ksim::show_tasks();
	std::string s = section(dump, "stuckd", k->pid);
	EXPECT_NE(s.find("S (interruptible), kernel thread"), std::string::npos) << s;
	EXPECT_NE(s.find("runs stuck_kthread"), std::string::npos) << s;
	EXPECT_NE(s.find("in stuck_kthread"), std::string::npos) << s;
	EXPECT_EQ(dump.find("brief pid"), std::string::npos) << dump;
	EXPECT_EQ(dump.find("gone pid"), std::string::npos) << dump;
	// brief is counted because its handle still holds the task; gone has no holder left, hence 1
	// and not 2.
	EXPECT_NE(dump.find("1 ended"), std::string::npos) << dump;
	kthread_stop(k);
}

void stuck_run()
{
	// A count of 0 with nobody to call up() makes the first down() sleep for good.
	sema_init(&stuck_sem, 0);
	printk(KERN_INFO "before the hang\n");
	// The bound has to exist before run_as(), which does not return here.
	ksim::hang_bound bound(0.2, "the stuck run");
	ksim::run_as(ksim::process_create("stuck"), take_stuck_semaphore);
}

TEST(HangBoundDeathTest, PrintsTheTasksAndTheLogAndEnds)
{
	// The exit happens in a child process, so this one goes on. The pattern fixes the order of
	// message, task dump and log, and the bound of 0.2 s is printed as 0 s.
	EXPECT_EXIT(stuck_run(),
		testing::ExitedWithCode(124),
		"the stuck run ran past its bound of 0 s(.|\n)*stuck pid [0-9]+ .*D \\(uninterruptible\\)(.|\n)*"
		"waits on semaphore &stuck_sem, count 0(.|\n)*--- kernel log ---(.|\n)*before the hang");
}

} // namespace
