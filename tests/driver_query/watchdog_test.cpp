// The watchdog's reports: on request, after a quiet period, and its stop.
#include "tests/driver_query/fixture.h"

#include <atomic>
#include <functional>
#include <sched.h>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"
#include "backupdriver/vlkdriver.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "kernel/time/time.h"

namespace dquery {
namespace {

using Watchdog = QueryTest;

const char header[] = "vlk: ERROR: -- listing vlk debug info --";
const char stopped[] = "vlk: INFO: vlk_watchdog: stopped.";

// Upper bound on waiting for a line: a guard against a hang, not a timing.
constexpr long guard_ms = 120000;

// Index of the line containing needle at or after from; fails when none comes.
long wait_line(const std::string &needle, size_t from)
{
	long i = ksim::klog::wait_for(needle, guard_ms, from);
	EXPECT_GE(i, 0) << "no line \"" << needle << "\"";
	return i;
}

// A report holds a user of every session until it has scanned them all.
void wait_report_done(struct cow_session *cs)
{
	EXPECT_TRUE(dsess::wait_no_users(cs));
}

std::string pages_line(int pages)
{
	return "vlk: ERROR: vlk_watchdog: total_cow_pages: " + std::to_string(pages);
}

// Without sessions a full report is its two first lines, one per request.
TEST_F(Watchdog, RequestsWithoutSessions)
{
	for (int requests : { 1, 2 }) {
		SCOPED_TRACE(requests);
		atomic_set(&total_cow_pages, 12 + requests);
		size_t mark = ksim::klog::size();
		for (int i = 0; i < requests; i++)
			EXPECT_EQ(cmd(VLK_LIST_LOKCS, nullptr), 0);

		std::vector<std::string> expect;
		size_t at = mark;
		for (int i = 0; i < requests; i++) {
			at = (size_t)wait_line(pages_line(12 + requests), at) + 1;
			expect.push_back(header);
			expect.push_back(pages_line(12 + requests));
		}
		// both requests served: the counter is back to 0 before the next
		while (atomic_read(&lock_print_count))
			sched_yield();
		EXPECT_EQ(klog_texts(mark, ksim::klog::size()), expect);
	}
	atomic_set(&total_cow_pages, 0);

	// nothing more comes: the stop is the next line
	size_t mark = ksim::klog::size();
	w.teardown();
	EXPECT_EQ(ksim::klog::find(stopped, mark), (long)mark);
}

// Counters of slot 0 and of every started slot, nothing else.
TEST_F(Watchdog, FullReportPrintsStartedSlots)
{
	struct cow_session *cs = add_session(3, 0, full);
	struct io_thread **slot = cs->thread_info->io_threads;
	atomic_set(&slot[0]->started, 1);
	atomic_set(&slot[0]->pending_io, 4);
	atomic_set(&slot[0]->pending_anon_io, 1);
	atomic_set(&slot[1]->started, 1);
	atomic_set(&slot[1]->pending_io, 6);
	atomic_set(&slot[1]->pending_anon_io, 2);
	atomic_set(&slot[5]->pending_io, 9);	// not started: not listed

	size_t mark = ksim::klog::size();
	EXPECT_EQ(cmd(VLK_LIST_LOKCS, nullptr), 0);
	wait_line("io_thread[1]->pending_anon_io", mark);
	wait_report_done(cs);

	std::vector<std::string> expect = {
		header,
		pages_line(0),
		"vlk: ERROR: vlk_watchdog: io_thread[0]->pendign_io: 4",
		"vlk: ERROR: vlk_watchdog: io_thread[0]->pending_anon_io: 1",
		"vlk: ERROR: vlk_watchdog: io_thread[1]->pendign_io: 6",
		"vlk: ERROR: vlk_watchdog: io_thread[1]->pending_anon_io: 2",
	};
	EXPECT_EQ(klog_texts(mark, ksim::klog::size()), expect);
}

// Each lock that stays taken through its probes is named; the probes are
// 600 tries 10 ticks apart, so the clock runs fast.
TEST_F(Watchdog, HeldLocksReported)
{
	time_scale fast(50);
	struct cow_session *cs = add_session(3, 0, full);
	unsigned long flags = 0;
	struct if_chunk *ic = nullptr;

	struct row {
		const char *name;
		std::function<void()> hold, release;
		std::vector<std::string> lines;
	} rows[] = {
		{ "session_work_lock", [] { down(&session_work_lock); }, [] { up(&session_work_lock); },
		  { "vlk_watchdog[27]: LOCKED(session_work_lock) " } },
		{ "workLock", [] { down(&workLock); }, [] { up(&workLock); },
		  { "vlk_watchdog[27]: LOCKED(workLock) " } },
		{ "record_list_lock", [&] { spin_lock_irqsave(&record_list_lock, flags); },
		  [&] { spin_unlock_irqrestore(&record_list_lock, flags); },
		  { "vlk_watchdog[27] LOCKED(record_list_lock) " } },
		{ "chunk_lock", [&] { spin_lock_irqsave(&cs->chunk_lock, flags); },
		  [&] { spin_unlock_irqrestore(&cs->chunk_lock, flags); },
		  { "vlk_watchdog[27] LOCKED(cs->chunk_lock) id(3)" } },
		{ "write_list_lock", [&] { spin_lock_irqsave(&cs->write_list_lock, flags); },
		  [&] { spin_unlock_irqrestore(&cs->write_list_lock, flags); },
		  { "vlk_watchdog[27] LOCKED(cs->write_list_lock) id(3)" } },
		{ "io_threads_lock", [&] { spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags); },
		  [&] { spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags); },
		  { "vlk_watchdog[27] LOCKED(cs->thread_info->io_threads_lock) id(3)" } },
		// an in-flight chunk holds both its semaphores from birth
		{ "in-flight chunk",
		  [&] {
			  ic = alloc_if_chunk(12);
			  add_and_inc_if(cs, ic);
		  },
		  [&] {
			  up(&ic->real_lock);
			  up(&ic->virt_lock);
			  put_and_dec_if(cs, ic);
		  },
		  { "vlk_watchdog[27]: LOCKED(ic->real_lock) id(3), chunk(12)",
		    "vlk_watchdog[27]: LOCKED(ic->virt_lock) id(3), chunk(12)" } },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		size_t mark = ksim::klog::size();
		r.hold();
		ioctl_list_locks();
		for (const std::string &line : r.lines)
			wait_line(line, mark);
		r.release();
		wait_report_done(cs);
	}
}

