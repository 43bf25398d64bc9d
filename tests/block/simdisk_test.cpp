// Simulated disks: completion modes, counters, errors, storage kinds.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "kernel/debug/debug.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "tests/block/blk_helpers.h"

using namespace blktest;

// Drives simulated disks through their completion modes, counters, injected errors, pause and
// shutdown, and checks both the results and the stored bytes. Bios are submitted either through
// submit_wait or by hand with a bi_end_io callback that finds its state in bi_private. ctx_probe
// is such a state, shared by a batch of bios: probe_end_io notes the context of each completion
// and wakes the waiter at the last one. The completion and the count have to be set up before the
// first submission, since a disk may complete a bio inside submit_bio.
struct ctx_probe {
	struct completion done;
	std::atomic<int> left;
	std::atomic<int> outside_completion{0};
	std::atomic<int> on_submitter{0};
	struct task_struct *submitter;
};

static int probe_end_io(struct bio *bio, unsigned int, int)
{
	// A bio with bytes left has ended only in part. Returning 1 here keeps it from being counted
	// more than once.
	if (bio->bi_size)
		return 1;
	ctx_probe *p = (ctx_probe *)bio->bi_private;
	if (!in_interrupt())
		p->outside_completion++;
	if (current == p->submitter)
		p->on_submitter++;
	// The context counters are raised before this decrement, so they are complete when the waiter
	// wakes. Nothing touches p after complete, as it lives on the waiter's stack.
	if (--p->left == 0)
		complete(&p->done);
	return 0;
}

TEST(SimDisk, CompletionsRunInCompletionContext)
{
	// An inline disk completes on the submitting task and yet must look like interrupt context;
	// the threaded ones must never complete on the submitter. Delays and several threads vary the
	// timing and order of the completions.
	struct {
		const char *name;
		bool threaded;
		int threads;
		unsigned delay_us;
		bool on_submitter;
	} rows[] = {{"inline", false, 1, 0, true},
		    {"thread", true, 1, 0, false},
		    {"thread with delays", true, 1, 200, false},
		    {"four threads with delays", true, 4, 200, false}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		ksim::simdisk_options o;
		o.name = "sdd";
		o.sectors = 1024;
		o.threaded = r.threaded;
		o.completion_threads = r.threads;
		o.max_delay_us = r.delay_us;
		ksim::simdisk *d = ksim::simdisk::create(o);
		ASSERT_NE(d, nullptr);
		{
			// The inner block closes the device before the disk is destroyed.
			held h(d->dev());
			ctx_probe p;
			init_completion(&p.done);
			const int n = 32;
			p.left = n;
			p.submitter = current;
			std::vector<struct bio *> bios;
			for (int i = 0; i < n; i++) {
				struct bio *bio = page_bio(h.bdev, 8 * i, 1, i);
				bio->bi_private = &p;
				bio->bi_end_io = probe_end_io;
				bios.push_back(bio);
				submit_bio(WRITE, bio);
			}
			wait_for_completion(&p.done);
			EXPECT_EQ(p.outside_completion, 0);
			EXPECT_EQ(p.on_submitter, r.on_submitter ? n : 0);
			// The last callback wakes this task while the disk may still be inside it, so the disk
			// is drained before its in-flight count is checked and the bios are freed.
			d->drain();
			EXPECT_EQ(d->in_flight(), 0);
			for (struct bio *bio : bios)
				free_bio_pages(bio);
			unsigned char b;
			// Byte 100 of the last bio's page: bio 31 starts at sector 248 and was filled with 31.
			d->read(8 * 31 * 512 + 100, &b, 1);
			EXPECT_EQ(b, 31);
		}
		d->destroy();
	}
}

static int sleepy_end_io(struct bio *bio, unsigned int bytes, int error)
{
	// Completions must not sleep, so this call is what raises the debug report; the bio then ends
	// normally through sync_end_io and the waiter is still woken.
	might_sleep();
	return sync_end_io(bio, bytes, error);
}

