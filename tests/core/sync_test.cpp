// Locks, semaphores, wait queues and completions under real threads.
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/mutex.h"
#include "kernel/sync/rwsem.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/wait.h"

namespace {

// Another thread writes this field while the test reads it, so the load is atomic and sequentially
// consistent. Tests poll it to learn that a task has gone to sleep before they wake or signal it.
long state_of(task_struct *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
}

// Runs body on n threads of one process, all started before any runs.
void run_threads(int n, const std::function<void(int)> &body)
{
	ksim::process *p = ksim::process_create("worker");
	// Start gate: each thread adds itself and spins until all n have arrived, so contention begins
	// at once. The threads hold this counter and body by reference, which is why they must be
	// joined before the function returns.
	std::atomic<int> ready{ 0 };
	std::vector<ksim::thread> threads;

	// The index is captured by value, as the loop goes on changing i while earlier threads already
	// run.
	for (int i = 0; i < n; i++)
		threads.push_back(ksim::thread_start(p, [&, i] {
			ready++;
			while (ready.load() < n)
				;
			body(i);
		}));
	for (auto &t : threads)
		t.join();
}

// Counts threads inside a critical section; a second one inside is a failure.
struct exclusion_probe {
	std::atomic<int> inside{ 0 };
	std::atomic<int> overlaps{ 0 };
	long counter = 0; // plain: only correct under the lock