// Read registrations still tracked show in either tree with their counts.
TEST_F(Watchdog, ReadRegistrationsListed)
{
	struct cow_session *cs = add_session(3, 0, full);
	struct { sector_t n, reads, writes; struct rb_root *tree; } regs[] = {
		{ 7, 1, 0, &cs->write_locks },	// a read of chunk 7 still at the origin
		{ 9, 0, 2, &cs->write_locked },	// two writers yet to let go of chunk 9
	};
	struct rb_wl *made[2];
	unsigned long flags;
	for (int i = 0; i < 2; i++) {
		made[i] = alloc_rb_wl();
		ASSERT_NE(made[i], nullptr);
		made[i]->n = regs[i].n;
		made[i]->reads = regs[i].reads;
		made[i]->writes = regs[i].writes;
		atomic_set(&made[i]->done, regs[i].reads ? 0 : 1);
		init_waitqueue_head(&made[i]->wait);
		spin_lock_irqsave(&cs->write_list_lock, flags);
		rb_instert_wl(regs[i].tree, made[i]);
		spin_unlock_irqrestore(&cs->write_list_lock, flags);
	}

	size_t mark = ksim::klog::size();
	EXPECT_EQ(cmd(VLK_LIST_LOKCS, nullptr), 0);
	const char locks[] = "vlk: ERROR: found rbwl in locks on session 3 for chunk 7: writes(0) reads(1)";
	const char locked[] = "vlk: ERROR: found rbwl in locked on session 3 for chunk 9: writes(2) reads(0)";
	wait_line(locked, mark);
	wait_report_done(cs);
	EXPECT_EQ(klog_count_from(locks, mark), 1u);
	EXPECT_EQ(klog_count_from(locked, mark), 1u);
	EXPECT_EQ(klog_count_from("found rbwl", mark), 2u);

	for (int i = 0; i < 2; i++) {
		spin_lock_irqsave(&cs->write_list_lock, flags);
		rb_erase(&made[i]->node, regs[i].tree);
		spin_unlock_irqrestore(&cs->write_list_lock, flags);
		put_rbwl(made[i]);
	}
}

