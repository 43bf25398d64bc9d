/*
 * Builds a simulated disk with two partitions, puts snapshot sessions in front of it and lets
 * tests look at what those sessions preserve. SetUp gives every disk byte a value derived from its
 * position, so expected contents can be computed instead of saved. copy makes one chunk copy
 * directly, while do_bio and request_thread send ordinary requests to a device. With no workers
 * running, copied chunks wait on the session's queues, where queued and chunk_data read them until
 * drain fails them. Sessions have to be released before the devices are closed and the world is
 * torn down, which TearDown takes care of.
 */
#include "tests/driver_cowpath/fixture.h"

#include <cstring>
#include <sched.h>
#include <string>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_copy.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "kernel/block/bdev.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/mm/page.h"
#include "kernel/sched/sched.h"
#include "tests/support/bio_wait.h"
#include "tests/support/driver_fixture.h"

namespace cowpath {

vlktest::world_options world_opts()
{
	vlktest::world_options o;
	o.disk.sectors = DISK_SECTORS;
	o.disk.partitions = {{1, SDA1_START, SDA1_SECTORS}, {2, SDA2_START, SDA2_SECTORS}};
	o.disk.threaded = true;
	o.open_control = false;
	return o;
}

unsigned char old_byte(u64 pos)
{
	// The result lies between 1 and 251, never zero, so zero-filled memory cannot pass for old
	// data. Byte 1638400 is the start of sector 3200: 3200 * 7 % 251 + 1 = 62, and the byte after
	// it is 65. The factor 7 makes neighbouring sectors differ, so data shifted by a sector is
	// noticed.
	return (unsigned char)(((pos >> 9) * 7 + (pos & 511) * 3) % 251 + 1);
}

std::vector<unsigned char> old_bytes(u64 pos, size_t len)
{
	std::vector<unsigned char> v(len);
	for (size_t i = 0; i < len; i++)
		v[i] = old_byte(pos + i);
	return v;
}

struct bio *make_bio(struct block_device *bdev, int rw, sector_t sector, unsigned len)
{
	// Rounded up: 6144 bytes take two pages, with 4096 and 2048 bytes in their vectors. A length
	// of zero gives a bio with no pages in use.
	int pages = (int)((len + PAGE_SIZE - 1) / PAGE_SIZE);
	struct bio *bio = bio_alloc(GFP_KERNEL, pages ? pages : 1);
	if (!bio)
		return nullptr;
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	bio->bi_rw = (unsigned long)rw;
	// Vectors filled by hand: the queue's limits are the code under test's.
	for (int i = 0; i < pages; i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		unsigned n = len - i * (unsigned)PAGE_SIZE;
		if (n > PAGE_SIZE)
			n = PAGE_SIZE;
		// Zeroed so that bytes a read fails to fill are predictable.
		memset(page_address(p), 0, PAGE_SIZE);
		bio->bi_io_vec[i].bv_page = p;
		bio->bi_io_vec[i].bv_len = n;
		bio->bi_io_vec[i].bv_offset = 0;
		bio->bi_vcnt++;
		bio->bi_size += n;
	}
	return bio;
}

void free_bio(struct bio *bio)
{
	// Goes by bi_vcnt because completion counts bi_size down. The pages are freed first, as the
	// vector naming them belongs to the bio.
	for (int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
	bio_put(bio);
}

int do_bio(struct block_device *bdev, int rw, sector_t sector, void *buf, unsigned len)
{
	struct bio *bio = make_bio(bdev, rw, sector, len);
	if (!bio)
		return -ENOMEM;
	for (int i = 0; i < bio->bi_vcnt; i++)
		if (rw & WRITE)
			memcpy(page_address(bio->bi_io_vec[i].bv_page), (char *)buf + i * PAGE_SIZE,
			       bio->bi_io_vec[i].bv_len);
	int err = vlktest::make_request_and_wait(bio);
	// Done even when the request failed, so buf holds valid data only if the result is 0.
	if (!(rw & WRITE) && buf)
		for (int i = 0; i < bio->bi_vcnt; i++)
			memcpy((char *)buf + i * PAGE_SIZE, page_address(bio->bi_io_vec[i].bv_page),
			       bio->bi_io_vec[i].bv_len);
	free_bio(bio);
	return err;
}

void request_thread::start(ksim::process *proc, struct block_device *bdev, int rw, sector_t sector,
			   unsigned len, unsigned char fill)
{
	// The thread uses this object through the captured pointer, so the object must stay in place
	// until join. err is stored before done, so whoever sees done set also sees the final result.
	th = ksim::thread_start(proc, [this, bdev, rw, sector, len, fill] {
		std::vector<unsigned char> buf(len, fill);
		task = current;
		err = do_bio(bdev, rw, sector, buf.data(), len);
		done = true;
	});
}

bool request_thread::asleep() const
{
	struct task_struct *t = task.load();
	// Without this a poller would wait forever for a request that finished without ever sleeping.
	// task is null until the new thread has run, which counts as not asleep.
	if (done)
		return true;
	return t && __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_UNINTERRUPTIBLE;
}

void request_thread::join()
{
	if (th.joinable())
		th.join();
}

void CowPath::SetUp()
{
	w = std::make_unique<vlktest::world>(options());
	ASSERT_TRUE(w->module_loaded);
	for (int i = 0; i < 3; i++) {
		bd[i] = dsess::open_dev(w->dev(i));
		ASSERT_NE(bd[i], nullptr);
	}
	// Saved before a session is hooked in. Copies given this function go straight to the disk and
	// do not pass through cow_request again.
	disk_mrf = w->disk->queue()->make_request_fn;
	std::vector<unsigned char> old = old_bytes(0, (size_t)DISK_SECTORS << 9);
	w->disk->write(0, old.data(), old.size());
	// Switched on after the fill, so the log holds only what the tests cause.
	w->disk->log_bios(true);
}

void CowPath::TearDown()
{
	// release_session removes the entry from the list, which is what ends this loop.
	while (!sessions.empty())
		release_session(sessions.back());
	w->disk->resume();
	for (auto &b : bd) {
		// A handle is null if SetUp stopped before opening it.
		if (b) {
			dsess::close_dev(b);
			b = nullptr;
		}
	}
	w->teardown();
	w.reset();
}

static void place_session(struct cow_session *cs, dev_t dev, int partno)
{
	// A partno other than 1 or 2 means the whole disk, sectors 0 to 131071.
	sector_t start = 0, nr = DISK_SECTORS;
	if (partno == 1) {
		start = SDA1_START;
		nr = SDA1_SECTORS;
	} else if (partno == 2) {
		start = SDA2_START;
		nr = SDA2_SECTORS;
	}
	dsess::set_origin(cs, (int)MAJOR(dev), 0, start, nr);
	cs->dev = dev;
}

struct cow_session *CowPath::add_unhooked_session(int partno)
{
	struct cow_session *cs = dsess::make_session(dsess::HAVE_ALL);
	if (!cs)
		return nullptr;
	place_session(cs, w->dev(partno), partno);
	dsess::register_session(cs);
	sessions.push_back(cs);
	return cs;
}

struct cow_session *CowPath::add_session(int partno, bool tracked)
{
	struct cow_session *cs = dsess::make_session(dsess::HAVE_ALL);
	if (!cs)
		return nullptr;
	place_session(cs, w->dev(partno), partno);
	cs->smrf = get_smrf(bd[partno]);
	EXPECT_NE(cs->smrf, nullptr);
	EXPECT_EQ(set_mrf(cs->smrf, bd[partno], cow_request), 0);
	// release_session goes by this flag when it decides whether there is a hook to take out.
	cs->set_mrf = 1;
	if (tracked) {
		struct ct_session *cts = alloc_cts_session();
		populate_cts_cs(cs, cts);
		start_cts(cts);	// listed: unload frees it
		cs->cts = cts;
	}
	dsess::register_session(cs);
	sessions.push_back(cs);
	return cs;
}

void CowPath::release_session(struct cow_session *cs)
{
	// The session leaves the registry first, then its queued chunks are failed and its hook is
	// taken out. Only when no user is left is the reference dropped. After that the pointer is
	// merely compared, never followed.
	dsess::unregister_session(cs);
	drain(cs);
	if (cs->set_mrf) {
		EXPECT_EQ(unset_mrf(cs->smrf), 0);
	}
	// a watchdog report may still hold the session
	EXPECT_TRUE(dsess::wait_no_users(cs));
	put_cow_session(cs);
	for (size_t i = 0; i < sessions.size(); i++)
		if (sessions[i] == cs)
			sessions.erase(sessions.begin() + (long)i);
}

std::vector<struct if_chunk *> CowPath::queued(struct cow_session *cs)
{
	std::vector<struct if_chunk *> v;
	struct io_thread_info *info = cs->thread_info;
	unsigned long flags;
	// One lock covers the lists of all workers. Order holds within one worker's list, and the
	// lists follow each other by index. The pointers carry no reference of their own, so they must
	// not be used after drain.
	spin_lock_irqsave(&info->io_threads_lock, flags);
	for (int i = 0; i < MAX_IO_THREADS; i++) {
		struct if_chunk *ic;
		list_for_each_entry(ic, &info->io_threads[i]->io_list, submit_list)
			v.push_back(ic);
	}
	spin_unlock_irqrestore(&info->io_threads_lock, flags);
	return v;
}

std::vector<unsigned char> CowPath::chunk_data(struct if_chunk *ic)
{
	// Bytes that no transfer covers keep 0xee, so a hole in the chunk shows up as wrong data and
	// is not mistaken for zero fill.
	std::vector<unsigned char> v(CHUNK, 0xee);
	u64 base = (u64)ic->chunk * CHUNK;
	struct file_copy *fc;
	list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
		// Position within the chunk: for chunk 20 a transfer starting at byte 1343488 lands at
		// 1343488 - 1310720 = 32768.
		u64 off = (u64)fc->disk_start - base;
		for (int i = 0; i < fc->bio->bi_vcnt; i++) {
			struct bio_vec *bv = &fc->bio->bi_io_vec[i];
			if (off + bv->bv_len <= CHUNK)
				memcpy(&v[off], (char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
			off += bv->bv_len;
		}
	}
	return v;
}

void CowPath::drain(struct cow_session *cs)
{
	dsess::fail_queued(cs);
}

struct cow_chunk *CowPath::preserved(struct cow_session *cs, sector_t chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&cs->chunk_lock, flags);
	struct cow_chunk *cc = get_cow_chunk(&cs->chunk_table, chunk);
	spin_unlock_irqrestore(&cs->chunk_lock, flags);
	return cc;
}

std::string CowPath::reason(struct cow_session *cs)
{
	// An empty string stands for a session without error, which tests compare against directly.
	return is_error(cs) ? std::string(cs->errorMsg) : std::string();
}

struct cow_chunk *CowPath::copy(struct cow_session *cs, sector_t chunk, struct rb_root *rb,
				struct bio *merge, unsigned int *copied)
{
	struct if_chunk *ic = alloc_if_chunk(chunk);
	if (!ic)
		return nullptr;
	ic->created = IC_CREATED_ORIGIN;
	add_and_inc_if(cs, ic);
	// Device and function are those of the bare disk, so the reads bypass the session's hook.
	struct cow_chunk *cc = copy_chunk(cs, ic, bd[0], disk_mrf, rb, merge, copied);
	if (cc) {
		unsigned long flags;
		spin_lock_irqsave(&cs->chunk_lock, flags);
		add_cow_chunk(&cs->chunk_table, cc);
		spin_unlock_irqrestore(&cs->chunk_lock, flags);
	}
	// Opened whether or not the copy worked, since anyone waiting on the record would otherwise
	// sleep on. After the put below, a copied chunk lives on through its queue's reference.
	up(&ic->real_lock);
	up(&ic->virt_lock);
	put_and_dec_if(cs, ic);
	return cc;
}

std::vector<std::pair<sector_t, unsigned>> CowPath::disk_reads()
{
	std::vector<std::pair<sector_t, unsigned>> v;
	// Covers everything since SetUp or the last clear_bio_log, so a count may span several copies.
	for (auto &r : w->disk->bio_log())
		if (r.rw == READ)
			v.emplace_back(r.sector, r.size);
	return v;
}

std::vector<std::pair<sector_t, unsigned>> CowPath::disk_writes()
{
	std::vector<std::pair<sector_t, unsigned>> v;
	for (auto &r : w->disk->bio_log())
		if (r.rw == WRITE)
			v.emplace_back(r.sector, r.size);
	return v;
}

} // namespace cowpath
