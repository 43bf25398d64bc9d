// I/O workers: registration, batching, the two passes, draining at stop,
// failures, and the supervision commands.
#include "tests/driver_worker/fixture.h"

#include <csignal>
#include <unistd.h>

#include "backupdriver/cow.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "kernel/fs/hostfile.h"
#include "kernel/user/syscalls.h"
#include "kernel/printk/printk.h"
#include "kernel/time/time.h"

namespace dwork {
namespace {

// Lines of the kernel log containing needle.
size_t klog_count(const std::string &needle)
{
	size_t n = 0;
	for (long i = ksim::klog::find(needle, 0); i >= 0; i = ksim::klog::find(needle, i + 1))
		n++;
	return n;
}

size_t file_writes()
{
	size_t n = 0;
	for (const ksim::hostfile_io &io : ksim::hostfile_io_log()) {
		if (io.write)
			n++;
	}
	return n;
}

using Worker = WorkerTest;

TEST_F(Worker, RegistersTakesSlotAndIsACowThread)
{
	worker *wk = start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);

	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 1);
	EXPECT_EQ(atomic_read(&slot(0)->started), 1);
	EXPECT_EQ(atomic_read(&slot(1)->started), 0);
	EXPECT_EQ(get_users(cs), 1u);
	EXPECT_EQ(registered_pids(), std::vector<pid_t>{wk->th.task()->pid});
	EXPECT_EQ(klog_count("vlk_io: Thread(0) with user space address"), 1u);

	stop_workers();
	EXPECT_EQ(wk->ret.load(), 0);
	EXPECT_TRUE(registered_pids().empty());
	// the slot stays taken
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 1);
	EXPECT_EQ(atomic_read(&slot(0)->started), 1);
}

TEST_F(Worker, PropertiesNameThreadAndIgnoreSignals)
{
	// before registration a signal reaches an agent thread
	int pending_before = -1, pending_after = -1;
	w.as_agent([&] {
		ksim::send_signal(current, SIGUSR1);
		pending_before = signal_pending(current);
		flush_signals(current);
	});
	EXPECT_EQ(pending_before, 1);

	worker *wk = start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);
	task_struct *t = wk->th.task();
	EXPECT_STREQ(t->comm, "vlk_io/3/0");
	EXPECT_EQ(t->flags & (PF_NOFREEZE | PF_LESS_THROTTLE),
		  (unsigned long)(PF_NOFREEZE | PF_LESS_THROTTLE));
	EXPECT_EQ(task_nice(t), 0);

	// the whole process ignores signals now, other threads too
	w.as_agent([&] {
		ksim::send_signal(current, SIGUSR1);
		ksim::send_signal(current, SIGTERM);
		pending_after = signal_pending(current);
	});
	EXPECT_EQ(pending_after, 0);
	ksim::send_signal(t, SIGINT);
	EXPECT_EQ(signal_pending(t), 0);
	// but the process can still be killed
	EXPECT_EQ(t->sighand->action[SIGKILL - 1].sa.sa_handler, SIG_DFL);
	int killed = -1;
	w.as_agent([&] {
		ksim::send_signal(current, SIGKILL);
		killed = signal_pending(current);
	});
	EXPECT_EQ(killed, 1);
	stop_workers();
	EXPECT_EQ(wk->ret.load(), 0);
}

// SIGKILL takes the worker out of its wait: the session fails, what waits
// for the worker completes with -EIO, and the worker ends by itself so that
// its process can die.
TEST_F(Worker, KilledWorkerFailsSessionAndEnds)
{
	ksim::set_manual_clock(true);
	worker *wk = start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);
	queue_chunk(5, 1);	// served at once
	ASSERT_TRUE(wait_until([&] { return ended_count() == 1; }));
	queue_chunk(4);		// waits for a batch
	ASSERT_TRUE(settles_asleep(wk));
	EXPECT_EQ(atomic_read(&cs->error), 0);

	ksim::send_signal(wk->th.task(), SIGKILL);
	ASSERT_TRUE(wait_until([&] { return wk->returned(); }));
	EXPECT_EQ(wk->ret.load(), 0);
	EXPECT_STREQ(cs->errorMsg, "THREAD KILLED");
	EXPECT_EQ(klog_count("vlk: ERROR: COW Thread (100) killed, velk session vlk3 ending."), 1u);
	std::vector<ended_copy> e = ended();
	ASSERT_EQ(e.size(), 2u);
	EXPECT_EQ(e[0].chunk, 5u);
	EXPECT_EQ(e[0].err, 0);
	EXPECT_EQ(e[1].chunk, 4u);
	EXPECT_EQ(e[1].err, -EIO);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	EXPECT_EQ(get_users(cs), 0u);
	EXPECT_TRUE(registered_pids().empty());
}

