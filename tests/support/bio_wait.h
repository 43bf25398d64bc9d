#pragma once
// One bio sent down the block layer as a caller in the kernel sends it, and
// waited for: for the suites and benchmarks that drive a device from above.

#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/sync/completion.h"

namespace vlktest {

struct bio_wait {
	struct completion done;
	int err = 0;
};

// Completes the wait when the whole bio is over; a bio may end in parts,
// and an error of any part is kept.
inline int bio_wait_end_io(struct bio *bio, unsigned int, int err)
{
	auto *w = (bio_wait *)bio->bi_private;
	if (err)
		w->err = err;
	if (bio->bi_size)
		return 1;
	complete(&w->done);
	return 0;
}

// Sends bio (its device, sector, direction and pages set) through
// generic_make_request and waits for its end; its error, 0 when it went
// through. The bio stays the caller's to put.
inline int make_request_and_wait(struct bio *bio)
{
	bio_wait w;
	init_completion(&w.done);
	bio->bi_private = &w;
	bio->bi_end_io = bio_wait_end_io;
	generic_make_request(bio);
	wait_for_completion(&w.done);
	return w.err;
}

} // namespace vlktest
