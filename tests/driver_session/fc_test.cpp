// File copies: placement of chunks on workers and slots, the file offset of
// a transfer, and running, failing and freeing a chunk's copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <atomic>
#include <unistd.h>

#include <utility>
#include <vector>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/block/bio.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/wait.h"
#include "kernel/time/time.h"
#include "tests/support/driver_fixture.h"

namespace {

// A divisor of 0 gives 0 instead of a division fault. Because the divisor is cut to 32 bits, 2^32
// + 3 divides as 3 and 2^32 counts as 0.
TEST(Placement, Mod)
{
	struct row {
		u64 x, y;
		unsigned long want;
	} rows[] = {
		{10, 3, 1}, {7, 0, 0}, {0, 5, 0}, {64, 64, 0}, {131073, 64, 1},
		// only the low 32 bits divide
		{10, (1ULL << 32) + 3, 1}, {10, 1ULL << 32, 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(mod(r.x, r.y), r.want) << r.x << " mod " << r.y;
}

// What every end_io call saw, in order.
std::vector<std::pair<struct file_copy *, int>> ended;

// Frees the bio and its pages, as the copy's own completion does.
void test_end_io(struct file_copy *fc, int err)
{
	ended.push_back({fc, err});
	struct bio *bio = fc->bio;
	// The copy outlives this call, so it must not keep pointing at a bio that is about to go. The
	// pages are freed before the bio, since the vector that lists them belongs to it.
	fc->bio = nullptr;
	for (int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
	bio_put(bio);
}

class FileCopy : public ::testing::Test {
protected:
	void SetUp() override
	{
		ended.clear();
		// copies read the origin: their bios belong to an open disk
		ksim::simdisk_options o;
		o.name = "sdf";
		o.sectors = 1 << 16;
		disk_ = ksim::simdisk::create(o);
		ASSERT_NE(disk_, nullptr);
		dev_ = dsess::open_dev(disk_->dev());
		ASSERT_NE(dev_, nullptr);
		base_ = dsess::live_objects();
		cs_ = dsess::make_session(dsess::HAVE_ALL);
		ASSERT_NE(cs_, nullptr);
		info_ = cs_->thread_info;
	}
	void TearDown() override
	{
		for (struct if_chunk *ic : made_)
			free_if_chunk(ic);
		for (struct cow_chunk *cc : ccs_)
			free_cow_chunk(cc);
		put_cow_session(cs_);
		if (file_)
			fput(file_);
		if (fd_ >= 0)
			close(fd_);
		EXPECT_EQ(dsess::live_objects(), base_);
		if (dev_)
			dsess::close_dev(dev_);
		if (disk_)
			disk_->destroy();
	}
	ksim::simdisk *disk_ = nullptr;
	struct block_device *dev_ = nullptr;
	struct cow_chunk *chunk(sector_t n)
	{
		struct cow_chunk *cc = alloc_cow_chunk();
		EXPECT_NE(cc, nullptr);
		cc->old_chunk = n;
		ccs_.push_back(cc);
		return cc;
	}
	struct if_chunk *record(struct cow_chunk *cc, int anon = 0)
	{
		struct if_chunk *ic = alloc_if_chunk(cc->old_chunk);
		EXPECT_NE(ic, nullptr);
		ic->cc = cc;
		ic->anon = anon;
		made_.push_back(ic);
		return ic;
	}
	struct if_chunk *submit(sector_t n)
	{
		struct if_chunk *ic = record(chunk(n));
		submit_ic_file_io(ic, cs_);
		return ic;
	}
	std::vector<sector_t> queued(int slot)
	{
		std::vector<sector_t> v;
		struct if_chunk *ic;
		list_for_each_entry(ic, &info_->io_threads[slot]->io_list, submit_list)
			v.push_back(ic->chunk);
		return v;
	}
	// a copy of `pages` pages at device sector `sector`, pages filled with fill + i
	struct file_copy *add_copy(struct if_chunk *ic, sector_t sector, int pages, int fill,
				   unsigned long rw = 1)
	{
		struct file_copy *fc = alloc_file_copy(cs_);
		EXPECT_NE(fc, nullptr);
		struct bio *bio = bio_alloc(GFP_NOIO, 16);
		EXPECT_NE(bio, nullptr);
		bio->bi_bdev = dev_;
		bio->bi_sector = sector;
		init_fc(fc, ic->cc, bio, cs_->chunk_size, 0, cs_->sector_shift, test_end_io, rw);
		for (int i = 0; i < pages; i++) {
			struct page *p = alloc_page(GFP_KERNEL);
			memset(page_address(p), fill + i, PAGE_SIZE);
			EXPECT_EQ(fc_add_page(fc, p), (int)PAGE_SIZE);
		}
		list_add_tail(&fc->fc_list, &ic->fc_list_head);
		return fc;
	}
	void open_file()
	{
		char name[] = "/tmp/vlk_fc_XXXXXX";
		fd_ = mkstemp(name);
		ASSERT_GE(fd_, 0);
		unlink(name);
		file_ = fget(fd_);
		ASSERT_NE(file_, nullptr);
		ksim::hostfile_io_log_clear();
	}

	long base_ = 0;
	struct cow_session *cs_ = nullptr;
	struct io_thread_info *info_ = nullptr;
	std::vector<struct if_chunk *> made_;
	std::vector<struct cow_chunk *> ccs_;
	int fd_ = -1;
	struct file *file_ = nullptr;
};

// File copies come from the module's cache, as load creates it, and are
// counted on the session while they live.
TEST_F(FileCopy, CountedOnTheSession)
{
	fc_cache = kmem_cache_create_zq("mox_fc_cache", sizeof(struct file_copy));
	ASSERT_NE(fc_cache, nullptr);

	struct file_copy *a = alloc_file_copy(cs_);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 1);

	int once = ksim::fail_cache("mox_fc_cache", true);
	struct file_copy *b = alloc_file_copy(cs_);	// the retry gets it
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(ksim::fault_hits(once), 1u);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 2);

	int always = ksim::fail_cache("mox_fc_cache");
	EXPECT_EQ(alloc_file_copy(cs_), nullptr);
	// Two hits, because the first try and the retry both fail. The session's count stays at 2, as
	// a failed allocation must not be counted.
	EXPECT_EQ(ksim::fault_hits(always), 2u);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 2);
	ksim::fault_clear();

	put_file_copy(a, cs_);
	put_file_copy(b, cs_);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
	// Both copies have to be back in the cache before it is destroyed, and the global is cleared
	// so that later tests do not allocate from a dead cache.
	EXPECT_EQ(kmem_cache_destroy(fc_cache), 0);
	fc_cache = nullptr;
}

// No worker has registered, so the divisor is 0 and mod yields 0. All three chunks go to queue 0
// and take slots 0, 1 and 2 in order of arrival, whatever their numbers.
TEST_F(FileCopy, BeforeAnyWorkerQueueZero)
{
	submit(7);
	submit(100);
	submit(3);
	for (size_t i = 0; i < ccs_.size(); i++) {
		EXPECT_EQ(ccs_[i]->thread, 0) << i;
		EXPECT_EQ(ccs_[i]->new_chunk, i) << i;
	}
	EXPECT_EQ(queued(0), (std::vector<sector_t>{7, 100, 3}));
	EXPECT_EQ(atomic_read(&info_->io_threads[0]->pending_io), 3);
	EXPECT_EQ(atomic_read(&info_->io_threads[0]->pending_anon_io), 0);
	EXPECT_EQ(info_->io_threads[0]->thread_pos, 3u);
}

TEST_F(FileCopy, ModuloOfRegisteredWorkers)
{
	// With three workers, chunks 1, 4 and 10 leave remainder 1 and chunk 3 leaves 0.
	atomic_set(&info_->io_threads_started, 3);
	submit(1);
	submit(4);
	submit(3);
	struct if_chunk *ic = submit(10);
	EXPECT_EQ(ic->cc->thread, 1);
	EXPECT_EQ(ic->cc->new_chunk, 2u);	// after chunks 1 and 4
	EXPECT_EQ(info_->io_threads[1]->thread_pos, 3u);
	EXPECT_EQ(ccs_[2]->thread, 0);
	EXPECT_EQ(ccs_[2]->new_chunk, 0u);	// each worker counts its own slots
	EXPECT_EQ(queued(1), (std::vector<sector_t>{1, 4, 10}));
	EXPECT_EQ(queued(0), std::vector<sector_t>{3});
	EXPECT_EQ(atomic_read(&info_->io_threads[1]->pending_io), 3);
}

// A preserved chunk queued again (snapshot io) keeps its worker and slot.
TEST_F(FileCopy, ResubmitKeepsWorkerAndSlot)
{
	atomic_set(&info_->io_threads_started, 3);
	struct if_chunk *first = submit(10);
	// With five workers chunk 10 would map to worker 0, so a second assignment would show. It must
	// not happen: the preserved data already lies in worker 1's file at slot 0.
	atomic_set(&info_->io_threads_started, 5);

	struct if_chunk *anon = alloc_anon_if_chunk(first->cc);
	ASSERT_NE(anon, nullptr);
	// The fixture frees this record directly in TearDown, so its reference is never put.
	made_.push_back(anon);
	submit_ic_file_io(anon, cs_);
	EXPECT_EQ(first->cc->thread, 1);
	EXPECT_EQ(first->cc->new_chunk, 0u);
	// Still 1, as the second submission used up no slot. It is counted in pending_anon_io and
	// leaves pending_io alone.
	EXPECT_EQ(info_->io_threads[1]->thread_pos, 1u);
	EXPECT_EQ(atomic_read(&info_->io_threads[1]->pending_io), 1);
	EXPECT_EQ(atomic_read(&info_->io_threads[1]->pending_anon_io), 1);
	EXPECT_EQ(queued(1), (std::vector<sector_t>{10, 10}));
	EXPECT_EQ(atomic_read(&info_->io_threads[0]->pending_anon_io), 0);
}

// Assignment cannot give a negative worker; if the counter were ever
// corrupted, the guard stops the kernel before a queue is indexed with it.
TEST_F(FileCopy, ChunkWithoutThreadIsABug)
{
	// As a 32-bit divisor -1 is 0xffffffff, so chunk 0xfffffffe is its own remainder, which reads
	// as -2 in a signed int.
	atomic_set(&info_->io_threads_started, -1);
	struct if_chunk *ic = record(chunk(0xfffffffeULL));
	EXPECT_DEATH(submit_ic_file_io(ic, cs_), "chunk without thread!(.|\n)*kernel BUG at .*fc.cpp");
	// The death test submits in a child process. In this one the record was never queued, and the
	// counter still has to be restored before the session is released.
	atomic_set(&info_->io_threads_started, 0);
}

// The clock stands: only the submit's wake-up can end the worker's wait.
// A submit wakes the worker only for what it acts on at once: snapshot io,
// and the ordinary chunk that makes its batch due. Below the batch the
// worker is left to its idle timeout; a wake-up would only find nothing due.
TEST_F(FileCopy, SubmitWakesWorkerWhenItWouldAct)
{
	struct row {
		const char *name;
		int anon;
		int pending; // ordinary chunks queued before
		bool wakes;
	} rows[] = {
		{"snapshot io", 1, 0, true},
		{"a chunk below the batch", 0, 0, false},
		{"the chunk that makes the batch due", 0, 2, true},
	};
	struct io_thread *t = info_->io_threads[0];
	unsigned long batch = zq_max_chunk_buffer;
	zq_max_chunk_buffer = 4; // a share of 4: due above 2
	atomic_set(&info_->io_threads_started, 1);
	ksim::set_manual_clock(true);
	sector_t n = 40;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		atomic_set(&t->pending_io, r.pending);
		atomic_set(&t->pending_anon_io, 0);
		std::atomic<long> left{-1};
		// the worker's own wake test
		struct io_thread_info *info = info_;
		ksim::thread worker = ksim::thread_start(ksim::process_create("mox-agent"), [t, info, &left] {
			left = wait_event_interruptible_timeout(
				t->io_wait, worker_batch_due(info, t) || atomic_read(&t->pending_anon_io) > 0, 5000);
		});
		ASSERT_TRUE(dsess::wait_until([&] { return ksim::task_sleep_of(worker.task()).queue == &t->io_wait; }));
		struct if_chunk *ic = record(chunk(n++), r.anon);
		submit_ic_file_io(ic, cs_);
		// a wake-up makes the sleeper runnable before submit returns
		EXPECT_EQ(ksim::task_sleep_of(worker.task()).state == TASK_RUNNING, r.wakes);
		if (r.wakes) {
			EXPECT_TRUE(dsess::wait_until([&] { return left.load() != -1; })) << "the worker was not woken";
		}
		ksim::advance_ticks(5000); // ends the wait of a worker nobody woke
		worker.join();
		if (r.wakes) {
			EXPECT_GE(left.load(), 4999) << "woken by the time-out, not by the submit";
		} else {
			EXPECT_EQ(left.load(), 0) << "woken by the submit";
		}
		EXPECT_EQ(atomic_read(r.anon ? &t->pending_anon_io : &t->pending_io), r.pending + 1);
		list_del_init(&ic->submit_list);
	}
	atomic_set(&t->pending_io, 0);
	atomic_set(&t->pending_anon_io, 0);
	zq_max_chunk_buffer = batch;
}