	void enter()
	{
		// fetch_add gives the value before the add: the first thread in sees 0, a second one
		// arriving before it leaves sees 1 and is counted as an overlap.
		if (inside.fetch_add(1) != 0)
			overlaps++;
		// Two unsynchronised increments can lose one, so a total below the expected number of
		// rounds also betrays a broken lock, even where no overlap was seen.
		counter++;
		inside.fetch_sub(1);
	}
};

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

TEST(Spinlock, ExcludesUnderContention)
{
	DEFINE_SPINLOCK(lock);
	exclusion_probe probe;

	run_threads(kThreads, [&](int i) {
		for (int r = 0; r < kRounds; r++) {
			unsigned long flags;
			// Odd threads take the lock with interrupts saved and even ones take it plainly: both
			// forms must exclude each other on the same lock.
			if (i % 2) {
				spin_lock_irqsave(&lock, flags);
				probe.enter();
				spin_unlock_irqrestore(&lock, flags);
			} else {
				spin_lock(&lock);
				probe.enter();
				spin_unlock(&lock);
			}
		}
	});
	EXPECT_EQ(probe.overlaps.load(), 0);
	// 8 threads of 20000 rounds: 160000 if no increment was lost.
	EXPECT_EQ(probe.counter, (long)kThreads * kRounds);
}

TEST(Spinlock, TrylockFailsWhileHeld)
{
	spinlock_t lock;
	spin_lock_init(&lock);

	ASSERT_TRUE(spin_trylock(&lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	// Neither result of a trylock is -1, so a body that did not run cannot pass for a refusal.
	int other = -1;
	ksim::run_as(ksim::process_create("other"), [&] { other = spin_trylock(&lock); });
	EXPECT_EQ(other, 0);
	spin_unlock(&lock);
	ksim::run_as(ksim::process_create("other"), [&] {
		other = spin_trylock(&lock);
		if (other)
			spin_unlock(&lock);
	});
	EXPECT_EQ(other, 1);
}

TEST(Semaphore, CountOneExcludesUnderContention)
{
	// DECLARE_MUTEX makes a semaphore with a count of one, not a struct mutex, hence down() and
	// up() below.
	static DECLARE_MUTEX(sem);
	exclusion_probe probe;

	run_threads(kThreads, [&](int i) {
		for (int r = 0; r < kRounds / 4; r++) {
			if (i % 2) {
				down(&sem);
			} else {
				// down_trylock() returns 0 when it got the count, the reverse of spin_trylock()
				// and mutex_trylock(), so this spins for as long as the result is nonzero.
				while (down_trylock(&sem))
					;
			}
			probe.enter();
			up(&sem);
		}
	});
	EXPECT_EQ(probe.overlaps.load(), 0);
	EXPECT_EQ(probe.counter, (long)kThreads * (kRounds / 4));
}

TEST(Semaphore, TrylockReturnsZeroWhenObtained)
{
	struct semaphore sem;
	sema_init(&sem, 1);

	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	up(&sem);
	EXPECT_EQ(down_trylock(&sem), 0);
	up(&sem);
}

TEST(Semaphore, CountingAdmitsThatMany)
{
	struct semaphore sem;
	sema_init(&sem, 3);
	std::atomic<int> inside{ 0 }, most{ 0 };

	run_threads(kThreads, [&](int) {
		for (int r = 0; r < 2000; r++) {
			down(&sem);
			int now = ++inside;
			int m = most.load();
			// Raises the maximum without a lock. A failed exchange reloads m: with now = 3 and m =
			// 2, if another thread has stored 3 meanwhile, m becomes 3 and the loop ends with
			// nothing to write.
			while (now > m && !most.compare_exchange_weak(m, now))
				;
			inside--;
			up(&sem);
		}
	});
	EXPECT_LE(most.load(), 3);
	// Only the upper bound is a rule of the semaphore. How many threads really overlap depends on
	// the host's scheduling, so no more than one is demanded.
	EXPECT_GE(most.load(), 1);
}

TEST(Semaphore, GateOpenedByAnotherTaskWakesTheWaiter)
{
	struct semaphore gate;
	sema_init(&gate, 0);
	std::atomic<bool> passed{ false };

	ksim::thread waiter = ksim::thread_start(ksim::process_create("waiter"), [&] {
		down(&gate);
		passed = true;
	});
	// The waiter cannot pass until the gate is up'd.
	while (state_of(waiter.task()) == TASK_RUNNING)
		sched_yield();
	// The waiter has left the running state and the count is still 0, so it must be asleep inside
	// down().
	EXPECT_FALSE(passed.load());
	up(&gate);
	waiter.join();
	EXPECT_TRUE(passed.load());
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

TEST(Semaphore, DownInterruptibleEndsOnSignal)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	int ret = 0;

	ksim::thread waiter = ksim::thread_start(ksim::process_create("waiter"), [&] { ret = down_interruptible(&sem); });
	// The signal is sent only once the waiter sleeps, so that it has to end a sleep in progress
	// and is not merely found pending on the way in.
	while (state_of(waiter.task()) != TASK_INTERRUPTIBLE)
		sched_yield();
	EXPECT_EQ(ksim::send_signal(waiter.task(), SIGINT), 0);
	waiter.join();
	EXPECT_EQ(ret, -EINTR);
	// The count was not consumed by the interrupted waiter.
	up(&sem);
	// The count went from 0 to 1 with the up(). Had the interrupted waiter left its claim behind,
	// this trylock would find nothing.
	EXPECT_EQ(down_trylock(&sem), 0);
}

TEST(Semaphore, DownInterruptibleWithPendingSignalStillTakesAFreeCount)
{
	struct semaphore sem;
	sema_init(&sem, 1);
	ksim::send_signal(current, SIGINT);
	ASSERT_TRUE(signal_pending(current));
	// The count is free, so it is taken without sleeping and the pending signal does not matter.
	// The next call finds 0, would have to sleep, and gives -EINTR instead.
	EXPECT_EQ(down_interruptible(&sem), 0);
	EXPECT_EQ(down_interruptible(&sem), -EINTR);
	up(&sem);
}

TEST(Semaphore, SignalIgnoredByTheProcessDoesNotInterrupt)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	ksim::process *agent = ksim::process_create("mox-agent");
	int ret = -1;

	// The handlers are set before the thread starts. Filling the whole table spares the test from
	// relying on how a signal number maps to its slot.
	for (int i = 0; i < _NSIG; i++)
		agent->sighand->action[i].sa.sa_handler = SIG_IGN;
	ksim::thread worker = ksim::thread_start(agent, [&] { ret = down_interruptible(&sem); });
	while (state_of(worker.task()) != TASK_INTERRUPTIBLE)
		sched_yield();
	ksim::send_signal(worker.task(), SIGINT);
	// The ignored signal must not have woken the worker; the up() that follows is what ends the
	// wait, with 0.
	EXPECT_EQ(state_of(worker.task()), TASK_INTERRUPTIBLE);
	up(&sem);
	worker.join();
	EXPECT_EQ(ret, 0);
}

// The holder's bookkeeping stays right while other tasks release for it.
TEST(Semaphore, HeldFromBirthAndReleasedByAnotherTaskUnderLoad)
{
	struct semaphore real_lock, handoff;
	sema_init(&real_lock, 1);
	sema_init(&handoff, 0);
	DEFINE_SPINLOCK(chunk_lock);
	constexpr int kRoundsHere = 3000;
	ksim::process *p = ksim::process_create("pair");

	ksim::thread owner = ksim::thread_start(p, [&] {
		for (int i = 0; i < kRoundsHere; i++) {
			// From the second round on this blocks until the releaser has given the count back, so
			// the two tasks alternate strictly and every up() of real_lock comes from the task
			// that did not take it.
			down(&real_lock);
			up(&handoff);
			unsigned long flags;
			// The releaser may be giving real_lock back at this very moment, so the owner takes
			// and drops another lock while its semaphore is being released for it.
			spin_lock_irqsave(&chunk_lock, flags);
			spin_unlock_irqrestore(&chunk_lock, flags);
		}
	});
	ksim::thread releaser = ksim::thread_start(p, [&] {
		for (int i = 0; i < kRoundsHere; i++) {
			down(&handoff);
			up(&real_lock);
		}
	});
	owner.join();
	releaser.join();
	// 3000 downs matched by 3000 ups leave the count at 1, so it can be taken once more.
	EXPECT_EQ(down_trylock(&real_lock), 0);
	up(&real_lock);
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

TEST(Semaphore, NoLostWakeupsBetweenProducerAndConsumer)
{
	struct semaphore items;
	sema_init(&items, 0);
	constexpr int kItems = 20000;
	std::atomic<int> consumed{ 0 };

	ksim::process *p = ksim::process_create("pc");
	std::vector<ksim::thread> consumers;
	for (int c = 0; c < 4; c++)
		consumers.push_back(ksim::thread_start(p, [&] {
			// 4 consumers of 5000 items take exactly the 20000 produced. A lost wake-up would
			// therefore show as a join that does not return, not as a wrong sum.
			for (int i = 0; i < kItems / 4; i++) {
				down(&items);
				consumed++;
			}
		}));
	ksim::thread producer = ksim::thread_start(p, [&] {
		for (int i = 0; i < kItems; i++)
			up(&items);
	});
	producer.join();
	for (auto &c : consumers)
		c.join();
	EXPECT_EQ(consumed.load(), kItems);
}

TEST(Mutex, ExcludesUnderContention)
{
	static DEFINE_MUTEX(m);
	exclusion_probe probe;

	run_threads(kThreads, [&](int i) {
		for (int r = 0; r < kRounds / 4; r++) {
			if (i % 2)
				mutex_lock(&m);
			else
				while (!mutex_trylock(&m))
					;
			probe.enter();
			mutex_unlock(&m);
		}
	});
	EXPECT_EQ(probe.overlaps.load(), 0);
	EXPECT_EQ(probe.counter, (long)kThreads * (kRounds / 4));
	EXPECT_FALSE(mutex_is_locked(&m));
}

TEST(Mutex, LockInterruptibleEndsOnSignal)
{
	struct mutex m;
	mutex_init(&m);
	mutex_lock(&m);
	int ret = 0;

	ksim::thread waiter = ksim::thread_start(ksim::process_create("waiter"), [&] { ret = mutex_lock_interruptible(&m); });
	while (state_of(waiter.task()) != TASK_INTERRUPTIBLE)
		sched_yield();
	ksim::send_signal(waiter.task(), SIGTERM);
	waiter.join();
	EXPECT_EQ(ret, -EINTR);
	// Still held by the test itself: the interrupted waiter neither got the mutex nor released it.
	EXPECT_TRUE(mutex_is_locked(&m));
	mutex_unlock(&m);
}

TEST(RwSem, ReadersShareWritersExclude)
{
	static DECLARE_RWSEM(sem);
	std::atomic<int> readers{ 0 }, writers{ 0 }, bad{ 0 }, most_readers{ 0 };

	run_threads(kThreads, [&](int i) {
		for (int r = 0; r < 3000; r++) {
			// Threads 0 and 1 write, the other six read.
			if (i < 2) {
				down_write(&sem);
				// A writer must find no writer before it and no reader inside; a reader, below,
				// only has to find no writer.
				if (writers.fetch_add(1) != 0 || readers.load() != 0)
					bad++;
				writers--;
				up_write(&sem);
			} else {
				down_read(&sem);
				int n = ++readers;
				if (writers.load() != 0)
					bad++;
				int m = most_readers.load();
				while (n > m && !most_readers.compare_exchange_weak(m, n))
					;
				readers--;
				up_read(&sem);
			}
		}
	});
	EXPECT_EQ(bad.load(), 0);
}

TEST(RwSem, TrylocksFollowTheHolders)
{
	struct rw_semaphore sem;
	init_rwsem(&sem);

	ASSERT_TRUE(down_read_trylock(&sem));
	EXPECT_TRUE(down_read_trylock(&sem));
	EXPECT_FALSE(down_write_trylock(&sem));
	up_read(&sem);
	up_read(&sem);
	ASSERT_TRUE(down_write_trylock(&sem));
	EXPECT_FALSE(down_read_trylock(&sem));
	// The write hold becomes a read hold without a gap in between. A second reader can then join,
	// and two up_read() calls are due: one for the downgraded hold and one for the trylock.
	downgrade_write(&sem);
	EXPECT_TRUE(down_read_trylock(&sem));
	up_read(&sem);
	up_read(&sem);
}

class TimedWait : public testing::Test {
protected:
	void SetUp() override { ksim::set_time_scale(1000); } // 1000 ticks per real ms
};

TEST_F(TimedWait, WaitEventTimeoutExpires)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	unsigned long start = jiffies;

	long ret = wait_event_timeout(wq, false, 30000);
	EXPECT_EQ(ret, 0);
	// Unsigned subtraction gives the right distance even if the tick counter wraps between the two
	// readings.
	EXPECT_GE(jiffies - start, 30000UL);
}

// The condition turns true only when tested after the sleep ran out: the
// timed waits report the time-out and do not test it again.
TEST_F(TimedWait, ConditionTrueAtTheTimeOutIsStillATimeOut)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct row {
		const char *name;
		long timeout;
		bool true_at_once;
		// The waits are macros that evaluate their condition anew at each test, so each is wrapped
		// to pass cond() through and let the calls be counted.
		std::function<long(std::function<bool()>, long)> wait;
		long ret;
		int tests; // times the condition was tested
	} rows[] = {
		{ "wait_event_timeout", 5, false,
		  [&](std::function<bool()> cond, long t) { return wait_event_timeout(wq, cond(), t); }, 0, 2 },
		{ "wait_event_interruptible_timeout", 5, false,
		  [&](std::function<bool()> cond, long t) { return wait_event_interruptible_timeout(wq, cond(), t); }, 0,
		  2 },
		{ "no time to begin with", 0, true,
		  [&](std::function<bool()> cond, long t) { return wait_event_timeout(wq, cond(), t); }, 0, 1 },
		{ "true at once", 5, true,
		  [&](std::function<bool()> cond, long t) { return wait_event_timeout(wq, cond(), t); }, 5, 1 },
	};
	for (const row &r : rows) {
		int tests = 0;
		// True from the third test on. A wait of 5 ticks tests once before queueing and once
		// before sleeping, both false, then runs out: 0 after two tests. A third test would have
		// found it true.
		auto cond = [&] { return ++tests > 2 || r.true_at_once; };
		EXPECT_EQ(r.wait(cond, r.timeout), r.ret) << r.name;
		EXPECT_EQ(tests, r.tests) << r.name;
	}
}

TEST_F(TimedWait, WaitEventTimeoutReturnsTicksLeftWhenWoken)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> flag{ 0 };
	// Back to one tick per real millisecond: 600000 ticks are ten minutes, so the wait cannot run
	// out before the wake-up.
	ksim::set_time_scale(1);
	long ret = 0;

