// Small helpers for the block suite: held devices, synchronous bios.
#pragma once

#include <gtest/gtest.h>

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/mm/page.h"
#include "kernel/sync/completion.h"

namespace blktest {

// A device opened for the life of the object, as a mount would hold it.
struct held {
	struct block_device *bdev = nullptr;
	int err = 0;
	explicit held(dev_t dev)
	{
		bdev = bdget(dev);
		if (bdev)
			err = ksim::blkdev_get(bdev, nullptr, nullptr);
	}
	~held()
	{
		if (!bdev)
			return;
		if (!err)
			ksim::blkdev_put(bdev, nullptr, nullptr);
		bdput(bdev);
	}
	held(const held &) = delete;
	held &operator=(const held &) = delete;
};

struct sync_state {
	struct completion done;
	int error = 0;
	int calls = 0;
	unsigned int bytes = 0;
	bool in_completion = false;
};

inline int sync_end_io(struct bio *bio, unsigned int bytes, int error)
{
	sync_state *s = (sync_state *)bio->bi_private;
	s->calls++;
	s->bytes += bytes;
	if (error)
		s->error = error;
	if (bio->bi_size)
		return 1;
	s->in_completion = in_interrupt();
	complete(&s->done);
	return 0;
}

// A bio over npages fresh pages (filled with fill) at sector of bdev.
inline struct bio *page_bio(struct block_device *bdev, sector_t sector, int npages, int fill = 0)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, npages);
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	for (int i = 0; i < npages; i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		memset(page_address(p), fill, PAGE_SIZE);
		EXPECT_EQ(bio_add_page(bio, p, PAGE_SIZE, 0), (int)PAGE_SIZE);
	}
	return bio;
}

inline void free_bio_pages(struct bio *bio)
{
	for (int i = 0; i < bio->bi_vcnt; i++)
		__free_page(bio->bi_io_vec[i].bv_page);
	bio_put(bio);
}

// Submits bio and waits; returns the completion's error.
inline int submit_wait(int rw, struct bio *bio, sync_state *s)
{
	init_completion(&s->done);
	bio->bi_private = s;
	bio->bi_end_io = sync_end_io;
	submit_bio(rw, bio);
	wait_for_completion(&s->done);
	return s->error;
}

inline ksim::simdisk *make_disk(const char *name = "sda", int major = 8, sector_t sectors = 4096,
				std::vector<ksim::simdisk_partition> parts = {{1, 100, 1000}, {2, 1100, 2000}},
				bool threaded = false)
{
	ksim::simdisk_options o;
	o.name = name;
	o.major = major;
	o.sectors = sectors;
	o.partitions = std::move(parts);
	o.threaded = threaded;
	ksim::simdisk *d = ksim::simdisk::create(o);
	EXPECT_NE(d, nullptr);
	return d;
}

} // namespace blktest
