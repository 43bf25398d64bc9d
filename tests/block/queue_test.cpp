// Request queues and generic_make_request: remap, resubmission, refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/sched/sched.h"

#include "kernel/block/elevator.h"
#include "kernel/printk/printk.h"
#include "tests/block/blk_helpers.h"

using namespace blktest;

// Sends bios through generic_make_request to simulated disks and checks where they arrive, or with
// which error they are refused. The usual path is to open a device through held, build a bio with
// page_bio, wait in submit_wait and then compare the disk's bio log, its counters or the kernel
// log. Stacking is imitated by replacing a queue's make_request_fn with a function that hands bios
// on to the saved one, so the old pointer has to be saved first and put back at the end. Those
// functions work from file-level statics, which must be set before a bio is submitted.
TEST(Queue, PartitionBioReachesTheDiskAtTheAbsoluteSector)
{
	ksim::simdisk *d = make_disk();
	d->log_bios(true);
	held part(d->dev(1));
	ASSERT_EQ(part.err, 0);
	ASSERT_NE(part.bdev->bd_contains, part.bdev);

	struct bio *bio = page_bio(part.bdev, 5, 1, 0x5a);
	sync_state s;
	EXPECT_EQ(submit_wait(WRITE, bio, &s), 0);
	EXPECT_EQ(bio->bi_bdev, part.bdev->bd_contains) << "the bio now names the whole disk";
	free_bio_pages(bio);

	auto log = d->bio_log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].sector, 105u);
	EXPECT_EQ(log[0].rw, WRITE);
	unsigned char buf[PAGE_SIZE];
	d->read(105 * 512, buf, sizeof(buf));
	EXPECT_EQ(buf[0], 0x5a);
	EXPECT_EQ(buf[PAGE_SIZE - 1], 0x5a);
}

// Shared by the tests that install stack_request. A test zeroes stack_calls before a submission
// that is to be redirected, since the redirect happens only on the call that finds it at 0.
static int stack_calls;
static make_request_fn *stack_below;
static struct block_device *stack_redirect;
// Relative to stack_redirect, not to the disk: sector 7 of the second partition, which starts at
// 1100, arrives as 1107.
static sector_t stack_sector = 7;

// Stacked in front of the disk: the first bio is sent on to another
// partition by returning non-zero; everything else goes below.
static int stack_request(request_queue_t *q, struct bio *bio)
{
	// The count goes up on each call, so the resubmitted bio, which comes back here when both
	// partitions share this queue, finds 1 and goes below. Without that it would be redirected for
	// ever.
	if (stack_calls++ == 0 && stack_redirect) {
		bio->bi_bdev = stack_redirect;
		// By now the sector is an absolute one of the whole disk, so it has to be replaced
		// together with the device; the next pass adds the start of the new partition.
		bio->bi_sector = stack_sector;
		return 1;
	}
	return stack_below(q, bio);
}

TEST(Queue, NonZeroResultSubmitsTheRemappedBioAgain)
{
	ksim::simdisk *d = make_disk();
	d->log_bios(true);
	held p1(d->dev(1));
	held p2(d->dev(2));
	request_queue_t *q = d->queue();
	stack_below = q->make_request_fn;
	q->make_request_fn = stack_request;

	// Without a redirect, sector 5 of the first partition (start 100) goes straight down as 105.
	// With one, the first call returns 1, the second pass adds 1100 to sector 7, and the disk sees
	// 1107 after two calls.
	struct {
		struct block_device *redirect;
		int calls;
		sector_t disk_sector;
	} rows[] = {{nullptr, 1, 105}, {p2.bdev, 2, 1107}};
	for (auto &r : rows) {
		stack_calls = 0;
		stack_redirect = r.redirect;
		d->clear_bio_log();
		struct bio *bio = page_bio(p1.bdev, 5, 1);
		sync_state s;
		EXPECT_EQ(submit_wait(READ, bio, &s), 0);
		free_bio_pages(bio);
		EXPECT_EQ(stack_calls, r.calls);
		auto log = d->bio_log();
		// The log is kept below stack_request, so the redirected pass leaves no entry and one
		// record is right for both rows.
		ASSERT_EQ(log.size(), 1u);
		EXPECT_EQ(log[0].sector, r.disk_sector);
	}
	q->make_request_fn = stack_below;
}