// With partial completion a bio ends in several bio_endio calls, each
// lowering bi_size, the last one with nothing left.
TEST(SimDisk, PartialCompletionEndsABioPieceByPiece)
{
	for (bool threaded : { false, true }) {
		SCOPED_TRACE(threaded ? "threaded" : "inline");
		ksim::simdisk_options o;
		o.name = "sdp";
		o.major = 8;
		o.first_minor = 32;
		o.sectors = 4096;
		o.threaded = threaded;
		o.partial_completion = 1024;
		ksim::simdisk *d = ksim::simdisk::create(o);
		ASSERT_NE(d, nullptr);
		held h(d->dev());
		ASSERT_EQ(h.err, 0);
		struct bio *w = page_bio(h.bdev, 16, 2, 0x5a);
		sync_state ws;
		EXPECT_EQ(submit_wait(WRITE, w, &ws), 0);
		EXPECT_EQ(ws.calls, 8) << "8 KiB in pieces of 1 KiB";
		EXPECT_EQ(ws.bytes, 8192u);
		free_bio_pages(w);

		// With pieces switched off, the same 8 KiB come back in a single call. The byte checked is
		// the last one of the second page, which the final piece of the write carried.
		d->set_partial_completion(0);
		struct bio *r = page_bio(h.bdev, 16, 2);
		sync_state rs;
		EXPECT_EQ(submit_wait(READ, r, &rs), 0);
		EXPECT_EQ(rs.calls, 1);
		EXPECT_EQ(((unsigned char *)page_address(r->bi_io_vec[1].bv_page))[4095], 0x5a);
		free_bio_pages(r);
		// The disk goes while h still has it open; h closes at the end of the pass, before the
		// next one creates a disk with the same name and minors.
		d->destroy();
	}
}

TEST(SimDisk, SleepingInACompletionIsReported)
{
	ksim::simdisk *d = make_disk("sde", 8, 1024, {}, true);
	held h(d->dev());
	struct bio *bio = page_bio(h.bdev, 0, 1);
	sync_state s;
	// Set up by hand because submit_wait is bypassed here in order to install sleepy_end_io.
	init_completion(&s.done);
	bio->bi_private = &s;
	bio->bi_end_io = sleepy_end_io;
	submit_bio(READ, bio);
	wait_for_completion(&s.done);
	free_bio_pages(bio);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
}

TEST(SimDisk, CountersLogAndHook)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	d->log_bios(true);
	std::vector<ksim::simdisk_bio_record> hooked;
	d->set_bio_hook([&](const ksim::simdisk_bio_record &r) { hooked.push_back(r); });
	// The writes add up to 2 + 1 = 3 pages or 24 sectors, the reads to 1 + 4 = 5 pages or 40
	// sectors. The third row is the one looked up in the log as entry 2.
	struct {
		int rw;
		sector_t sector;
		int pages;
	} rows[] = {{WRITE, 0, 2}, {READ, 16, 1}, {READ, 32, 4}, {WRITE, 64, 1}};
	for (auto &r : rows) {
		struct bio *bio = page_bio(h.bdev, r.sector, r.pages);
		sync_state s;
		EXPECT_EQ(submit_wait(r.rw, bio, &s), 0);
		free_bio_pages(bio);
	}
	ksim::simdisk_stats st = d->stats();
	EXPECT_EQ(st.writes, 2u);
	EXPECT_EQ(st.write_bytes, 3u * 4096);
	EXPECT_EQ(st.write_sectors, 24u);
	EXPECT_EQ(st.reads, 2u);
	EXPECT_EQ(st.read_bytes, 5u * 4096);
	EXPECT_EQ(st.read_sectors, 40u);
	auto log = d->bio_log();
	ASSERT_EQ(log.size(), 4u);
	EXPECT_EQ(log[2].sector, 32u);
	EXPECT_EQ(log[2].vcnt, 4);
	EXPECT_EQ(log[2].rw, READ);
	EXPECT_EQ(hooked.size(), 4u);
	// The hook holds a reference to the local vector, which is destroyed before h closes, so it is
	// taken out first.
	d->set_bio_hook(nullptr);
	d->reset_stats();
	EXPECT_EQ(d->stats().reads, 0u);
}

TEST(SimDisk, InjectedErrorsHitTheirRangeAndDirection)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	d->inject_error(100, 10, WRITE, -EIO);
	// The rule covers sectors 100 to 109. A page at 96 reaches into it (96 to 103) and one at 109
	// touches its last sector; those at 110 and 88 (88 to 95) just miss it. The read lies inside
	// but goes the other way.
	struct {
		int rw;
		sector_t sector;
		int error;
	} rows[] = {{WRITE, 96, -EIO}, {WRITE, 109, -EIO}, {WRITE, 110, 0}, {WRITE, 88, 0}, {READ, 100, 0}};
	for (auto &r : rows) {
		struct bio *bio = page_bio(h.bdev, r.sector, 1, 0x77);
		sync_state s;
		EXPECT_EQ(submit_wait(r.rw, bio, &s), r.error) << "sector " << r.sector;
		free_bio_pages(bio);
	}
	unsigned char b;
	// Sector 96 is outside the injected range but belongs to the bio that failed, so even the good
	// part of that bio must not be stored.
	d->read(96 * 512, &b, 1);
	EXPECT_EQ(b, 0) << "a failed write moves no data";
	d->clear_errors();
	struct bio *bio = page_bio(h.bdev, 100, 1);
	sync_state s;
	EXPECT_EQ(submit_wait(WRITE, bio, &s), 0);
	free_bio_pages(bio);
}

