// Bios: references, page adding at queue limits, completion, splitting.
#include <gtest/gtest.h>

#include <memory>

#include "kernel/lib/bitops.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/mempool.h"
#include "kernel/printk/printk.h"
#include "tests/block/blk_helpers.h"

using namespace blktest;

// Follows a bio through its life: allocation and reference counts, pages added within the queue's
// limits, partial and final completion, splitting and cloning. Completion tests point bi_private
// at an endio_log and use log_end_io, so they can compare the bytes, errors and remaining size of
// each call. The BioSplit fixture prepares a one-page bio on an open disk and a counting pool,
// which shows whether a split's pair is returned. A bio needs an open device before pages are
// added.
TEST(Bio, AllocGivesEmptyUptodateBioThatPutFrees)
{
	long before = ksim::bios_in_use();
	struct bio *bio = bio_alloc(GFP_NOIO, 16);
	ASSERT_NE(bio, nullptr);
	EXPECT_EQ(bio->bi_max_vecs, 16u);
	EXPECT_EQ(bio->bi_vcnt, 0);
	EXPECT_EQ(bio->bi_size, 0u);
	EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));
	EXPECT_EQ(ksim::bios_in_use(), before + 1);
	bio_get(bio);
	bio_put(bio);
	EXPECT_EQ(ksim::bios_in_use(), before + 1) << "a second reference keeps the bio";
	bio_put(bio);
	EXPECT_EQ(ksim::bios_in_use(), before);
	EXPECT_EQ(bio_alloc(GFP_NOIO, BIO_MAX_PAGES + 1), nullptr);
}

TEST(Bio, AllocFailsUnderInjectedBioFault)
{
	int rule = ksim::fail_kind(ksim::FAULT_BIO, true);
	EXPECT_EQ(bio_alloc(GFP_NOIO, 16), nullptr);
	// The hit count shows that the null came from the rule and not from some other failure.
	EXPECT_EQ(ksim::fault_hits(rule), 1u);
	struct bio *bio = bio_alloc(GFP_NOIO, 16);
	EXPECT_NE(bio, nullptr) << "a once rule fails one allocation";
	bio_put(bio);
}

struct add_step {
	// Pages 0, 2 and 4 have gaps between them, so they cannot merge into one segment; pages 0 and
	// 1 are adjacent and may.
	int page; // index into a block of contiguous pages
	unsigned int offset, len;
	// An addition is all or nothing: either the full len or 0.
	int expect; // bytes bio_add_page returns
};

struct add_case {
	const char *name;
	ksim::simdisk_limits limits;
	int max_vecs;
	std::vector<add_step> steps;
	unsigned short vcnt; // vectors at the end
};

static ksim::simdisk_limits lim(unsigned sectors, unsigned short segs, unsigned seg_size = 65536)
{
	// The general and the hardware limit get the same value, so neither hides the other; a case
	// that needs them to differ changes one afterwards.
	ksim::simdisk_limits l;
	l.max_sectors = l.max_hw_sectors = sectors;
	l.max_phys_segments = l.max_hw_segments = segs;
	l.max_segment_size = seg_size;
	return l;
}

