// The origin request path: which chunks a request touches, who copies and
// who waits, worker threads, read registrations, change records, failures.
#include "tests/driver_cowpath/fixture.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <thread>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_worker.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "kernel/block/blkdev.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"

namespace cowpath {
namespace {

using Request = CowPath;
using sectors = std::vector<std::pair<sector_t, unsigned>>;

// Waits for a condition another thread brings about.
template <typename F> void await(F cond)
{
	while (!cond())
		std::this_thread::yield();
}

sector_t sda1(sector_t chunk, sector_t off = 0)
{
	return SDA1_START + chunk * CHUNK_SECTORS + off;
}

// Frees the entries of one gathering as the request path would after it.
void release_entries(struct list_head *head)
{
	struct chunk_list *cl, *tmp;
	list_for_each_entry_safe(cl, tmp, head, list) {
		if (cl->new_ic) {
			up(&cl->ic->real_lock);
			up(&cl->ic->virt_lock);
		}
		put_and_dec_if(cl->cs, cl->ic);
		list_del(&cl->list);
		put_chunk_list(cl);
	}
}

struct gather_case {
	const char *name;
	int rw;
	sector_t sector;	// relative to sda1
	unsigned len;
	int preserved;		// chunk made preserved first, or -1
	int in_flight;		// chunk made in flight first, or -1
	bool failed;		// session in error
	std::vector<std::pair<sector_t, int>> want;	// chunk, new_ic
};

TEST_F(Request, GatheringFindsTheChunksAWriteTouches)
{
	const gather_case cases[] = {
		{"size 0", WRITE, 5 * 128, 0, -1, -1, false, {}},
		{"inside one chunk", WRITE, 5 * 128 + 8, 4096, -1, -1, false, {{5, 1}}},
		{"ends on a chunk boundary", WRITE, 5 * 128, CHUNK, -1, -1, false, {{5, 1}}},
		{"starts before the device", WRITE, (sector_t)-8, 8192, -1, -1, false, {{0, 1}}},
		{"ends where the device starts", WRITE, (sector_t)-8, 4096, -1, -1, false, {}},
		{"runs past the device end", WRITE, SDA1_SECTORS - 8, 8192, -1, -1, false, {{479, 1}}},
		{"starts at the device end", WRITE, SDA1_SECTORS, 4096, -1, -1, false, {}},
		{"two chunks, lower first", WRITE, 5 * 128 + 120, 8192, -1, -1, false, {{5, 1}, {6, 1}}},
		{"sector 127 and 128", WRITE, 127, 1024, -1, -1, false, {{0, 1}, {1, 1}}},
		{"preserved", WRITE, 5 * 128, 4096, 5, -1, false, {}},
		{"in flight", WRITE, 5 * 128, 4096, -1, 5, false, {{5, 0}}},
		{"preserved and in flight", WRITE, 5 * 128, 4096, 5, 5, false, {{5, 0}}},
		{"read of an untouched chunk", READ, 5 * 128, 4096, -1, -1, false, {}},
		{"read of a chunk in flight", READ, 5 * 128, 4096, -1, 5, false, {{5, 0}}},
		{"write with the read-ahead bit is a write", WRITE | READA, 5 * 128, 4096, -1, -1, false, {{5, 1}}},
		{"session in error", WRITE, 5 * 128, 4096, -1, -1, true, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *cs = add_session(1);
		if (c.failed)
			invalidate_session(cs, "FILE ERROR");
		if (c.preserved >= 0) {
			struct cow_chunk *cc = alloc_cow_chunk();
			set_chunk_pos(cs, cc, c.preserved);
			add_cow_chunk(&cs->chunk_table, cc);
		}
		struct if_chunk *pre = nullptr;
		if (c.in_flight >= 0) {
			pre = alloc_if_chunk(c.in_flight);
			add_and_inc_if(cs, pre);
		}
		struct bio *bio = make_bio(bd[0], c.rw, SDA1_START + c.sector, c.len);
		LIST_HEAD(head);
		vlk_down(&session_work_lock);
		int n = get_affected_chunks(cs, bio, &head);
		up(&session_work_lock);

		std::vector<std::pair<sector_t, int>> got;
		struct chunk_list *cl;
		list_for_each_entry(cl, &head, list) {
			got.emplace_back(cl->chunk, cl->new_ic);
			EXPECT_EQ(cl->cs, cs);
			EXPECT_EQ(cl->cc, preserved(cs, cl->chunk));
			EXPECT_EQ(cl->rbwl, nullptr);
			if (cl->new_ic) {
				EXPECT_EQ(cl->ic->created, IC_CREATED_ORIGIN);
				EXPECT_EQ(atomic_read(&cl->ic->count), 1);
			} else {
				EXPECT_EQ(cl->ic, pre);
				EXPECT_EQ(atomic_read(&pre->count), 2);
			}
		}
		EXPECT_EQ(n, (int)c.want.size());
		EXPECT_EQ(got, c.want);
		release_entries(&head);
		if (pre) {
			up(&pre->real_lock);
			up(&pre->virt_lock);
			put_and_dec_if(cs, pre);
		}
		free_bio(bio);
		release_session(cs);
	}
}

// Only the chunks a write touches are preserved: one ending on a chunk
// boundary leaves the next chunk alone.
TEST_F(Request, WriteEndingOnABoundaryPreservesItsChunkFirst)
{
	struct cow_session *cs = add_session(1);
	std::vector<unsigned char> data(CHUNK, 0xab);
	ASSERT_EQ(do_bio(bd[1], WRITE, 5 * 128, data.data(), CHUNK), 0);

	EXPECT_EQ(disk_reads(), (sectors{{sda1(5), CHUNK}}));
	EXPECT_EQ(w->disk->bio_log().back().rw, WRITE) << "the write goes last";
	auto q = queued(cs);
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0]->chunk, 5u);
	EXPECT_EQ(chunk_data(q[0]), old_bytes(sda1(5) << 9, CHUNK));
	EXPECT_NE(preserved(cs, 5), nullptr);
	EXPECT_EQ(preserved(cs, 6), nullptr);
	EXPECT_EQ(q[0]->real_free, 1);
	std::vector<unsigned char> now(CHUNK);
	w->disk->read(sda1(5) << 9, now.data(), CHUNK);
	EXPECT_EQ(now, data);