// 8 sectors into chunk 5, chunk in slot 2: 2 * 65536 + 4096.
TEST_F(FileCopy, FileOffsetOfTransfer)
{
	const sector_t start = 2048;
	struct cow_chunk *cc = chunk(5);
	cc->new_chunk = 2;
	struct file_copy *fc = alloc_file_copy(cs_);
	ASSERT_NE(fc, nullptr);
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	ASSERT_NE(bio, nullptr);
	bio->bi_bdev = dev_;
	bio->bi_sector = start + 5 * 128 + 8;

	init_fc(fc, cc, bio, cs_->chunk_size, start, cs_->sector_shift, test_end_io, 1);
	EXPECT_EQ(fc->disk_start, (5 * 128 + 8) * 512);
	EXPECT_EQ(fc->bio, bio);
	EXPECT_EQ(fc->cc, cc);
	EXPECT_EQ(fc->rw, 1u);
	calc_fc_file_start(fc, cs_->chunk_size);
	EXPECT_EQ(fc->file_start, 135168);

	struct page *p = alloc_page(GFP_KERNEL), *q = alloc_page(GFP_KERNEL);
	EXPECT_EQ(fc_add_page(fc, p), (int)PAGE_SIZE);
	EXPECT_EQ(fc->size, PAGE_SIZE);
	EXPECT_EQ(fc_add_page(fc, q), 0);	// one slot only
	EXPECT_EQ(fc->size, PAGE_SIZE);
	__free_page(q);

	fc_endio(fc, 0);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0], std::make_pair(fc, 0));
	fc->end_io = nullptr;
	fc_endio(fc, -EIO);	// nothing to call
	EXPECT_EQ(ended.size(), 1u);
	put_file_copy(fc, cs_);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
}

