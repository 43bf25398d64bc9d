/*
 * Sets up a snapshot of the default world's partition 1, serves its copy queue and moves data
 * through the snapshot device. A snapshot builds and registers a session and publishes its device;
 * a worker made on that session takes chunks from queue 0 and copies them through its own cow
 * file. Tests reach the device by path with node_io and check_blocks, or hand a direct_bio to the
 * driver's request function. The worker keeps a bare session pointer, so stop it before the
 * snapshot gives the session up.
 */
#include "tests/support/virt_fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "backupdriver/chunk.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/fs/super.h"
#include "kernel/mm/page.h"
#include "kernel/sync/wait.h"
#include "kernel/user/syscalls.h"
#include <gtest/gtest.h>

#include "tests/support/driver_fixture.h"

namespace dvirt {

// Positions count from the start of the partition, so pieces made separately join up: pattern(8,
// 2) is 0x9e, 0x37, the top bytes of pattern_byte's multiplier.
std::vector<unsigned char> pattern(u64 pos, size_t len)
{
	std::vector<unsigned char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = pattern_byte(pos + i);
	return v;
}

void fill_pattern(vlktest::world &w, u64 chunks)
{
	for (u64 c = 0; c < chunks; c++) {
		std::vector<unsigned char> v = pattern(c * CHUNK, CHUNK);
		// The disk is addressed in bytes from its own start, so the partition offset is added:
		// chunk 1 lands at 2048 * 512 + 65536 = 1114112.
		w.disk->write(PART_START * 512 + c * CHUNK, v.data(), v.size());
	}
}

snapshot::snapshot(vlktest::world &w, bool freeze) : w_(w)
{
	struct super_block *sb = nullptr;

	cs = dsess::make_session(dsess::HAVE_ALL);
	if (!cs) {
		ADD_FAILURE() << "no session";
		return;
	}
	dsess::set_origin(cs, 8, 0, PART_START, 61440);
	cs->dev = w.dev(1);
	cs->bdev = bdget(cs->dev);
	if (freeze)
		sb = freeze_bdev(cs->bdev);
	// Hook first, then registration, both before the thaw: a write released by the thaw meets the
	// two together. set_mrf is raised only on success, so stop() takes off only a hook that went
	// in.
	cs->smrf = get_smrf(cs->bdev);
	if (!cs->smrf || set_mrf(cs->smrf, cs->bdev, cow_request))
		ADD_FAILURE() << "no hook";
	else
		cs->set_mrf = 1;
	dsess::register_session(cs);
	if (freeze)
		thaw_bdev(cs->bdev, sb);
	id = blkdev_clone(cs->dev, cs, virt_request);
	if (id <= 0)
		ADD_FAILURE() << "no snapshot device: " << id;
	cs->clone_id = id;
}

snapshot::~snapshot()
{
	stop();
}

void snapshot::stop()
{
	// A session that was never made leaves cs null, and a second call finds stopped_ set; both
	// have nothing to undo.
	if (stopped_ || !cs)
		return;
	stopped_ = true;
	if (id > 0) {
		// The device is shut down before the session leaves the list, but its number is given back
		// only further down, once the users are gone and the queued chunks have failed.
		EXPECT_EQ(blkdev_shutdown(id), 0);
	}
	dsess::unregister_session(cs);
	if (cs->set_mrf) {
		unset_mrf(cs->smrf);
		cs->set_mrf = 0;
	}
	// a watchdog report may still hold the session
	EXPECT_TRUE(dsess::wait_no_users(cs));
	EXPECT_EQ(get_users(cs), 0u);

	// chunks no worker will serve now
	dsess::fail_queued(cs);
	if (id > 0)
		blkdev_unclone(id);
	put_cow_session(cs);
	// The queries below go through cs without a check, so they must not be called after stop().
	cs = nullptr;
}

bool snapshot::copied(sector_t chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	bool r = get_cow_chunk(&cs->chunk_table, chunk) != nullptr;
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	return r;
}

// The lock covers only the lookup. Use the returned pointer only while something else keeps the
// chunk alive, such as a queue that no worker serves yet.
struct if_chunk *snapshot::in_flight(sector_t chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->if_lock, flags);
	struct if_chunk *ic = get_if_chunk(&cs->if_table, chunk);
	spin_unlock_irqrestore(&cs->if_lock, flags);
	return ic;
}

