// Ticks and wall-clock time.
#include <atomic>
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

#include "kernel/ksim.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/wait.h"
#include "kernel/time/time.h"

namespace {

TEST(Time, TickConversionsAtHz1000)
{
	EXPECT_EQ(HZ, 1000);
	EXPECT_EQ(msecs_to_jiffies(30000), 30000UL);
	EXPECT_EQ(jiffies_to_msecs(5000), 5000u);
	EXPECT_TRUE(time_after(10UL, 5UL));
	EXPECT_TRUE(time_before(~0UL, 3UL)); // across the wrap
	EXPECT_TRUE(time_after_eq(7UL, 7UL));
}

TEST(Time, ScaleSpeedsUpTicksAndStaysMonotonic)
{
	unsigned long a = jiffies;
	ksim::set_time_scale(10000);
	// The wall time is sampled before b here and again after the loop, so its interval encloses
	// the counted ticks: 50000 ticks at HZ 1000 are 50 s.
	struct timespec t0 = current_kernel_time();
	unsigned long b = jiffies;
	// Wait on the clock itself: 50000 ticks pass in about 5 real ms.
	while (jiffies - b < 50000)
		sched_yield();
	struct timespec t1 = current_kernel_time();
	ksim::set_time_scale(1);
	// c is read after the scale drops back to 1, so a tick count that jumped back on a scale
	// change would fail the checks below.
	unsigned long c = jiffies;
	EXPECT_GE(b, a);
	EXPECT_GE(c - b, 50000UL);
	double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
	EXPECT_GE(wall, 50.0); // the wall clock follows the ticks
}

TEST(Time, WallClockIsNormalisedAndNearTheHost)
{
	struct timespec prev = current_kernel_time();
	for (int i = 0; i < 1000; i++) {
		struct timespec t = current_kernel_time();
		ASSERT_GE(t.tv_nsec, 0);
		ASSERT_LT(t.tv_nsec, 1000000000L);
		ASSERT_TRUE(t.tv_sec > prev.tv_sec || (t.tv_sec == prev.tv_sec && t.tv_nsec >= prev.tv_nsec));
		prev = t;
	}
	long host = (long)time(nullptr);
	// Two seconds of slack, since the host second can roll over between the readings.
	EXPECT_LE(labs((long)xtime.tv_sec - host), 2);
	EXPECT_LE(labs((long)get_seconds() - host), 2);
}

TEST(Time, NewScaleReachesASleeperAlreadyWaiting)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	long ret = -1;
	ksim::thread sleeper = ksim::thread_start(ksim::process_create("sleeper"), [&] {
		ret = wait_event_timeout(wq, false, 30000); // 30 s at real time
	});
	// The scale may change only once the sleeper is in its wait; otherwise the timeout could start
	// under the new scale and the test would prove nothing.
	while (__atomic_load_n(&sleeper.task()->state, __ATOMIC_SEQ_CST) != TASK_UNINTERRUPTIBLE)
		sched_yield();
	// At this scale 30000 ticks pass in about 30 real microseconds.
	ksim::set_time_scale(1000000);
	sleeper.join();
	EXPECT_EQ(ret, 0);
}

// A hand-moved clock stands still in real time, moves by exactly what the
// test gives it, ends sleeps whose deadline it reaches and no other, and
// hands back to the running clock from where it stood.
TEST(ManualClock, MovesOnlyByHandAndEndsTheSleepsItReaches)
{
	ksim::set_manual_clock(true);
	unsigned long j0 = jiffies;
	struct timespec w0 = current_kernel_time();
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_EQ(jiffies, j0);
	struct timespec w1 = current_kernel_time();
	EXPECT_TRUE(w1.tv_sec == w0.tv_sec && w1.tv_nsec == w0.tv_nsec);

	std::atomic<long> short_left{-1}, long_left{-1};
	std::atomic<unsigned long> short_end{0};
	ksim::process *p = ksim::process_create("sleeper");
	ksim::thread s = ksim::thread_start(p, [&] {
		short_left = schedule_timeout_uninterruptible(100);
		short_end = jiffies;
	});
	ksim::thread l = ksim::thread_start(p, [&] { long_left = schedule_timeout_interruptible(1000); });
	// asleep with their deadlines taken
	for (ksim::thread *t : {&s, &l})
		while (ksim::task_sleep_of(t->task()).ticks_left < 0)
			sched_yield();

	ksim::advance_ticks(99);
	EXPECT_EQ(jiffies, j0 + 99);
	ksim::advance_ticks(1);
	s.join();
	EXPECT_EQ(short_left.load(), 0);
	EXPECT_EQ(short_end.load(), j0 + 100);
	// the long sleep saw both advances and stayed
	EXPECT_EQ(long_left.load(), -1);
	EXPECT_NE(__atomic_load_n(&l.task()->state, __ATOMIC_SEQ_CST), TASK_RUNNING);
	wake_up_process(l.task());
	l.join();
	EXPECT_EQ(long_left.load(), 900);

	ksim::set_manual_clock(false);
	EXPECT_FALSE(ksim::manual_clock());
	unsigned long j1 = jiffies;
	EXPECT_GE(j1, j0 + 100);
	while (jiffies == j1)
		sched_yield();
	ksim::advance_ticks(1000000); // only a manual clock takes it
	EXPECT_LT(jiffies - j1, 1000000UL);
}

TEST(ManualClock, BootTurnsItOff)
{
	ksim::set_manual_clock(true);
	ksim::advance_ticks(500000);
	ksim::boot();
	EXPECT_FALSE(ksim::manual_clock());
}

} // namespace