// A whole chunk goes to its slot in the worker's file, in one write.
TEST_F(FileCopy, ChunkToItsSlot)
{
	open_file();
	std::vector<char> ubuf(65536);
	// The buffer holds a whole chunk, so the two adjacent copies can be gathered in it and written
	// together. With a smaller one the single logged write would not hold.
	struct user_buffer ub = {(unsigned long)ubuf.data(), 65536, 0, 0, 0, 0};
	struct cow_chunk *cc = chunk(9);
	cc->new_chunk = 3;
	cc->thread = 0;
	struct if_chunk *ic = record(cc);
	struct file_copy *a = add_copy(ic, 9 * 128, 8, 0x10);
	struct file_copy *b = add_copy(ic, 9 * 128 + 64, 8, 0x20);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 2);

	do_file_io(cs_, &ub, ic, file_);
	EXPECT_TRUE(list_empty(&ic->fc_list_head));
	EXPECT_EQ(ended, (std::vector<std::pair<struct file_copy *, int>>{{a, 0}, {b, 0}}));
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
	auto io = ksim::hostfile_io_log();
	ASSERT_EQ(io.size(), 1u);
	EXPECT_TRUE(io[0].write);
	EXPECT_EQ(io[0].pos, 3 * 65536);
	EXPECT_EQ(io[0].len, 65536u);

	std::vector<unsigned char> back(65536);
	ASSERT_EQ(pread(fd_, back.data(), back.size(), 3 * 65536), 65536);
	// Each page has its own fill value, so a swapped or misplaced page shows: page 7 must hold
	// 0x17 and page 8, the first of the second copy, 0x20.
	for (int pg = 0; pg < 16; pg++)
		EXPECT_EQ(back[pg * 4096 + 100], (pg < 8 ? 0x10 + pg : 0x20 + pg - 8)) << "page " << pg;
	EXPECT_FALSE(is_error(cs_));
}