// An error armed once fails one bio; one removed by id fails none; a delay
// calls back for every bio it slows.
TEST(SimDisk, ErrorsOnceAndByIdAndDelays)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	int fired = 0;
	int once = d->inject_error(100, 8, READ, -ENODATA, true, [&fired] { fired++; });
	int gone = d->inject_error(200, 8, -1, -EIO);
	EXPECT_NE(once, gone);
	d->remove_error(gone);
	// The same read fails and then succeeds, as the first error is used up. The removed rule is
	// tried with a write and a read, since it named no single direction.
	struct {
		int rw;
		sector_t sector;
		int error;
	} rows[] = {{READ, 100, -ENODATA}, {READ, 100, 0}, {WRITE, 200, 0}, {READ, 200, 0}};
	for (auto &r : rows) {
		struct bio *bio = page_bio(h.bdev, r.sector, 1);
		sync_state s;
		EXPECT_EQ(submit_wait(r.rw, bio, &s), r.error) << "sector " << r.sector;
		free_bio_pages(bio);
	}
	EXPECT_EQ(fired, 1);
	int delayed = 0;
	d->set_delay(1000, [&delayed] { delayed++; });
	auto t0 = std::chrono::steady_clock::now();
	// Each bio is waited for before the next is sent, so the three delays of 1000 us add up to the
	// 3000 us checked.
	for (int i = 0; i < 3; i++) {
		struct bio *bio = page_bio(h.bdev, 8 * i, 1);
		sync_state s;
		EXPECT_EQ(submit_wait(READ, bio, &s), 0);
		free_bio_pages(bio);
	}
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(3000));
	EXPECT_EQ(delayed, 3);
	d->set_delay(0);
	struct bio *bio = page_bio(h.bdev, 0, 1);
	sync_state s;
	EXPECT_EQ(submit_wait(READ, bio, &s), 0);
	free_bio_pages(bio);
	EXPECT_EQ(delayed, 3);
}

TEST(SimDisk, ImageFileKeepsItsContentAndMayBeLargeAndSparse)
{
	// A writable array, because mkdtemp puts the generated name into it.
	char dir[] = "/tmp/simdisk-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string image = std::string(dir) + "/disk.img";
	const sector_t sectors = 1ULL << 31; // 1 TiB
	ksim::simdisk_options o;
	o.name = "sdf";
	o.sectors = sectors;
	o.image = image;
	o.partitions = {{1, 2048, sectors - 2048}};
	// The first round writes the last page; the second makes a new disk on the same file, so what
	// it reads can only have come from the image.
	for (int round = 0; round < 2; round++) {
		ksim::simdisk *d = ksim::simdisk::create(o);
		ASSERT_NE(d, nullptr);
		{
			held part(d->dev(1));
			ASSERT_EQ(part.err, 0);
			// Relative to the partition, which runs from sector 2048 to the end of the disk; the
			// page starting here ends exactly at the last byte of both.
			const loff_t last = (loff_t)(sectors - 2048 - 8) * 512;
			char buf[4096];
			if (round == 0) {
				memset(buf, 0xab, sizeof(buf));
				EXPECT_EQ(ksim::blkdev_transfer(part.bdev, buf, sizeof(buf), last, true), 4096);
			} else {
				EXPECT_EQ(ksim::blkdev_transfer(part.bdev, buf, sizeof(buf), last, false), 4096);
				EXPECT_EQ((unsigned char)buf[0], 0xab);
				EXPECT_EQ((unsigned char)buf[4095], 0xab);
				EXPECT_EQ(ksim::blkdev_transfer(part.bdev, buf, sizeof(buf), 0, false), 4096);
				EXPECT_EQ(buf[0], 0);
			}
		}
		d->destroy();
	}
	struct stat st;
	ASSERT_EQ(stat(image.c_str(), &st), 0);
	EXPECT_EQ((u64)st.st_size, sectors * 512);
	// The size covers the full 1 TiB, but only blocks that were written take up space.
	EXPECT_LT((u64)st.st_blocks * 512, 1u << 20) << "sparse";
	unlink(image.c_str());
	rmdir(dir);
}