	ksim::thread waiter = ksim::thread_start(ksim::process_create("waiter"), [&] {
		ret = wait_event_timeout(wq, flag.load() != 0, 600000);
	});
	while (state_of(waiter.task()) != TASK_UNINTERRUPTIBLE)
		sched_yield();
	// Set before the wake-up, as the woken task tests the condition again and would go back to
	// sleep if it were still false.
	flag = 1;
	wake_up(&wq);
	waiter.join();
	EXPECT_GT(ret, 0);
	EXPECT_LE(ret, 600000);
}

TEST_F(TimedWait, InterruptibleWaitEndsOnSignal)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	long ret = 0;
	ksim::set_time_scale(1);

	ksim::thread waiter = ksim::thread_start(ksim::process_create("waiter"), [&] {
		ret = wait_event_interruptible_timeout(wq, false, 600000);
	});
	while (state_of(waiter.task()) != TASK_INTERRUPTIBLE)
		sched_yield();
	ksim::send_signal(waiter.task(), SIGUSR1);
	waiter.join();
	EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST(WaitQueue, WakeUpInterruptibleLeavesUninterruptibleSleepers)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> flag{ 0 };
	std::atomic<bool> woke{ false };

	ksim::thread waiter = ksim::thread_start(ksim::process_create("waiter"), [&] {
		DEFINE_WAIT(wait);
		// The state is set before the flag is tested, so a wake-up falling between the test and
		// schedule() is not lost.
		prepare_to_wait(&wq, &wait, TASK_UNINTERRUPTIBLE);
		// Tested once and not in a loop: any wake-up lets the task through, so a wrong one would
		// show in woke.
		if (!flag.load())
			schedule();
		woke = true;
		finish_wait(&wq, &wait);
	});
	while (state_of(waiter.task()) != TASK_UNINTERRUPTIBLE)
		sched_yield();
	wake_up_interruptible(&wq);
	EXPECT_EQ(state_of(waiter.task()), TASK_UNINTERRUPTIBLE);
	EXPECT_FALSE(woke.load());
	flag = 1;
	wake_up(&wq);
	waiter.join();
	EXPECT_TRUE(woke.load());
}