// Reading a piece of a preserved chunk back from its slot.
TEST_F(FileCopy, ReadFromSlot)
{
	open_file();
	std::vector<char> content(65536);
	// Page i of the slot holds i + 1. The copy starts 40 sectors or 20480 bytes into the chunk,
	// which is page 5, so it must read back as 6. Its own page starts out as 0.
	for (size_t i = 0; i < content.size(); i++)
		content[i] = char(i / 4096 + 1);
	ASSERT_EQ(pwrite(fd_, content.data(), content.size(), 2 * 65536), 65536);
	std::vector<char> ubuf(16384);
	struct user_buffer ub = {(unsigned long)ubuf.data(), 16384, 0, 0, 0, 0};
	struct cow_chunk *cc = chunk(4);
	cc->thread = 0;
	cc->new_chunk = 2;
	struct if_chunk *ic = record(cc, 1);
	// the sixth page of chunk 4
	struct file_copy *fc = add_copy(ic, 4 * 128 + 5 * 8, 1, 0, 0);
	static std::vector<char> seen;
	seen.clear();
	// The data has to be saved before test_end_io frees the page. A lambda without captures is
	// needed for the plain function pointer, which is why seen is static.
	fc->end_io = [](struct file_copy *fc, int err) {
		char *data = (char *)page_address(fc->bio->bi_io_vec[0].bv_page);
		seen.assign(data, data + PAGE_SIZE);
		test_end_io(fc, err);
	};

	do_file_io(cs_, &ub, ic, file_);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].second, 0);
	EXPECT_EQ(seen, std::vector<char>(PAGE_SIZE, 6));
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
}

