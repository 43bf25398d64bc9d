// Chunk arithmetic, chunk tables and counted in-flight records.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "backupdriver/chunk.h"
#include "backupdriver/session.h"
#include "kernel/mm/fault.h"
#include "kernel/sched/sched.h"
#include "tests/support/driver_fixture.h"

namespace {

// Checks how sectors map to chunks, how a session's two hash tables find their records, and when a
// counted record is freed. The arithmetic runs over plain rows of input and expected result. The
// table tests share a fixture that builds a session with both tables and releases it afterwards,
// so records still in a table go with the session, while the others must be freed by the test or
// by their last put. Leaks and double frees show up as a difference in the live object count,
// which is sampled before and after the work.
TEST(ChunkMath, SectorToChunk)
{
	// The rows fix a chunk at 128 sectors: 127 still falls in chunk 0, 128 starts chunk 1. The
	// last row needs 64-bit arithmetic, since (2^40 + 129) / 128 gives 2^33 + 1, which does not
	// fit in 32 bits.
	struct row {
		sector_t sector;
		sector_t chunk;
	} rows[] = {
		{0, 0},
		{127, 0},
		{128, 1},
		{255, 1},
		{256, 2},
		{128ULL * 131072 + 5, 131072},
		{(1ULL << 40) + 129, (1ULL << 33) + 1},
	};
	for (const row &r : rows)
		EXPECT_EQ(get_chunk(COW_SECTOR_SHIFT, COW_CHUNK_MASK, COW_CHUNK_SHIFT, r.sector),
			  r.chunk)
			<< "sector " << r.sector;
}

TEST(ChunkMath, DownToPowerOf2)
{
	// Only the highest set bit survives: 0x1ffff becomes 0x10000, and an exact power stays as it
	// is. Zero has no such bit and stays 0.
	struct row {
		u32 n, want;
	} rows[] = {
		{0x20000, 0x20000}, {0x20001, 0x20000}, {0, 0}, {1, 1},
		{3, 2}, {0x1ffff, 0x10000}, {0xffffffffu, 0x80000000u},
	};
	for (const row &r : rows)
		EXPECT_EQ(down_to_power_of_2(r.n), r.want) << "n 0x" << std::hex << r.n;
}

class ChunkTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Sampled before the session exists, so TearDown also counts the session and its tables as
		// leaks if they outlive the put.
		base_ = dsess::live_objects();
		cs_ = dsess::make_session(dsess::HAVE_CHUNK_TABLE | dsess::HAVE_IF_TABLE);
		ASSERT_NE(cs_, nullptr);
	}
	void TearDown() override
	{
		put_cow_session(cs_);
		EXPECT_EQ(dsess::live_objects(), base_);
	}
	// The table takes over the record, and the session's release frees it; a test must not free
	// the returned pointer itself.
	struct cow_chunk *add_cc(sector_t chunk, sector_t slot)
	{
		struct cow_chunk *cc = alloc_cow_chunk();
		EXPECT_NE(cc, nullptr);
		cc->old_chunk = chunk;
		cc->new_chunk = slot;
		add_cow_chunk(&cs_->chunk_table, cc);
		return cc;
	}
	long base_ = 0;
	struct cow_session *cs_ = nullptr;
};

TEST_F(ChunkTable, FullSize)
{
	// The mask is the bucket count minus one, 131072 - 1, which works as a mask because the count
	// is a power of two.
	EXPECT_EQ(cs_->chunk_table.hash_mask, 131071u);
	EXPECT_EQ(cs_->if_table.hash_mask, 131071u);
}