TEST_F(Worker, SixtyFifthGetsNoSlotButCompletesOnce)
{
	ksim::set_time_scale(100);	// 30000 ticks: 300 ms
	for (int i = 0; i < MAX_IO_THREADS; i++)
		start_worker();
	// a busy machine may start 64 threads later than the scaled wait
	struct completion *arrived = &cs->thread_info->io_thread_done;
	ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&arrived->done, __ATOMIC_SEQ_CST) == MAX_IO_THREADS; }));
	for (int i = 0; i < MAX_IO_THREADS; i++)
		ASSERT_EQ(thread_wait_timeout(), 0) << i;

	size_t lines = klog_count("with user space address");
	worker *extra = start_worker();
	ASSERT_TRUE(wait_until([&] { return extra->returned(); }));
	EXPECT_EQ(extra->ret.load(), 0);
	EXPECT_EQ(klog_count("with user space address"), lines);	// no message
	EXPECT_EQ(klog_count("ERROR"), 0u);
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), MAX_IO_THREADS);
	EXPECT_EQ(registered_pids().size(), (size_t)MAX_IO_THREADS);

	// its completion is there for one call, then nothing is left
	EXPECT_EQ(thread_wait_timeout(), 0);
	EXPECT_EQ(thread_wait_timeout(), -1);
	EXPECT_EQ(klog_count("Backing thread for session 3 did not start after 30000 msecs!"), 1u);
	stop_workers();
}

TEST_F(Worker, UnknownSessionLeavesAtOnceWithoutCompletion)
{
	ksim::set_time_scale(1000);
	worker *wk = start_worker(9);
	ASSERT_TRUE(wait_until([&] { return wk->returned(); }));
	EXPECT_EQ(wk->ret.load(), 0);
	EXPECT_EQ(klog_count("vlk: ERROR: started new thread without a session, thread exiting."), 1u);
	EXPECT_TRUE(registered_pids().empty());
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
	EXPECT_EQ(thread_wait_timeout(), -1);
	// an id without a session: no wait at all, no message
	EXPECT_EQ(thread_wait_timeout(9), -1);
	EXPECT_EQ(klog_count("did not start"), 1u);
}

TEST_F(Worker, SmallBufferRefusedWithoutSessionChange)
{
	ksim::set_time_scale(1000);
	for (int size : {4095, 0, -4096}) {
		worker *wk = start_worker(SESSION_ID, size);
		ASSERT_TRUE(wait_until([&] { return wk->returned(); })) << size;
		EXPECT_EQ(wk->ret.load(), 1) << size;
	}
	EXPECT_EQ(klog_count("buffer of 4095 bytes is smaller than 4096 bytes, thread exiting."), 1u);
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
	EXPECT_EQ(atomic_read(&cs->error), 0);
	EXPECT_TRUE(registered_pids().empty());
	EXPECT_EQ(thread_wait_timeout(), -1);
}

TEST_F(Worker, UnreadableRecordReturnsOne)
{
	int r = 0;
	int ctl = w.control();
	w.as_agent([&] { r = sys_ioctl(ctl, VLK_RUN_IO_THREAD, (unsigned long)8); });
	EXPECT_EQ(r, 1);
	EXPECT_EQ(klog_count("vlk: ERROR: Could not get session ID from user space."), 1u);
	EXPECT_TRUE(registered_pids().empty());
}

