// The chunk copy: transfers, reads cut to the device, the page tree, copies
// between a bio and an in-flight chunk, failures and page accounting.
#include "tests/driver_cowpath/fixture.h"

#include <cstring>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_copy.h"
#include "backupdriver/cow_tree.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/sync/completion.h"
#include "kernel/time/time.h"
#include "tests/support/driver_fixture.h"

namespace cowpath {
namespace {

using Copy = CowPath;

// chunk of sda1 -> its bytes on the disk
u64 sda1_pos(sector_t chunk)
{
	// Chunk 9 starts at 1048576 + 9 * 65536 = 1638400, which is disk sector 3200, the same place
	// as SDA1_START + 9 * 128 in the bio log.
	return (SDA1_START << 9) + (u64)chunk * CHUNK;
}

TEST_F(Copy, OneTransferOfSixteenPagesHoldsTheOldChunk)
{
	struct cow_session *cs = add_session(1);
	struct cow_chunk *cc = copy(cs, 9);
	ASSERT_NE(cc, nullptr);
	EXPECT_EQ(cc->old_chunk, 9u);
	auto q = queued(cs);
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0]->cc, cc);
	// The copy helper has already dropped its own reference here, so a count of 1 means that the
	// queue alone keeps the record alive until drain.
	EXPECT_EQ(atomic_read(&q[0]->count), 1) << "only the worker's reference is left";
	EXPECT_EQ(list_first_entry(&q[0]->fc_list_head, struct file_copy, fc_list)->bio->bi_vcnt, 16);
	// Completing a read counts bi_size down to zero, so the copy has to set the full size again
	// before the bio can serve as the worker's write.
	EXPECT_EQ(list_first_entry(&q[0]->fc_list_head, struct file_copy, fc_list)->bio->bi_size, CHUNK)
		<< "the worker writes the whole transfer";
	EXPECT_EQ(chunk_data(q[0]), old_bytes(sda1_pos(9), CHUNK));
	// The sector is the disk's, not the partition's, because the copy helper hands sda itself to
	// copy_chunk.
	EXPECT_EQ(disk_reads(), (std::vector<std::pair<sector_t, unsigned>>{{SDA1_START + 9 * 128, CHUNK}}));
	EXPECT_EQ(atomic_read(&cs->fc_count), 1);

	EXPECT_EQ(atomic_read(&total_cow_pages), 16);
	// Each of the 16 copy pages is counted three times in this statistic, hence 48. The drain has
	// to take back the same amount, or the counter would drift with every chunk.
	EXPECT_EQ(global_page_state(NR_UNSTABLE_NFS), 48u);
	drain(cs);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
	EXPECT_EQ(ksim::zone_page_state_raw(NR_UNSTABLE_NFS), 0);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
}

// A queue taking fewer pages per bio: transfers follow one another, each
// starting with the page the one before refused.
struct split_case {
	const char *name;
	unsigned max_sectors;
	// Expected bi_vcnt of each transfer in list order. The numbers add up to 16 pages, one chunk.
	std::vector<unsigned> pages;
};