// The size check is made once, for the device the bio was sent to, with
// the size its first open found: a stacking driver that remaps is trusted.
TEST(Queue, SizeIsCheckedOnceWithTheSizeOfTheFirstOpen)
{
	ksim::simdisk *d = make_disk();
	d->log_bios(true);
	held whole(d->dev());
	held p1(d->dev(1));
	held p2(d->dev(2));
	request_queue_t *q = d->queue();
	stack_below = q->make_request_fn;
	q->make_request_fn = stack_request;

	// sectors 1996..2003 of p2's 2000: not checked again after the remap
	stack_calls = 0;
	// The bio passes the check as sectors 5 to 12 of p1. After the redirect it lies four sectors
	// past the end of p2, but at 3096 to 3103 of a 4096-sector disk, so the disk can still serve
	// it.
	stack_redirect = p2.bdev;
	stack_sector = 1996;
	struct bio *bio = page_bio(p1.bdev, 5, 1);
	sync_state s;
	EXPECT_EQ(submit_wait(READ, bio, &s), 0);
	free_bio_pages(bio);
	EXPECT_EQ(stack_calls, 2);
	auto log = d->bio_log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].sector, 1100u + 1996u);
	EXPECT_FALSE(ksim::klog::contains("attempt to access beyond end of device"));

	// the capacity shrinks while the disk is open: its size stays the first open's
	stack_redirect = nullptr;
	// Back to the initial value, because the static outlives this test and others count on 7.
	stack_sector = 7;
	d->clear_bio_log();
	set_capacity(d->disk(), 2048);
	// Sectors 3000 to 3007 lie beyond the new capacity of 2048 but below the 4096 found when whole
	// was opened.
	bio = page_bio(whole.bdev, 3000, 1);
	EXPECT_EQ(submit_wait(READ, bio, &s), 0);
	free_bio_pages(bio);
	EXPECT_EQ(d->bio_log().size(), 1u);
	// One page from 4092 ends at 4092 + 8 = 4100, the "want" of the log line, against a limit of
	// 4096.
	bio = page_bio(whole.bdev, 4092, 1);
	EXPECT_EQ(submit_wait(READ, bio, &s), -EIO) << "past the first open's size";
	EXPECT_TRUE(bio_flagged(bio, BIO_EOF));
	free_bio_pages(bio);
	EXPECT_TRUE(ksim::klog::contains("sda: rw=0, want=4100, limit=4096"));
	set_capacity(d->disk(), 4096);
	q->make_request_fn = stack_below;
}

TEST(Queue, BioPastTheEndOfItsPartitionFailsWithEof)
{
	ksim::simdisk *d = make_disk();
	d->log_bios(true);
	held part(d->dev(1));
	struct bio *bio = page_bio(part.bdev, 996, 1); // sectors 996..1003 of 1000
	sync_state s;
	EXPECT_EQ(submit_wait(READ, bio, &s), -EIO);
	EXPECT_TRUE(bio_flagged(bio, BIO_EOF));
	EXPECT_EQ(s.calls, 1);
	free_bio_pages(bio);
	// Disk sectors 1096 to 1103 exist, the last four in the next partition, so only the check
	// against the partition's own size stops this bio, and it does so before the disk sees it.
	EXPECT_TRUE(d->bio_log().empty());
}