// Page bios that continue one another on an image disk: merged into one
// request while plugged (or served one by one), their data moved together,
// yet each ends with its own result, and a failed one moves nothing.
TEST(SimDisk, ImageBiosMovedTogetherEndEachWithItsOwnResult)
{
	char dir[] = "/tmp/simdisk-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string image = std::string(dir) + "/disk.img";
	struct {
		const char *name;
		bool elevator;
		bool threaded;
	} rows[] = {{"request queue", true, false}, {"completion thread", false, true}};
	constexpr int N = 8;
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		ksim::simdisk_options o;
		o.name = "sdh";
		o.sectors = 4096;
		o.image = image;
		o.elevator = r.elevator;
		o.threaded = r.threaded;
		ksim::simdisk *d = ksim::simdisk::create(o);
		ASSERT_NE(d, nullptr);
		{
			held h(d->dev());
			// Submits N page bios from sector 64 on and waits for all.
			auto round = [&](int rw, int fill, int *errors) {
				struct bio *bios[N];
				sync_state s[N];
				for (int i = 0; i < N; i++) {
					// Pages for a read start as zeroes, and fill is then the value expected, so a
					// read that moved nothing cannot pass the check below.
					bios[i] = page_bio(h.bdev, 64 + 8 * i, 1, rw == WRITE ? fill + i : 0);
					init_completion(&s[i].done);
					bios[i]->bi_private = &s[i];
					bios[i]->bi_end_io = sync_end_io;
					submit_bio(rw, bios[i]);
				}
				// On the request queue the bios wait behind the plug; unplugging only after the
				// last submission lets all eight merge into the single request counted later.
				blk_unplug(d->queue());
				for (int i = 0; i < N; i++) {
					wait_for_completion(&s[i].done);
					errors[i] = s[i].error;
					unsigned char *p = (unsigned char *)page_address(bios[i]->bi_io_vec[0].bv_page);
					if (rw == READ && !errors[i]) {
						EXPECT_TRUE(p[0] == fill + i && p[4095] == fill + i) << "bio " << i;
					}
					free_bio_pages(bios[i]);
				}
			};
			int errors[N];
			d->reset_stats();
			round(WRITE, 0x10, errors);
			for (int i = 0; i < N; i++)
				EXPECT_EQ(errors[i], 0) << "write " << i;
			if (r.elevator) {
				EXPECT_EQ(d->stats().requests, 1u) << "merged while plugged";
			}
			// Bio 3 covers sectors 88 to 95, all of them bad for reads. For writes only sector 112
			// is bad, the first of bio 6, and that must still fail the whole bio. The neighbours
			// have to succeed although their data moves along with it.
			d->inject_error(64 + 8 * 3, 8, READ, -EIO);
			d->inject_error(64 + 8 * 6, 1, WRITE, -EIO);
			round(READ, 0x10, errors);
			for (int i = 0; i < N; i++)
				EXPECT_EQ(errors[i], i == 3 ? -EIO : 0) << "read " << i;
			round(WRITE, 0x40, errors);
			for (int i = 0; i < N; i++)
				EXPECT_EQ(errors[i], i == 6 ? -EIO : 0) << "write " << i;
			unsigned char b[2];
			// The first byte of bio 6 still holds 0x16 from the first round; the last byte of bio
			// 7 holds 0x47 from the second.
			d->read((64 + 8 * 6) * 512, &b[0], 1);
			d->read((64 + 8 * 7) * 512 + 4095, &b[1], 1);
			EXPECT_EQ(b[0], 0x10 + 6) << "the failed write moved nothing";
			EXPECT_EQ(b[1], 0x40 + 7) << "the one after it did";
		}
		d->destroy();
		// The next row starts from a new image, and the directory must be empty for rmdir.
		unlink(image.c_str());
	}
	rmdir(dir);
}

TEST(SimDisk, RamDiskIsSparseAndReadsZeroes)
{
	ksim::simdisk *d = make_disk("sdg", 8, 1ULL << 31, {});
	unsigned char buf[512];
	// Filled with ones so that a zero afterwards proves the read stored something. The sector used
	// is the last of the disk: 2^31 sectors of 512 bytes make 2^40 bytes.
	memset(buf, 1, sizeof(buf));
	d->read((1ULL << 40) - 512, buf, sizeof(buf));
	EXPECT_EQ(buf[0], 0);
	memset(buf, 9, sizeof(buf));
	d->write((1ULL << 40) - 512, buf, sizeof(buf));
	unsigned char back[512];
	d->read((1ULL << 40) - 512, back, sizeof(back));
	EXPECT_EQ(memcmp(buf, back, sizeof(buf)), 0);
}