TEST(Bio, AddPageStopsAtTheLimits)
{
	const unsigned P = PAGE_SIZE;
	ksim::simdisk_limits hw2 = lim(1024, 128);
	hw2.max_hw_segments = 2;
	// Limits count 512-byte sectors, so lim(8, 128) allows 4096 bytes. In the half page case 2048
	// bytes go in, 4096 more would make 6144 and are refused whole, and another 2048 reach exactly
	// 4096. Vectors and segments are counted apart: two merged adjacent pages still use two
	// vectors.
	const add_case cases[] = {
		{"eight sectors take one page", lim(8, 128), 16, {{0, 0, P, (int)P}, {2, 0, P, 0}}, 1},
		{"sixteen sectors take two pages", lim(16, 128), 16,
		 {{0, 0, P, (int)P}, {2, 0, P, (int)P}, {4, 0, P, 0}}, 2},
		{"eight sectors take a half page then refuse more than the rest", lim(8, 128), 16,
		 {{0, 0, 2048, 2048}, {2, 0, 4096, 0}, {2, 0, 2048, 2048}}, 2},
		{"one segment refuses a second page", lim(1024, 1), 16, {{0, 0, P, (int)P}, {2, 0, P, 0}}, 1},
		{"two hardware segments refuse a third page", hw2, 16,
		 {{0, 0, P, (int)P}, {2, 0, P, (int)P}, {4, 0, P, 0}}, 2},
		{"a full bio refuses", lim(1024, 128), 2, {{0, 0, P, (int)P}, {2, 0, P, (int)P}, {4, 0, P, 0}}, 2},
		{"the same page continues its vector", lim(1024, 1), 1,
		 {{0, 0, 2048, 2048}, {0, 2048, 2048, 2048}}, 1},
		{"adjacent pages merge into one segment", lim(1024, 1, 8192), 16,
		 {{0, 0, P, (int)P}, {1, 0, P, (int)P}}, 2},
		{"adjacent pages past the segment size do not merge", lim(1024, 1, 4096), 16,
		 {{0, 0, P, (int)P}, {1, 0, P, 0}}, 1},
	};
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	ASSERT_EQ(h.err, 0);
	for (const add_case &c : cases) {
		SCOPED_TRACE(c.name);
		d->set_limits(c.limits);
		struct page *pages = alloc_pages(GFP_KERNEL, 3); // 8 contiguous pages
		ASSERT_NE(pages, nullptr);
		struct bio *bio = bio_alloc(GFP_KERNEL, c.max_vecs);
		// Set before the first page is added, because the limits come from this device's queue.
		bio->bi_bdev = h.bdev;
		unsigned int size = 0;
		for (const add_step &s : c.steps) {
			EXPECT_EQ(bio_add_page(bio, pages + s.page, s.len, s.offset), s.expect);
			// A refused step adds 0, so the final size also shows that a refusal leaves the bio
			// unchanged.
			size += s.expect;
		}
		EXPECT_EQ(bio->bi_size, size);
		EXPECT_EQ(bio->bi_vcnt, c.vcnt);
		bio_put(bio);
		__free_pages(pages, 3);
	}
}

struct endio_log {
	std::vector<std::pair<unsigned int, int>> calls; // bytes, error
	std::vector<unsigned int> left;
};

// Runs after bio_endio has lowered bi_size, so left holds what remains after each call. Returning
// 1 means that the bio is not finished yet, 0 that this was the last part.
static int log_end_io(struct bio *bio, unsigned int bytes, int error)
{
	endio_log *l = (endio_log *)bio->bi_private;
	l->calls.push_back({bytes, error});
	l->left.push_back(bio->bi_size);
	return bio->bi_size ? 1 : 0;
}

TEST(Bio, EndioLowersSizeAdvancesSectorAndReportsErrors)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	bio->bi_sector = 1000;
	bio->bi_size = 8192;
	endio_log l;
	bio->bi_private = &l;
	bio->bi_end_io = log_end_io;

	bio_endio(bio, 4096, 0);
	EXPECT_EQ(bio->bi_size, 4096u);
	// 4096 bytes are 8 sectors, so 1000 becomes 1008; the second half takes it to 1016.
	EXPECT_EQ(bio->bi_sector, 1008u);
	EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));
	bio_endio(bio, 4096, -EIO);
	EXPECT_EQ(bio->bi_size, 0u);
	EXPECT_EQ(bio->bi_sector, 1016u);
	// One failed part is enough to clear the flag, although the first part succeeded.
	EXPECT_FALSE(bio_flagged(bio, BIO_UPTODATE));
	ASSERT_EQ(l.calls.size(), 2u);
	EXPECT_EQ(l.calls[0], std::make_pair(4096u, 0));
	EXPECT_EQ(l.calls[1], std::make_pair(4096u, -EIO));
	EXPECT_EQ(l.left, (std::vector<unsigned int>{4096u, 0u}));
	bio_put(bio);
}

// Pool elements handed out and not given back.
static int pairs_out;
static void *count_alloc(gfp_t gfp, void *data)
{
	void *e = mempool_kmalloc(gfp, data);
	// Failed allocations are not counted, since no count_free will follow for them.
	if (e)
		pairs_out++;
	return e;
}
static void count_free(void *e, void *data)
{
	pairs_out--;
	mempool_kfree(e, data);
}