long snapshot::reads(sector_t chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->write_list_lock, flags);
	struct rb_wl *r = rb_serach_wl(&cs->write_locks, chunk);
	// 0 and -1 differ: 0 is a registration without readers, -1 is no registration at all.
	long n = r ? (long)r->reads : -1;
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	return n;
}

bool snapshot::no_registrations()
{
	unsigned long flags;
	spin_lock_irqsave(&cs->write_list_lock, flags);
	bool r = !rb_first(&cs->write_locks) && !rb_first(&cs->write_locked);
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	return r;
}

// Numbers the cow files across all workers of the process, so two workers in one case get
// different names. It is a plain int: create workers from one thread at a time.
static int worker_files;

worker::worker(vlktest::world &w, struct cow_session *cs) : cs_(cs)
{
	fd_ = w.create_cow_file("cow" + std::to_string(++worker_files));
	file_ = fget(fd_);
	if (!file_)
		ADD_FAILURE() << "no cow file";
	// The started marks are set here and not in run(), so they hold when the constructor returns,
	// however late the thread is scheduled.
	atomic_set(&cs->thread_info->io_threads_started, 1);
	atomic_set(&cs->thread_info->io_threads[0]->started, 1);
	t_ = w.agent_thread([this] { run(); });
}

worker::~worker()
{
	stop();
}

// Detaches the head of queue 0 under the queue's lock; false, with *icp null, when there is
// nothing to take.
bool worker::take(struct if_chunk **icp)
{
	struct io_thread_info *info = cs_->thread_info;
	struct io_thread *t = info->io_threads[0];
	unsigned long flags;

	*icp = nullptr;
	spin_lock_irqsave(&info->io_threads_lock, flags);
	if (!list_empty(&t->io_list)) {
		*icp = list_first_entry(&t->io_list, struct if_chunk, submit_list);
		list_del_init(&(*icp)->submit_list);
	}
	spin_unlock_irqrestore(&info->io_threads_lock, flags);
	return *icp != nullptr;
}

static bool queue_empty(struct cow_session *cs)
{
	struct io_thread_info *info = cs->thread_info;
	unsigned long flags;
	spin_lock_irqsave(&info->io_threads_lock, flags);
	bool r = list_empty(&info->io_threads[0]->io_list);
	spin_unlock_irqrestore(&info->io_threads_lock, flags);
	return r;
}

void worker::run()
{
	std::vector<char> buf(CHUNK);
	struct user_buffer ub = {(unsigned long)buf.data(), (int)CHUNK, 0, 0, 0, 0};
	struct io_thread *t = cs_->thread_info->io_threads[0];
	struct if_chunk *ic;

	for (;;) {
		// a chunk below the worker's batch wakes nobody: this one takes
		// every chunk as it comes, looking every tick
		wait_event_timeout(t->io_wait, stop_.load() || !queue_empty(cs_), 1);
		{
			std::lock_guard<std::mutex> l(m_);
			// Raised before take() empties the queue. Set afterwards, there would be a moment with
			// the queue empty and busy_ false, and wait_idle() would return with a chunk still
			// unserved.
			busy_ = true;
		}
		if (!take(&ic)) {
			{
				std::lock_guard<std::mutex> l(m_);
				busy_ = false;
			}
			cv_.notify_all();
			// Looked at only when the queue gave nothing, so chunks already queued are served
			// before the thread leaves.
			if (stop_.load())
				break;
			continue;
		}
		vlk_down(&ic->virt_lock);
		do_file_io(cs_, &ub, ic, file_);
		// each chunk starts with an empty window: pieces come from the file
		flush_ub(file_, &ub, 1);
		ub.pos = 0;
		ub.file_pos = 0;
		ub.used = 0;
		atomic_inc(&ic->processed);
		up(&ic->virt_lock);
		// anon is read before the put below, which gives up the worker's hold on the chunk; ic is
		// not touched after that.
		atomic_dec(ic->anon ? &t->pending_anon_io : &t->pending_io);
		put_and_dec_if(cs_, ic);
		{
			std::lock_guard<std::mutex> l(m_);
			busy_ = false;
			served_++;
		}
		cv_.notify_all();
	}
}

void worker::wait_idle()
{
	std::unique_lock<std::mutex> l(m_);
	// The queue's lock is taken here inside m_. run() never takes m_ while holding the queue's
	// lock, so the two cannot deadlock.
	cv_.wait(l, [&] { return !busy_ && queue_empty(cs_); });
}

