// Disks with a cost: the time their I/O takes by the model, and the plugged
// merging request queue in front of them.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <vector>

#include "kernel/block/elevator.h"
#include "kernel/ksim.h"
#include "kernel/time/time.h"
#include "tests/block/blk_helpers.h"

using namespace blktest;

namespace {

constexpr u64 MS = 1000000; // model ns

// Counts the completions of many bios; each bio keeps its own result.
struct batch {
	std::atomic<int> left{0};
	struct completion done;
	batch() { init_completion(&done); }
};

struct part {
	batch *b;
	std::atomic<int> calls{0};
	std::atomic<int> error{0};
};

int part_end_io(struct bio *bio, unsigned int, int error)
{
	part *p = (part *)bio->bi_private;
	if (bio->bi_size)
		return 1;
	p->calls++;
	p->error = error;
	if (--p->b->left == 0)
		complete(&p->b->done);
	return 0;
}

struct costed {
	ksim::simdisk *d = nullptr;
	held *h = nullptr;
	explicit costed(const ksim::io_cost &c, sector_t sectors = 65536)
	{
		ksim::simdisk_options o;
		o.name = "sdc";
		o.sectors = sectors;
		o.cost = c;
		d = ksim::simdisk::create(o);
		EXPECT_NE(d, nullptr);
		h = new held(d->dev());
	}
	~costed()
	{
		delete h;
		d->destroy();
	}
	request_queue_t *q() { return d->queue(); }
};

// Sends one bio of npages pages at each sector (held back from the device
// until all are sent), then unplugs and waits for all; the model time it took.
u64 run_bios(costed &c, const std::vector<sector_t> &at, int npages, int rw, std::vector<part> *parts = nullptr,
	     bool hold = true, u64 *handover = nullptr)
{
	batch b;
	std::vector<part> own(at.size());
	std::vector<part> &ps = parts ? *parts : own;
	ps = std::vector<part>(at.size());
	std::vector<struct bio *> bios;
	b.left = (int)at.size();
	// all are queued before the device takes the first: it sees one batch
	if (hold)
		c.d->pause();
	u64 t0 = ksim::model_ns();
	for (size_t i = 0; i < at.size(); i++) {
		struct bio *bio = page_bio(c.h->bdev, at[i], npages, (int)i + 1);
		ps[i].b = &b;
		bio->bi_private = &ps[i];
		bio->bi_end_io = part_end_io;
		bios.push_back(bio);
		submit_bio(rw, bio);
	}
	// what the device is handed at once comes in over this span
	u64 h0 = ksim::model_ns();
	if (hold)
		c.d->resume();
	blk_unplug(c.q());
	if (handover)
		*handover = ksim::model_ns() - h0;
	EXPECT_GT(wait_for_completion_timeout(&b.done, 60000), 0u) << "bios did not complete";
	u64 t = ksim::model_ns() - t0;
	for (struct bio *bio : bios)
		free_bio_pages(bio);
	return t;
}

// Sectors a chunk apart: nothing merges.
std::vector<sector_t> scattered(int n)
{
	std::vector<sector_t> at;
	for (int i = 0; i < n; i++)
		at.push_back((sector_t)(n - i) * 256);
	return at;
}

} // namespace

// N I/Os on a device with a fixed cost take about N x cost at depth 1, and
// depth d serves d of them at once; the transfer rate is shared by all.
TEST(CostModel, TimeFollowsCostDepthAndRate)
{
	ksim::set_time_scale(2); // 2 model ms per real ms: the figures below take little real time
	struct row {
		const char *name;
		ksim::io_cost c;
		int n;
		int npages;
		u64 busy; // model ns the device must be busy
	} rows[] = {
		{"2 ms per I/O, depth 1", {2 * MS, 2 * MS, 0, 1}, 24, 1, 24 * 2 * MS},
		{"2 ms per I/O, depth 4", {2 * MS, 2 * MS, 0, 4}, 24, 1, 6 * 2 * MS},
		// 64 KiB at 64 MB/s: 1.024 ms each, one after another whatever the depth
		{"64 MB/s, depth 8", {0, 0, 64000000, 8}, 24, 16, 24 * 1024000},
		{"1 ms and 64 MB/s, depth 1", {MS, MS, 64000000, 1}, 12, 16, 12 * 2024000},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		costed c(r.c);
		u64 handover = 0;
		u64 took = run_bios(c, scattered(r.n), r.npages, READ, nullptr, true, &handover);
		ksim::simdisk_stats st = c.d->stats();
		EXPECT_EQ(st.requests, (u64)r.n);
		// The device's own clock: its work back to back. The first ops
		// start as they are handed over (a busy host may stretch that),
		// every later one when a completion lets it in by the device's
		// clock, however late the host runs that completion: so no
		// more than the handover adds, whatever the host's load.
		EXPECT_GE((double)st.busy_ns, (double)r.busy * 0.999);
		EXPECT_LE((double)st.busy_ns, (double)r.busy * 1.02 + (double)handover + 0.1 * MS);
		// The model's clock: real waiting, never less.
		EXPECT_GE(took, r.busy);
	}
}