	// Preserved and out of flight: passed on with nothing more read.
	drain(cs);
	w->disk->clear_bio_log();
	ASSERT_EQ(do_bio(bd[1], WRITE, 5 * 128 + 8, data.data(), 4096), 0);
	EXPECT_EQ(disk_writes(), (sectors{{sda1(5, 8), 4096}}));
	EXPECT_TRUE(disk_reads().empty());
	EXPECT_TRUE(queued(cs).empty());
}

// sda1 is 480 chunks long: a write ending at its last sector preserves
// chunk 479 only; chunk 480 lies wholly past the end (sda2 starts there).
TEST_F(Request, WriteAtTheDeviceEndPreservesOnlyTheLastChunk)
{
	struct cow_session *cs = add_session(1);
	std::vector<unsigned char> data(4096, 0x21);
	ASSERT_EQ(do_bio(bd[1], WRITE, SDA1_SECTORS - 8, data.data(), 4096), 0);
	EXPECT_EQ(disk_reads(), (sectors{{sda1(479), CHUNK}}));
	auto q = queued(cs);
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0]->chunk, 479u);
	EXPECT_EQ(chunk_data(q[0]), old_bytes(sda1(479) << 9, CHUNK));
	EXPECT_EQ(reason(cs), "");
}

// Writes through sda, sda1 and sda2 that start before, at, inside and after
// the bounds of each area, with snapshots of sda1 and of the whole disk and
// tracking of sda1, sda and sda2: each session preserves exactly the chunks
// the write touches inside its device and keeps the bytes of the snapshot
// moment, and each area records exactly the written sectors inside it.
struct area_write {
	const char *name;
	int partno;		// device written: 0 sda, 1 sda1, 2 sda2
	sector_t sector;	// on that device
	unsigned len;
	std::vector<sector_t> sda1_chunks, sda_chunks;	// touched, new or not
};

struct area {
	u64 minor;
	sector_t start, nr;
};