TEST_F(Copy, SmallQueueLimitsSplitTheChunkIntoTransfers)
{
	// With 4096-byte pages a limit of 64 sectors is 32768 bytes or 8 pages, 40 sectors are 5 pages
	// and 8 sectors are one. Sixteen pages do not divide by five, so the second case ends in a
	// transfer of a single page.
	const split_case cases[] = {
		{"8 pages", 64, {8, 8}},
		{"5 pages", 40, {5, 5, 5, 1}},
		{"1 page", 8, std::vector<unsigned>(16, 1)},
	};
	struct cow_session *cs = add_session(1);
	sector_t chunk = 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ksim::simdisk_limits lim;
		lim.max_sectors = lim.max_hw_sectors = c.max_sectors;
		w->disk->set_limits(lim);
		// The log keeps growing until it is cleared. Without this the read count below would
		// include the transfers of earlier cases.
		w->disk->clear_bio_log();
		ASSERT_NE(copy(cs, chunk), nullptr);
		auto q = queued(cs);
		ASSERT_EQ(q.size(), 1u);
		std::vector<unsigned> pages;
		// disk_start counts bytes from the start of the session's device, so chunk 20 begins at
		// 1310720 and the partition's offset on the disk plays no part. Advancing by fc->size
		// checks that the transfers leave neither gap nor overlap.
		loff_t expect_start = (loff_t)chunk * CHUNK;
		struct file_copy *fc;
		list_for_each_entry(fc, &q[0]->fc_list_head, fc_list) {
			pages.push_back(fc->bio->bi_vcnt);
			EXPECT_EQ(fc->disk_start, expect_start);
			EXPECT_EQ(fc->size, (sector_t)fc->bio->bi_vcnt * PAGE_SIZE);
			expect_start += (loff_t)fc->size;
		}
		EXPECT_EQ(pages, c.pages);
		EXPECT_EQ(disk_reads().size(), c.pages.size());
		EXPECT_EQ(atomic_read(&total_cow_pages), 16) << "no page lost between transfers";
		EXPECT_EQ(chunk_data(q[0]), old_bytes(sda1_pos(chunk), CHUNK));
		drain(cs);
		// The session outlives the round and the last chunk stays in its chunk table, so every
		// case copies a chunk that the session has not preserved yet.
		chunk++;
	}
}

TEST_F(Copy, QueueTakingNoPageIsRefused)
{
	struct cow_session *cs = add_session(1);
	ksim::simdisk_limits lim;
	// Four sectors are 2048 bytes, half a page, so the very first page is refused. A copy that
	// simply opened another bio after each refusal would never end here.
	lim.max_sectors = lim.max_hw_sectors = 4;
	w->disk->set_limits(lim);
	EXPECT_EQ(copy(cs, 3), nullptr);
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: copy bio takes no page!"));
	// The cause is logged first and the failed chunk is named by a second, general message. The
	// session records only the general reason.
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: could not copy chunk 3."));
	EXPECT_EQ(reason(cs), "COPY CHUNK ERROR");
	EXPECT_TRUE(queued(cs).empty());
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
	EXPECT_TRUE(disk_reads().empty());
}

// The last chunks of sda2: its device ends 64 sectors into chunk 527, the
// disk goes on; chunk 528 lies wholly past the end.
TEST_F(Copy, ReadsStopAtTheDeviceEndAndTheRestIsZero)
{
	// sda2 has 67520 sectors and chunk 527 starts at 527 * 128 = 67456, which leaves 64 sectors or
	// 32768 bytes to read. Chunk 528 would start at 67584. The copy reads through sda, which has
	// 64 more sectors there, so the limit must come from the session's own origin range.
	struct cow_session *cs = add_session(2);
	ASSERT_NE(copy(cs, 527), nullptr);
	ASSERT_NE(copy(cs, 528), nullptr);
	auto q = queued(cs);
	ASSERT_EQ(q.size(), 2u);
	// Two chunks were copied but one read is logged: the chunk past the end is filled without
	// going to the disk.
	EXPECT_EQ(disk_reads(), (std::vector<std::pair<sector_t, unsigned>>{{SDA2_START + 527 * 128, 64 * 512}}));

	std::vector<unsigned char> want = old_bytes((SDA2_START + 527 * 128) << 9, CHUNK);
	// The bytes after the first 32768 do exist on the disk and are never zero, so reading too far
	// would show up in the comparison.
	std::fill(want.begin() + 32768, want.end(), 0);
	EXPECT_EQ(chunk_data(q[0]), want);
	EXPECT_EQ(chunk_data(q[1]), std::vector<unsigned char>(CHUNK, 0));
	struct file_copy *fc = list_first_entry(&q[1]->fc_list_head, struct file_copy, fc_list);
	EXPECT_EQ(fc->bio->bi_size, CHUNK) << "queued whole for the worker";
	EXPECT_EQ(reason(cs), "");
}