void worker::stop()
{
	if (!t_.joinable())
		return;
	stop_ = true;
	// The flag is set before the wake, so the woken thread sees it. The file is released only
	// after the join, since run() uses it until its last chunk.
	wake_up(&cs_->thread_info->io_threads[0]->io_wait);
	t_.join();
	if (file_) {
		fput(file_);
		file_ = nullptr;
	}
}

// Reads every block of the writer's range in a shuffled order; counts the
// blocks whose generation is not the one at the snapshot.
int check_blocks(ksim::process *p, const std::string &node, const std::vector<u64> &frozen, unsigned seed)
{
	std::vector<u64> order(frozen.size());
	for (u64 i = 0; i < order.size(); i++)
		order[i] = i;
	// The same seed gives the same order, so a failing run can be repeated.
	std::shuffle(order.begin(), order.end(), std::mt19937(seed));
	std::vector<unsigned char> buf(ksim::SIMFS_BLOCK_SIZE);
	int bad = 0;
	for (u64 b : order) {
		long r = node_io(p, node, buf.data(), buf.size(), b * buf.size(), false);
		u64 gen = ~0ULL;
		// A block is bad on a short read, a broken pattern or another generation. All are counted
		// but only five reported: 8 bad blocks give five messages and the result 8.
		if (r != (long)buf.size() || !ksim::simfs_pattern_check(buf.data(), b, &gen) || gen != frozen[b]) {
			if (bad++ < 5)
				ADD_FAILURE() << "block " << b << ": read " << r << ", generation " << gen << ", frozen "
					      << frozen[b];
		}
	}
	return bad;
}

long node_io(ksim::process *p, const std::string &node, void *buf, size_t len, u64 pos, bool write)
{
	long r = 0;
	ksim::run_as(p, [&] {
		int fd = sys_open(node.c_str(), O_RDWR);
		if (fd < 0) {
			r = -errno;
			return;
		}
		r = write ? sys_pwrite64(fd, buf, len, (long long)pos) : sys_pread64(fd, buf, len, (long long)pos);
		// errno is saved before sys_close, which could change it.
		if (r < 0)
			r = -errno;
		sys_close(fd);
	});
	return r;
}

static int direct_end_io(struct bio *bio, unsigned int done, int err)
{
	direct_bio *d = (direct_bio *)bio->bi_private;
	// Bytes left in bi_size mean a partial completion: it is not counted and the waiter sleeps on.
	// Only the call that finds 0 records the error.
	if (bio->bi_size)
		return 1;
	{
		std::lock_guard<std::mutex> l(d->m);
		d->ends++;
		d->error = err;
	}
	d->cv.notify_all();
	return 0;
}

// Each vec gets a zeroed page of its own and len bytes of it, so len must not exceed PAGE_SIZE.
// With vecs 2 and len 4096, bi_size is 8192, or 16 sectors.
direct_bio::direct_bio(int id_, sector_t sector, unsigned int len, unsigned long rw, int vecs) : id(id_)
{
	bdev = bdget(MKDEV(CLONE_MAJOR, id));
	bio = bio_alloc(GFP_KERNEL, vecs);
	for (int i = 0; i < vecs; i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		memset(page_address(p), 0, PAGE_SIZE);
		pages.push_back(p);
		bio->bi_io_vec[i].bv_page = p;
		bio->bi_io_vec[i].bv_len = len;
		bio->bi_io_vec[i].bv_offset = 0;
		bio->bi_size += len;
	}
	bio->bi_vcnt = (unsigned short)vecs;
	bio->bi_sector = sector;
	bio->bi_bdev = bdev;
	bio->bi_rw = rw;
	bio->bi_end_io = direct_end_io;
	bio->bi_private = this;
}

// The pages are freed here, so a submitted bio must have completed first.
direct_bio::~direct_bio()
{
	bio_put(bio);
	for (struct page *p : pages)
		__free_page(p);
	if (bdev)
		bdput(bdev);
}

unsigned char *direct_bio::data(int vec)
{
	return (unsigned char *)page_address(pages[vec]);
}

void direct_bio::submit_to(int qid)
{
	// Only the queue comes from qid; the bio still names device id, so a test can send it through
	// another snapshot's queue.
	struct blkdev_replica *r = get_blkdev_replica(qid);
	ASSERT_NE(r, nullptr);
	virt_request(r->q, bio);
}

int direct_bio::wait()
{
	std::unique_lock<std::mutex> l(m);
	// Returns at the first final completion and has no time limit; ends keeps counting, so a
	// second completion can be seen there.
	cv.wait(l, [&] { return ends > 0; });
	return error;
}

} // namespace dvirt