// An I/O that continues the last one skips the seek.
TEST(CostModel, SequentialIoSkipsTheSeek)
{
	ksim::set_time_scale(20);
	ksim::io_cost hdd;
	ASSERT_TRUE(ksim::io_cost_preset("hdd", &hdd));
	costed c(hdd);
	std::vector<sector_t> seq;
	for (int i = 0; i < 8; i++)
		seq.push_back((sector_t)i * 1024); // 512 KiB bios: too big to merge
	run_bios(c, seq, 128, WRITE);
	ksim::simdisk_stats st = c.d->stats();
	EXPECT_EQ(st.requests, 8u);
	u64 xfer = ksim::io_cost_ns(hdd, 512 * 1024, true) - hdd.seq_io_ns;
	EXPECT_NEAR((double)st.busy_ns, (double)(hdd.io_ns + 7 * hdd.seq_io_ns + 8 * xfer), 0.01 * (double)st.busy_ns);
}

// Contiguous bios sent while the queue is plugged reach the disk as one
// request; each bio still completes once, with its own result and data.
TEST(Elevator, PluggedBiosMergeAndCompleteEachOnce)
{
	ksim::io_cost c;
	c.io_ns = 100000;
	c.depth = 4;
	costed disk(c);
	// one sector of bio 5 fails, and only bio 5 sees it
	disk.d->inject_error(5 * 8 + 3, 1, WRITE);
	std::vector<sector_t> at;
	for (int i = 0; i < 16; i++)
		at.push_back((sector_t)i * 8);
	std::vector<part> parts;
	run_bios(disk, at, 1, WRITE, &parts);
	EXPECT_EQ(disk.d->stats().requests, 1u) << "16 bios of 4 KiB made one 64 KiB request";
	EXPECT_EQ(disk.d->stats().writes, 16u);
	for (int i = 0; i < 16; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(parts[(size_t)i].calls, 1);
		EXPECT_EQ(parts[(size_t)i].error, i == 5 ? -EIO : 0);
	}
	std::vector<char> page(PAGE_SIZE);
	for (int i = 0; i < 16; i++) {
		disk.d->read((u64)i * PAGE_SIZE, page.data(), PAGE_SIZE);
		EXPECT_EQ(page[0], i == 5 ? 0 : i + 1) << "page " << i;
	}

	// Out of order, front and back: still one request.
	std::vector<sector_t> mixed = {64 + 16, 64 + 8, 64 + 24, 64};
	disk.q()->unplug_thresh = 8;
	run_bios(disk, mixed, 1, READ);
	EXPECT_EQ(disk.d->stats().requests, 2u);
}

// Merging keeps to the queue's limits and to one direction.
TEST(Elevator, MergesKeepToLimitsAndDirection)
{
	ksim::io_cost c;
	c.io_ns = 100000;
	costed disk(c);
	ksim::simdisk_limits lim;
	lim.max_sectors = 32; // 16 KiB requests at most
	disk.d->set_limits(lim);
	disk.q()->unplug_thresh = 64;
	std::vector<sector_t> at;
	for (int i = 0; i < 16; i++)
		at.push_back((sector_t)i * 8);
	run_bios(disk, at, 1, READ);
	EXPECT_EQ(disk.d->stats().requests, 4u);

	// a read and a write side by side stay apart
	disk.d->reset_stats();
	batch b;
	b.left = 2;
	part p[2] = {{&b}, {&b}};
	struct bio *r = page_bio(disk.h->bdev, 512, 1);
	struct bio *w = page_bio(disk.h->bdev, 520, 1);
	r->bi_private = &p[0];
	w->bi_private = &p[1];
	r->bi_end_io = w->bi_end_io = part_end_io;
	submit_bio(READ, r);
	submit_bio(WRITE, w);
	blk_unplug(disk.q());
	ASSERT_GT(wait_for_completion_timeout(&b.done, 60000), 0u);
	EXPECT_EQ(disk.d->stats().requests, 2u);
	free_bio_pages(r);
	free_bio_pages(w);
}