TEST_F(Copy, FailedOriginReadFailsTheSessionAndKeepsNothing)
{
	struct cow_session *cs = add_session(1);
	// Only the second page of the chunk is bad, sectors 2568 to 2575 of the disk. One failed page
	// is enough to discard the whole chunk, including the pages that could be read.
	w->disk->inject_error(SDA1_START + 4 * 128 + 8, 8, READ);
	EXPECT_EQ(copy(cs, 4), nullptr);
	EXPECT_EQ(reason(cs), "COPY CHUNK ERROR");
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: could not copy chunk 4."));
	EXPECT_TRUE(queued(cs).empty());
	EXPECT_EQ(preserved(cs, 4), nullptr);
	EXPECT_EQ(atomic_read(&total_cow_pages), 0);
	EXPECT_EQ(atomic_read(&cs->fc_count), 0);
}

// Allocation failures of the copy, each at its own step.
struct nomem_case {
	const char *name;
	// Arms one fault rule and returns its id, which the test passes to fault_remove once the copy
	// has failed.
	std::function<int()> fail;
	const char *message;
};

TEST_F(Copy, AllocationFailuresReleaseEverythingAndRecordOutOfMemory)
{
	const nomem_case cases[] = {
		{"cow chunk", [] { return ksim::fail_size(ksim::FAULT_KMALLOC, sizeof(struct cow_chunk)); },
		 "vlk: ERROR: Could not allocate cow chunk!"},
		{"copy bio", [] { return ksim::fail_kind(ksim::FAULT_BIO); }, "vlk: ERROR: Could not allocate copy bio!"},
		{"file copy", [] { return ksim::fail_cache("mox_fc_cache"); },
		 "vlk: ERROR: Could not allocate file copy!"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A failure stays recorded in the session, so each case needs a new one. Otherwise the
		// reason found below could be that of the case before.
		struct cow_session *cs = add_session(1);
		long bios = ksim::bios_in_use();
		int id = c.fail();
		// The search starts at the present end of the log, because the general message for chunk 6
		// is the same in every round.
		size_t from = ksim::klog::size();
		EXPECT_EQ(copy(cs, 6), nullptr);
		// The rule is removed before the checks and the release, so that it cannot make a later
		// allocation fail.
		ksim::fault_remove(id);
		EXPECT_GE(ksim::klog::find(c.message, from), 0);
		EXPECT_GE(ksim::klog::find("vlk: ERROR: could not copy chunk 6.", from), 0);
		EXPECT_EQ(reason(cs), "OUT OF MEMORY");
		EXPECT_TRUE(queued(cs).empty());
		EXPECT_EQ(atomic_read(&cs->fc_count), 0);
		EXPECT_EQ(ksim::bios_in_use(), bios);
		EXPECT_EQ(atomic_read(&total_cow_pages), 0);
		release_session(cs);
	}
}

// Pages that stay short: 1000 attempts 100 ticks apart (the clock scaled),
// then the copy gives up and lets go of all it built.
struct page_case {
	const char *name;
	unsigned max_sectors;		// queue limit
	// Counted over all transfers of the chunk. Twelve pages at 8 per transfer fill the first and
	// leave four in the second, so the shortage strikes while two transfers exist.
	unsigned long pages_ok;		// pages obtained before the shortage
	int transfers_built;
};

TEST_F(Copy, PagesShortAThousandTimesGiveUpAndFreeTheTransfers)
{
	const page_case cases[] = {
		{"first page", 1024, 0, 1},
		{"mid transfer", 1024, 5, 1},
		{"second transfer", 64, 12, 2},
	};
	// 1000 attempts at 100 ticks each would be 100000 ticks of waiting per case, too long for a
	// test at the normal speed of the clock.
	ksim::set_time_scale(100000);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *cs = add_session(1);
		ksim::simdisk_limits lim;
		lim.max_sectors = lim.max_hw_sectors = c.max_sectors;
		w->disk->set_limits(lim);
		long bios = ksim::bios_in_use();
		ksim::fault_rule r;
		r.kinds = ksim::FAULT_PAGE;
		// The rule starts with the allocation after the last good one and keeps firing, as once is
		// false. With pages_ok at 5, the sixth page allocation and all that follow fail until the
		// rule is removed.
		r.nth = c.pages_ok + 1;
		r.once = false;
		int id = ksim::fail_alloc(r);
		size_t from = ksim::klog::size();
		EXPECT_EQ(copy(cs, 11), nullptr);
		EXPECT_EQ(ksim::fault_hits(id), 2000u) << "two tries in each of 1000 attempts";
		ksim::fault_remove(id);
		std::string msg = "vlk: ERROR: failed to allocate page after 1000 tries.  currently have " +
				  std::to_string(c.pages_ok) + " pages allocated.";
		EXPECT_GE(ksim::klog::find(msg, from), 0) << msg;
		EXPECT_GE(ksim::klog::find("vlk: ERROR: could not copy chunk 11.", from), 0);
		EXPECT_EQ(reason(cs), "OUT OF MEMORY");
		EXPECT_TRUE(queued(cs).empty());
		EXPECT_EQ(atomic_read(&cs->fc_count), 0) << "built transfers: " << c.transfers_built;
		EXPECT_EQ(ksim::bios_in_use(), bios);
		EXPECT_EQ(atomic_read(&total_cow_pages), 0);
		EXPECT_EQ(ksim::zone_page_state_raw(NR_UNSTABLE_NFS), 0);
		// In the last case the first transfer already had its 8 pages, yet nothing reached the
		// disk. All pages of a chunk are gathered before the first read goes out, so giving up
		// never has to wait for I/O.
		EXPECT_TRUE(disk_reads().empty());
		release_session(cs);
	}
}

