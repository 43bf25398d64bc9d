// The debug checks each catch a planted fault, and stay quiet on sound code.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "kernel/debug/debug.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/mutex.h"
#include "kernel/sync/rwsem.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/wait.h"
#include "kernel/block/bdev.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/fs.h"
#include "kernel/sched/kthread.h"

namespace {

// Takes the reports and checks that each carries the prefix and the text.
int take_reports_with(const std::string &text)
{
	// Taking reports does not clear the log, so it may hold more BUG lines than there are reports
	// pending, hence the lower bound. The text is likewise sought in the whole log, and a line
	// from an earlier step can match it.
	EXPECT_GE(ksim::klog::count("ksim: BUG: "), (size_t)ksim::debug_reports_pending());
	if (!text.empty()) {
		EXPECT_TRUE(ksim::klog::contains(text)) << "no report with: " << text;
	}
	// Returns how many were pending and leaves none, so the next step counts only its own.
	return ksim::take_debug_reports();
}

// One row of the table below; name serves only to label a failing row.
struct sleeping_call {
	const char *name;
	std::function<void()> call;
};

// Each call may sleep but does not block here.
std::vector<sleeping_call> sleeping_calls()
{
	// Each row undoes what it takes, so the table can be run again and again, in any context. The
	// locks are static and carry over from one pass to the next.
	return {
		{ "might_sleep", [] { might_sleep(); } },
		{ "msleep", [] { msleep(0); } },
		{ "down", [] {
			 static DECLARE_MUTEX(sem);
			 down(&sem);
			 up(&sem);
		 } },
		{ "down_interruptible", [] {
			 static DECLARE_MUTEX(sem);
			 // Zero means the semaphore was taken; after any other result there is nothing to
			 // release.
			 if (!down_interruptible(&sem))
				 up(&sem);
		 } },
		{ "mutex_lock", [] {
			 static DEFINE_MUTEX(m);
			 mutex_lock(&m);
			 mutex_unlock(&m);
		 } },
		{ "down_read", [] {
			 static DECLARE_RWSEM(sem);
			 down_read(&sem);
			 up_read(&sem);
		 } },
		{ "wait_for_completion", [] {
			 static DECLARE_COMPLETION(done);
			 // Completed before the wait, so the wait finds it done and returns without blocking.
			 complete(&done);
			 wait_for_completion(&done);
		 } },
		{ "wait_event", [] {
			 static DECLARE_WAIT_QUEUE_HEAD(wq);
			 // The condition already holds, so the wait queue needs nobody to wake it.
			 wait_event(wq, true);
		 } },
		{ "schedule", [] { schedule(); } },
		{ "cond_resched", [] { cond_resched(); } },
	};
}

TEST(MightSleep, QuietInProcessContext)
{
	// The baseline for the tests below: the same calls with nothing held must raise nothing, or a
	// report there would prove little.
	for (auto &c : sleeping_calls())
		c.call();
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

TEST(MightSleep, ReportedUnderASpinlock)
{
	DEFINE_SPINLOCK(held_lock);
	for (auto &c : sleeping_calls()) {
		// The lock is taken afresh for each row and the reports are taken after each, so the count
		// belongs to that call alone. The name held_lock stays in the log from the first row on;
		// it is the count that tells the rows apart.
		spin_lock(&held_lock);
		c.call();
		spin_unlock(&held_lock);
		EXPECT_GE(take_reports_with("held_lock"), 1) << c.name;
	}
	EXPECT_TRUE(ksim::klog::contains("sleeping function called from invalid context"));
}

TEST(MightSleep, ReportedWithInterruptsDisabled)
{
	unsigned long flags;
	local_irq_save(flags);
	might_sleep();
	local_irq_restore(flags);
	EXPECT_EQ(take_reports_with("with interrupts disabled"), 1);

	spinlock_t lock;
	spin_lock_init(&lock);
	spin_lock_irq(&lock);
	// A plain spin_unlock does not undo the interrupt half of spin_lock_irq. The sleep that
	// follows is therefore faulty with no lock held at all.
	spin_unlock(&lock); // the lock is gone, interrupts are still off
	msleep(0);
	local_irq_enable();
	EXPECT_GE(take_reports_with("with interrupts disabled"), 1);
	// The same call with interrupts on again must be quiet: the state at the moment of the call
	// decides, not what was reported before.
	msleep(0);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

// The preempt count of CONFIG_PREEMPT: raised, nothing may sleep.
TEST(MightSleep, ReportedWithPreemptionDisabled)
{
	for (auto &c : sleeping_calls()) {
		preempt_disable();
		EXPECT_TRUE(in_atomic());
		c.call();
		preempt_enable();
		EXPECT_GE(take_reports_with("with preemption disabled"), 1) << c.name;
	}
	// Two disables and one enable leave the count at 1, so msleep is still reported; the second
	// enable brings it to 0 and the next msleep is quiet.
	preempt_disable();
	preempt_disable();
	preempt_enable();
	msleep(0);
	preempt_enable();
	EXPECT_GE(take_reports_with("with preemption disabled"), 1) << "nested: still raised";
	msleep(0);
	EXPECT_FALSE(in_atomic());
	EXPECT_EQ(ksim::take_debug_reports(), 0);
	// The count is already 0 here, so this enable has no partner and is itself the fault.
	preempt_enable();
	EXPECT_EQ(take_reports_with("preempt_enable without preempt_disable"), 1);
}

// Stays until kthread_stop asks it to end, so the thread still exists when its creator stops it.
int idle_thread(void *)
{
	ksim::kthread_wait_for_stop();
	return 0;
}

// Setup and teardown calls that sleep on the kernel (a completion, a
// mutex, the block layer's own locks), in every atomic context.
TEST(MightSleep, SetupCallsReportedInAtomicContext)
{
	static ksim::simdisk *disk;
	// Assigned on its own because a static is initialised only once and would keep an old pointer
	// if the case ran again in the same process.
	disk = nullptr;
	// Each call is paired with its undo so that it can be repeated in every context. The name is
	// more than a label: it must be the function the report names, as in "invalid context at
	// bdget".
	struct row {
		const char *name;
		std::function<void()> call;
	} rows[] = {
		{ "kthread_create", [] {
			 // kthread_create reports failure as an error pointer, not as null, hence IS_ERR
			 // before the stop.
			 task_struct *k = kthread_create(idle_thread, nullptr, "idle");
			 if (!IS_ERR(k))
				 kthread_stop(k);
		 } },
		{ "register_blkdev", [] {
			 // With a major number given, zero means success; only then is there a registration to
			 // take back.
			 if (!register_blkdev(200, "probe"))
				 unregister_blkdev(200, "probe");
		 } },
		{ "register_chrdev", [] {
			 static const struct file_operations fops = {};
			 if (!register_chrdev(201, "probe", &fops))
				 unregister_chrdev(201, "probe");
		 } },
		{ "bdget", [] { bdput(bdget(MKDEV(8, 0))); } },
		{ "blk_cleanup_queue", [] { blk_cleanup_queue(blk_alloc_queue(GFP_ATOMIC)); } },
	};
	// Each entry runs the given call inside one atomic context and then leaves that context. Its
	// name is also the text the report must contain as the reason.
	std::vector<std::pair<const char *, std::function<void(std::function<void()>)>>> contexts = {
		{ "holding", [](std::function<void()> f) {
			 static DEFINE_SPINLOCK(setup_lock);
			 spin_lock(&setup_lock);
			 f();
			 spin_unlock(&setup_lock);
		 } },
		{ "with interrupts disabled", [](std::function<void()> f) {
			 unsigned long flags;
			 local_irq_save(flags);
			 f();
			 local_irq_restore(flags);
		 } },
		{ "in completion context", [](std::function<void()> f) {
			 // The context lasts as long as this object, so it ends when the lambda returns.
			 ksim::completion_context cc;
			 f();
		 } },
		{ "with preemption disabled", [](std::function<void()> f) {
			 preempt_disable();
			 f();
			 preempt_enable();
		 } },
	};
	for (const row &r : rows) {
		// Run first in plain process context: a row that reports here is faulty in itself, and its
		// reports below would say nothing about the context.
		r.call();
		EXPECT_EQ(ksim::take_debug_reports(), 0) << r.name << ": quiet in process context";
		for (auto &c : contexts) {
			// Cleared for each pair of call and context, so that both texts below can come only
			// from this run.
			ksim::klog::clear();
			c.second(r.call);
			// At least one, since the call and its undo can each report.
			EXPECT_GE(ksim::take_debug_reports(), 1) << r.name << " " << c.first;
			EXPECT_TRUE(ksim::klog::contains(std::string("sleeping function called from invalid context at ") +
							 r.name))
				<< r.name << " " << c.first;
			EXPECT_TRUE(ksim::klog::contains(c.first)) << r.name;
		}
	}
	// the disk's calls: add_disk and del_gendisk
	for (auto &c : contexts) {
		ksim::klog::clear();
		ksim::simdisk_options o;
		o.name = "sdz";
		o.major = 65;
		o.sectors = 64;
		// Creation and destruction enter the context separately, so the reports of add_disk are
		// counted and taken before those of del_gendisk are raised.
		c.second([&] { disk = ksim::simdisk::create(o); });
		EXPECT_GE(ksim::take_debug_reports(), 1) << "add_disk " << c.first;
		EXPECT_TRUE(ksim::klog::contains("invalid context at add_disk")) << c.first;
		// Fatal, because the next step goes through the pointer.
		ASSERT_NE(disk, nullptr);
		c.second([&] { disk->destroy(); });
		EXPECT_GE(ksim::take_debug_reports(), 1) << "del_gendisk " << c.first;
		EXPECT_TRUE(ksim::klog::contains("invalid context at del_gendisk")) << c.first;
	}
}

TEST(MightSleep, ReportedInCompletionContextOnly)
{
	DEFINE_SPINLOCK(write_list_lock);
	DECLARE_COMPLETION(done);
	{
		// The completion context covers this inner block only; the checks after its closing brace
		// run in process context again.
		ksim::completion_context in_completion;
		EXPECT_TRUE(in_interrupt());
		unsigned long flags;
		spin_lock_irqsave(&write_list_lock, flags); // allowed: does not sleep
		spin_unlock_irqrestore(&write_list_lock, flags);
		// Waking is allowed in a completion, sleeping is not. As done is already complete, the
		// wait below would not block, yet it is reported: what counts is that it might.
		complete(&done);
		EXPECT_EQ(ksim::debug_reports_pending(), 0);
		wait_for_completion(&done);
		EXPECT_EQ(take_reports_with("in completion context"), 1);
	}
	EXPECT_FALSE(in_interrupt());
	might_sleep();
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

// Two spinlocks whose classes are shared by every instance that init_two_locks sets up.
struct two_locks {
	spinlock_t chunk_lock;
	spinlock_t write_list_lock;
};

void init_two_locks(two_locks *s)
{
	// A lock's class comes from the place that initialises it. Setting up all instances through
	// this one line makes every chunk_lock one class, and the line below does the same for
	// write_list_lock; the tests rely on that.
	spin_lock_init(&s->chunk_lock);
	spin_lock_init(&s->write_list_lock);
}

// Takes inner under outer and releases them in reverse. f1 holds the interrupt state at entry and
// f2 the state with interrupts off, so they come back on only after both locks are free.
void nest(spinlock_t *outer, spinlock_t *inner)
{
	unsigned long f1, f2;
	spin_lock_irqsave(outer, f1);
	spin_lock_irqsave(inner, f2);
	spin_unlock_irqrestore(inner, f2);
	spin_unlock_irqrestore(outer, f1);
}

TEST(LockOrder, BothOrdersOfTwoClassesReportedOnce)
{
	two_locks a, b;
	init_two_locks(&a);
	init_two_locks(&b);

	// One order alone is no fault; it is only recorded, as chunk_lock before write_list_lock.
	nest(&a.chunk_lock, &a.write_list_lock);
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
	// Another instance, same classes: the inversion is one of classes.
	nest(&b.write_list_lock, &b.chunk_lock);
	EXPECT_EQ(take_reports_with("lock order inversion"), 1);
	EXPECT_TRUE(ksim::klog::contains("write_list_lock"));
	EXPECT_TRUE(ksim::klog::contains("chunk_lock"));

	// Both orders once more, on the first instance: the pair of classes has had its report and
	// stays quiet from then on.
	nest(&a.write_list_lock, &a.chunk_lock);
	nest(&a.chunk_lock, &a.write_list_lock);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

// Two locks of one init site nested are a possible deadlock (two tasks
// nesting them the other way round) unless the nesting is annotated.
TEST(LockOrder, InstancesOfOneInitSiteAreOneClass)
{
	two_locks a, b;
	init_two_locks(&a);
	init_two_locks(&b);

	// Both rounds go through the same lines of nest, so the second finds the fault already
	// reported and the count stays at 1.
	for (int i = 0; i < 2; i++)
		nest(&a.chunk_lock, &b.chunk_lock);
	EXPECT_EQ(take_reports_with("possible recursive locking"), 1) << "once per place";
	EXPECT_TRUE(ksim::klog::contains("chunk_lock (initialised at "));
	EXPECT_TRUE(ksim::klog::contains("debug_test.cpp")) << "the places it was taken";

	unsigned long f1, f2;
	spin_lock_irqsave(&b.chunk_lock, f1);
	local_irq_save(f2);
	// The annotated call does not touch interrupts, so they are saved and restored by hand around
	// it. The order is also the reverse of the one above, b before a, and still raises nothing.
	spin_lock_nested(&a.chunk_lock, SINGLE_DEPTH_NESTING);
	spin_unlock(&a.chunk_lock);
	local_irq_restore(f2);
	spin_unlock_irqrestore(&b.chunk_lock, f1);
	EXPECT_EQ(ksim::take_debug_reports(), 0) << "annotated";
}

// The sleeping locks likewise: two of one class nested are reported unless
// the inner one is taken with its nesting annotation.
struct two_sleeping {
	// Each array is one class: init_two_sleeping initialises both of its elements on the same
	// line.
	struct mutex bd_mutex[2];
	struct rw_semaphore s_umount[2];
};

void init_two_sleeping(two_sleeping *s)
{
	for (int i = 0; i < 2; i++) {
		mutex_init(&s->bd_mutex[i]);
		init_rwsem(&s->s_umount[i]);
	}
}

TEST(LockOrder, NestedSleepingLocksOfOneClassNeedTheirAnnotation)
{
	// Static, so that the lambdas in the table can use it without capturing anything.
	static two_sleeping s;
	init_two_sleeping(&s);
	struct row {
		const char *name;
		std::function<void(bool annotated)> nest;
	} rows[] = {
		{ "bd_mutex", [](bool annotated) {
			 mutex_lock(&s.bd_mutex[0]);
			 if (annotated)
				 mutex_lock_nested(&s.bd_mutex[1], 1);
			 else
				 mutex_lock(&s.bd_mutex[1]);
			 mutex_unlock(&s.bd_mutex[1]);
			 mutex_unlock(&s.bd_mutex[0]);
		 } },
		{ "s_umount", [](bool annotated) {
			 down_write(&s.s_umount[0]);
			 if (annotated)
				 down_read_nested(&s.s_umount[1], SINGLE_DEPTH_NESTING);
			 else
				 down_read(&s.s_umount[1]);
			 up_read(&s.s_umount[1]);
			 up_write(&s.s_umount[0]);
		 } },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// The annotated nesting goes first, while nothing of this class has been reported; its
		// silence is thus due to the annotation and not to a report already made.
		r.nest(true);
		EXPECT_EQ(ksim::take_debug_reports(), 0) << "annotated";
		r.nest(false);
		EXPECT_EQ(take_reports_with("possible recursive locking"), 1);
		// The class is named by the text given to the initialiser, so the index appears as "[i]"
		// and not as 0 or 1.
		EXPECT_TRUE(ksim::klog::contains(std::string(r.name) + "[i] (initialised at "));
		EXPECT_TRUE(ksim::klog::contains("nesting annotation"));
		// Both rows look for the same words, so the log is emptied before the next one.
		ksim::klog::clear();
	}
}

// A cycle through three classes is as much a deadlock as one through two.
TEST(LockOrder, CycleOfThreeClassesIsReportedWithEverySite)
{
	static DEFINE_MUTEX(open_mutex);
	static DECLARE_RWSEM(rw_mutex);
	static DEFINE_MUTEX(table_mutex);
	ksim::process *p = ksim::process_create("mox-agent");
	// Hides the nest above, which takes spinlocks only. Here a mutex and a read-write semaphore
	// are mixed, so each step is passed as a function.
	auto nest = [](std::function<void()> outer_in, std::function<void()> inner_in,
		       std::function<void()> inner_out, std::function<void()> outer_out) {
		outer_in();
		inner_in();
		inner_out();
		outer_out();
	};
	std::function<void()> om = [] { mutex_lock(&open_mutex); }, omu = [] { mutex_unlock(&open_mutex); };
	std::function<void()> rw = [] { down_read(&rw_mutex); }, rwu = [] { up_read(&rw_mutex); };
	std::function<void()> tm = [] { mutex_lock(&table_mutex); }, tmu = [] { mutex_unlock(&table_mutex); };

	ksim::run_as(p, [&] { nest(om, rw, rwu, omu); });
	// After this the recorded orders are open_mutex -> rw_mutex and rw_mutex -> table_mutex. No
	// two classes are ever taken both ways round in this test, so comparing pairs would find
	// nothing; the orders have to be followed as a chain.
	ksim::run_as(p, [&] { nest(rw, tm, tmu, rwu); });
	EXPECT_EQ(ksim::debug_reports_pending(), 0) << "no cycle yet";
	// closes open_mutex -> rw_mutex -> table_mutex -> open_mutex
	for (int i = 0; i < 2; i++)
		ksim::run_as(p, [&] { nest(tm, om, omu, tmu); });
	// The closing order ran twice, but the cycle counts once.
	EXPECT_EQ(take_reports_with("a cycle of 3 lock classes"), 1) << "once";
	std::string log = ksim::klog::dump();
	for (const char *name : { "open_mutex", "rw_mutex", "table_mutex" })
		EXPECT_NE(log.find(std::string(name) + " (initialised at "), std::string::npos) << name;
	EXPECT_NE(log.find("taken at"), std::string::npos);
	EXPECT_NE(log.find("debug_test.cpp"), std::string::npos) << "where they were taken";
}

// write_list_lock is taken in completions: anywhere else it must be taken
// with interrupts off, or a completion on the same processor spins forever.
TEST(LockOrder, LockOfCompletionsTakenWithInterruptsOnIsReported)
{
	DEFINE_SPINLOCK(write_list_lock);
	DEFINE_SPINLOCK(record_list_lock);
	unsigned long flags;
	// Takes the lock as a completion would, which marks its class as one that completions use. A
	// plain spin_lock will do here because the context itself stands for interrupt time.
	auto in_completion = [](spinlock_t *l) {
		ksim::completion_context cc;
		spin_lock(l);
		spin_unlock(l);
	};

	in_completion(&record_list_lock);
	spin_lock_irqsave(&record_list_lock, flags);
	spin_unlock_irqrestore(&record_list_lock, flags);
	EXPECT_EQ(ksim::debug_reports_pending(), 0) << "always with interrupts off outside completions";

	in_completion(&write_list_lock);
	// Plain spin_lock with interrupts on: the fault, given the use in a completion just before.
	spin_lock(&write_list_lock);
	spin_unlock(&write_list_lock);
	EXPECT_EQ(take_reports_with("inconsistent lock state"), 1);
	EXPECT_TRUE(ksim::klog::contains("write_list_lock (initialised at "));
	EXPECT_TRUE(ksim::klog::contains("in completion context at "));
	EXPECT_TRUE(ksim::klog::contains("with interrupts enabled at "));

	// the other order of the two uses is the same fault
	DEFINE_SPINLOCK(if_lock);
	// Nothing is wrong yet, since no completion has used if_lock; the report can come only from
	// the call of in_completion that follows.
	spin_lock(&if_lock);
	spin_unlock(&if_lock);
	in_completion(&if_lock);
	EXPECT_EQ(take_reports_with("if_lock"), 1);
}

// Interrupts back on while a lock that completions take is held: the
// completion may come on this processor and spin on it forever.
TEST(LockOrder, InterruptsEnabledUnderAnIrqSafeLockAreReported)
{
	static DEFINE_SPINLOCK(write_list_lock);
	static DEFINE_SPINLOCK(chunk_lock);
	struct row {
		const char *name;
		std::function<void()> nest;
		int reports;
	} rows[] = {
		{ "inner spin_lock_irqsave", [] {
			 unsigned long f1, f2;
			 spin_lock_irqsave(&write_list_lock, f1);
			 spin_lock_irqsave(&chunk_lock, f2);
			 // f2 was saved with interrupts already off, so restoring it leaves them off while
			 // write_list_lock is still held.
			 spin_unlock_irqrestore(&chunk_lock, f2);
			 spin_unlock_irqrestore(&write_list_lock, f1);
		 }, 0 },
		{ "inner plain spin_lock", [] {
			 unsigned long f1;
			 spin_lock_irqsave(&write_list_lock, f1);
			 spin_lock(&chunk_lock);
			 spin_unlock(&chunk_lock);
			 spin_unlock_irqrestore(&write_list_lock, f1);
		 }, 0 },
		{ "spin_unlock_irq of the inner", [] {
			 unsigned long f1;
			 spin_lock_irqsave(&write_list_lock, f1);
			 spin_lock_irq(&chunk_lock);
			 // Unlike the restoring form, this turns interrupts on whatever they were before, here
			 // with write_list_lock still held.
			 spin_unlock_irq(&chunk_lock);
			 spin_unlock_irqrestore(&write_list_lock, f1);
		 }, 1 },
		{ "local_irq_enable", [] {
			 spin_lock_irq(&write_list_lock);
			 local_irq_enable();
			 // Turned off again at once, but the moment in between is enough for the report.
			 local_irq_disable();
			 spin_unlock_irq(&write_list_lock);
		 }, 1 },
		{ "local_irq_restore of an outer save", [] {
			 unsigned long f1, f2;
			 local_irq_save(f1);
			 spin_lock_irqsave(&write_list_lock, f2);
			 // f1 was saved before the lock was taken, with interrupts on, so restoring it here
			 // enables them under the lock. The lines after it turn them off again, release the
			 // lock with f2 and end with f1, which leaves them on.
			 local_irq_restore(f1);
			 local_irq_disable();
			 spin_unlock_irqrestore(&write_list_lock, f2);
			 local_irq_restore(f1);
		 }, 1 },
	};
	for (const row &r : rows) {
		// each row on a fresh boot: a class's state is reported once
		ksim::shutdown();
		ksim::boot();
		{
			// The fresh boot has forgotten the classes, so write_list_lock must be used in a
			// completion again before each row; without that no row would have anything to report.
			ksim::completion_context cc;
			spin_lock(&write_list_lock);
			spin_unlock(&write_list_lock);
		}
		r.nest();
		EXPECT_EQ(ksim::take_debug_reports(), r.reports) << r.name;
		if (r.reports) {
			EXPECT_TRUE(ksim::klog::contains("inconsistent {in-hardirq-W} -> {hardirq-on-W} usage")) << r.name;
			EXPECT_TRUE(ksim::klog::contains("write_list_lock (initialised at ")) << r.name;
		}
		// A row that left interrupts off would change what the following ones test.
		EXPECT_FALSE(irqs_disabled()) << r.name;
	}
}

// Every kind of lock but the ownerless semaphore is reported when its task
// ends with it held.
TEST(LockOrder, TaskEndingWithALockHeldIsReported)
{
	static DEFINE_SPINLOCK(cow_thread_lock);
	static DEFINE_MUTEX(open_mutex);
	static DECLARE_RWSEM(rw_mutex);
	static DECLARE_MUTEX(bd_mount_sem);
	struct row {
		const char *name;
		// take runs in a task of its own that then ends; give runs afterwards in the test's task.
		// It is null for rw_mutex, whose release is tried separately after the loop.
		std::function<void()> take, give;
		int reports;
	} rows[] = {
		{ "cow_thread_lock", [] { spin_lock(&cow_thread_lock); }, [] { spin_unlock(&cow_thread_lock); }, 1 },
		{ "open_mutex", [] { mutex_lock(&open_mutex); }, [] { mutex_unlock(&open_mutex); }, 1 },
		{ "rw_mutex", [] { down_read(&rw_mutex); }, nullptr, 1 },
		{ "bd_mount_sem", [] { down(&bd_mount_sem); }, [] { up(&bd_mount_sem); }, 0 },
	};
	for (const row &r : rows) {
		ksim::thread th = ksim::thread_start(ksim::process_create("vlk_io"), r.take);
		// The join makes sure the task has ended, and so has been checked, before the reports are
		// counted.
		th.join();
		EXPECT_EQ(ksim::take_debug_reports(), r.reports) << r.name;
		if (r.reports) {
			EXPECT_TRUE(ksim::klog::contains(std::string("ended holding ") + r.name)) << r.name;
		}
		ksim::klog::clear();
		// forgotten with the task; the lock itself is released as it would be by hand
		if (r.give)
			r.give();
		// Drops whatever the release by this other task may have raised, so that the next row
		// counts only its own.
		ksim::take_debug_reports();
	}
	// a reader's hold cannot be ended by another task
	ksim::run_as(ksim::process_create("reader"), [] {});
	up_read(&rw_mutex);
	EXPECT_EQ(take_reports_with("up_read of rw_mutex"), 1);
}

// DECLARE_MUTEX makes a semaphore with a count of 1 and not a struct mutex, hence down and up
// below.
static DECLARE_MUTEX(workLock);
static DECLARE_MUTEX(session_list_lock);
static DECLARE_MUTEX(session_work_lock);

TEST(LockOrder, GlobalSemaphoresAreTheirOwnClassesAcrossThreads)
{
	ksim::process *p = ksim::process_create("mox-agent");

	ksim::run_as(p, [] {
		// Records workLock before session_list_lock. session_work_lock is taken with nothing else
		// held and so adds no order.
		down(&workLock);
		down(&session_list_lock);
		up(&session_list_lock);
		up(&workLock);
		down(&session_work_lock);
		up(&session_work_lock);
	});
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
	ksim::run_as(p, [] {
		// The reverse order, in a later run. The two never meet in time and nothing blocks here;
		// the recorded order alone gives the inversion.
		down(&session_list_lock);
		down(&workLock);
		up(&workLock);
		up(&session_list_lock);
	});
	EXPECT_EQ(take_reports_with("workLock"), 1);
	EXPECT_TRUE(ksim::klog::contains("session_list_lock"));
}

TEST(LockOrder, SemaphoreReleasedByAnotherTaskIsNoLongerHeld)
{
	struct semaphore real_lock;
	sema_init(&real_lock, 1);
	static DEFINE_MUTEX(table_lock);

	down(&real_lock);
	ksim::run_as(ksim::process_create("releaser"), [&] { up(&real_lock); });
	// Were real_lock still counted as ours, this would record real_lock -> table_lock.
	mutex_lock(&table_lock);
	mutex_unlock(&table_lock);
	mutex_lock(&table_lock);
	// Records table_lock -> real_lock. Had the release by the other task gone unnoticed, the
	// opposite order would be on record and this would be an inversion.
	down(&real_lock);
	up(&real_lock);
	mutex_unlock(&table_lock);
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

TEST(LockOrder, GateSemaphoresMakeNoReports)
{
	struct semaphore gate;
	// A count of 0 makes it a gate: the first down waits for an up from elsewhere, and nobody
	// holds it in between.
	sema_init(&gate, 0);
	static DEFINE_MUTEX(m);
	std::atomic<bool> through{ false };

	ksim::thread waiter = ksim::thread_start(ksim::process_create("waiter"), [&] {
		down(&gate);
		mutex_lock(&m);
		mutex_unlock(&m);
		through = true;
	});
	mutex_lock(&m);
	// Opens the gate while holding m, and the waiter takes m after passing the gate. Were the gate
	// treated as a held lock, the two sides would look like an inversion. The waiter may have to
	// wait for m until the next line releases it.
	up(&gate);
	mutex_unlock(&m);
	waiter.join();
	mutex_lock(&m);
	// down_trylock returns 0 when it took the semaphore. The count went from 0 to 1 with the up
	// and back to 0 with the waiter's down, so here it finds nothing to take; the attempt under m
	// must still raise no report.
	if (!down_trylock(&gate))
		up(&gate);
	mutex_unlock(&m);
	EXPECT_TRUE(through.load());
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

TEST(LockOrder, SpinlockAgainstSemaphore)
{
	static DECLARE_MUTEX(sem);
	DEFINE_SPINLOCK(record_list_lock);

	down(&sem);
	spin_lock(&record_list_lock);
	spin_unlock(&record_list_lock);
	up(&sem);
	EXPECT_EQ(ksim::debug_reports_pending(), 0);

	// The reverse nesting breaks two rules at once, so exactly two reports are due: the sleep
	// under a spinlock and the inversion against the order recorded above.
	spin_lock(&record_list_lock);
	down(&sem); // also a sleep under a spinlock
	up(&sem);
	spin_unlock(&record_list_lock);
	int reports = ksim::take_debug_reports();
	EXPECT_EQ(reports, 2);
	EXPECT_TRUE(ksim::klog::contains("lock order inversion"));
	EXPECT_TRUE(ksim::klog::contains("sleeping function called from invalid context"));
}

// One faulty release; name is the text its report must contain as well as the row's label.
struct bad_release {
	const char *name;
	std::function<void()> fault;
};

TEST(Release, OfWhatIsNotHeldIsReported)
{
	std::vector<bad_release> rows = {
		{ "spin_unlock", [] {
			 spinlock_t l;
			 spin_lock_init(&l);
			 spin_unlock(&l);
		 } },
		{ "mutex_unlock", [] {
			 struct mutex m;
			 mutex_init(&m);
			 mutex_unlock(&m);
		 } },
		{ "up", [] {
			 struct semaphore s;
			 // The starting count of 1 matters: the semaphore is then taken to be a lock, and an
			 // up without a down is a fault. The gate at the end of this test starts at 0 and may
			 // be raised freely.
			 sema_init(&s, 1);
			 up(&s);
		 } },
		{ "up_read", [] {
			 struct rw_semaphore s;
			 init_rwsem(&s);
			 up_read(&s);
		 } },
		{ "up_write", [] {
			 struct rw_semaphore s;
			 init_rwsem(&s);
			 up_write(&s);
		 } },
		{ "mutex_unlock", [] {
			 static DEFINE_MUTEX(m);
			 mutex_lock(&m);
			 // The lock is held, but by another task; for a mutex only the owner may release it.
			 ksim::run_as(ksim::process_create("thief"), [] { mutex_unlock(&m); });
		 } },
		{ "spinlock wrong owner", [] {
			 static DEFINE_SPINLOCK(l);
			 spin_lock(&l);
			 ksim::run_as(ksim::process_create("thief"), [] { spin_unlock(&l); });
		 } },
		{ "up_write of", [] {
			 static DECLARE_RWSEM(s);
			 down_write(&s);
			 ksim::run_as(ksim::process_create("thief"), [] { up_write(&s); });
		 } },
	};
	for (auto &r : rows) {
		r.fault();
		EXPECT_EQ(take_reports_with(r.name), 1) << r.name;
	}
	// Another task's up of a held semaphore is no fault, as on the kernel.
	static struct semaphore real_lock;
	sema_init(&real_lock, 1);
	// The same pattern as the thief rows, but a semaphore has no owner, so it must stay quiet.
	down(&real_lock);
	ksim::run_as(ksim::process_create("releaser"), [] { up(&real_lock); });
	// A gate's up is not a release.
	struct semaphore gate;
	sema_init(&gate, 0);
	up(&gate);
	up(&gate);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

TEST(Release, FreeingAHeldLockIsReportedByTheAllocatorHook)
{
	struct record {
		// Keeps the lock away from the start of the record, so the check has to search the whole
		// range and not just compare addresses.
		int pad;
		spinlock_t lock;
	};
	record *r = new record();
	spin_lock_init(&r->lock);
	spin_lock(&r->lock);
	// Called by hand ahead of the delete, while the memory is still valid, with its start and
	// size.
	ksim::debug_check_no_locks_freed(r, sizeof(*r));
	EXPECT_EQ(take_reports_with("memory freed while it holds a held lock"), 1);
	EXPECT_FALSE(in_atomic()); // forgotten with the memory
	// The first call dropped the lock from the books, so the same range now holds nothing to
	// report.
	ksim::debug_check_no_locks_freed(r, sizeof(*r));
	EXPECT_EQ(ksim::take_debug_reports(), 0);
	delete r;
}

TEST(Assertions, WarnOnReportsAndReturnsTheCondition)
{
	EXPECT_FALSE(WARN_ON(1 + 1 == 3));
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
	EXPECT_TRUE(WARN_ON(2 > 1));
	// The report quotes the condition as it is written in the source.
	EXPECT_EQ(take_reports_with("2 > 1"), 1);
}

TEST(AssertionsDeathTest, BugLogsAndAborts)
{
	// The statement runs in a child process, so the abort ends that one and not the test; the
	// pattern is matched against its error output.
	EXPECT_DEATH(BUG(), "kernel BUG at .*debug_test.cpp");
	EXPECT_DEATH(BUG_ON(1 == 1), "kernel BUG at");
	// Runs in the test process itself: a false condition must let execution go on.
	BUG_ON(0);
}

void lock_twice()
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	// The only holder is the caller itself, so this could never succeed and would spin forever;
	// the check has to abort instead.
	spin_lock(&lock);
}

TEST(AssertionsDeathTest, RecursiveSpinlockIsADeadlockCaught)
{
	EXPECT_DEATH(lock_twice(), "recursive spin_lock");
}

// Planted for the harness test below; run only on request.
TEST(Harness, DISABLED_LeavesAReport)
{
	// An ordinary log line ahead of the report, so the test below can see that the whole log is
	// printed and not only the report.
	printk(KERN_INFO "a line from the failing case\n");
	ksim::debug_report("planted");
}

// Runs this same binary again with only the planted case, because a case that must fail can be
// judged only from outside.
TEST(Harness, CaseWithUntakenReportFailsAndPrintsTheLog)
{
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	// readlink does not terminate the string, which is why one byte of the buffer was kept back
	// for this.
	self[n] = '\0';
	std::string cmd = std::string(self) + " --gtest_also_run_disabled_tests "
			  "--gtest_filter=Harness.DISABLED_LeavesAReport 2>&1";
	FILE *out = popen(cmd.c_str(), "r");
	ASSERT_NE(out, nullptr);
	std::string text;
	char buf[512];
	// Read to the end before pclose, so that the child can write all its output and is not cut off
	// by a closed pipe.
	while (fgets(buf, sizeof(buf), out))
		text += buf;
	// The child's exit status: anything but zero means its run failed, as a report left untaken
	// must make it do.
	int status = pclose(out);
	EXPECT_NE(status, 0) << text;
	EXPECT_NE(text.find("1 debug report(s) not taken"), std::string::npos) << text;
	EXPECT_NE(text.find("a line from the failing case"), std::string::npos) << text;
	EXPECT_NE(text.find("ksim: BUG: planted"), std::string::npos) << text;
	EXPECT_NE(text.find("FAILED"), std::string::npos) << text;
}

} // namespace