// A plug ends by an unplug, at the threshold, with a sync bio, or when its
// delay has passed.
TEST(Elevator, PlugEndsByUnplugThresholdSyncOrDelay)
{
	ksim::io_cost c;
	c.io_ns = 10000;
	c.depth = 32;
	costed disk(c);
	request_queue_t *q = disk.q();
	q->unplug_delay = 1000000; // no time-out for now
	batch b;
	std::vector<part> ps(8);
	std::vector<struct bio *> bios;
	auto send = [&](int i, int rw) {
		struct bio *bio = page_bio(disk.h->bdev, (sector_t)i * 256, 1);
		ps[(size_t)i].b = &b;
		bio->bi_private = &ps[(size_t)i];
		bio->bi_end_io = part_end_io;
		bios.push_back(bio);
		b.left++;
		submit_bio(rw, bio);
	};

	for (int i = 0; i < 3; i++)
		send(i, READ);
	EXPECT_TRUE(blk_queue_plugged(q));
	EXPECT_EQ(disk.d->queued(), 3);
	EXPECT_EQ(disk.d->stats().requests, 0u) << "held back by the plug";
	send(3, READ); // the fourth request unplugs
	EXPECT_FALSE(blk_queue_plugged(q));
	EXPECT_EQ(disk.d->stats().requests, 4u);
	ASSERT_GT(wait_for_completion_timeout(&b.done, 60000), 0u);

	init_completion(&b.done);
	send(4, READ);
	EXPECT_EQ(disk.d->stats().requests, 4u);
	send(5, READ | (1 << BIO_RW_SYNC)); // a sync bio unplugs
	EXPECT_EQ(disk.d->stats().requests, 6u);
	ASSERT_GT(wait_for_completion_timeout(&b.done, 60000), 0u);

	init_completion(&b.done);
	send(6, WRITE);
	u64 unplugs = disk.d->stats().unplugs;
	blk_unplug(q);
	EXPECT_EQ(disk.d->stats().unplugs, unplugs + 1);
	ASSERT_GT(wait_for_completion_timeout(&b.done, 60000), 0u);

	// Left alone, the plug times out after unplug_delay ticks.
	disk.d->drain(); // nothing ends meanwhile to run the queue
	q->unplug_delay = BLK_UNPLUG_DELAY_TICKS;
	init_completion(&b.done);
	unsigned long t0 = jiffies;
	send(7, WRITE);
	ASSERT_GT(wait_for_completion_timeout(&b.done, 60000), 0u);
	EXPECT_GE(jiffies - t0, (unsigned long)BLK_UNPLUG_DELAY_TICKS - 1);
	EXPECT_EQ(disk.d->stats().unplugs, unplugs + 2) << "kblockd unplugged it";
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(ps[(size_t)i].calls, 1);
	for (struct bio *bio : bios)
		free_bio_pages(bio);
}

// While the device is busy, what comes meanwhile waits in the queue and
// merges there; the device takes it when a slot comes free.
TEST(Elevator, BusyDeviceLeavesRequestsToMerge)
{
	ksim::io_cost c;
	c.io_ns = 50 * MS; // far longer than sending the rest takes
	c.depth = 1;
	costed disk(c);
	disk.q()->unplug_thresh = 1; // nothing waits for a plug
	std::vector<sector_t> at;
	for (int i = 0; i < 17; i++)
		at.push_back((sector_t)(i ? 4096 + i * 8 : 0));
	run_bios(disk, at, 1, READ, nullptr, false);
	// the first went alone; the others were queued behind it and merged
	EXPECT_EQ(disk.d->stats().requests, 2u);
}

// Destroying a disk serves what it accepted, also what a plug still holds.
TEST(Elevator, DestroyServesWhatThePlugHolds)
{
	ksim::io_cost c;
	c.io_ns = 100000;
	ksim::simdisk_options o;
	o.name = "sdc";
	o.sectors = 4096;
	o.cost = c;
	ksim::simdisk *d = ksim::simdisk::create(o);
	ASSERT_NE(d, nullptr);
	held *h = new held(d->dev());
	d->queue()->unplug_delay = 1000000;
	sync_state s;
	init_completion(&s.done);
	struct bio *bio = page_bio(h->bdev, 8, 1, 7);
	bio->bi_private = &s;
	bio->bi_end_io = sync_end_io;
	submit_bio(WRITE, bio);
	EXPECT_EQ(s.calls, 0);
	d->destroy();
	EXPECT_EQ(s.calls, 1);
	EXPECT_EQ(s.error, 0);
	free_bio_pages(bio);
	delete h;
}
