/*
 * Drives real worker threads against one registered session and records how each file copy ends.
 * SetUp registers the session, start_worker sends simulated agent threads into the ioctl, and
 * queue_chunk hands them chunks whose end_io lands in a list shared by the whole file. Tests then
 * poll that list, the slots and the workers' results. TearDown stops and joins the workers before
 * it lets go of the session and the disk.
 */
#include "tests/driver_worker/fixture.h"

#include <chrono>
#include <cmath>
#include <sched.h>
#include <thread>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "kernel/block/bio.h"
#include "kernel/lib/string.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/time/time.h"
#include "kernel/user/syscalls.h"
#include "tests/support/driver_fixture.h"

namespace dwork {

namespace {

// File-wide because end_io receives only the file copy, not the fixture. Workers append while the
// test thread reads, hence the lock.
std::mutex ended_lock;
std::vector<ended_copy> ended_list;

// as the copy paths' own completions: the bio and its pages go
void record_end_io(struct file_copy *fc, int err)
{
	struct bio *bio = fc->bio;

	{
		std::lock_guard<std::mutex> g(ended_lock);
		// The chunk number is taken here, while the file copy still leads to its chunk.
		ended_list.push_back({fc->cc->old_chunk, err});
	}
	for (int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
	bio_put(bio);
}

} // namespace

void WorkerTest::SetUp()
{
	{
		// Some tests run TearDown and SetUp again for each table row, so results of the previous
		// row must go.
		std::lock_guard<std::mutex> g(ended_lock);
		ended_list.clear();
	}
	cs = dsess::make_session();
	ASSERT_NE(cs, nullptr);
	cs->clone_id = SESSION_ID;
	down(&workLock);
	dsess::register_session(cs);
	atomic_inc(&session_count);	/* counted as start counts it */
	up(&workLock);
}

void WorkerTest::TearDown()
{
	// A test may leave the clock standing; time has to run again, and fast, before the waits
	// below.
	ksim::set_manual_clock(false);
	ksim::set_time_scale(1000);
	// Null once a test let the driver itself stop and release the session.
	if (cs) {
		stop_workers();
		down(&workLock);
		dsess::unregister_session(cs);
		atomic_dec(&session_count);
		up(&workLock);
		// a watchdog report may still hold the session
		EXPECT_TRUE(dsess::wait_no_users(cs));
		EXPECT_EQ(atomic_read(&cs->fc_count), 0);
		put_cow_session(cs);
		cs = nullptr;
	}
	// Catches threads started after the session was gone, which stop_workers never saw.
	join_workers();
	if (disk_bdev) {
		dsess::close_dev(disk_bdev);
		disk_bdev = nullptr;
	}
	EXPECT_TRUE(list_empty(&cow_pids_list));
	ksim::set_time_scale(1);
}

worker *WorkerTest::start_worker(int session_id, int buffer_size, int fd)
{
	// Held by pointer: the thread keeps p, which must stay valid when the vector grows.
	auto wk = std::make_unique<worker>();
	worker *p = wk.get();

	if (fd == -2)
		fd = w.create_cow_file("cow" + std::to_string(workers.size()));
	p->fd = fd;
	// At least one byte, so sizes such as 0 or -4096 still come with a real address while zti
	// carries the size as asked.
	p->buf.assign(buffer_size > 0 ? (size_t)buffer_size : 1, 0);
	// The first worker gets id 100, the number the log messages show.
	p->zti.id = (int)workers.size() + 100;
	p->zti.session_id = session_id;
	p->zti.file_fd = fd;
	p->zti.buffer_size = buffer_size;
	p->zti.user_addr = (unsigned long)p->buf.data();
	int ctl = w.control();
	p->th = ksim::thread_start(w.agent, [p, ctl] {
		int r = sys_ioctl(ctl, VLK_RUN_IO_THREAD, &p->zti);
		// errno belongs to the calling thread, so it is folded into the result here.
		p->ret.store(r == -1 ? -errno : r);
	});
	workers.push_back(std::move(wk));
	return p;
}

long WorkerTest::agent_cmd(unsigned int cmd, void *arg)
{
	return dsess::agent_cmd(w, cmd, arg);
}

// One call uses up one worker's arrival, so a test that starts four workers calls this four times.
long WorkerTest::thread_wait_timeout(int id)
{
	auto req = std::make_unique<struct snap_shot_request>();
	memset(req.get(), 0, sizeof(*req));
	req->id = id;
	return agent_cmd(VLK_THREAD_WAIT_TIMEOUT, req.get());
}

long WorkerTest::no_thread_shutdown(int id)
{
	auto req = std::make_unique<struct snap_shot_request>();
	memset(req.get(), 0, sizeof(*req));
	req->id = id;
	return agent_cmd(VLK_NO_THREAD_SHUTDOWN, req.get());
}

void WorkerTest::queue_chunk(sector_t n, int anon)
{
	struct cow_chunk *cc = alloc_cow_chunk();
	ASSERT_NE(cc, nullptr);
	cc->old_chunk = n;
	unsigned long flags;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	add_cow_chunk(&cs->chunk_table, cc);
	spin_unlock_irqrestore(&cs->chunk_lock, flags);

	struct if_chunk *ic;
	if (anon) {
		ic = alloc_anon_if_chunk(cc);	// its first reference is the worker's
		ASSERT_NE(ic, nullptr);
	} else {
		ic = alloc_if_chunk(n);
		ASSERT_NE(ic, nullptr);
		ic->cc = cc;
		add_and_inc_if(cs, ic);
	}

	struct file_copy *fc = alloc_file_copy(cs);
	ASSERT_NE(fc, nullptr);
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	ASSERT_NE(bio, nullptr);
	// the whole disk, held open by the mount of its partition
	if (!disk_bdev) {
		disk_bdev = dsess::open_dev(w.dev(0));
		ASSERT_NE(disk_bdev, nullptr);
	}
	bio->bi_bdev = disk_bdev;
	// Chunk number to first sector: with 64 KB chunks and 512-byte sectors, chunk 5 starts at
	// sector 640.
	bio->bi_sector = n << (COW_CHUNK_SHIFT - COW_SECTOR_SHIFT);
	init_fc(fc, cc, bio, cs->chunk_size, 0, cs->sector_shift, record_end_io, 1);
	struct page *pg = alloc_page(GFP_KERNEL);
	ASSERT_NE(pg, nullptr);
	// Lets a test recognise the chunk in the cow file; chunk 300 is filled with 44.
	memset(page_address(pg), (int)(n & 0xff), PAGE_SIZE);
	ASSERT_EQ(fc_add_page(fc, pg), (int)PAGE_SIZE);
	list_add_tail(&fc->fc_list, &ic->fc_list_head);

	// Released only after the copy is on the chunk's list, and before the submit.
	if (!anon) {
		up(&ic->real_lock);
		up(&ic->virt_lock);
	}
	submit_ic_file_io(ic, cs);
}

void WorkerTest::stop_workers()
{
	struct io_thread_info *info = cs->thread_info;

	// Raised before the wake-ups, or a woken worker could find no reason to leave and sleep again.
	atomic_set(&info->io_threads_stop, 1);
	for (int i = 0; i < MAX_IO_THREADS; i++) {
		if (atomic_read(&info->io_threads[i]->started) > 0)
			wake_up(&info->io_threads[i]->io_wait);
	}
	EXPECT_TRUE(dsess::wait_no_users(cs));
	join_workers();
}

void WorkerTest::join_workers()
{
	// Joined workers stay in the list with their results; joinable() makes a second call skip
	// them.
	for (auto &wk : workers) {
		if (wk->th.joinable())
			wk->th.join();
	}
}

worker *WorkerTest::in_slot(int i)
{
	// Threads race for slots, so the start order does not tell who serves slot i. The name does,
	// e.g. "vlk_io/3/0".
	std::string comm = "vlk_io/" + std::to_string(SESSION_ID) + "/" + std::to_string(i);

	for (auto &wk : workers) {
		if (wk->th.joinable() && comm == wk->th.task()->comm)
			return wk.get();
	}
	return nullptr;
}

std::vector<ended_copy> WorkerTest::ended()
{
	std::lock_guard<std::mutex> g(ended_lock);
	return ended_list;
}

size_t WorkerTest::ended_count()
{
	std::lock_guard<std::mutex> g(ended_lock);
	return ended_list.size();
}

std::vector<pid_t> WorkerTest::registered_pids()
{
	std::vector<pid_t> v;
	struct cow_pid_tracker *p;
	unsigned long flags;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(p, &cow_pids_list, list)
		v.push_back(p->pid);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return v;
}

// The clock stands: a worker asleep on its own wait queue with the whole
// idle timeout still ahead has tested its wake condition and found nothing,
// and stays there until something wakes it. One that found work is never
// seen there; one that only pauses briefly has less of the timeout ahead.
bool WorkerTest::settles_asleep(worker *wk)
{
	if (!ksim::manual_clock()) {
		ADD_FAILURE() << "settles_asleep needs the manual clock";
		return false;
	}
	task_struct *t = wk->th.task();
	return wait_until([&] {
		ksim::task_sleep s = ksim::task_sleep_of(t);
		// The full idle timeout is 5000 ticks; half a tick allows for rounding.
		if (s.state != TASK_INTERRUPTIBLE || std::fabs(s.ticks_left - 5000) > 0.5)
			return false;
		// Sleeping on any slot's queue counts, not on one particular slot's.
		for (int i = 0; i < 64; i++)
			if (slot(i) && s.queue == &slot(i)->io_wait)
				return true;
		return false;
	});
}

} // namespace dwork