TEST_F(Request, WritesReachEverySessionAndAreaTheyOverlap)
{
	const sector_t end1 = SDA1_START + SDA1_SECTORS, end2 = SDA2_START + SDA2_SECTORS;
	const area areas[] = {{1, SDA1_START, SDA1_SECTORS}, {0, 0, DISK_SECTORS}, {2, SDA2_START, SDA2_SECTORS}};
	const area_write rows[] = {
		{"sda: ends where sda1 starts", 0, SDA1_START - 8, 4096, {}, {15}},
		{"sda: runs into sda1", 0, SDA1_START - 4, 4096, {0}, {15, 16}},
		{"sda: out of sda1 into sda2", 0, end1 - 8, 8192, {479}, {495, 496}},
		{"sda: many chunks over sda1's start", 0, 1800, 512 * 512, {0, 1, 2}, {14, 15, 16, 17, 18}},
		{"sda: the disk's end, past sda2", 0, DISK_SECTORS - 8, 4096, {}, {1023}},
		{"sda: out of sda2", 0, end2 - 8, 8192, {}, {1023}},
		{"sda1: inside", 1, 100, 4096, {0}, {16}},
		{"sda1: its last page", 1, SDA1_SECTORS - 8, 4096, {479}, {495}},
		{"sda1: several chunks", 1, 1000, 384 * 512, {7, 8, 9, 10}, {23, 24, 25, 26}},
		{"sda2: its first sector", 2, 0, 512, {}, {496}},
		{"sda2: across a chunk boundary", 2, 124, 4096, {}, {496, 497}},
		{"sda: again, all preserved", 0, SDA1_START - 4, 4096, {0}, {15, 16}},
	};
	struct cow_session *s1 = add_session(1, true);
	struct cow_session *s0 = add_session(0, true);
	struct ct_session *t2 = alloc_cts_session();
	ASSERT_NE(t2, nullptr);
	t2->dev = w->dev(2);
	t2->major = (int)MAJOR(w->dev(0));
	t2->first_minor = 0;
	t2->start_sect = SDA2_START;
	t2->nr_sects = SDA2_SECTORS;
	start_cts(t2);	// listed: unload frees it

	struct view {
		struct cow_session *cs;
		sector_t start, nr;
		std::set<sector_t> touched;
	} views[] = {{s1, SDA1_START, SDA1_SECTORS, {}}, {s0, 0, DISK_SECTORS, {}}};
	// chunk c of a session as its snapshot shows it: the copy if preserved
	auto snapshot_chunk = [&](const view &v, sector_t c) {
		for (struct if_chunk *ic : queued(v.cs))
			if (ic->chunk == c)
				return chunk_data(ic);
		std::vector<unsigned char> now(CHUNK, 0);
		sector_t first = v.start + c * CHUNK_SECTORS;
		sector_t n = std::min<sector_t>(CHUNK_SECTORS, v.start + v.nr - first);
		w->disk->read(first << 9, now.data(), n << 9);
		return now;
	};
	auto old_chunk = [&](const view &v, sector_t c) {
		sector_t first = v.start + c * CHUNK_SECTORS;
		sector_t n = std::min<sector_t>(CHUNK_SECTORS, v.start + v.nr - first);
		std::vector<unsigned char> old = old_bytes(first << 9, n << 9);
		old.resize(CHUNK, 0);
		return old;
	};

	int i = 0;
	for (const area_write &r : rows) {
		SCOPED_TRACE(r.name);
		const sector_t base = r.partno == 1 ? SDA1_START : r.partno == 2 ? SDA2_START : 0;
		const sector_t ds = base + r.sector, de = ds + r.len / 512;
		std::vector<unsigned char> data(r.len, (unsigned char)(0xa0 + i++));
		ASSERT_EQ(do_bio(bd[r.partno], WRITE, r.sector, data.data(), r.len), 0);

		const std::vector<sector_t> *want[] = {&r.sda1_chunks, &r.sda_chunks};
		for (int k = 0; k < 2; k++) {
			view &v = views[k];
			v.touched.insert(want[k]->begin(), want[k]->end());
			std::set<sector_t> got;
			for (struct if_chunk *ic : queued(v.cs))
				got.insert(ic->chunk);
			EXPECT_EQ(got, v.touched) << (k ? "sda" : "sda1") << ": preserved chunks";
			// the snapshot around the write still holds the old bytes
			sector_t lo = std::max(ds, v.start), hi = std::min(de, v.start + v.nr);
			sector_t from = lo > v.start ? (lo - v.start) / CHUNK_SECTORS : 0;
			sector_t to = (std::max(hi, v.start) - v.start) / CHUNK_SECTORS;
			for (sector_t c = from ? from - 1 : 0; c <= to + 1 && c * CHUNK_SECTORS < v.nr; c++)
				EXPECT_TRUE(snapshot_chunk(v, c) == old_chunk(v, c)) << (k ? "sda" : "sda1") << " chunk " << c;
		}

		// records: exactly the written sectors inside each area, nothing elsewhere
		std::vector<std::tuple<u64, sector_t, sector_t>> want_rec, got_rec;
		for (const area &a : areas) {
			sector_t lo = std::max(ds, a.start), hi = std::min(de, a.start + a.nr);
			if (lo < hi)
				want_rec.emplace_back(a.minor, lo - a.start, hi - lo);
		}
		struct change_record *cr, *next;
		unsigned long flags;
		spin_lock_irqsave(&record_list_lock, flags);
		list_for_each_entry_safe(cr, next, &record_list, list) {
			got_rec.emplace_back(cr->minor, cr->start_sector, cr->num_sectors);
			list_del(&cr->list);
			put_change_record(cr);
			atomic_dec(&record_list_lenght);
		}
		spin_unlock_irqrestore(&record_list_lock, flags);
		std::sort(want_rec.begin(), want_rec.end());
		std::sort(got_rec.begin(), got_rec.end());
		EXPECT_EQ(got_rec, want_rec);
	}

	// every chunk of both snapshots, preserved or not
	for (const view &v : views)
		for (sector_t c = 0; c * CHUNK_SECTORS < v.nr; c++)
			ASSERT_TRUE(snapshot_chunk(v, c) == old_chunk(v, c)) << "chunk " << c << " of " << v.start;
	EXPECT_EQ(reason(s0), "");
	EXPECT_EQ(reason(s1), "");
}