TEST_F(Copy, NoBlockDeviceOrQueueIsACopyError)
{
	struct cow_session *cs = add_session(1);
	// The record is built by hand because the copy helper always passes sda as the device. Just as
	// there, it has to be entered in the session before copy_chunk sees it.
	struct if_chunk *ic = alloc_if_chunk(2);
	add_and_inc_if(cs, ic);
	EXPECT_EQ(copy_chunk(cs, ic, nullptr, disk_mrf, nullptr, nullptr, nullptr), nullptr);
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: Can not copy chunk without block device!"));
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: could not copy chunk 2."));
	EXPECT_EQ(reason(cs), "COPY CHUNK ERROR");
	EXPECT_TRUE(list_empty(&ic->fc_list_head));
	// Both gates are opened and the reference dropped after a failure too, in the order the copy
	// helper uses.
	up(&ic->real_lock);
	up(&ic->virt_lock);
	put_and_dec_if(cs, ic);
}

// Two sessions on sda1 share what the first one's copy read.
TEST_F(Copy, PageTreeServesTheSecondSessionWithoutADiskRead)
{
	struct cow_session *a = add_session(1);
	struct cow_session *b = add_session(1);
	struct rb_root tree = RB_ROOT;
	ASSERT_NE(copy(a, 7, &tree), nullptr);
	ASSERT_NE(copy(b, 7, &tree), nullptr);
	// One read for two copies: the second session found all 16 pages in the tree.
	EXPECT_EQ(disk_reads().size(), 1u);
	// The keys are disk sectors, one per page and 8 apart: 2944, 2952 and so on up to 3064 for
	// chunk 7. Disk sectors are what lets sessions on different devices of one disk share a tree.
	for (int i = 0; i < 16; i++)
		EXPECT_NE(rb_search(&tree, SDA1_START + 7 * 128 + 8 * i), nullptr) << i;
	EXPECT_EQ(rb_search(&tree, SDA1_START + 7 * 128 + 4), nullptr) << "keys are page starts";
	// The tree goes before the data is compared, so the two chunks cannot depend on pages that
	// only the tree kept alive.
	rb_free_node_and_page(&tree);
	EXPECT_TRUE(RB_EMPTY_ROOT(&tree));
	auto qa = queued(a), qb = queued(b);
	ASSERT_EQ(qa.size(), 1u);
	ASSERT_EQ(qb.size(), 1u);
	EXPECT_EQ(chunk_data(qa[0]), old_bytes(sda1_pos(7), CHUNK));
	EXPECT_EQ(chunk_data(qb[0]), chunk_data(qa[0]));
}