TEST(WaitQueue, WakeUpWakesAllPlainWaitersAndOneExclusive)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<bool> go{ false };
	std::atomic<int> woken_plain{ 0 }, woken_exclusive{ 0 };
	ksim::process *p = ksim::process_create("wq");
	std::vector<ksim::thread> threads;

	for (int i = 0; i < 4; i++) {
		bool exclusive = i < 3;
		threads.push_back(ksim::thread_start(p, [&, exclusive] {
			DECLARE_WAITQUEUE(wait, current);
			if (exclusive)
				add_wait_queue_exclusive(&wq, &wait);
			else
				add_wait_queue(&wq, &wait);
			for (;;) {
				set_current_state(TASK_UNINTERRUPTIBLE);
				if (go.load())
					break;
				// Counts each return from schedule(). A task woken while go is still false is
				// counted and goes to sleep again.
				schedule();
				(exclusive ? woken_exclusive : woken_plain)++;
			}
			__set_current_state(TASK_RUNNING);
			remove_wait_queue(&wq, &wait);
		}));
	}
	for (auto &t : threads)
		while (state_of(t.task()) != TASK_UNINTERRUPTIBLE)
			sched_yield();
	wake_up(&wq);
	while (woken_plain.load() < 1 || woken_exclusive.load() < 1)
		sched_yield();
	// A woken task counts before it sets its state again, so once all four sleep, any task woken
	// in excess has already been counted.
	for (auto &t : threads)
		while (state_of(t.task()) != TASK_UNINTERRUPTIBLE)
			sched_yield();
	EXPECT_EQ(woken_plain.load(), 1);
	EXPECT_EQ(woken_exclusive.load(), 1);

	// Must come before wake_up_all(), or the woken tasks would find it false and sleep again with
	// nobody left to wake them.
	go = true;
	wake_up_all(&wq);
	for (auto &t : threads)
		t.join();
	EXPECT_FALSE(waitqueue_active(&wq));
}