TEST(SimDisk, CreateRefusesBadOptions)
{
	ksim::simdisk *d = make_disk();
	ksim::simdisk_options o;
	o.name = "sda"; // taken
	EXPECT_EQ(ksim::simdisk::create(o), nullptr);
	// A free name from here on, so that the partition is the only reason to refuse: 50 + 51 = 101
	// sectors do not fit in 100. The final lookup shows that refused disks leave no entry behind.
	o.name = "sdh";
	o.sectors = 100;
	o.partitions = {{1, 50, 51}}; // past the end
	EXPECT_EQ(ksim::simdisk::create(o), nullptr);
	o.partitions = {{16, 0, 10}}; // no such minor
	EXPECT_EQ(ksim::simdisk::create(o), nullptr);
	EXPECT_EQ(ksim::simdisk::find("sda"), d);
	EXPECT_EQ(ksim::simdisk::find("sdh"), nullptr);
}

TEST(SimDisk, PausedDiskHoldsCompletionsUntilResumed)
{
	ksim::simdisk *d = make_disk("sdp", 8, 1024, {}, true);
	held h(d->dev());
	d->pause();
	ctx_probe p;
	init_completion(&p.done);
	p.left = 3;
	p.submitter = current;
	std::vector<struct bio *> bios;
	for (int i = 0; i < 3; i++) {
		struct bio *bio = page_bio(h.bdev, 8 * i, 1, 0x40 + i);
		bio->bi_private = &p;
		bio->bi_end_io = probe_end_io;
		bios.push_back(bio);
		submit_bio(WRITE, bio);
	}
	// Submitted bios reach the paused disk's queue on their own time, so wait for all three before
	// looking at the counts.
	d->wait_queued(3);
	EXPECT_EQ(d->queued(), 3);
	EXPECT_EQ(p.left, 3) << "nothing completes while paused";
	unsigned char b = 0xff;
	d->read(0, &b, 1);
	EXPECT_EQ(b, 0) << "the data moves at completion";
	d->resume();
	wait_for_completion(&p.done);
	d->read(16 * 512, &b, 1);
	EXPECT_EQ(b, 0x42);
	for (struct bio *bio : bios)
		free_bio_pages(bio);
}

TEST(SimDisk, ShutdownRemovesDisksAndReportsWhatWasLeftOpen)
{
	ksim::simdisk *d = make_disk("sda", 8, 1024, {{1, 8, 100}}, true);
	// On the heap, so that the opener can outlive the shutdown and be closed at a chosen moment
	// after the next boot.
	auto *h = new held(d->dev(1));
	ASSERT_EQ(h->err, 0);
	// Paused so that the read is certain to be pending when shutdown begins, which then has to
	// finish it.
	d->pause();
	struct bio *bio = page_bio(h->bdev, 0, 1);
	sync_state s;
	init_completion(&s.done);
	bio->bi_private = &s;
	bio->bi_end_io = sync_end_io;
	submit_bio(READ, bio);
	d->wait_queued(1);

	ksim::shutdown();
	EXPECT_EQ(s.calls, 1) << "the queued bio completed before the disk went";
	EXPECT_EQ(ksim::take_debug_reports(), 4) << "two devices open (partition and disk), one bio and its page";
	EXPECT_TRUE(ksim::klog::contains("block device 8:1 still open"));
	EXPECT_TRUE(ksim::klog::contains("1 bios not freed at shutdown"));
	EXPECT_TRUE(ksim::klog::contains("shutdown: test or model code left 1 pages (4096 bytes)"));
	// The model must be running again before new disks can be made, and it must not know the old
	// ones.
	ksim::boot();

	EXPECT_EQ(ksim::find_block_node("sda"), 0u);
	EXPECT_EQ(ksim::simdisk::find("sda"), nullptr);
	ksim::simdisk *again = make_disk("sda", 8, 1024, {{1, 8, 100}});
	ASSERT_NE(again, nullptr);
	struct block_device *fresh = bdget(again->dev(1));
	EXPECT_NE(fresh, h->bdev) << "a new model has new devices";
	bdput(fresh);
	// The old opener closes late: its device and disk go without harm.
	delete h;
	free_bio_pages(bio);
}