// The session fails between two copies of one chunk: the first completes,
// the second ends with -EIO, and both are freed.
TEST_F(FileCopy, SessionFailsBetweenCopies)
{
	open_file();
	std::vector<char> ubuf(65536);
	struct user_buffer ub = {(unsigned long)ubuf.data(), 65536, 0, 0, 0, 0};
	struct cow_chunk *cc = chunk(2);
	cc->thread = 0;
	struct if_chunk *ic = record(cc);
	int before = atomic_read(&cs_->fc_count);
	struct file_copy *a = add_copy(ic, 2 * 128, 4, 1);
	struct file_copy *b = add_copy(ic, 2 * 128 + 32, 4, 5);
	// the first completion fails the session
	static struct cow_session *failing;
	// The callback cannot capture the session, so it reaches it through this static.
	failing = cs_;
	a->end_io = [](struct file_copy *fc, int err) {
		test_end_io(fc, err);
		invalidate_session(failing, "NO COPY");
	};

	do_file_io(cs_, &ub, ic, file_);
	ASSERT_EQ(ended.size(), 2u);
	EXPECT_EQ(ended[0], std::make_pair(a, 0));
	EXPECT_EQ(ended[1], std::make_pair(b, -EIO));
	EXPECT_EQ(atomic_read(&cs_->fc_count), before);
	EXPECT_STREQ(cs_->errorMsg, "NO COPY");
	// The second copy failed because the session had already failed, not because of the file, so
	// no file error may be logged and the first error message stays.
	EXPECT_FALSE(ksim::klog::contains("Error while doing IO on file!"));
}

TEST_F(FileCopy, FileErrorFailsSession)
{
	open_file();
	ksim::hostfile_fault f;
	f.dir = ksim::HOSTFILE_WRITE;
	f.error = -EIO;
	ksim::hostfile_inject(f);
	// a one-page buffer: every vector is written through at once
	std::vector<char> ubuf(4096);
	struct user_buffer ub = {(unsigned long)ubuf.data(), 4096, 0, 0, 0, 0};
	struct cow_chunk *cc = chunk(1);
	cc->thread = 0;
	cc->new_chunk = 1;
	struct if_chunk *ic = record(cc);
	struct file_copy *a = add_copy(ic, 128, 2, 1);
	struct file_copy *b = add_copy(ic, 128 + 16, 2, 1);
	// The log is compared as a whole below, so earlier lines must go first.
	ksim::klog::clear();

	do_file_io(cs_, &ub, ic, file_);
	EXPECT_EQ(ended, (std::vector<std::pair<struct file_copy *, int>>{{a, -EIO}, {b, -EIO}}));
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
	EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
	std::vector<std::string> lines;
	for (const auto &l : ksim::klog::lines())
		lines.push_back(l.text);
	// Slot 1 starts at 65536 and the buffer holds 4096 bytes, so these are the offset and length
	// of the first write; -5 is -EIO.
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "vlk: ERROR: An error occurred while writing to file: offset 65536, length 4096, got -5",
				 "vlk: ERROR: An error occurred while writing to backing buffer!",
				 "vlk: ERROR: Error while doing IO on file!",
			 }));
	// the second copy stopped before any transfer
	EXPECT_EQ(ksim::hostfile_io_log().size(), 1u);
}

// The chunk was never given a worker, yet its copies must still be ended: each callback gets -EIO
// and frees its pages, and cleanup_ic frees the copies. The file is opened only to start from an
// empty transfer log.
TEST_F(FileCopy, CleanupFailsEveryCopyWithoutIo)
{
	open_file();
	struct cow_chunk *cc = chunk(6);
	struct if_chunk *ic = record(cc);
	struct file_copy *a = add_copy(ic, 6 * 128, 16, 1);
	struct file_copy *b = add_copy(ic, 6 * 128 + 64, 1, 1);
	EXPECT_EQ(atomic_read(&cs_->fc_count), 2);

	cleanup_ic(ic, cs_);
	EXPECT_EQ(ended, (std::vector<std::pair<struct file_copy *, int>>{{a, -EIO}, {b, -EIO}}));
	EXPECT_TRUE(list_empty(&ic->fc_list_head));
	EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
	EXPECT_TRUE(ksim::hostfile_io_log().empty());
}

} // namespace