// Ordinary copies collect until more than half of the worker's share is
// queued to it; the clock stands, so the idle timeout stays out of the picture.
TEST_F(Worker, BatchThresholdIsHalfTheShare)
{
	struct row {
		int workers;
		int sleeps_at;	// queued to worker 0 without a wake-up
	} rows[] = {{1, 80}, {4, 20}};

	for (const row &r : rows) {
		SCOPED_TRACE("workers " + std::to_string(r.workers));
		TearDown();
		workers.clear();
		SetUp();
		ksim::set_manual_clock(true);
		for (int i = 0; i < r.workers; i++)
			start_worker();
		for (int i = 0; i < r.workers; i++)
			ASSERT_EQ(thread_wait_timeout(), 0);
		ksim::hostfile_io_log_clear();
		worker *first = in_slot(0);
		ASSERT_NE(first, nullptr);

		// chunk numbers that are multiples of the worker count go to slot 0
		for (int i = 0; i < r.sleeps_at; i++)
			queue_chunk((sector_t)i * r.workers);
		EXPECT_TRUE(settles_asleep(first));
		EXPECT_EQ(atomic_read(&slot(0)->pending_io), r.sleeps_at);
		EXPECT_EQ(file_writes(), 0u);
		EXPECT_EQ(ended_count(), 0u);

		queue_chunk((sector_t)r.sleeps_at * r.workers);
		// a chunk is counted done after its copies ended
		ASSERT_TRUE(wait_until([&] {
			return atomic_read(&slot(0)->pending_io) == 0;
		}));
		EXPECT_EQ(ended_count(), (size_t)r.sleeps_at + 1);
		EXPECT_EQ(file_writes(), (size_t)r.sleeps_at + 1);
		for (const ended_copy &e : ended())
			EXPECT_EQ(e.err, 0) << e.chunk;

		// each chunk sits in its own slot of worker 0's file, in queue order
		for (int i = 0; i <= r.sleeps_at; i += 20) {
			unsigned char b = 0xee;
			ASSERT_EQ(pread(first->fd, &b, 1, (off_t)i * 65536), 1) << i;
			EXPECT_EQ(b, (unsigned char)((i * r.workers) & 0xff)) << i;
		}
	}
}

TEST_F(Worker, IdleTimeoutWritesASmallBatch)
{
	ksim::set_time_scale(1000);	// 5000 ticks: 5 ms
	start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);
	queue_chunk(1);
	queue_chunk(2);
	ASSERT_TRUE(wait_until([&] { return atomic_read(&slot(0)->pending_io) == 0; }));
	EXPECT_EQ(ended_count(), 2u);
}

// Snapshot io wakes the worker at once. Pass 1 still does one ordinary
// chunk first, then gives way while fewer than the share are pending.
TEST_F(Worker, AnonymousChunkServedAtOnce)
{
	ksim::set_manual_clock(true);
	worker *wk = start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);
	for (int i = 0; i < 5; i++)
		queue_chunk(i);
	EXPECT_TRUE(settles_asleep(wk));

	queue_chunk(50, 1);
	ASSERT_TRUE(wait_until([&] { return atomic_read(&slot(0)->pending_anon_io) == 0; }));
	EXPECT_TRUE(settles_asleep(wk));
	std::vector<ended_copy> e = ended();
	ASSERT_EQ(e.size(), 2u);
	EXPECT_EQ(e[0].chunk, 0u);
	EXPECT_EQ(e[1].chunk, 50u);
	EXPECT_EQ(atomic_read(&slot(0)->pending_io), 4);
}

// Run lengths of ordinary (o) and anonymous (a) chunks in completion order.
std::string runs(const std::vector<ended_copy> &e, sector_t anon_from)
{
	std::string out;
	char kind = 0;
	int n = 0;
	for (const ended_copy &c : e) {
		char k = c.chunk >= anon_from ? 'a' : 'o';
		if (k != kind && n) {
			out += std::string(1, kind) + std::to_string(n) + " ";
			n = 0;
		}
		kind = k;
		n++;
	}
	if (n)
		out += std::string(1, kind) + std::to_string(n);
	return out;
}