// Chunk numbers 131072 apart share a bucket and are told apart by the key.
TEST_F(ChunkTable, SharedBucket)
{
	// 2^40 is a multiple of 131072, so c lands in the same bucket too. It differs from a only
	// above bit 31, so a key comparison cut to 32 bits would confuse the two.
	const sector_t a = 5, b = 5 + 131072, c = 5 + (1ULL << 40);

	EXPECT_EQ(chunk_hash(&cs_->chunk_table, a), chunk_hash(&cs_->chunk_table, b));
	EXPECT_EQ(chunk_hash(&cs_->chunk_table, a), chunk_hash(&cs_->chunk_table, c));

	struct cow_chunk *ca = add_cc(a, 10), *cb = add_cc(b, 11), *cc = add_cc(c, 12);
	EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, a), ca);
	EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, b), cb);
	EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, c), cc);
	// A miss in the crowded bucket, where the keys must be compared, then a miss in a different
	// bucket.
	EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, 5 + 2 * 131072), nullptr);
	EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, 6), nullptr);

	struct if_chunk *ia = alloc_if_chunk(a), *ib = alloc_if_chunk(b);
	ASSERT_TRUE(ia && ib);
	add_and_inc_if(cs_, ia);
	add_and_inc_if(cs_, ib);
	// The add left the count at 1, so this lookup raises it to 2.
	EXPECT_EQ(get_and_inc_if(cs_, b), ib);
	EXPECT_EQ(atomic_read(&ib->count), 2);
	EXPECT_EQ(get_and_inc_if(cs_, a), ia);
	// Chunk c was added to the chunk table only; the in-flight table is separate and does not know
	// it.
	EXPECT_EQ(get_and_inc_if(cs_, c), nullptr);
	put_and_dec_if(cs_, ia);
	put_and_dec_if(cs_, ib);
	// left in the tables: the release frees them whatever their count
}

TEST(ChunkTableSetup, FailedBucketsLeaveNothing)
{
	long base = dsess::live_objects();
	struct chunk_table t = {};

	ksim::fail_kind(ksim::FAULT_VMALLOC, true);
	EXPECT_EQ(init_chunk_table(&t, 131072), -ENOMEM);
	EXPECT_EQ(t.table, nullptr);
	EXPECT_EQ(get_cow_chunk(&t, 0), nullptr);
	EXPECT_EQ(get_if_chunk(&t, 0), nullptr);
	put_cow_chunk_table(&t);
	put_cow_if_table(&t);
	put_cow_chunk_table(nullptr);
	EXPECT_EQ(dsess::live_objects(), base);
}

// A session whose tables were never set up releases without touching them.
TEST(ChunkTableSetup, ReleaseWithoutTables)
{
	long base = dsess::live_objects();
	struct cow_session *cs = dsess::make_session(0);

	ASSERT_NE(cs, nullptr);
	put_cow_session(cs);
	EXPECT_EQ(dsess::live_objects(), base);
}

TEST_F(ChunkTable, RecordsInitialState)
{
	struct cow_chunk *cc = alloc_cow_chunk();
	ASSERT_NE(cc, nullptr);
	EXPECT_EQ(cc->thread, -1);
	EXPECT_EQ(cc->old_chunk, 0u);
	EXPECT_EQ(cc->new_chunk, 0u);

	struct if_chunk *ic = alloc_if_chunk(77);
	ASSERT_NE(ic, nullptr);
	EXPECT_EQ(ic->chunk, 77u);
	EXPECT_EQ(atomic_read(&ic->count), 0);
	EXPECT_EQ(ic->cc, nullptr);
	EXPECT_EQ(ic->created, -1);
	EXPECT_EQ(ic->anon, 0);
	EXPECT_EQ(atomic_read(&ic->processed), 0);
	EXPECT_TRUE(list_empty(&ic->fc_list_head));
	// both gates held from birth
	EXPECT_NE(down_trylock(&ic->real_lock), 0);
	EXPECT_NE(down_trylock(&ic->virt_lock), 0);
	// Neither record was put in a table, so the session's release would not find them.
	free_if_chunk(ic);
	free_cow_chunk(cc);
}

TEST_F(ChunkTable, RecordAllocationFails)
{
	// Masking out __GFP_ZERO makes the rule match zeroed and plain GFP_NOIO allocations alike.
	ksim::fail_when([](const ksim::alloc_site &s) { return (s.gfp & ~__GFP_ZERO) == GFP_NOIO; });
	EXPECT_EQ(alloc_cow_chunk(), nullptr);
	EXPECT_EQ(alloc_if_chunk(3), nullptr);
	struct cow_chunk cc = {};
	EXPECT_EQ(alloc_anon_if_chunk(&cc), nullptr);
	ksim::fault_clear();
}