// sda2 ends inside a chunk that the whole disk's session sees in full: the
// zeroes past the partition's end are not the disk's bytes there.
TEST_F(Copy, ZeroFillPastAPartitionEndIsNotSharedWithTheWholeDisk)
{
	struct cow_session *part = add_session(2);
	struct cow_session *whole = add_session(0);
	struct rb_root tree = RB_ROOT;
	// (63488 + 67456) / 128 = 1023, the last chunk of the disk. sda2 starts on a chunk boundary,
	// so both sessions mean the same 128 sectors.
	sector_t disk_chunk = (SDA2_START + 527 * 128) / 128;
	// The partition goes first, since only its copy makes up zeroes. If it entered them in the
	// tree, the whole disk's copy would take them for the disk's last 64 sectors.
	ASSERT_NE(copy(part, 527, &tree), nullptr);
	ASSERT_NE(copy(whole, disk_chunk, &tree), nullptr);
	rb_free_node_and_page(&tree);
	auto q = queued(whole);
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(chunk_data(q[0]), old_bytes(disk_chunk * CHUNK, CHUNK));
}

TEST_F(Copy, NullPageTreeIsNeverUsed)
{
	struct bio *bio = make_bio(bd[0], READ, SDA1_START, 8192);
	// A known pattern in the bio's page reveals whether the call with no tree wrote to it.
	memset(page_address(bio->bi_io_vec[0].bv_page), 0x5a, PAGE_SIZE);
	long before = dsess::live_objects();
	EXPECT_EQ(read_from_page_cache(nullptr, bio), 0);
	cache_pages(nullptr, bio, SDA1_START);
	EXPECT_EQ(dsess::live_objects(), before);
	EXPECT_EQ(bio->bi_size, 8192u) << "not completed";
	EXPECT_EQ(((unsigned char *)page_address(bio->bi_io_vec[0].bv_page))[0], 0x5a);
	free_bio(bio);
}

TEST_F(Copy, PartlyCachedBioIsNotServedFromTheTree)
{
	struct rb_root tree = RB_ROOT;
	struct bio *src = make_bio(bd[0], READ, 800, 4096);
	memset(page_address(src->bi_io_vec[0].bv_page), 0x11, PAGE_SIZE);
	cache_pages(&tree, src, 800);
	cache_pages(&tree, src, 800);	// present already: no second node
	int nodes = 0;
	for (struct rb_node *n = rb_first(&tree); n; n = rb_next(n))
		nodes++;
	EXPECT_EQ(nodes, 1);

	// This bio needs the pages at sectors 800 and 808, and the tree has only the first. It must
	// come back unfinished with its size intact, so that the caller can still send it to the disk.
	struct bio *two = make_bio(bd[0], READ, 800, 8192);
	EXPECT_EQ(read_from_page_cache(&tree, two), 0);
	EXPECT_EQ(two->bi_size, 8192u);
	struct bio *one = make_bio(bd[0], READ, 800, 4096);
	int ended = 0;
	one->bi_private = &ended;
	// Counts its calls: a bio served from the tree is completed by read_from_page_cache itself,
	// and exactly once.
	one->bi_end_io = [](struct bio *b, unsigned int, int) {
		++*(int *)b->bi_private;
		return 0;
	};
	EXPECT_EQ(read_from_page_cache(&tree, one), 1);
	EXPECT_EQ(ended, 1);
	EXPECT_EQ(((unsigned char *)page_address(one->bi_io_vec[0].bv_page))[100], 0x11);
	rb_free_node_and_page(&tree);
	free_bio(src);
	free_bio(two);
	free_bio(one);
}