// Two sessions on sda1 and one write over chunks 7 and 8. With the page tree
// each disk page is read once; without it (no tree node to be had) the
// order of the reads shows the first session's chunks come first.
struct two_case {
	const char *name;
	bool tree_fails;
	sectors reads;
};

TEST_F(Request, TwoSessionsCopyTheFirstSessionsChunksFirstAndShareThePages)
{
	const two_case cases[] = {
		{"page tree", false, {{sda1(7), CHUNK}, {sda1(8), CHUNK}}},
		{"no tree nodes", true, {{sda1(7), CHUNK}, {sda1(8), CHUNK}, {sda1(7), CHUNK}, {sda1(8), CHUNK}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *a = add_session(1);
		struct cow_session *b = add_session(1);
		int id = c.tree_fails ? ksim::fail_cache("mox_rb_cache") : 0;
		w->disk->clear_bio_log();
		size_t from = ksim::klog::size();
		std::vector<unsigned char> data(8192, 0x3c);
		ASSERT_EQ(do_bio(bd[1], WRITE, 7 * 128 + 124, data.data(), 8192), 0);
		if (id)
			ksim::fault_remove(id);
		EXPECT_EQ(disk_reads(), c.reads);
		EXPECT_EQ(ksim::klog::find("vlk: ERROR: Could not allocate rb page cache for chunk cache.", from) >= 0,
			  c.tree_fails);
		auto qa = queued(a), qb = queued(b);
		ASSERT_EQ(qa.size(), 2u);
		ASSERT_EQ(qb.size(), 2u);
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(qa[i]->chunk, 7u + i);
			EXPECT_EQ(chunk_data(qa[i]), old_bytes(sda1(7 + i) << 9, CHUNK));
			EXPECT_EQ(chunk_data(qb[i]), chunk_data(qa[i]));
		}
		EXPECT_EQ(reason(a), "");
		EXPECT_EQ(reason(b), "");
		release_session(b);
		release_session(a);
		// restore the old contents for the next row
		std::vector<unsigned char> old = old_bytes(sda1(7) << 9, 2 * CHUNK);
		w->disk->write(sda1(7) << 9, old.data(), old.size());
	}
}

// A second request meets chunk 5 while the first one's copy read is held in
// the paused disk: it sleeps without reaching the disk, then passes without
// a copy of its own. A read of an untouched chunk passes meanwhile.
TEST_F(Request, SecondRequestWaitsForTheCopyInFlightThenPasses)
{
	for (int rw : {WRITE, READ}) {
		SCOPED_TRACE(rw == WRITE ? "write" : "read");
		std::vector<unsigned char> old = old_bytes(sda1(5) << 9, CHUNK);
		w->disk->write(sda1(5) << 9, old.data(), old.size());
		struct cow_session *cs = add_session(1);
		w->disk->clear_bio_log();
		w->disk->pause();
		request_thread first, second, other;
		first.start(w->user, bd[1], WRITE, 5 * 128, 4096, 0x11);
		w->disk->wait_queued(1);
		second.start(w->user, bd[1], rw, 5 * 128 + 64, 4096, 0x22);
		await([&] { return second.asleep(); });

		struct if_chunk *ic = get_and_inc_if(cs, 5);
		ASSERT_NE(ic, nullptr);
		EXPECT_EQ(atomic_read(&ic->count), 3) << "the copier, the waiter and us";
		put_and_dec_if(cs, ic);
		EXPECT_EQ(w->disk->bio_log().size(), 1u) << "only the copy read reached the disk";

		other.start(w->user, bd[1], READ, 9 * 128, 4096, 0);
		w->disk->wait_queued(2);
		EXPECT_EQ(w->disk->bio_log().back().sector, sda1(9));

		w->disk->resume();
		first.join();
		second.join();
		other.join();
		EXPECT_EQ(first.err, 0);
		EXPECT_EQ(second.err, 0);
		EXPECT_EQ(disk_reads().front(), (std::pair<sector_t, unsigned>{sda1(5), CHUNK}));
		int chunk5_reads = 0;
		for (auto &r : disk_reads())
			chunk5_reads += r.first == sda1(5) && r.second == CHUNK;
		EXPECT_EQ(chunk5_reads, 1);
		auto q = queued(cs);
		ASSERT_EQ(q.size(), 1u);
		EXPECT_EQ(chunk_data(q[0]), old_bytes(sda1(5) << 9, CHUNK));
		EXPECT_EQ(get_and_inc_if(cs, 5), q[0]) << "in flight until the worker is done";
		put_and_dec_if(cs, q[0]);
		release_session(cs);
	}
}

size_t records()
{
	return (size_t)atomic_read(&record_list_lenght);
}

struct change_record last_record()
{
	struct change_record cr{};
	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	if (!list_empty(&record_list))
		cr = *list_entry(record_list.prev, struct change_record, list);
	spin_unlock_irqrestore(&record_list_lock, flags);
	return cr;
}

TEST_F(Request, WorkerThreadWritesAreNotHeldButRecorded)
{
	struct cow_session *cs = add_session(1, true);
	std::vector<unsigned char> data(4096, 0x99);

	w->as_agent([&] {
		ASSERT_EQ(add_cow_thread(), 0);
		EXPECT_EQ(do_bio(bd[1], WRITE, 3 * 128, data.data(), 4096), 0);
		remove_cow_thread();
	});
	EXPECT_TRUE(disk_reads().empty()) << "no copy for a worker's write";
	EXPECT_TRUE(queued(cs).empty());
	EXPECT_EQ(preserved(cs, 3), nullptr);
	EXPECT_EQ(records(), 1u);
	struct change_record cr = last_record();
	EXPECT_EQ(cr.start_sector, 3u * 128);
	EXPECT_EQ(cr.num_sectors, 8u);
	EXPECT_EQ(cr.minor, 1u);

	// The same write from an ordinary thread is held for its copy.
	w->as_user([&] { EXPECT_EQ(do_bio(bd[1], WRITE, 4 * 128, data.data(), 4096), 0); });
	EXPECT_EQ(disk_reads(), (sectors{{sda1(4), CHUNK}}));
	EXPECT_EQ(queued(cs).size(), 1u);
	EXPECT_EQ(records(), 2u);
	EXPECT_EQ(last_record().start_sector, 4u * 128);

	// Reads are not recorded.
	ASSERT_EQ(do_bio(bd[1], READ, 4 * 128, data.data(), 4096), 0);
	EXPECT_EQ(records(), 2u);
}

// A snapshot read is reading chunk 3 from the origin (its registration is
// in write_locks): an origin write to chunk 3 copies it, then waits for
// the read to finish before it reaches the disk.
TEST_F(Request, WriteWaitsForASnapshotReadOfItsChunk)
{
	struct cow_session *cs = add_session(1);
	struct rb_wl *rbwl = alloc_rb_wl();
	ASSERT_NE(rbwl, nullptr);
	rbwl->n = 3;
	rbwl->reads = 1;
	rbwl->writes = 0;
	atomic_set(&rbwl->done, 0);
	init_waitqueue_head(&rbwl->wait);
	unsigned long flags;
	spin_lock_irqsave(&cs->write_list_lock, flags);
	rb_instert_wl(&cs->write_locks, rbwl);
	spin_unlock_irqrestore(&cs->write_list_lock, flags);

	request_thread writer;
	writer.start(w->user, bd[1], WRITE, 3 * 128, 4096, 0x44);
	auto counted = [&] {
		spin_lock_irqsave(&cs->write_list_lock, flags);
		sector_t n = rbwl->writes;
		spin_unlock_irqrestore(&cs->write_list_lock, flags);
		return n;
	};
	await([&] { return counted() == 1 && queued(cs).size() == 1 && writer.asleep(); });
	EXPECT_FALSE(writer.done);
	EXPECT_TRUE(disk_writes().empty());
	EXPECT_EQ(chunk_data(queued(cs)[0]), old_bytes(sda1(3) << 9, CHUNK));

	// The read completes, as its completion does it.
	spin_lock_irqsave(&cs->write_list_lock, flags);
	rbwl->reads--;
	finish_read(rbwl);
	rb_erase(&rbwl->node, &cs->write_locks);
	rb_instert_wl(&cs->write_locked, rbwl);
	spin_unlock_irqrestore(&cs->write_list_lock, flags);

	writer.join();
	EXPECT_EQ(writer.err, 0);
	EXPECT_EQ(disk_writes(), (sectors{{sda1(3), 4096}}));
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locked)) << "the last writer frees the registration";
	EXPECT_TRUE(RB_EMPTY_ROOT(&cs->write_locks));
}