TEST(WaitQueue, EveryWakeUpReachesAWaiter)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> tokens{ 0 };
	constexpr int kTokens = 20000;
	std::atomic<int> taken{ 0 };

	auto take = [&] {
		int t = tokens.load();
		// Takes a token only while there is one. A failed exchange reloads t, so the count cannot
		// fall below zero when several waiters race for the last token.
		while (t > 0)
			if (tokens.compare_exchange_weak(t, t - 1))
				return true;
		return false;
	};
	ksim::process *p = ksim::process_create("wq");
	std::vector<ksim::thread> waiters;
	for (int w = 0; w < 4; w++)
		waiters.push_back(ksim::thread_start(p, [&] {
			for (int i = 0; i < kTokens / 4; i++) {
				// The condition has a side effect: a false test takes nothing and the first true
				// one ends the wait, so each wait uses up exactly one token.
				wait_event(wq, take());
				taken++;
			}
		}));
	for (int i = 0; i < kTokens; i++) {
		// The token is added before the wake-up, so that the woken waiter finds it when it tests
		// again.
		tokens++;
		wake_up(&wq);
	}
	for (auto &w : waiters)
		w.join();
	EXPECT_EQ(taken.load(), kTokens);
}

TEST_F(TimedWait, CompletionTimeoutReturnsZero)
{
	DECLARE_COMPLETION(done);
	unsigned long start = jiffies;

	EXPECT_EQ(wait_for_completion_timeout(&done, 30000), 0UL);
	EXPECT_GE(jiffies - start, 30000UL);
}