// A bio built past the queue's limits (by hand, not with bio_add_page) fails
// whole, with the kernel's line; one at the limits goes through.
TEST(Queue, BioTooBigForTheQueueFailsWithEio)
{
	ksim::simdisk *d = make_disk();
	ksim::simdisk_limits lim;
	lim.max_sectors = lim.max_hw_sectors = 16;
	lim.max_phys_segments = lim.max_hw_segments = 2;
	lim.max_segment_size = 4096;
	d->set_limits(lim);
	held part(d->dev(1));
	ASSERT_EQ(part.err, 0);
	// Order 2 gives four pages, enough for the three vectors of the largest row. All rows share
	// them, which is why the loop drops only the bio and the pages are freed once at the end.
	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	// Two full pages are 16 sectors in 2 segments, exactly both limits. Three full pages break
	// both, and the line names the sectors, so that check comes first. Three vectors of 1024 bytes
	// are only 6 sectors, which leaves the segment count as the sole reason; each starts its own
	// page, so no two adjoin.
	struct {
		const char *name;
		int vecs;
		unsigned int len; // per vector
		int error;
		const char *line;
	} rows[] = {
		{ "at the limits", 2, 4096, 0, nullptr },
		{ "more sectors", 3, 4096, -EIO, "bio too big device sda1 (24 > 16)" },
		{ "more segments", 3, 1024, -EIO, "bio too big device sda1 (3 segments > 2)" },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		struct bio *bio = bio_alloc(GFP_KERNEL, r.vecs);
		bio->bi_bdev = part.bdev;
		bio->bi_sector = 8;
		for (int i = 0; i < r.vecs; i++)
			bio->bi_io_vec[i] = { pages + i, r.len, 0 };
		bio->bi_vcnt = (unsigned short)r.vecs;
		bio->bi_size = r.vecs * r.len;
		ksim::simdisk_stats before = d->stats();
		sync_state st;
		EXPECT_EQ(submit_wait(READ, bio, &st), r.error);
		EXPECT_EQ(d->stats().reads - before.reads, r.error ? 0u : 1u) << "reached the disk";
		if (r.line) {
			EXPECT_TRUE(ksim::klog::contains(r.line));
		}
		bio_put(bio);
	}
	EXPECT_EQ(ksim::klog::count("bio too big"), 2u);
	__free_pages(pages, 2);
}

TEST(Queue, BioForADeviceNobodyHoldsFails)
{
	ksim::simdisk *d = make_disk();
	d->log_bios(true);
	// bdget takes a reference without opening the device, so there is no queue for the bio to go
	// to. The reference is dropped with bdput once the bio is gone.
	struct block_device *bdev = bdget(d->dev());
	ASSERT_NE(bdev, nullptr);
	// by hand: bio_add_page needs the queue of an open device
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = bdev;
	bio->bi_io_vec[0] = { alloc_page(GFP_KERNEL), PAGE_SIZE, 0 };
	bio->bi_vcnt = 1;
	bio->bi_size = PAGE_SIZE;
	sync_state s;
	EXPECT_EQ(submit_wait(READ, bio, &s), -EIO);
	free_bio_pages(bio);
	bdput(bdev);
	EXPECT_TRUE(d->bio_log().empty());
}

TEST(Queue, BioForARemovedDiskFailsWhileItsDeviceIsStillOpen)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	ASSERT_EQ(h.err, 0);
	d->destroy();
	EXPECT_EQ(ksim::find_block_node("sda"), 0u);
	ASSERT_NE(h.bdev->bd_disk, nullptr) << "the opener keeps its disk";
	struct bio *bio = page_bio(h.bdev, 0, 1);
	sync_state s;
	EXPECT_EQ(submit_wait(WRITE, bio, &s), -EIO);
	free_bio_pages(bio);
}

static int unplug_runs;
static bool unplug_locked;
static void count_request_fn(request_queue_t *q)
{
	unplug_runs++;
	// Sampled inside the callback, because the lock is released again by the time
	// generic_unplug_device returns.
	unplug_locked = spin_is_locked(q->queue_lock);
}

TEST(Queue, MakeRequestDefaultsAndUnplugOfRequestBasedQueues)
{
	request_queue_t *q = blk_alloc_queue(GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q->queue_lock, nullptr);
	EXPECT_EQ(q->make_request_fn, nullptr);
	blk_queue_make_request(q, stack_request);
	EXPECT_EQ(q->make_request_fn, stack_request);
	EXPECT_EQ(q->hardsect_size, 512);
	EXPECT_GE(q->max_sectors, 128u) << "a 64 KiB bio fits by default";
	EXPECT_GE(q->max_phys_segments, 16);
	blk_queue_bounce_limit(q, (u64)blk_max_pfn << PAGE_SHIFT);
	EXPECT_EQ(q->bounce_pfn, blk_max_pfn);

	// The conditions for running request_fn are added one at a time: the function, then the lock,
	// then the plug. The count must stay 0 until all three hold.
	unplug_runs = 0;
	generic_unplug_device(q);
	EXPECT_EQ(unplug_runs, 0) << "no request function: not request-based";
	q->request_fn = count_request_fn;
	generic_unplug_device(q);
	EXPECT_EQ(unplug_runs, 0) << "no queue lock: not request-based";
	q->queue_lock = &q->__queue_lock;
	EXPECT_TRUE(blk_queue_request_based(q));
	generic_unplug_device(q);
	EXPECT_EQ(unplug_runs, 0) << "not plugged: nothing to send";
	// Plugging changes queue state that queue_lock guards, so it is done under the lock with
	// interrupts off. The lock must be dropped before the unplug, which takes it itself.
	spin_lock_irq(q->queue_lock);
	blk_plug_device(q);
	spin_unlock_irq(q->queue_lock);
	generic_unplug_device(q);
	EXPECT_EQ(unplug_runs, 1);
	EXPECT_TRUE(unplug_locked) << "request_fn runs under queue_lock";
	EXPECT_FALSE(blk_queue_plugged(q));
	generic_unplug_device(q);
	EXPECT_EQ(unplug_runs, 1) << "the plug went with the first unplug";
	blk_cleanup_queue(q);
}