// io_on_if_chunk against chunk 30 of sda1 (bytes of the session's device).
struct io_case {
	const char *name;
	unsigned max_sectors;	// transfers of the copied chunk
	long offset;		// of the bio from the chunk's start, bytes
	unsigned len;
	int copied;
};

TEST_F(Copy, IoOnIfChunkCopiesWhereTheRangesOverlap)
{
	// The chunk covers bytes [0, 65536) of these offsets. With a limit of 64 sectors the transfers
	// meet at 32768, so a bio at 30720 takes 2048 bytes from each. One at 64512 overlaps by 1024
	// bytes. A bio at 65536 or one ending at 0 only touches the chunk and must copy nothing.
	const io_case cases[] = {
		{"third page", 1024, 8192, 4096, 4096},
		{"across two pages", 1024, 6144, 4096, 4096},
		{"across two transfers", 64, 32768 - 2048, 4096, 4096},
		{"starts before the chunk", 1024, -2048, 4096, 2048},
		{"ends past the chunk", 1024, CHUNK - 1024, 4096, 1024},
		{"next chunk", 1024, CHUNK, 4096, 0},
		{"previous chunk", 1024, -4096, 4096, 0},
		{"whole chunk", 1024, 0, CHUNK, CHUNK},
	};
	const sector_t chunk = 30;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct cow_session *cs = add_session(1);
		ksim::simdisk_limits lim;
		lim.max_sectors = lim.max_hw_sectors = c.max_sectors;
		w->disk->set_limits(lim);
		struct cow_chunk *cc = copy(cs, chunk);
		ASSERT_NE(cc, nullptr);
		struct if_chunk *ic = queued(cs)[0];
		std::vector<unsigned char> before = chunk_data(ic);
		// The offset is added as a signed number before the shift, since it may be negative: 30 *
		// 65536 - 2048 = 1964032, which is sector 3836, four before the chunk.
		sector_t sector = (sector_t)((long)chunk * CHUNK + c.offset) >> 9;

		struct bio *rd = make_bio(bd[1], READ, sector, c.len);
		EXPECT_EQ(io_on_if_chunk(cs, ic, cc, rd, 0), c.copied);
		std::vector<unsigned char> got(c.len);
		for (int i = 0; i < rd->bi_vcnt; i++)
			memcpy(&got[i * PAGE_SIZE], page_address(rd->bi_io_vec[i].bv_page), rd->bi_io_vec[i].bv_len);
		for (long i = 0; i < (long)c.len; i++) {
			long in_chunk = c.offset + i;
			// Outside the overlap the bio must keep the zeroes make_bio put there. The old bytes
			// run from 1 to 251, so a byte that was not copied cannot pass for a copied one.
			unsigned char want = in_chunk >= 0 && in_chunk < CHUNK ? old_byte(sda1_pos(chunk) + in_chunk) : 0;
			if (got[i] != want) {
				ADD_FAILURE() << "byte " << i << " read " << (int)got[i] << " want " << (int)want;
				break;
			}
		}
		EXPECT_EQ(chunk_data(ic), before) << "a read leaves the chunk alone";

		struct bio *wr = make_bio(bd[1], WRITE, sector, c.len);
		for (int i = 0; i < wr->bi_vcnt; i++)
			memset(page_address(wr->bi_io_vec[i].bv_page), 0xc3, PAGE_SIZE);
		// The write changes only the pages of the in-flight chunk. The disk keeps its old bytes,
		// so the next case can copy chunk 30 again and expect the same contents.
		EXPECT_EQ(io_on_if_chunk(cs, ic, cc, wr, 1), c.copied);
		std::vector<unsigned char> after = chunk_data(ic);
		for (long i = 0; i < CHUNK; i++) {
			bool hit = i >= c.offset && i < c.offset + (long)c.len;
			if (after[i] != (hit ? 0xc3 : before[i])) {
				ADD_FAILURE() << "chunk byte " << i << " is " << (int)after[i];
				break;
			}
		}
		free_bio(rd);
		free_bio(wr);
		release_session(cs);
	}
}