class BioSplit : public ::testing::Test {
protected:
	void SetUp() override
	{
		pairs_out = 0;
		// The data pointer carries the element size for mempool_kmalloc. The one element kept in
		// reserve also comes from count_alloc, so tests subtract mempool_reserve from pairs_out to
		// get the pairs really in use.
		pool = mempool_create(1, count_alloc, count_free, (void *)sizeof(struct bio_pair));
		ASSERT_NE(pool, nullptr);
		disk = make_disk();
		dev = std::make_unique<held>(disk->dev());
		ASSERT_EQ(dev->err, 0);
		page = alloc_page(GFP_KERNEL);
		bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = dev->bdev;
		// One page is 8 sectors, so the bio covers sectors 120 to 127.
		bio->bi_sector = 120;
		ASSERT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
		bio->bi_private = &l;
		bio->bi_end_io = log_end_io;
	}
	void TearDown() override
	{
		bio_put(bio);
		__free_page(page);
		// By now a test must have completed both halves and released the pair, so that the pool
		// has its elements back.
		mempool_destroy(pool);
	}
	ksim::simdisk *disk = nullptr;
	std::unique_ptr<held> dev;
	mempool_t *pool = nullptr;
	struct page *page = nullptr;
	struct bio *bio = nullptr;
	endio_log l;
};

TEST_F(BioSplit, HalvesCoverTheVectorAndTheOriginalCompletesOnceAfterBoth)
{
	// The split point is in sectors from the bio's start: 4 sectors are 2048 bytes, half of the
	// page. Both halves point at the same page, the second at offset 2048.
	struct bio_pair *bp = bio_split(bio, pool, 8 - 4); // the chunk boundary at sector 124
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(bp->bio1.bi_sector, 120u);
	EXPECT_EQ(bp->bio1.bi_size, 2048u);
	EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_offset, 0u);
	EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_len, 2048u);
	EXPECT_EQ(bp->bio2.bi_sector, 124u);
	EXPECT_EQ(bp->bio2.bi_size, 2048u);
	EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_offset, 2048u);
	EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_len, 2048u);
	EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_page, page);
	EXPECT_EQ(pairs_out - ksim::mempool_reserve(pool), 1) << "one pair in use";

	// The pair is held three times, by the splitter and by each half until it completes. The
	// original completes when the last hold goes, whichever that is.
	bio_pair_release(bp); // the splitter's own reference
	// The first 1024 bytes leave the half unfinished; only the second call brings its size to zero
	// and drops its hold.
	bio_endio(&bp->bio2, 1024, 0);
	bio_endio(&bp->bio2, 1024, 0);
	EXPECT_TRUE(l.calls.empty()) << "one half done is not the whole";
	bio_endio(&bp->bio1, 2048, 0);
	ASSERT_EQ(l.calls.size(), 1u);
	EXPECT_EQ(l.calls[0], std::make_pair(4096u, 0));
	EXPECT_EQ(bio->bi_size, 0u);
	EXPECT_EQ(pairs_out - ksim::mempool_reserve(pool), 0) << "the pair went back";
}

TEST_F(BioSplit, AnErrorOfEitherHalfReachesTheOriginal)
{
	// Two sectors give uneven halves of 1024 and 3072 bytes.
	struct bio_pair *bp = bio_split(bio, pool, 2);
	ASSERT_NE(bp, nullptr);
	bio_endio(&bp->bio1, bp->bio1.bi_size, -EIO);
	bio_endio(&bp->bio2, bp->bio2.bi_size, 0);
	EXPECT_TRUE(l.calls.empty()) << "the splitter still holds the pair";
	// Here the splitter's release is the last one, so the original completes inside this call,
	// with the error of the first half even though the second succeeded.
	bio_pair_release(bp);
	ASSERT_EQ(l.calls.size(), 1u);
	EXPECT_EQ(l.calls[0].second, -EIO);
	EXPECT_FALSE(bio_flagged(bio, BIO_UPTODATE));
}

TEST_F(BioSplit, RefusesABioOfTwoVectors)
{
	struct bio *two = bio_alloc(GFP_KERNEL, 2);
	two->bi_bdev = dev->bdev;
	struct page *p2 = alloc_page(GFP_KERNEL);
	ASSERT_EQ(bio_add_page(two, page, 512, 0), 512);
	ASSERT_EQ(bio_add_page(two, p2, 512, 0), 512);
	// The death check runs in a child process, so the BUG does not end the test, and the bio and
	// page here are intact and still have to be freed.
	EXPECT_DEATH(bio_split(two, pool, 1), "kernel BUG at");
	bio_put(two);
	__free_page(p2);
}