TEST_F(Request, ReadRegistrationsOrderByChunk)
{
	struct rb_root root = RB_ROOT;
	std::vector<struct rb_wl *> all;
	for (sector_t n : {50, 10, 90, 30, 70}) {
		struct rb_wl *r = alloc_rb_wl();
		r->n = n;
		rb_instert_wl(&root, r);
		all.push_back(r);
	}
	EXPECT_EQ(rb_serach_wl(&root, 70), all[4]);
	EXPECT_EQ(rb_serach_wl(&root, 10), all[1]);
	EXPECT_EQ(rb_serach_wl(&root, 11), nullptr);
	sector_t prev = 0;
	for (struct rb_node *n = rb_first(&root); n; n = rb_next(n)) {
		EXPECT_GT(rb_entry(n, struct rb_wl, node)->n, prev);
		prev = rb_entry(n, struct rb_wl, node)->n;
	}
	for (auto *r : all) {
		rb_erase(&r->node, &root);
		put_rbwl(r);
	}
}

TEST_F(Request, FinishedReadLetsWaitersGoAndLaterOnesPassAtOnce)
{
	struct rb_wl *rbwl = alloc_rb_wl();
	atomic_set(&rbwl->done, 0);
	init_waitqueue_head(&rbwl->wait);
	request_thread dummy;	// only for its task state
	std::atomic<bool> woke{false};
	ksim::thread t = ksim::thread_start(w->user, [&] {
		dummy.task = current;
		wait_for_read(rbwl);
		woke = true;
	});
	await([&] { return dummy.asleep(); });
	EXPECT_FALSE(woke);
	finish_read(rbwl);
	t.join();
	EXPECT_TRUE(woke);
	wait_for_read(rbwl);	// done already: returns at once
	put_rbwl(rbwl);
}