TEST(Queue, SimDiskQueueIsRequestBasedAndUnplugs)
{
	ksim::simdisk *d = make_disk();
	request_queue_t *q = d->queue();
	EXPECT_TRUE(blk_queue_request_based(q));
	blk_unplug(q);
	EXPECT_EQ(d->stats().unplugs, 1u);
}

static std::atomic<long> passed_through;
static make_request_fn *swap_below;
static int pass_through(request_queue_t *q, struct bio *bio)
{
	passed_through++;
	// Goes to the saved function and not through q->make_request_fn, which may be pass_through
	// itself and would then recurse.
	return swap_below(q, bio);
}

// Stacking drivers swap make_request_fn under queue_lock while other
// processes keep submitting; every bio still arrives once, intact.
TEST(Queue, MakeRequestFnSwapsUnderTrafficLoseNothing)
{
	ksim::simdisk_options o;
	o.name = "sdt";
	o.sectors = 8192;
	o.threaded = true;
	o.max_delay_us = 20;
	o.limits.max_sectors = o.limits.max_hw_sectors = 8; // one page per bio
	ksim::simdisk *d = ksim::simdisk::create(o);
	ASSERT_NE(d, nullptr);
	held h(d->dev());
	request_queue_t *q = d->queue();
	swap_below = q->make_request_fn;
	passed_through = 0;

	ksim::process *p = ksim::process_create("writer");
	std::atomic<bool> stop{false};
	std::vector<ksim::thread> writers;
	const int nwriters = 4, region = 128 * 1024;
	for (int w = 0; w < nwriters; w++) {
		// w is captured by value since the loop goes on changing it; the rest is captured by
		// reference and stays alive because the writers are joined before the test returns.
		writers.push_back(ksim::thread_start(p, [&, w] {
			std::vector<unsigned char> out(region), in(region);
			// Every writer does at least two rounds even if the swapping ends before it starts.
			// That gives the lower bound checked below: 2 * 4 * 131072 / 4096 = 256 writes.
			for (int round = 0; !stop || round < 2; round++) {
				// Each sector is filled with one value that moves up by one per round, so data
				// left over from the round before does not match.
				for (int i = 0; i < region; i++)
					out[i] = (unsigned char)(w * 31 + round + i / 512);
				loff_t pos = (loff_t)w * region;
				ASSERT_EQ(ksim::blkdev_transfer(h.bdev, out.data(), region, pos, true), region);
				ASSERT_EQ(ksim::blkdev_transfer(h.bdev, in.data(), region, pos, false), region);
				ASSERT_TRUE(in == out) << "writer " << w << " round " << round;
			}
		}));
	}
	for (int i = 0; i < 200; i++) {
		unsigned long flags;
		spin_lock_irqsave(q->queue_lock, flags);
		// Both settings end in swap_below, so a submitter that picked up the pointer just before a
		// swap still reaches the disk. The last pass, i = 199, is odd and leaves the plain
		// function in place.
		q->make_request_fn = (i & 1) ? swap_below : pass_through;
		spin_unlock_irqrestore(q->queue_lock, flags);
		cond_resched();
	}
	stop = true;
	for (auto &t : writers)
		t.join();
	q->make_request_fn = swap_below;
	ksim::simdisk_stats st = d->stats();
	// With 8 sectors as the limit each read bio carries one page, so a lost or doubled piece would
	// upset this ratio.
	EXPECT_EQ(st.reads, st.read_bytes / 4096);
	EXPECT_GE(st.writes, 2u * nwriters * region / 4096);
	EXPECT_LE((u64)passed_through, st.reads + st.writes);
}