TEST_F(TimedWait, CompletionEachCompleteSatisfiesOneWait)
{
	struct completion done;
	init_completion(&done);

	// Nobody waits yet: the two completions are counted and kept, so the next two waits succeed
	// and the third times out.
	complete(&done);
	complete(&done);
	EXPECT_GT(wait_for_completion_timeout(&done, 1000), 0UL);
	EXPECT_GT(wait_for_completion_timeout(&done, 1000), 0UL);
	EXPECT_EQ(wait_for_completion_timeout(&done, 1000), 0UL);

	complete(&done);
	// Resetting discards the completion just given, so the wait after it times out.
	INIT_COMPLETION(done);
	EXPECT_EQ(wait_for_completion_timeout(&done, 1000), 0UL);
}

TEST(Completion, InterruptibleWaitEndsOnSignal)
{
	DECLARE_COMPLETION(never);
	int ret = 0;
	long ret_timeout = 0;
	ksim::process *p = ksim::process_create("waiters");
	ksim::thread a = ksim::thread_start(p, [&] { ret = wait_for_completion_interruptible(&never); });
	ksim::thread b = ksim::thread_start(p, [&] { ret_timeout = wait_for_completion_interruptible_timeout(&never, 600000); });
	while (state_of(a.task()) != TASK_INTERRUPTIBLE || state_of(b.task()) != TASK_INTERRUPTIBLE)
		sched_yield();
	ksim::send_signal(a.task(), SIGINT);
	ksim::send_signal(b.task(), SIGINT);
	a.join();
	b.join();
	EXPECT_EQ(ret, -ERESTARTSYS);
	EXPECT_EQ(ret_timeout, -ERESTARTSYS);
	// Waits ended by a signal leave the completion as it was, not done.
	EXPECT_FALSE(completion_done(&never));
}

TEST(Completion, OneCompleteWakesOneOfManyWaiters)
{
	DECLARE_COMPLETION(done);
	std::atomic<int> through{ 0 };
	ksim::process *p = ksim::process_create("waiters");
	std::vector<ksim::thread> waiters;
	for (int i = 0; i < 3; i++)
		waiters.push_back(ksim::thread_start(p, [&] {
			wait_for_completion(&done);
			through++;
		}));
	for (auto &w : waiters)
		while (state_of(w.task()) != TASK_UNINTERRUPTIBLE)
			sched_yield();
	complete(&done);
	while (through.load() < 1)
		sched_yield();
	int sleeping = 0;
	for (auto &w : waiters)
		sleeping += state_of(w.task()) == TASK_UNINTERRUPTIBLE;
	// One complete() lets one of the three through; the other two must still be asleep.
	EXPECT_EQ(sleeping, 2);
	EXPECT_EQ(through.load(), 1);
	complete_all(&done);
	for (auto &w : waiters)
		w.join();
	EXPECT_EQ(through.load(), 3);
}

// The clock stands: only the complete() can end the other task's wait.
TEST(Completion, WaiterWokenByCompleteFromAnotherTask)
{
	DECLARE_COMPLETION(go);
	ksim::set_manual_clock(true);
	// -1 stands for a wait that has not returned yet; a time-out would store 0.
	std::atomic<long> left{-1};
	ksim::thread t = ksim::thread_start(ksim::process_create("waiter"), [&] {
		left = (long)wait_for_completion_timeout(&go, 1000);
	});
	while (ksim::task_sleep_of(t.task()).state != TASK_UNINTERRUPTIBLE)
		sched_yield();
	complete(&go);
	// Bounded in real time, since the model's clock stands still and could not end this loop if
	// the wake-up failed.
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (left.load() == -1 && std::chrono::steady_clock::now() < until)
		sched_yield();
	EXPECT_NE(left.load(), -1) << "the waiter was not woken";
	ksim::advance_ticks(1000); // ends the wait of a waiter nobody woke
	t.join();
	EXPECT_GE(left.load(), 999) << "woken by the time-out, not by complete()";
	// The wait used up the one completion, so none is left over.
	EXPECT_EQ(completion_done(&go), 0);
}

} // namespace
