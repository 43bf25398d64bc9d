// Session registry lookups, users counts, failure state and release.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_tree.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/genhd.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/lib/string.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "tests/support/driver_fixture.h"

namespace {

// A disk and a bio on it, as the request function sees them after the
// partition remap.
struct disk_bio {
	// Zeroed, so members a test does not set are 0 or null.
	struct gendisk disk = {};
	struct block_device bdev = {};
	struct bio bio = {};

	// Links bio to bdev to disk by pointers into this same object, so it must not be copied: a
	// copy would still point at the first one's members. The default size is 8 sectors.
	disk_bio(int major, int first_minor, sector_t sector, unsigned int size = 4096)
	{
		disk.major = major;
		disk.first_minor = first_minor;
		bdev.bd_disk = &disk;
		bio.bi_bdev = &bdev;
		bio.bi_sector = sector;
		bio.bi_size = size;
	}
};

// Sessions made with add() are owned by the fixture, and the count of live objects must return to
// its starting value after each test.
class Registry : public ::testing::Test {
protected:
	void SetUp() override
	{
		base_ = dsess::live_objects();
		dsess::registry_init();
	}
	void TearDown() override
	{
		// A session leaves the registry before its memory goes, so that the list never holds a
		// freed entry.
		for (struct cow_session *cs : made_) {
			dsess::unregister_session(cs);
			put_cow_session(cs);
		}
		EXPECT_EQ(dsess::live_objects(), base_);
	}
	// a registered session on disk (major, first_minor) over [start, start + nr]
	struct cow_session *add(int id, int major, int first_minor, sector_t start, sector_t nr)
	{
		// invalidate_session writes its reason into errorMsg, which is the one optional member
		// these tests need.
		struct cow_session *cs = dsess::make_session(dsess::HAVE_ERRORMSG);
		EXPECT_NE(cs, nullptr);
		// nr is a count: start 2048 with nr 4096 makes 6143 the last sector of the origin.
		dsess::set_origin(cs, major, first_minor, start, nr);
		cs->clone_id = id;
		dsess::register_session(cs);
		made_.push_back(cs);
		return cs;
	}
	// Copies the session pointers in list order. The nodes stay on the list and keep their counts,
	// so the caller still has to call put_cow_sessions.
	static std::vector<struct cow_session *> take(struct list_head *head)
	{
		std::vector<struct cow_session *> v;
		struct session_node *node;
		list_for_each_entry(node, head, list)
			v.push_back(node->cs);
		return v;
	}
	long base_ = 0;
	std::vector<struct cow_session *> made_;
};

// A bio reaches the session when any of its sectors lies in the origin,
// wherever it starts; disk major and first minor must match.
TEST_F(Registry, BioMatchesWhereItOverlaps)
{
	// The origin covers sectors 2048 to 6143.
	struct cow_session *cs = add(1, 8, 0, 2048, 4096);
	// A match follows from the sector range. At 2040, 4096 bytes end with sector 2047 and miss; at
	// 2041 they reach 2048 and hit. At 2047, 513 bytes round up to two sectors, the second of
	// which is 2048.
	struct row {
		int major, first_minor;
		sector_t sector;
		unsigned int size;
		bool match;
	} rows[] = {
		{8, 0, 2040, 4096, false},	// ends at the first sector
		{8, 0, 2041, 4096, true},	// runs into it
		{8, 0, 2048, 512, true},
		{8, 0, 4000, 4096, true},
		{8, 0, 6143, 512, true},	// the last sector
		{8, 0, 6140, 65536, true},	// runs out of it
		{8, 0, 6144, 512, false},	// the first sector past it
		{8, 0, 1000, 8 * 1024 * 1024, true},	// over all of it
		{8, 0, 4000, 0, false},		// no sectors at all
		{8, 0, 2047, 513, true},	// a partial last sector counts
		{9, 0, 2048, 4096, false},
		{8, 16, 2048, 4096, false},
	};
	for (const row &r : rows) {
		disk_bio db(r.major, r.first_minor, r.sector, r.size);
		LIST_HEAD(head);
		int n = get_cow_sessions(&db.bio, &head);
		EXPECT_EQ(n, r.match ? 1 : 0) << "(" << r.major << "," << r.first_minor << ") sector " << r.sector
					      << " + " << r.size;
		// Each node on the list holds one users count on its session, and put_cow_sessions gives
		// it back along with the node.
		EXPECT_EQ(get_users(cs), r.match ? 1u : 0u);
		put_cow_sessions(&head);
		EXPECT_TRUE(list_empty(&head));
		EXPECT_EQ(get_users(cs), 0u);
	}
}

TEST_F(Registry, SessionsInRegistryOrder)
{
	struct cow_session *a = add(1, 8, 0, 0, 1000);
	add(2, 8, 0, 5000, 1000);
	struct cow_session *c = add(3, 8, 0, 500, 1000);
	// Covers sectors 600 to 607, which lie in the first and third sessions but not in the second,
	// which starts at 5000.
	disk_bio db(8, 0, 600);
	LIST_HEAD(head);

	EXPECT_EQ(get_cow_sessions(&db.bio, &head), 2);
	EXPECT_EQ(take(&head), (std::vector<struct cow_session *>{a, c}));
	put_cow_sessions(&head);
}

TEST_F(Registry, CheckBioNamesMissingLink)
{
	// Major and first minor are 0 so that the zeroed disk of the last row matches this session.
	struct cow_session *cs = add(1, 0, 0, 0, 100);
	struct gendisk disk = {};
	struct block_device bdev = {};
	struct bio bio = {};
	// Each row completes one more link of the chain from the bio to the disk. ok is used twice: as
	// the result of check_bio and as the number of sessions found.
	struct row {
		const char *name;
		struct bio *bio;
		struct block_device *bdev;
		struct gendisk *disk;
		const char *msg;
		int ok;
	} rows[] = {
		{"no bio", nullptr, nullptr, nullptr, "vlk: ERROR: NO: bio", 0},
		{"no bdev", &bio, nullptr, nullptr, "vlk: ERROR: NO: bio->bi_bdev", 0},
		{"no disk", &bio, &bdev, nullptr, "vlk: ERROR: NO: bio->bi_bdev->bd_disk", 0},
		{"major 0", &bio, &bdev, &disk, "vlk: ERROR: NO: bio->bi_bdev->bd_disk->major", 1},
	};
	for (const row &r : rows) {
		ksim::klog::clear();
		bio.bi_bdev = r.bdev;
		bio.bi_size = 4096;
		bdev.bd_disk = r.disk;
		EXPECT_EQ(check_bio(r.bio), r.ok) << r.name;
		// Read before get_cow_sessions runs, so the single expected line is the one from
		// check_bio.
		auto lines = ksim::klog::lines();
		ASSERT_EQ(lines.size(), 1u) << r.name;
		EXPECT_EQ(lines[0].level, 3) << r.name;
		EXPECT_EQ(lines[0].text, r.msg) << r.name;

		// a chain without a disk matches nothing; major 0 is only reported
		LIST_HEAD(head);
		EXPECT_EQ(get_cow_sessions(r.bio, &head), r.ok) << r.name;
		put_cow_sessions(&head);
	}
	EXPECT_EQ(get_users(cs), 0u);
}

// A failed or stopping session is left out of the request path only.
TEST_F(Registry, FailedSessionFoundByIdAndByWalk)
{
	struct cow_session *failed = add(4, 8, 0, 0, 1000);
	struct cow_session *stopping = add(5, 8, 0, 0, 1000);
	struct cow_session *good = add(6, 8, 0, 0, 1000);
	// Failure and stopping are separate states: this call marks the session failed, while the next
	// line sets sd directly, as for a session being stopped.
	invalidate_session(failed, "NO MRF");
	atomic_set(&stopping->sd, 1);

	disk_bio db(8, 0, 10);
	LIST_HEAD(head);
	// All three sessions cover the sector, so the state alone decides which one is returned.
	EXPECT_EQ(get_cow_sessions(&db.bio, &head), 1);
	EXPECT_EQ(take(&head), std::vector<struct cow_session *>{good});
	put_cow_sessions(&head);

	// A lookup by id finds a session whatever its state.
	EXPECT_EQ(get_cow_session_by_id(4), failed);
	EXPECT_EQ(get_cow_session_by_id(5), stopping);
	EXPECT_EQ(get_cow_session_by_id(7), nullptr);
	EXPECT_EQ(get_users(failed), 0u);	// by id takes no count

	// The walk returns failed and stopping sessions as well, and takes a count on each.
	EXPECT_EQ(get_all_sessions(&head), 3);
	EXPECT_EQ(take(&head), (std::vector<struct cow_session *>{failed, stopping, good}));
	EXPECT_EQ(get_users(failed), 1u);
	put_cow_sessions(&head);
	EXPECT_EQ(get_users(failed), 0u);
}

// Picks the node allocation by its exact size. Another kmalloc of the same size would match too.
static bool is_session_node(const ksim::alloc_site &s)
{
	return s.kind == ksim::FAULT_KMALLOC && s.size == sizeof(struct session_node);
}

TEST_F(Registry, NodeAllocationRetriedOnce)
{
	struct cow_session *cs = add(1, 8, 0, 0, 1000);
	// With true as the last argument the fault fires once, so a second attempt can succeed.
	int id = ksim::fail_when(is_session_node, true);

	struct session_node *node = get_session_node(cs);
	ASSERT_NE(node, nullptr);
	// One hit and a usable node together show that the allocation was tried again.
	EXPECT_EQ(ksim::fault_hits(id), 1u);
	EXPECT_EQ(node->cs, cs);
	EXPECT_EQ(get_users(cs), 1u);
	put_session_node(node);
	EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(Registry, NodeAllocationFailure)
{
	struct cow_session *a = add(1, 8, 0, 0, 1000);
	struct cow_session *b = add(2, 8, 0, 0, 1000);
	// This fault stays armed, so the retry fails as well.
	int id = ksim::fail_when(is_session_node);

	// On its own a failed node takes no count and leaves the session's state alone.
	EXPECT_EQ(get_session_node(a), nullptr);
	EXPECT_EQ(get_users(a), 0u);
	EXPECT_FALSE(is_error(a));

	// the watchdog's walk only leaves them out
	LIST_HEAD(head);
	EXPECT_EQ(get_all_sessions(&head), 0);
	// One line for each session left out by the walk; the direct call above added none.
	EXPECT_EQ(ksim::klog::count("vlk: ERROR: Could not allocate session node!"), 2u);
	EXPECT_FALSE(is_error(a));
	EXPECT_FALSE(is_error(b));

	// the write path also fails them: their chunks go unpreserved
	disk_bio db(8, 0, 10);
	// In contrast to the walk, this path invalidates each session it could not list, which the
	// error texts below show.
	EXPECT_EQ(get_cow_sessions(&db.bio, &head), 0);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_EQ(ksim::klog::count("vlk: ERROR: Could not allocate session node!"), 4u);
	EXPECT_STREQ(a->errorMsg, "OUT OF MEMORY");
	EXPECT_STREQ(b->errorMsg, "OUT OF MEMORY");
	EXPECT_EQ(get_users(a), 0u);
	EXPECT_EQ(get_users(b), 0u);
	// The rule would otherwise go on failing node allocations in later tests.
	ksim::fault_remove(id);
}

TEST(Users, CountNeverBelowZero)
{
	struct cow_session *cs = dsess::make_session(0);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(get_users(cs), 0u);
	inc_users(cs);
	inc_users(cs);
	EXPECT_EQ(get_users(cs), 2u);
	dec_users(cs);
	dec_users(cs);
	// One more decrement than there were increments: the count must stay at 0 and not wrap round
	// to a huge unsigned value.
	dec_users(cs);
	EXPECT_EQ(get_users(cs), 0u);
	// Counting resumes from 0, so the surplus decrement leaves no debt behind.
	inc_users(cs);
	EXPECT_EQ(get_users(cs), 1u);
	put_cow_session(cs);
}

TEST(Invalidate, FirstReasonStays)
{
	struct cow_session *cs = dsess::make_session(dsess::HAVE_ERRORMSG);
	ASSERT_NE(cs, nullptr);
	EXPECT_TRUE(is_valid_session(cs));
	EXPECT_FALSE(is_error(cs));
	EXPECT_STREQ(cs->errorMsg, "");

	// The first call records the reason, and the second must leave that text alone.
	invalidate_session(cs, "NO COPY");
	invalidate_session(cs, "OUT OF MEMORY");
	EXPECT_TRUE(is_error(cs));
	EXPECT_FALSE(is_valid_session(cs));
	EXPECT_STREQ(cs->errorMsg, "NO COPY");
	// A null session is accepted and ignored.
	invalidate_session(nullptr, "NO MRF");
	put_cow_session(cs);
}

TEST(Invalidate, StoppingIsNotValidButNotError)
{
	struct cow_session *cs = dsess::make_session(dsess::HAVE_ERRORMSG);
	ASSERT_NE(cs, nullptr);
	// is_valid_session looks at both the stopping flag and the error, is_error at the error alone.
	atomic_set(&cs->sd, 1);
	EXPECT_FALSE(is_valid_session(cs));
	EXPECT_FALSE(is_error(cs));
	put_cow_session(cs);
}

TEST(Invalidate, ReasonCutToBuffer)
{
	struct cow_session *cs = dsess::make_session(dsess::HAVE_ERRORMSG);
	ASSERT_NE(cs, nullptr);
	// Must be longer than the error buffer, or nothing would be cut.
	std::string longer(400, 'x');
	invalidate_session(cs, longer.c_str());
	// The last byte of the buffer is kept for the terminator.
	EXPECT_EQ(std::string(cs->errorMsg), std::string(SESSION_ERROR_SIZE - 1, 'x'));
	put_cow_session(cs);
}

// Failures from many processors at once leave exactly one whole reason.
TEST(Invalidate, ConcurrentCallersLeaveOneReason)
{
	constexpr int kThreads = 16;
	ksim::process *p = ksim::process_create("host");
	// Each reason repeats its own letter 200 times, so a text mixed from two callers equals none
	// of them. The reasons must also fit the error buffer, since a cut one would not be found in
	// the set.
	std::vector<std::string> reasons;
	for (int i = 0; i < kThreads; i++)
		reasons.push_back("REASON " + std::string(200, char('a' + i)));

	// A race may not show up in a single pass, so each round tries again with a new session.
	for (int round = 0; round < 20; round++) {
		struct cow_session *cs = dsess::make_session(dsess::HAVE_ERRORMSG);
		ASSERT_NE(cs, nullptr);
		// A starting gate: each thread adds itself and spins until all 16 have arrived, so that
		// the calls to invalidate_session fall close together.
		std::atomic<int> ready{0};
		std::vector<ksim::thread> threads;
		for (int i = 0; i < kThreads; i++) {
			// i and cs are captured by value because i changes while threads are still starting.
			// The rest can be captured by reference, as the threads are joined before the round
			// ends.
			threads.push_back(ksim::thread_start(p, [&, i, cs] {
				ready++;
				while (ready.load() < kThreads)
					cond_resched();
				invalidate_session(cs, reasons[i].c_str());
			}));
		}
		// errorMsg is read below without a lock, so every writer has to be finished first.
		for (auto &t : threads)
			t.join();
		EXPECT_EQ(atomic_read(&cs->error), 1);
		std::set<std::string> all(reasons.begin(), reasons.end());
		EXPECT_EQ(all.count(cs->errorMsg), 1u) << "round " << round << ": " << cs->errorMsg;
		put_cow_session(cs);
	}
}

TEST(MoxProcess, ByCommandPrefix)
{
	struct row {
		const char *comm;
		bool mox;
	} rows[] = {
		{"mox-agent", true}, {"mox", true}, {"moxdump", true},
		{"mo", false}, {"host", false}, {"vmox", false}, {"Mox", false},
	};
	for (const row &r : rows) {
		bool got = false;
		// The check looks at the current process, so it has to run inside one with the given name.
		// The answer comes back through the captured variable.
		ksim::run_as(ksim::process_create(r.comm), [&] { got = is_mox_process(); });
		EXPECT_EQ(got, r.mox) << r.comm;
	}
}

TEST(IoThreads, AllSlotsMade)
{
	long base = dsess::live_objects();
	struct cow_session *cs = dsess::make_session();
	ASSERT_NE(cs, nullptr);
	struct io_thread_info *info = cs->thread_info;

	// The queues are made with the session, but no worker has attached to them yet.
	EXPECT_EQ(atomic_read(&info->io_threads_started), 0);
	EXPECT_EQ(atomic_read(&info->io_threads_stop), 0);
	for (int i = 0; i < MAX_IO_THREADS; i++) {
		struct io_thread *t = info->io_threads[i];
		ASSERT_NE(t, nullptr) << i;
		EXPECT_TRUE(list_empty(&t->io_list)) << i;
		EXPECT_EQ(atomic_read(&t->started), 0) << i;
		EXPECT_EQ(atomic_read(&t->pending_io), 0) << i;
		EXPECT_EQ(atomic_read(&t->pending_anon_io), 0) << i;
		EXPECT_EQ(t->thread_pos, 0u) << i;
	}
	put_cow_session(cs);
	EXPECT_EQ(dsess::live_objects(), base);
}

// The tenth queue fails: the nine made go, and nothing is freed twice.
TEST(IoThreads, FailureAtSlotNine)
{
	long base = dsess::live_objects();
	// Zeroed, so that any slot left non-null after the failure was put there by new_io_threads.
	struct io_thread *slots[MAX_IO_THREADS] = {};

	// The size limits single out io_thread allocations. The first nine succeed and the tenth, for
	// slot index 9, fails, which is why the message says 9th.
	int id = ksim::fail_alloc({.kinds = ksim::FAULT_KMALLOC,
				   .min_size = sizeof(struct io_thread),
				   .max_size = sizeof(struct io_thread),
				   .nth = 10,
				   .once = true});
	// 0 means failure here.
	EXPECT_EQ(new_io_threads(slots), 0);
	EXPECT_EQ(ksim::fault_hits(id), 1u);
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: Failed to alloc 9th iothread"));
	for (int i = 0; i < MAX_IO_THREADS; i++)
		EXPECT_EQ(slots[i], nullptr) << i;
	// With every slot back to null this must do nothing; a pointer left behind would be freed a
	// second time.
	free_io_threads(slots);
	EXPECT_EQ(dsess::live_objects(), base);
}

// Page tree and block tree nodes, as the chunk copy leaves them.
static void tree_add(struct rb_root *root, sector_t key, bool with_page)
{
	// An assertion in a helper like this returns from the helper only, not from the calling test.
	struct rb_cache *rbc = alloc_rb_cache();
	ASSERT_NE(rbc, nullptr);
	rbc->n = key;
	rbc->p = with_page ? alloc_page(GFP_KERNEL) : nullptr;
	// Walks down to an empty link. Larger keys go right, and so does an equal one.
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		if (rb_entry(parent, struct rb_cache, node)->n > key)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	// rb_link_node attaches the node as a leaf, and rb_insert_color then rebalances the tree. Both
	// are needed, in this order.
	rb_link_node(&rbc->node, parent, link);
	rb_insert_color(&rbc->node, root);
}

static void spc_add(struct simple_page_cache *spc, sector_t sector)
{
	struct simple_cached_page *scp =
		(struct simple_cached_page *)kmalloc(sizeof(*scp), GFP_NOIO);
	ASSERT_NE(scp, nullptr);
	scp->sector = sector;
	scp->page = alloc_page(GFP_KERNEL);
	list_add(&scp->list, &spc->list);
	// The size is kept by hand beside the list, so every insertion has to raise it.
	spc->size++;
}

// Release frees exactly the members that exist, with their contents.
TEST(Release, HalfBuiltSessions)
{
	using namespace dsess;
	// Most rows add one member to the row before, like a creation that stopped one step later each
	// time.
	const unsigned rows[] = {
		0,
		HAVE_ERRORMSG,
		HAVE_ERRORMSG | HAVE_THREAD_INFO,
		HAVE_ERRORMSG | HAVE_THREAD_INFO | HAVE_SNAP_INFO,
		HAVE_ERRORMSG | HAVE_THREAD_INFO | HAVE_SNAP_INFO | HAVE_OTHER_INFO,
		HAVE_ERRORMSG | HAVE_THREAD_INFO | HAVE_SNAP_INFO | HAVE_OTHER_INFO | HAVE_SPC,
		HAVE_ERRORMSG | HAVE_THREAD_INFO | HAVE_SNAP_INFO | HAVE_OTHER_INFO | HAVE_SPC |
			HAVE_CHUNK_TABLE,
		HAVE_ALL & ~HAVE_IO_THREADS,
		HAVE_ALL,
	};
	for (unsigned have : rows) {
		long base = live_objects();
		struct cow_session *cs = make_session(have);
		ASSERT_NE(cs, nullptr) << have;
		// Contents go only into members that this row has.
		if (cs->spc) {
			spc_add(cs->spc, 8);
			spc_add(cs->spc, 16);
		}
		if (cs->chunk_table.table) {
			struct cow_chunk *cc = alloc_cow_chunk();
			ASSERT_NE(cc, nullptr);
			cc->old_chunk = 3;
			add_cow_chunk(&cs->chunk_table, cc);
		}
		if (cs->if_table.table) {
			struct if_chunk *ic = alloc_if_chunk(3);
			ASSERT_NE(ic, nullptr);
			add_and_inc_if(cs, ic);
			add_and_inc_if(cs, alloc_if_chunk(3 + 131072));
		}
		// The two trees are filled in every row, since they are not among the optional members.
		// Nodes of the page tree own a page; those of the block tree do not.
		tree_add(&cs->page_tree, 64, true);
		tree_add(&cs->page_tree, 0, true);
		tree_add(&cs->page_tree, 128, true);
		tree_add(&cs->block_tree, 8, false);
		tree_add(&cs->block_tree, 16, false);
		// Makes sure the counter sees these objects at all; without that, the equality below would
		// prove nothing.
		EXPECT_GT(live_objects(), base);
		put_cow_session(cs);
		EXPECT_EQ(live_objects(), base) << "members 0x" << std::hex << have;
	}
	put_cow_session(nullptr);
}

// A full session also drops its hook record and its origin reference.
TEST(Release, DropsHookRecordAndOrigin)
{
	ksim::simdisk_options opt;
	opt.sectors = 8192;
	opt.partitions = {{1, 2048, 4096}};
	ksim::simdisk *disk = ksim::simdisk::create(opt);
	ASSERT_NE(disk, nullptr);
	ASSERT_TRUE(init_mrf_hash());
	struct block_device *part = bdget(MKDEV(8, 1));
	ASSERT_NE(part, nullptr);
	ASSERT_EQ(ksim::blkdev_get(part, nullptr, nullptr), 0);
	// Taken with the device open, before the session gets its reference, so that this is the value
	// to return to.
	int refs = atomic_read(&part->ksim_count);
	long base = dsess::live_objects();

	struct cow_session *cs = dsess::make_session();
	ASSERT_NE(cs, nullptr);
	// The session owns this reference, and put_cow_session must drop it.
	cs->bdev = bdget(MKDEV(8, 1));
	ASSERT_EQ(cs->bdev, part);
	// The hash set up by init_mrf_hash has to exist before this call.
	cs->smrf = get_smrf(part);
	ASSERT_NE(cs->smrf, nullptr);
	put_cow_session(cs);

	EXPECT_EQ(atomic_read(&part->ksim_count), refs);
	EXPECT_EQ(dsess::live_objects(), base);
	// Teardown runs in reverse: close the device, drop the test's own reference, then free the
	// hash and the disk.
	ksim::blkdev_put(part, nullptr, nullptr);
	bdput(part);
	free_mrf_hash();
	disk->destroy();
}

TEST(Release, CleanSpcEmptiesCache)
{
	long base = dsess::live_objects();
	struct cow_session *cs = dsess::make_session(dsess::HAVE_SPC);
	ASSERT_NE(cs, nullptr);
	for (sector_t s = 0; s < 10; s++)
		spc_add(cs->spc, s * 8);
	// Empties the cache but keeps the cache itself, which goes with the session below.
	clean_spc(cs->spc);
	EXPECT_TRUE(list_empty(&cs->spc->list));
	EXPECT_EQ(cs->spc->size, 0);
	put_cow_session(cs);
	EXPECT_EQ(dsess::live_objects(), base);
}

} // namespace