// While locks keep being taken the watchdog stays silent, even with one held;
// once the activity ends, the quiet period passes and the held one is named.
TEST_F(Watchdog, QuietWhileLocksAreTaken)
{
	struct cow_session *cs = add_session(3);
	const char held[] = "vlk_watchdog[27]: LOCKED(session_work_lock) ";

	down(&session_work_lock);
	size_t mark = ksim::klog::size();
	// two quiet periods' worth of ticks with a lock taken every 1000: the
	// clock moves by hand, only once the activity has taken its lock
	ksim::set_manual_clock(true);
	std::atomic<int> rounds{0};
	std::atomic<bool> quit{false};
	ksim::thread activity = w.agent_thread([&] {
		while (!quit.load()) {
			vlk_down(&workLock);
			up(&workLock);
			rounds++;
			msleep(1000);
		}
	});
	for (int i = 1; i <= 120; i++) {
		// this round's lock taken and its whole sleep ahead
		while (rounds.load() < i || ksim::task_sleep_of(activity.task()).ticks_left < 1000.5)
			sched_yield();
		ksim::advance_ticks(1001); // msleep(1000) sleeps 1001 ticks
	}
	quit = true;
	ksim::advance_ticks(1001);
	activity.join();
	EXPECT_EQ(ksim::klog::size(), mark) << "a report during the activity";

	// the clock runs again: the quiet period passes, the probes take their time
	ksim::set_manual_clock(false);
	time_scale fast(100);
	wait_line(held, mark);
	up(&session_work_lock);
	wait_report_done(cs);
	EXPECT_EQ(klog_count_from(header, mark), 0u) << "a quiet report has no header";
}

// Module removal stops the thread first, with signals and a listing pending.
TEST_F(Watchdog, UnloadWithSignalsAndListingPending)
{
	size_t mark = ksim::klog::size();
	atomic_add(1000, &lock_wait_count);
	atomic_inc(&lock_print_count);
	w.teardown();
	EXPECT_EQ(klog_count_from(stopped, mark), 1u);
	EXPECT_LT(ksim::klog::find(stopped, mark), ksim::klog::find("driver unloaded.", mark));
}

// A stop does not wait for a report whose every chunk probe would fail.
TEST_F(Watchdog, StopEndsAStuckReport)
{
	time_scale fast(100);
	struct cow_session *cs = add_session(3, 0, full);
	std::atomic<int> state{ 0 };
	ksim::thread holder = w.user_thread([&] {
		unsigned long flags;
		spin_lock_irqsave(&cs->write_list_lock, flags);
		state = 1;
		while (state != 2)
			sched_yield();
		spin_unlock_irqrestore(&cs->write_list_lock, flags);
	});
	while (state != 1)
		sched_yield();

	size_t mark = ksim::klog::size();
	ioctl_list_locks();
	wait_line("vlk: ERROR: could not get write_list_lock for chunk: 0 on session: 3", mark);

	// what module removal does first
	atomic_add(1000, &lock_wait_count);
	struct task_struct *t = lock_debug_thread_task;
	lock_debug_thread_task = nullptr;
	kthread_stop(t);
	EXPECT_EQ(klog_count_from(stopped, mark), 1u);
	EXPECT_EQ(get_users(cs), 0u) << "the report let go of its session";

	state = 2;
	holder.join();
}

} // namespace
} // namespace dquery