TEST_F(Request, NoSavedFunctionFailsTheRequestAndTheSessions)
{
	struct cow_session *cs = add_unhooked_session(1);
	struct ct_session *cts = alloc_cts_session();
	populate_cts_cs(cs, cts);
	start_cts(cts);
	cs->cts = cts;
	struct bio *bio = make_bio(bd[0], WRITE, sda1(2), 4096);
	int err = 0;
	bio->bi_private = &err;
	bio->bi_end_io = [](struct bio *b, unsigned int, int e) {
		*(int *)b->bi_private = e;
		return 0;
	};
	EXPECT_EQ(cow_request(w->disk->queue(), bio), 0);
	EXPECT_EQ(err, -EIO);
	EXPECT_EQ(bio->bi_size, 0u) << "ended over its whole size";
	EXPECT_EQ(reason(cs), "NO MRF");
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: could not find MRF."));
	EXPECT_EQ(records(), 0u);
	EXPECT_TRUE(w->disk->bio_log().empty());
	EXPECT_TRUE(queued(cs).empty());
	free_bio(bio);
}

// The first session cannot gather its second chunk: it fails and keeps no
// in-flight record; the other session's copies and the write go on.
TEST_F(Request, GatheringOutOfMemoryFailsOnlyThatSession)
{
	struct cow_session *a = add_session(1);
	struct cow_session *b = add_session(1);
	ksim::fault_rule r;
	r.kinds = ksim::FAULT_SLAB;
	r.name = "mox_chunk_list_cache";
	std::atomic<int> seen{0};
	r.pred = [&seen](const ksim::alloc_site &) {	// the entry for chunk 6, tried twice
		int n = ++seen;
		return n == 2 || n == 3;
	};
	int id = ksim::fail_alloc(r);
	std::vector<unsigned char> data(8192, 0x66);
	ASSERT_EQ(do_bio(bd[1], WRITE, 5 * 128 + 120, data.data(), 8192), 0);
	ksim::fault_remove(id);

	std::string msg = "vlk: ERROR: could not create affected chunks list for sector " +
			  std::to_string(sda1(5, 120)) + " + 8192.";
	EXPECT_TRUE(ksim::klog::contains(msg)) << msg;
	EXPECT_EQ(reason(a), "OUT OF MEMORY");
	EXPECT_TRUE(queued(a).empty());
	EXPECT_EQ(get_and_inc_if(a, 5), nullptr) << "the record made before the failure is gone";
	EXPECT_EQ(reason(b), "");
	EXPECT_EQ(queued(b).size(), 2u);
	EXPECT_EQ(disk_writes(), (sectors{{sda1(5, 120), 8192}}));

	// In error now: a's writes pass at once.
	drain(b);
	w->disk->clear_bio_log();
	ASSERT_EQ(do_bio(bd[1], WRITE, 40 * 128, data.data(), 4096), 0);
	EXPECT_EQ(queued(a).size(), 0u);
	EXPECT_EQ(queued(b).size(), 1u);
}