// With 1 worker (share 160), 200 ordinary and 110 anonymous chunks queued:
// while more than 100 anonymous wait, pass 1 stops after share / 10 = 16;
// with more than 160 ordinary pending, pass 2 stops after 2. Then pass 1
// gives way once fewer than 160 are pending (9), and pass 2 stops after 16
// while more than 80 are.
TEST_F(Worker, PassLimitsUnderBothBacklogs)
{
	ksim::set_manual_clock(true);
	// queued before the worker arrives: all of it waits in queue 0
	for (int i = 0; i < 200; i++)
		queue_chunk(i);
	for (int i = 0; i < 110; i++)
		queue_chunk(1000 + i, 1);

	worker *wk = start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);
	ASSERT_TRUE(wait_until([&] { return ended_count() == 310; }));
	std::string r = runs(ended(), 1000);
	EXPECT_EQ(r.substr(0, 24), "o16 a2 o16 a2 o9 a16 o1 ") << r;
	EXPECT_TRUE(settles_asleep(wk));
	EXPECT_EQ(atomic_read(&slot(0)->pending_io), 0);
	EXPECT_EQ(atomic_read(&slot(0)->pending_anon_io), 0);
}

// Stop with work queued: each worker finishes its own queue, then waits
// until no file copy of the session is alive anywhere.
TEST_F(Worker, StopDrainsAndWaitsForLastFileCopy)
{
	ksim::set_manual_clock(true);
	worker *a = start_worker();
	worker *b = start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);
	ASSERT_EQ(thread_wait_timeout(), 0);
	for (int i = 0; i < 6; i++)
		queue_chunk(i);		// 3 to each worker
	// a copy still reading the origin: alive, not yet queued
	struct file_copy *inflight = alloc_file_copy(cs);
	ASSERT_NE(inflight, nullptr);

	struct io_thread_info *info = cs->thread_info;
	atomic_set(&info->io_threads_stop, 1);
	wake_up(&slot(0)->io_wait);
	wake_up(&slot(1)->io_wait);

	ASSERT_TRUE(wait_until([&] {
		return atomic_read(&slot(0)->pending_io) == 0 &&
		       atomic_read(&slot(1)->pending_io) == 0;
	}));
	EXPECT_EQ(ended_count(), 6u);
	for (const ended_copy &e : ended())
		EXPECT_EQ(e.err, 0) << e.chunk;
	// both keep their session reference while a copy lives
	for (int i = 0; i < 200; i++) {
		ASSERT_FALSE(a->returned());
		ASSERT_FALSE(b->returned());
		ASSERT_EQ(get_users(cs), 2u);
		sched_yield();
	}

	put_file_copy(inflight, cs);
	ASSERT_TRUE(wait_until([&] { return get_users(cs) == 0; }));
	join_workers();
	EXPECT_EQ(a->ret.load(), 0);
	EXPECT_EQ(b->ret.load(), 0);
	EXPECT_TRUE(registered_pids().empty());
}

// A worker without a file fails the session; its queue completes with -EIO
// and it ends on its own once nothing of the session is alive.
TEST_F(Worker, InvalidDescriptorFailsSession)
{
	ksim::set_time_scale(1000);
	queue_chunk(4);
	queue_chunk(5);
	worker *wk = start_worker(SESSION_ID, 4096, 987654);
	ASSERT_EQ(thread_wait_timeout(), 0);
	ASSERT_TRUE(wait_until([&] { return wk->returned(); }));
	EXPECT_EQ(wk->ret.load(), 0);
	EXPECT_EQ(klog_count("vlk: ERROR: COW Thread (100) could not get file handel."), 1u);
	EXPECT_EQ(klog_count("vlk: ERROR: Didsabling vlk session (3) due to file error."), 1u);
	EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
	std::vector<ended_copy> e = ended();
	ASSERT_EQ(e.size(), 2u);
	EXPECT_EQ(e[0].err, -EIO);
	EXPECT_EQ(e[1].err, -EIO);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	EXPECT_EQ(get_users(cs), 0u);
	EXPECT_TRUE(registered_pids().empty());
}