// A clone copies the vector (same pages, its own array) and starts as a new
// bio: up to date, no completion, no private data.
static int never_called_end_io(struct bio *, unsigned int, int)
{
	ADD_FAILURE() << "a clone has no completion of its source";
	return 0;
}

TEST(Bio, CloneCopiesTheVectorAndStartsAsANewBio)
{
	ksim::simdisk *d = make_disk();
	held h(d->dev());
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x11, PAGE_SIZE);
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	bio->bi_bdev = h.bdev;
	bio->bi_sector = 64;
	// The data covers bytes 512 to 1535 of the page, which leaves a margin of 0x11 on both sides
	// for the zero_fill_bio check below.
	ASSERT_EQ(bio_add_page(bio, page, 1024, 512), 1024);
	bio->bi_end_io = never_called_end_io;
	bio->bi_private = bio;
	// Cleared on the source so that the flag seen on the clone cannot have been copied from it.
	clear_bit(BIO_UPTODATE, &bio->bi_flags);
	struct bio *clone = bio_clone(bio, GFP_NOIO);
	ASSERT_NE(clone, nullptr);
	EXPECT_NE(clone->bi_io_vec, bio->bi_io_vec) << "a vector of its own";
	EXPECT_EQ(clone->bi_max_vecs, bio->bi_max_vecs);
	EXPECT_EQ(clone->bi_vcnt, 1);
	EXPECT_EQ(clone->bi_io_vec[0].bv_page, page);
	EXPECT_EQ(clone->bi_io_vec[0].bv_offset, 512u);
	EXPECT_EQ(clone->bi_io_vec[0].bv_len, 1024u);
	EXPECT_EQ(clone->bi_sector, 64u);
	EXPECT_EQ(clone->bi_size, 1024u);
	EXPECT_EQ(clone->bi_bdev, h.bdev);
	EXPECT_EQ(clone->bi_end_io, nullptr);
	EXPECT_EQ(clone->bi_private, nullptr);
	EXPECT_TRUE(bio_flagged(clone, BIO_CLONED));
	EXPECT_TRUE(bio_flagged(clone, BIO_UPTODATE)) << "whatever the source's state";
	EXPECT_EQ(bio_add_page(clone, page, 512, 0), 0) << "a clone takes no pages";
	// the clone's vector moves on its own
	clone->bi_io_vec[0].bv_len = 512;
	EXPECT_EQ(bio->bi_io_vec[0].bv_len, 1024u);
	// Back to the full length, since zero_fill_bio clears what the vectors describe; with 512 it
	// would stop at byte 1023.
	clone->bi_io_vec[0].bv_len = 1024;
	zero_fill_bio(clone);
	const unsigned char *b = (const unsigned char *)page_address(page);
	EXPECT_EQ(b[511], 0x11);
	EXPECT_EQ(b[512], 0);
	EXPECT_EQ(b[1535], 0);
	EXPECT_EQ(b[1536], 0x11);
	// With no bi_end_io set, completing the clone must call nothing; the source's callback would
	// fail the test.
	bio_endio(clone, clone->bi_size, 0);
	bio_put(clone);
	bio_put(bio);
	__free_page(page);
}

TEST(Bio, AddPageWithoutAnOpenDeviceIsReported)
{
	ksim::simdisk *d = make_disk();
	// Only referenced, never opened, so it has no disk whose queue limits could be applied.
	struct block_device *closed = bdget(d->dev(1));
	struct page *page = alloc_page(GFP_KERNEL);
	struct {
		const char *name;
		struct block_device *bdev;
		const char *report;
	} rows[] = {
		{ "no device", nullptr, "bio_add_page: the bio has no device" },
		{ "device not open", closed, "bio_add_page: device 8:1 of the bio is not open" },
	};
	for (auto &r : rows) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = r.bdev;
		EXPECT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), 0) << r.name;
		EXPECT_EQ(bio->bi_size, 0u) << r.name;
		// Each row expects exactly one report, so a refused page is reported once and the count
		// starts afresh for the next row.
		EXPECT_EQ(ksim::take_debug_reports(), 1) << r.name;
		EXPECT_TRUE(ksim::klog::contains(r.report)) << r.name;
		bio_put(bio);
	}
	__free_page(page);
	bdput(closed);
}
