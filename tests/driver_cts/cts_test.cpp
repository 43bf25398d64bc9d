// Change-tracking sessions: attach lookups, start, the write lookup, the
// disabling events, release of an unstarted session and unload.
#include "tests/driver_cts/cts_fixture.h"

#include "backupdriver/mrf.h"
#include "kernel/module/module.h"
#include "kernel/mm/fault.h"
#include "tests/support/driver_fixture.h"

namespace cts_test {
namespace {

using CtsSessions = CtsWorld;

// Counts instead of stopping at the first hit, so that a session listed twice does not pass as
// listed once.
int list_count(struct ct_session *cts)
{
	int n = 0;
	struct ct_session *cur;
	list_for_each_entry(cur, &ct_list_head, list)
		if (cur == cts)
			n++;
	return n;
}

TEST_F(CtsSessions, StartListsOnceInOrderAndAttachFindsTheSameArea)
{
	struct cow_session *cs = dsess::make_session(0);
	ASSERT_NE(cs, nullptr);
	dsess::set_origin(cs, 8, 0, SDA1_START, SDA1_LEN);
	cs->dev = w.dev(1);

	EXPECT_EQ(get_cts_session_cs(cs), nullptr);
	struct ct_session *cts = alloc_cts_session();
	ASSERT_NE(cts, nullptr);
	atomic_set(&cts->missed_write, 1);	// populate clears every flag
	atomic_set(&cts->started, 1);
	populate_cts_cs(cs, cts);
	EXPECT_EQ(cts->dev, w.dev(1));
	EXPECT_EQ(cts->major, 8);
	EXPECT_EQ(cts->first_minor, 0);
	EXPECT_EQ(cts->start_sect, SDA1_START);
	EXPECT_EQ(cts->nr_sects, SDA1_LEN);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(atomic_read(&cts->started), 0);
	EXPECT_EQ(get_cts_session_cs(cs), nullptr) << "not listed before its start";

	// The disk session is started first so that the order shows: starts append, so it stays at the
	// head. It also covers sda1, yet the lookup for cs must pass over it, because the area has to
	// match exactly and not merely contain the origin.
	struct ct_session *disk = started_cts(w.dev(0), 8, 0, 0, SDA_LEN);
	start_cts(cts);
	// Starting a listed session again must not add it again; linking the same node twice would
	// break the list.
	start_cts(cts);
	EXPECT_EQ(atomic_read(&cts->started), 1);
	EXPECT_EQ(list_count(cts), 1);
	EXPECT_EQ(list_first_entry(&ct_list_head, struct ct_session, list), disk);
	EXPECT_EQ(get_cts_session_cs(cs), cts);

	// same disk and start, other length: another area
	cs->part.nr_sects = SDA1_LEN - 1;
	EXPECT_EQ(get_cts_session_cs(cs), nullptr);
	put_cow_session(cs);
}

// What the queue holds, oldest first, as (minor, start, sectors); emptied.
struct queued_record {
	u64 minor;
	sector_t start, num;
	bool operator==(const queued_record &o) const
	{
		return minor == o.minor && start == o.start && num == o.num;
	}
};

std::ostream &operator<<(std::ostream &os, const queued_record &r)
{
	return os << "(" << r.minor << ", " << r.start << " +" << r.num << ")";
}

std::vector<queued_record> take_records()
{
	std::vector<queued_record> v;
	struct change_record *cr, *next;
	unsigned long flags;
	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(cr, next, &record_list, list) {
		v.push_back({cr->minor, cr->start_sector, cr->num_sectors});
		list_del(&cr->list);
		put_change_record(cr);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
	return v;
}

// A write reaches every enabled area it overlaps, wherever it starts, and
// each record holds only the write's sectors inside its area.
TEST_F(CtsSessions, AWriteIsRecordedForEveryAreaItOverlaps)
{
	struct ct_session *part = sda1_cts();
	struct ct_session *disk = started_cts(w.dev(0), 8, 0, 0, SDA_LEN);
	ksim::simdisk_options o;
	o.name = "sdb";
	o.first_minor = 16;
	o.sectors = 4096;
	ksim::simdisk *sdb = ksim::simdisk::create(o);
	ASSERT_NE(sdb, nullptr);
	struct block_device *sdb_bdev = open_dev(sdb->dev(0));
	ASSERT_NE(sdb_bdev, nullptr);
	const sector_t end1 = SDA1_START + SDA1_LEN;

	struct row {
		const char *name;
		struct block_device *bdev;
		sector_t sector;
		unsigned int size;
		std::vector<queued_record> want;	// in list order: sda1, then sda
	} rows[] = {
		{"inside sda1", sda, 3000, 4096, {{1, 3000 - SDA1_START, 8}, {0, 3000, 8}}},
		{"first sector of sda1", sda, SDA1_START, 512, {{1, 0, 1}, {0, SDA1_START, 1}}},
		{"ends at sda1's first sector", sda, SDA1_START - 8, 4096, {{0, SDA1_START - 8, 8}}},
		{"runs into sda1", sda, SDA1_START - 4, 4096, {{1, 0, 4}, {0, SDA1_START - 4, 8}}},
		{"runs out of sda1", sda, end1 - 2, 4096, {{1, SDA1_LEN - 2, 2}, {0, end1 - 2, 8}}},
		{"first sector past sda1", sda, end1, 512, {{0, end1, 1}}},
		{"over all of sda1", sda, 2000, (unsigned)(end1 + 12 - 2000) * 512,
		 {{1, 0, SDA1_LEN}, {0, 2000, end1 + 12 - 2000}}},
		{"partial last sector counts", sda, 3000, 4097, {{1, 3000 - SDA1_START, 9}, {0, 3000, 9}}},
		{"empty", sda, 3000, 0, {}},
		{"just past the disk", sda, SDA_LEN, 512, {}},
		{"other disk of major 8", sdb_bdev, 10, 4096, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = r.bdev;
		bio->bi_sector = r.sector;
		bio->bi_size = r.size;
		bio->bi_rw = WRITE;
		down(&session_list_lock);
		int n = record_area_changes(bio);
		up(&session_list_lock);
		bio_put(bio);
		EXPECT_EQ(n, (int)r.want.size());
		EXPECT_EQ(take_records(), r.want);
	}

	// sda1 disabled: the disk still records the same write, sda1 nothing
	cts_set_error(part);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = sda;
	bio->bi_sector = 3000;
	bio->bi_size = 4096;
	bio->bi_rw = WRITE;
	down(&session_list_lock);
	EXPECT_EQ(record_area_changes(bio), 1);
	up(&session_list_lock);
	EXPECT_EQ(take_records(), (std::vector<queued_record>{{0, 3000, 8}}));
	// and an origin write recorded for an area it misses makes no record
	record_change(disk, bio, 0);
	bio->bi_sector = SDA_LEN;
	record_change(disk, bio, 0);
	EXPECT_EQ(take_records(), (std::vector<queued_record>{{0, 3000, 8}}));
	bio_put(bio);

	close_dev(sdb_bdev);
	sdb->destroy();
}

TEST_F(CtsSessions, SetErrorLogsEachTimeAndTakesNull)
{
	struct ct_session *cts = sda1_cts();
	size_t mark = ksim::klog::size();
	cts_set_error(nullptr);
	cts_clear_error(nullptr);
	EXPECT_EQ(ksim::klog::size(), mark);

	// The second call finds missed_write already set and still logs, so the count below is 2. The
	// line gives major.first_minor[start+length].
	cts_set_error(cts);
	cts_set_error(cts);
	EXPECT_EQ(klog_count_from("vlk: INFO: CTS has been disabled 8.0[2048+61440]", mark), 2u);
	EXPECT_EQ(any_cts_has_error(), 1);
	cts_clear_error(cts);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(any_cts_has_error(), 0);
}

// ErrorCTS: one line per started session, and collections see it.
TEST_F(CtsSessions, ErrorCtsDisablesEveryStartedSession)
{
	struct ct_session *a = sda1_cts();
	struct ct_session *b = started_cts(w.dev(2), 8, 0, 63488, 67584);
	struct ct_session *idle = unlisted_cts(w.dev(0), 8, 0, 0, SDA_LEN);
	int fd = open_control();

	size_t mark = ksim::klog::size();
	w.as_agent([&] { EXPECT_EQ(vlk_cmd(fd, VLK_ERROR_CTS, nullptr), 0); });
	EXPECT_EQ(klog_count_from("vlk: INFO: CTS has been disabled", mark), 2u);
	EXPECT_EQ(klog_count_from("CTS has been disabled 8.0[63488+67584]", mark), 1u);
	EXPECT_EQ(atomic_read(&a->missed_write), 1);
	EXPECT_EQ(atomic_read(&b->missed_write), 1);
	EXPECT_EQ(atomic_read(&idle->missed_write), 0) << "not started, not listed";

	collected c = collect(fd, 0);
	EXPECT_EQ(c.ret, 0);
	EXPECT_EQ(c.tracking, 0);

	// the next start of one area re-enables it; the other still spoils tracking
	cts_clear_error(a);
	EXPECT_EQ(collect(fd, 0).tracking, 0);
	cts_clear_error(b);
	EXPECT_EQ(collect(fd, 0).tracking, 1);
	close_control(fd);
}

// No memory for a record: one message, no record, tracking 0 until restart.
TEST_F(CtsSessions, RecordWithoutMemoryDisablesTheSession)
{
	struct ct_session *cts = sda1_cts();
	int fd = open_control();

	// Record allocations fail until the rule is removed. The first write makes two attempts and
	// then disables the session; the second write finds it disabled and makes none, so the hits
	// stay at 2.
	int rule = ksim::fail_alloc({ .kinds = ksim::FAULT_SLAB | ksim::FAULT_KMALLOC,
				      .name = "mox_record_cache" });
	size_t mark = ksim::klog::size();
	write_at(cts, sda, 3000, 4096);
	write_at(cts, sda, 3008, 4096);
	EXPECT_EQ(ksim::fault_hits(rule), 2u) << "alloc_common tries once more";
	ksim::fault_remove(rule);
	EXPECT_EQ(klog_count_from("vlk: INFO: CTS has been disabled 8.0[2048+61440]", mark), 1u)
		<< "a disabled session does not try again";
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);

	collected c = collect(fd, 0);
	EXPECT_EQ(c.tracking, 0);
	EXPECT_EQ(c.inqueue, 0);

	// The collection above has already reported the loss, so clearing the flag is enough for the
	// next one to give tracking 1.
	cts_clear_error(cts);
	write_at(cts, sda, 3000, 4096);
	c = collect(fd, 1);
	EXPECT_EQ(c.ret, 1);
	EXPECT_EQ(c.tracking, 1);
	close_control(fd);
}

// A record held no longer, wherever its session stands.
TEST_F(CtsSessions, RecordOfALaterDisabledSessionReportsTrackingZero)
{
	struct row {
		const char *name;
		bool listed;
		int tracking_after;	// of the next, empty collection
	} rows[] = {
		{ "listed session", true, 0 },
		{ "unlisted session", false, 1 },
	};
	int fd = open_control();
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct ct_session *cts = r.listed ? started_cts(w.dev(2), 8, 0, 63488, 67584)
						  : unlisted_cts(w.dev(1), 8, 0, SDA1_START, SDA1_LEN);
		write_at(cts, sda, cts->start_sect + 100, 512);
		cts_set_error(cts);
		collected c = collect(fd, 1);
		EXPECT_EQ(c.ret, 1);
		EXPECT_EQ(c.tracking, 0);
		EXPECT_EQ(collect(fd, 0).tracking, r.tracking_after);
		cts_clear_error(cts);
	}
	close_control(fd);
}

// Passes requests on below the hook.
int pass_hook(request_queue_t *q, struct bio *bio)
{
	make_request_fn *saved = get_mrf_fn(bio->bi_bdev);
	return saved ? saved(q, bio) : 0;
}

// Hook claim and reference as attach and start take them.
void attach_hook(struct ct_session *cts, struct saved_mrf *smrf)
{
	// Adds one reference and one claim for the session. In the release test both counts go from 1
	// to 2 here and back to 1 when the session is put.
	grab_smrf(smrf);
	cts->smrf = smrf;
	atomic_set(&cts->mapped, 1);
	inc_mapped(smrf);
}

// A session whose snapshot never started goes with its claim and reference;
// a started one stays listed.
TEST_F(CtsSessions, PutReleasesOnlyAnUnstartedSession)
{
	make_request_fn *original = w.disk->queue()->make_request_fn;
	struct saved_mrf *smrf = get_smrf(sda);	// the snapshot session's reference
	ASSERT_NE(smrf, nullptr);
	ASSERT_EQ(set_mrf(smrf, sda, pass_hook), 0);	// its claim

	// Built with make_cts, not unlisted_cts, because the test releases it itself and TearDown must
	// not do so again.
	struct ct_session *cts = make_cts(w.dev(1), 8, 0, SDA1_START, SDA1_LEN);
	attach_hook(cts, smrf);
	EXPECT_EQ(atomic_read(&smrf->count), 2);
	EXPECT_EQ(atomic_read(&smrf->mapped), 2);

	struct ct_session *listed = sda1_cts();
	put_cts_session(listed);
	EXPECT_EQ(list_count(listed), 1);

	// The order of the writes fixes the order of the records: the first belongs to the session
	// about to be released, the second to the listed one. The release must clear the pointer in
	// the first and leave the second alone, or a later collection would read a freed session.
	write_at(cts, sda, 4000, 4096);
	write_at(listed, sda, 4000, 4096);
	put_cts_session(cts);
	struct change_record *cr = list_first_entry(&record_list, struct change_record, list);
	EXPECT_EQ(cr->cts, nullptr) << "the released session's record forgets it";
	cr = list_entry(cr->list.next, struct change_record, list);
	EXPECT_EQ(cr->cts, listed);
	EXPECT_EQ(atomic_read(&smrf->count), 1);
	EXPECT_EQ(atomic_read(&smrf->mapped), 1);
	EXPECT_EQ(w.disk->queue()->make_request_fn, pass_hook) << "the snapshot's claim holds";

	EXPECT_EQ(unset_mrf(smrf), 0);
	EXPECT_EQ(w.disk->queue()->make_request_fn, original);
	put_smrf(smrf);
	put_cts_session(nullptr);
}

// clear_all_cts: the sessions of registered snapshot sessions only.
TEST_F(CtsSessions, ClearAllMarksTheSessionsOfRegisteredSnapshots)
{
	struct ct_session *tracked = sda1_cts();
	// Started but tied to no snapshot session, so its flag must stay 0. The session named plain
	// covers the opposite case, a registered snapshot without tracking.
	struct ct_session *other = started_cts(w.dev(2), 8, 0, 63488, 67584);
	struct cow_session *cs = dsess::make_session(0);
	ASSERT_NE(cs, nullptr);
	struct cow_session *plain = dsess::make_session(0);
	ASSERT_NE(plain, nullptr);
	cs->cts = tracked;
	dsess::register_session(cs);
	dsess::register_session(plain);

	size_t mark = ksim::klog::size();
	clear_all_cts();
	EXPECT_EQ(ksim::klog::size(), mark) << "without a message";
	EXPECT_EQ(atomic_read(&tracked->missed_write), 1);
	EXPECT_EQ(atomic_read(&other->missed_write), 0);

	// Unregister first so that the sessions can no longer be found, then wait for their present
	// users to leave, and only then release them.
	dsess::unregister_session(plain);
	dsess::unregister_session(cs);
	EXPECT_TRUE(dsess::wait_no_users(plain));
	EXPECT_TRUE(dsess::wait_no_users(cs));
	put_cow_session(plain);
	put_cow_session(cs);
}

// Unload: every listed session goes with its claim; queued records and a
// waiting collector are let go; nothing reads a released session.
TEST_F(CtsSessions, UnloadReleasesSessionsHooksAndRecords)
{
	make_request_fn *original = w.disk->queue()->make_request_fn;
	struct saved_mrf *smrf = get_smrf(sda);
	ASSERT_NE(smrf, nullptr);
	ASSERT_EQ(set_mrf(smrf, sda, pass_hook), 0);
	struct ct_session *part = sda1_cts();
	struct ct_session *disk = started_cts(w.dev(0), 8, 0, 0, SDA_LEN);
	// With the snapshot's own share the hook now gets up to three claims. One goes below and two
	// remain, so pass_hook must stay on the queue until both tracking sessions are released.
	attach_hook(part, smrf);
	attach_hook(disk, smrf);
	// the snapshot session stopped: its claim and reference are gone
	EXPECT_EQ(unset_mrf(smrf), 0);
	put_smrf(smrf);
	EXPECT_EQ(w.disk->queue()->make_request_fn, pass_hook);

	write_at(part, sda, 4000, 4096);
	write_at(disk, sda, 100, 4096);

	int fd = open_control();
	collected waited;
	// Ten records are asked for and two are queued; the test relies on the collector sleeping in
	// that state, so that the unload has a waiter to wake.
	ksim::thread t = w.agent_thread([&] { waited = collect_v2(fd, 10); });
	wait_until_collector_sleeps(t);

	w.as_agent([&] { EXPECT_EQ(vlk_cmd(fd, VLK_UNLOAD, nullptr), 0); });
	// Returns only if the unload has let the collector go; otherwise the test would hang here.
	t.join();
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(w.disk->queue()->make_request_fn, original) << "hook removed";
	// the collector took nothing or records of released sessions, never more
	EXPECT_GE(waited.ret, 0);
	EXPECT_LE(waited.ret, 2);
	if (waited.ret > 0) {
		EXPECT_EQ(waited.tracking, 0);
	}
	EXPECT_EQ(waited.inqueue, 0);

	collected c = collect(fd, 0);
	EXPECT_EQ(c.ret, 0);
	EXPECT_EQ(c.inqueue, 0);
	close_control(fd);
}

// The records queued at unload belong to no session once it has run.
TEST_F(CtsSessions, RecordsForgetTheirSessionsBeforeRelease)
{
	struct ct_session *cts = sda1_cts();
	write_at(cts, sda, 4000, 4096);
	// Called directly, this leaves the record queued, whereas the unload command ends with an
	// empty queue. That is what lets the test see the cleared pointer.
	stop_all_cts();
	EXPECT_TRUE(list_empty(&ct_list_head));
	ASSERT_EQ(atomic_read(&record_list_lenght), 1);
	struct change_record *cr = list_first_entry(&record_list, struct change_record, list);
	EXPECT_EQ(cr->cts, nullptr);

	int fd = open_control();
	collected c = collect(fd, 1);
	EXPECT_EQ(c.ret, 1);
	EXPECT_EQ(c.tracking, 0) << "nothing tracks the area any more";
	close_control(fd);
}

// Starts append while commands and the write path walk the list. The
// walkers run before the first start, and every start waits until both have
// walked again, so each walk meets a list that is still growing.
TEST_F(CtsSessions, WalkersMeetStartsSafely)
{
	constexpr int n = 64;
	std::vector<struct ct_session *> made;
	for (int i = 0; i < n; i++)
		made.push_back(make_cts(MKDEV(8, 1), 8, 0, 1000 * (sector_t)i, 1000));
	std::atomic<bool> done{false};
	std::atomic<long> command_walks{0}, write_walks{0}, found_last{0};

	ksim::thread commands = w.user_thread([&] {
		while (!done) {
			EXPECT_EQ(any_cts_has_error(), 0);
			command_walks++;
		}
	});
	ksim::thread writes = w.user_thread([&] {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = sda;
		bio->bi_sector = 1000 * (n - 1) + 10;
		bio->bi_size = 512;
		bio->bi_rw = WRITE;
		while (!done) {
			down(&session_list_lock);
			int found = record_area_changes(bio);
			up(&session_list_lock);
			EXPECT_LE(found, 1);
			if (found)
				found_last++;
			write_walks++;
		}
		bio_put(bio);
	});
	auto both_walk_again = [&] {
		long c = command_walks.load(), wr = write_walks.load();
		return dsess::wait_until([&] { return command_walks.load() > c && write_walks.load() > wr; });
	};
	ksim::thread starter = w.user_thread([&] {
		EXPECT_TRUE(both_walk_again()) << "the walkers never ran";
		for (struct ct_session *cts : made) {
			start_cts(cts);
			if (!both_walk_again()) {
				ADD_FAILURE() << "the walkers stopped walking";
				break;
			}
		}
		done = true;
	});
	starter.join();
	commands.join();
	writes.join();
	EXPECT_GT(command_walks.load(), n);
	EXPECT_GT(write_walks.load(), n);
	EXPECT_GT(found_last.load(), 0) << "the last area was found once started";

	int i = 0;
	struct ct_session *cts;
	list_for_each_entry(cts, &ct_list_head, list) {
		ASSERT_LT(i, n);
		EXPECT_EQ(cts, made[i]) << "in the order of their starts";
		i++;
	}
	EXPECT_EQ(i, n);
}

// Removal frees sessions and records; the next load starts with none.
TEST_F(CtsSessions, ReloadStartsEmpty)
{
	// Leaves two listed sessions with a queued record each for the removal to free.
	write_at(sda1_cts(), sda, 4000, 4096);
	write_at(started_cts(w.dev(0), 8, 0, 0, SDA_LEN), sda, 100, 4096);
	ASSERT_EQ(ksim::rmmod("vlkdriver"), 0);
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);

	struct ct_session *cts = sda1_cts();
	// 2148 is a disk sector; less the partition start of 2048 it is reported as 100.
	write_at(cts, sda, 2148, 4096);
	int fd = open_control();
	collected c = collect(fd, 1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].start_sector, 100u);
	EXPECT_EQ(c.tracking, 1);
	close_control(fd);
}

} // namespace
} // namespace cts_test