// An anonymous record goes with its last reference and leaves the table alone.
TEST_F(ChunkTable, AnonymousRecord)
{
	struct cow_chunk *cc = add_cc(9, 4);
	struct if_chunk *in_table = alloc_if_chunk(9);
	ASSERT_NE(in_table, nullptr);
	add_and_inc_if(cs_, in_table);

	// Sampled once the table's own record exists, so the difference covers the anonymous one
	// alone.
	long before = dsess::live_objects();
	struct if_chunk *anon = alloc_anon_if_chunk(cc);
	ASSERT_NE(anon, nullptr);
	EXPECT_EQ(anon->chunk, 9u);
	EXPECT_EQ(anon->cc, cc);
	EXPECT_EQ(anon->anon, 1);
	EXPECT_EQ(atomic_read(&anon->count), 1);
	// its gates are open: nothing ever waits on them
	EXPECT_EQ(down_trylock(&anon->real_lock), 0);
	// down_trylock returns 0 when it takes the semaphore, so the successful probe has to be
	// undone.
	up(&anon->real_lock);
	EXPECT_EQ(down_trylock(&anon->virt_lock), 0);
	up(&anon->virt_lock);

	put_and_dec_if(cs_, anon);
	EXPECT_EQ(dsess::live_objects(), before);
	EXPECT_EQ(get_and_inc_if(cs_, 9), in_table);
	EXPECT_EQ(atomic_read(&in_table->count), 2);
	put_and_dec_if(cs_, in_table);
	// The lookup had raised the count to 2; this second put brings it to 0 and takes the record
	// out of the table.
	put_and_dec_if(cs_, in_table);
	EXPECT_EQ(get_and_inc_if(cs_, 9), nullptr);
}

TEST_F(ChunkTable, ConsecutiveSlots)
{
	struct cow_chunk a = {}, b = {};

	// Slots follow the order of the calls, not the chunk numbers: chunk 40 comes first and gets
	// slot 0, chunk 12 gets slot 1.
	set_chunk_pos(cs_, &a, 40);
	set_chunk_pos(cs_, &b, 12);
	EXPECT_EQ(a.old_chunk, 40u);
	EXPECT_EQ(b.old_chunk, 12u);
	EXPECT_EQ(a.new_chunk, 0u);
	EXPECT_EQ(b.new_chunk, 1u);
	EXPECT_EQ(cs_->pos, 2u);
}

// Many threads take and drop references on one record while its creator
// holds one; the record survives exactly until the last put.
TEST_F(ChunkTable, ConcurrentGetPut)
{
	constexpr int kThreads = 16, kRounds = 5000;
	struct if_chunk *ic = alloc_if_chunk(1234);
	ASSERT_NE(ic, nullptr);
	add_and_inc_if(cs_, ic);
	// one reference per thread, dropped by the thread at its end
	for (int i = 0; i < kThreads; i++)
		ASSERT_EQ(get_and_inc_if(cs_, 1234), ic);

	ksim::process *p = ksim::process_create("host");
	std::atomic<int> misses{0};
	std::vector<ksim::thread> threads;
	for (int i = 0; i < kThreads; i++) {
		threads.push_back(ksim::thread_start(p, [&, ic] {
			for (int r = 0; r < kRounds; r++) {
				struct if_chunk *got = get_and_inc_if(cs_, 1234);
				if (got != ic) {
					misses++;
					continue;
				}
				put_and_dec_if(cs_, got);
			}
			// Gives up the reference taken for this thread before it started. Until then the count
			// cannot reach zero, whatever the other threads do.
			put_and_dec_if(cs_, ic);
		}));
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(misses.load(), 0);
	EXPECT_EQ(atomic_read(&ic->count), 1);

	long before = dsess::live_objects();
	put_and_dec_if(cs_, ic);
	EXPECT_EQ(get_and_inc_if(cs_, 1234), nullptr);
	EXPECT_EQ(dsess::live_objects(), before - 1);
}

// The last reference dropped concurrently by many holders frees it once.
TEST_F(ChunkTable, ConcurrentLastPut)
{
	constexpr int kThreads = 16;
	ksim::process *p = ksim::process_create("host");
	long before = dsess::live_objects();

	for (int round = 0; round < 50; round++) {
		struct if_chunk *ic = alloc_if_chunk(round);
		ASSERT_NE(ic, nullptr);
		add_and_inc_if(cs_, ic);
		// Starts at 1 because the add already holds one reference: 15 lookups bring the count to
		// 16, one for each thread.
		for (int i = 1; i < kThreads; i++)
			ASSERT_EQ(get_and_inc_if(cs_, round), ic);
		std::vector<ksim::thread> threads;
		for (int i = 0; i < kThreads; i++)
			threads.push_back(ksim::thread_start(p, [this, ic] { put_and_dec_if(cs_, ic); }));
		for (auto &t : threads)
			t.join();
		EXPECT_EQ(get_and_inc_if(cs_, round), nullptr) << "round " << round;
	}
	EXPECT_EQ(dsess::live_objects(), before);
}

} // namespace