TEST_F(Request, CopyFailureKeepsItsReasonAndTheWriteStillPasses)
{
	struct cow_session *cs = add_session(1);
	w->disk->inject_error(sda1(8), 8, READ);
	std::vector<unsigned char> data(4096, 0x55);
	EXPECT_EQ(do_bio(bd[1], WRITE, 8 * 128 + 64, data.data(), 4096), 0);
	EXPECT_EQ(reason(cs), "COPY CHUNK ERROR");
	EXPECT_EQ(preserved(cs, 8), nullptr);
	EXPECT_EQ(get_and_inc_if(cs, 8), nullptr);
	EXPECT_TRUE(queued(cs).empty());
	EXPECT_EQ(disk_writes(), (sectors{{sda1(8, 64), 4096}}));
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}

TEST_F(Request, OtherPartitionsAndEmptyRequestsPassUntouched)
{
	struct cow_session *cs = add_session(1);
	std::vector<unsigned char> data(4096, 0x12);
	ASSERT_EQ(do_bio(bd[2], WRITE, 1024, data.data(), 4096), 0);
	EXPECT_TRUE(disk_reads().empty());
	EXPECT_TRUE(queued(cs).empty());
	EXPECT_EQ(disk_writes(), (sectors{{SDA2_START + 1024, 4096}}));
}

} // namespace
} // namespace cowpath