// The free-space check runs only with more than 160 ordinary chunks queued
// to the worker, and fails the session when fewer than bfree blocks remain.
TEST_F(Worker, QuotaCheck)
{
	struct row {
		const char *name;
		int chunks;
		long long bavail;
		int statfs_err;
		const char *error;	// reason, or null for a sound session
	} rows[] = {
		{"below minimum", 161, 99, 0, "USER QUOTA REACHED"},
		{"at minimum", 161, 100, 0, nullptr},
		{"no check at 160", 160, 0, 0, nullptr},
		{"statfs fails", 161, 0, -EIO, nullptr},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		TearDown();
		workers.clear();
		SetUp();
		ksim::klog::clear();
		ksim::set_time_scale(1000);
		cs->bfree = 100;
		ksim::hostfile_set_bavail(r.bavail);
		ksim::hostfile_set_statfs_error(r.statfs_err);
		for (int i = 0; i < r.chunks; i++)
			queue_chunk(i);
		worker *wk = start_worker();
		// real time for the arrival: a busy machine may start a thread late
		ksim::set_time_scale(1);
		ASSERT_EQ(thread_wait_timeout(), 0);
		ksim::set_time_scale(1000);
		if (r.error) {
			ASSERT_TRUE(wait_until([&] { return wk->returned(); }));
			EXPECT_STREQ(cs->errorMsg, r.error);
			EXPECT_EQ(klog_count("vlk: ERROR: user specified quota reached, velk session vlk3 ending."), 1u);
			for (const ended_copy &e : ended())
				EXPECT_EQ(e.err, -EIO) << e.chunk;
		} else {
			ASSERT_TRUE(wait_until([&] { return ended_count() == (size_t)r.chunks; }));
			EXPECT_EQ(atomic_read(&cs->error), 0);
			EXPECT_EQ(klog_count("quota reached"), 0u);
			EXPECT_FALSE(wk->returned());
		}
		EXPECT_EQ(ended_count(), (size_t)r.chunks);
		ksim::hostfile_set_bavail(-1);
		ksim::hostfile_set_statfs_error(0);
	}
}

TEST_F(Worker, NoThreadShutdownWithWorkerDoesNothing)
{
	ksim::set_manual_clock(true);
	start_worker();
	ASSERT_EQ(thread_wait_timeout(), 0);
	queue_chunk(1);
	EXPECT_EQ(no_thread_shutdown(), 0);
	EXPECT_EQ(atomic_read(&cs->error), 0);
	EXPECT_EQ(klog_count("had no threads running"), 0u);
	EXPECT_EQ(ended_count(), 0u);
	// an id without a session
	EXPECT_EQ(no_thread_shutdown(9), 0);
	stop_workers();
	EXPECT_EQ(ended_count(), 1u);
}

// No worker ever came: queued copies fail with -EIO and the session is
// stopped and released as the stop command does it.
TEST_F(Worker, NoThreadShutdownWithoutWorkerFailsQueuedCopiesAndStops)
{
	queue_chunk(1);
	queue_chunk(2);
	queue_chunk(3, 1);
	EXPECT_EQ(no_thread_shutdown(), -1);
	cs = nullptr;	/* released by the stop */

	EXPECT_EQ(klog_count("vlk: ERROR: velk session vlk3 had no threads running, shutting down!"), 1u);
	EXPECT_EQ(klog_count("vlk: INFO: vlk session vlk3 stopped."), 1u);
	std::vector<ended_copy> e = ended();
	ASSERT_EQ(e.size(), 3u);
	for (const ended_copy &c : e)
		EXPECT_EQ(c.err, -EIO) << c.chunk;
	down(&workLock);
	EXPECT_EQ(get_cow_session_by_id(SESSION_ID), nullptr);
	EXPECT_EQ(atomic_read(&session_count), 0);
	up(&workLock);
	// a worker arriving now finds no session
	worker *wk = start_worker();
	ASSERT_TRUE(wait_until([&] { return wk->returned(); }));
	EXPECT_EQ(klog_count("started new thread without a session"), 1u);
}

} // namespace
} // namespace dwork
