// Kernel stack use: measured below each entry into the model, reported past
// the budget with the deepest path, quiet for a shallow one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kernel/debug/debug.h"
#include "kernel/debug/stack.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/spinlock.h"

namespace {

DEFINE_SPINLOCK(request_lock);

// A request function that nests itself, each level with a frame of about
// 2 KiB, and takes a lock at the bottom.
__attribute__((noinline)) int nested_request(int levels)
{
	char buf[2048];
	memset(buf, levels, sizeof(buf));
	asm volatile("" : : "r"(buf) : "memory");
	if (levels > 0)
		return nested_request(levels - 1) + buf[sizeof(buf) - 1];
	unsigned long flags;
	spin_lock_irqsave(&request_lock, flags);
	spin_unlock_irqrestore(&request_lock, flags);
	return buf[0];
}

struct deep_thread {
	int levels;
	struct completion done;
};

int kthread_deep(void *data)
{
	deep_thread *d = (deep_thread *)data;
	nested_request(d->levels);
	complete(&d->done);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

struct entry_case {
	const char *name;
	const char *entry; // as the report names it
	std::function<void(int levels)> run;
};

// Each on a task of its own: a task is reported once.
std::vector<entry_case> entries()
{
	return {
		{ "system call", "system call entry",
		  [](int levels) {
			  ksim::run_as(ksim::process_create("mox-agent"), [levels] {
				  ksim::kernel_entry e(ksim::STACK_SYSCALL);
				  nested_request(levels);
			  });
		  } },
		{ "kernel thread", "kernel thread entry",
		  [](int levels) {
			  deep_thread d;
			  d.levels = levels;
			  init_completion(&d.done);
			  struct task_struct *k = kthread_run(kthread_deep, &d, "vlk_deep");
			  ASSERT_FALSE(IS_ERR(k));
			  wait_for_completion(&d.done);
			  kthread_stop(k);
		  } },
		{ "completion", "completion entry",
		  [](int levels) {
			  ksim::run_as(ksim::process_create("simdisk"), [levels] {
				  ksim::completion_context cc;
				  nested_request(levels);
			  });
		  } },
	};
}

// The kernel's 8 KiB also in sanitizer builds, whose own default is larger.
class StackBudget : public testing::Test {
protected:
	void SetUp() override { ksim::set_stack_budget(8192); }
};

TEST_F(StackBudget, DeepUseIsReportedWithItsEntryAndPath)
{
	for (const entry_case &c : entries()) {
		SCOPED_TRACE(c.name);
		ksim::klog::clear();
		c.run(1); // about 4 KiB: within 8 KiB
		EXPECT_EQ(ksim::klog::count("kernel stack"), 0u);
		c.run(5); // about 12 KiB
		EXPECT_EQ(ksim::klog::count("past the budget"), 1u);
		EXPECT_TRUE(ksim::klog::contains(c.entry));
		EXPECT_TRUE(ksim::klog::contains("nested_request")) << "the path names the frames";
		ksim::take_debug_reports();
	}
}

TEST_F(StackBudget, ACompletionIsMeasuredFromItsOwnEntry)
{
	// the kernel runs completions on the interrupt stack
	ksim::kernel_entry e(ksim::STACK_SYSCALL);
	std::function<void(int)> deep_then_complete = [&](int levels) {
		char pad[2048];
		memset(pad, 0, sizeof(pad));
		asm volatile("" : : "r"(pad) : "memory");
		if (levels)
			return deep_then_complete(levels - 1);
		// the task is 6 KiB deep; its completion starts afresh
		ksim::completion_context cc;
		nested_request(1);
	};
	deep_then_complete(3);
	EXPECT_EQ(ksim::take_debug_reports(), 0) << ksim::klog::dump();
}

TEST_F(StackBudget, TheBudgetIsASetting)
{
	ksim::set_stack_budget(1024);
	ksim::kernel_entry e(ksim::STACK_SYSCALL);
	nested_request(0);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("past the budget of 1024 bytes"));
	nested_request(1);
	EXPECT_EQ(ksim::take_debug_reports(), 0) << "once per task";

	ksim::set_stack_budget(0);
	nested_request(6);
	EXPECT_EQ(ksim::take_debug_reports(), 0) << "off";
}

TEST_F(StackBudget, TracingKeepsEachTasksDeepestPath)
{
	ksim::stack_trace_paths(true);
	ksim::run_as(ksim::process_create("mox-agent"), [] {
		ksim::kernel_entry e(ksim::STACK_SYSCALL);
		nested_request(2);
	});
	ksim::run_as(ksim::process_create("user"), [] {
		ksim::kernel_entry e(ksim::STACK_SYSCALL);
		nested_request(0);
	});
	std::vector<ksim::stack_record> rs = ksim::stack_records();
	ASSERT_GE(rs.size(), 2u);
	EXPECT_EQ(rs[0].task, "mox-agent") << "deepest first";
	EXPECT_GT(rs[0].bytes, 3000u);
	EXPECT_LT(rs[0].bytes, 8192u);
	EXPECT_EQ(rs[0].entry, ksim::STACK_SYSCALL);
	std::string path = ksim::stack_path(rs[0]);
	EXPECT_NE(path.find("nested_request"), std::string::npos) << path;
	ksim::stack_reset();
	EXPECT_TRUE(ksim::stack_records().empty());
}

} // namespace
