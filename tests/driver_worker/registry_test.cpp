// The worker registry: thread ids the write path lets through uncopied.
#include <gtest/gtest.h>

#include <future>

#include "backupdriver/cow.h"
#include "backupdriver/cow_worker.h"
#include "kernel/sched/sched.h"
#include "tests/support/world.h"

namespace {

class Registry : public vlktest::world_test {};

TEST_F(Registry, OnlyRegisteredThreadsAreCowThreads)
{
	ksim::process *agent = w.agent;
	int in_other = -1;

	ksim::run_as(agent, [&] {
		EXPECT_EQ(is_cow_thread(), 0);
		EXPECT_EQ(add_cow_thread(), 0);
		EXPECT_EQ(is_cow_thread(), 1);
		// a sibling thread of the same process is not registered
		ksim::run_as(agent, [&] { in_other = is_cow_thread(); });
		// twice is once: one removal clears it
		EXPECT_EQ(add_cow_thread(), 0);
		remove_cow_thread();
		EXPECT_EQ(is_cow_thread(), 0);
	});
	EXPECT_EQ(in_other, 0);
	EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(Registry, RemovalLeavesOtherThreads)
{
	std::promise<void> a_registered, b_done;
	std::shared_future<void> b_done_f = b_done.get_future().share();
	int a_after = -1;

	ksim::thread a = ksim::thread_start(w.agent, [&] {
		EXPECT_EQ(add_cow_thread(), 0);
		a_registered.set_value();
		b_done_f.wait();
		a_after = is_cow_thread();
		remove_cow_thread();
	});
	a_registered.get_future().wait();
	ksim::run_as(w.agent, [&] {
		EXPECT_EQ(add_cow_thread(), 0);
		remove_cow_thread();
		EXPECT_EQ(is_cow_thread(), 0);
	});
	b_done.set_value();
	a.join();
	EXPECT_EQ(a_after, 1);
	EXPECT_TRUE(list_empty(&cow_pids_list));
}

} // namespace