TEST_F(Copy, MergeBioLandsInTheChunkBeforeItIsQueued)
{
	struct cow_session *cs = add_session(1);
	struct bio *wr = make_bio(bd[1], WRITE, 12 * 128 + 16, 4096);
	memset(page_address(wr->bi_io_vec[0].bv_page), 0x77, PAGE_SIZE);
	// Starts above zero to show that the copy adds to the caller's count and does not overwrite
	// it.
	unsigned int copied = 100;
	ASSERT_NE(copy(cs, 12, nullptr, wr, &copied), nullptr);
	EXPECT_EQ(copied, 100u + 4096u);
	auto data = chunk_data(queued(cs)[0]);
	std::vector<unsigned char> want = old_bytes(sda1_pos(12), CHUNK);
	// Sector 16 of the chunk is byte 8192, so the merged write replaces the third page and the
	// other fifteen stay as the disk had them.
	std::fill(want.begin() + 8192, want.begin() + 12288, 0x77);
	EXPECT_EQ(data, want);
	free_bio(wr);
}

TEST_F(Copy, PageTreeOrdersKeysAndTakesEqualOnesToTheRight)
{
	struct rb_root tree = RB_ROOT;
	// Inserted out of order, so that the sorted walk below comes from the tree and not from the
	// order of insertion.
	const sector_t keys[] = {80, 8, 800, 40, 8000, 16};
	struct page *forty = nullptr;
	for (sector_t k : keys) {
		struct rb_cache *n = alloc_rb_cache();
		n->n = k;
		n->p = alloc_page(GFP_KERNEL);
		if (k == 40)
			forty = n->p;
		rb_insert(&tree, n);
	}
	std::vector<sector_t> order;
	for (struct rb_node *n = rb_first(&tree); n; n = rb_next(n))
		order.push_back(rb_entry(n, struct rb_cache, node)->n);
	EXPECT_EQ(order, (std::vector<sector_t>{8, 16, 40, 80, 800, 8000}));
	// A search returns the page stored under the key, not the node, and only an exact key matches:
	// 41 finds nothing although 40 is there.
	EXPECT_EQ(rb_search(&tree, 40), forty);
	EXPECT_EQ(rb_search(&tree, 41), nullptr);
	rb_free_node_and_page(&tree);
	EXPECT_TRUE(RB_EMPTY_ROOT(&tree));
}

} // namespace
} // namespace cowpath

namespace cowpath {
namespace {

// A disk may complete a copy read in pieces: only the last one may wake
// the copier, whose pages are not all filled before.
TEST_F(Copy, CopyReadIsDoneOnlyWithItsLastPiece)
{
	struct cow_session *cs = add_session(1);
	struct file_copy *fc = alloc_file_copy(cs);
	struct bio *bio = make_bio(bd[0], READ, SDA1_START, 8192);
	// The bio is never submitted, so the test prepares the completion and links the file copy
	// through bi_private, which is how the end function gets from the bio to the event.
	init_completion(&fc->event);
	bio->bi_private = fc;
	bio->bi_end_io = cow_bio_endIO;
	// 4096 of the 8192 bytes are done. The end function is called with bytes still outstanding and
	// must leave the event alone.
	bio_endio(bio, 4096, 0);
	EXPECT_FALSE(try_wait_for_completion(&fc->event));
	bio_endIO(bio, 0);
	EXPECT_EQ(bio->bi_size, 0u);
	EXPECT_TRUE(try_wait_for_completion(&fc->event));
	// The bio was never stored in fc->bio, so it is freed here and not left to the file copy.
	free_bio(bio);
	put_file_copy(fc, cs);
}

} // namespace
} // namespace cowpath
