// Raw RAM disk throughput: bios straight to the queue, and blkdev_transfer.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/ksim.h"
#include "kernel/mm/page.h"
#include "kernel/sync/completion.h"
#include "bench/reports.h"

namespace {

constexpr sector_t kDiskSectors = 256 * 2048; // 256 MiB
constexpr sector_t kSpan = 64 * 2048; // the benchmark cycles over 64 MiB

// Owns one booted simulation with an opened disk, so only one can sensibly exist at a time. The
// destructor undoes the constructor in reverse: pages go back first, then the open, then the bdget
// reference, and the shutdown comes last because the earlier steps still need the running
// simulation.
struct world {
	ksim::simdisk *disk;
	struct block_device *bdev;
	std::vector<struct page *> pages;

	explicit world(bool threaded)
	{
		ksim::boot();
		ksim::simdisk_options o;
		o.name = "sda";
		o.sectors = kDiskSectors;
		o.threaded = threaded;
		disk = ksim::simdisk::create(o);
		bdev = bdget(disk->dev());
		ksim::blkdev_get(bdev, nullptr, nullptr);
		// Sixteen pages match the largest registered size, 65536 / 4096. bios() indexes this
		// vector without a check, so a larger Arg needs more pages here.
		for (int i = 0; i < 16; i++) {
			pages.push_back(alloc_page(GFP_KERNEL));
			memset(page_address(pages.back()), i, PAGE_SIZE);
		}
		// Touch the span once so reads find storage.
		std::vector<char> buf(1 << 20, 1);
		// Each step is 2048 sectors of 512 bytes, the 1 MiB that buf holds; the shift by 9 turns
		// the sector into a byte offset.
		for (sector_t s = 0; s < kSpan; s += 2048)
			disk->write(s << 9, buf.data(), buf.size());
	}
	~world()
	{
		for (struct page *p : pages)
			__free_page(p);
		ksim::blkdev_put(bdev, nullptr, nullptr);
		bdput(bdev);
		ksim::shutdown();
	}
};

struct waiter {
	struct completion done;
};

// A non-zero bi_size means part of the bio is still outstanding, so the waiter is woken only by
// the call that finds it at zero.
int bench_end_io(struct bio *bio, unsigned int, int)
{
	if (bio->bi_size)
		return 1;
	complete(&((waiter *)bio->bi_private)->done);
	return 0;
}

// Keeps a single bio in flight, so the rate reflects the full submit-to-completion trip. The size
// must be a multiple of PAGE_SIZE: npages rounds down, while the byte count uses the full
// argument.
void bios(benchmark::State &state, int rw, bool threaded)
{
	const int npages = (int)state.range(0) / PAGE_SIZE;
	world w(threaded);
	sector_t sector = 0;
	waiter wt;
	for (auto _ : state) {
		// Rearmed before submission, since the previous pass used it up and the end callback may
		// run before submit_bio returns.
		init_completion(&wt.done);
		struct bio *bio = bio_alloc(GFP_NOIO, npages);
		bio->bi_bdev = w.bdev;
		bio->bi_sector = sector;
		bio->bi_end_io = bench_end_io;
		bio->bi_private = &wt;
		for (int i = 0; i < npages; i++)
			bio_add_page(bio, w.pages[i], PAGE_SIZE, 0);
		submit_bio(rw, bio);
		wait_for_completion(&wt.done);
		bio_put(bio);
		// A 4096-byte page is 8 sectors, so 16 pages advance by 128 and wrap to 0 after 1024 bios.
		// Both registered sizes divide the span evenly, so no bio crosses its end.
		sector = (sector + npages * 8) % kSpan;
	}
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

void run_bios(benchmark::State &state, int rw, bool threaded)
{
	// The world is local to bios(), so the report check runs after the simulation has shut down.
	bios(state, rw, threaded);
	vlkbench::check_reports(state, threaded ? "threaded bios" : rw == READ ? "bio reads" : "bio writes");
}

// Several submitters on one disk: nothing on the bio path is shared but
// the disk's counters. The world is made before the threads start and
// taken down after the last one is done with it (Setup and Teardown); each
// thread's pages are allocated and freed outside the timed loop.
world *shared_world;

void parallel_setup(const benchmark::State &)
{
	shared_world = new world(false);
}

void parallel_teardown(const benchmark::State &)
{
	delete shared_world;
	shared_world = nullptr;
	// No State to fail here: main's end reports them.
}

void BM_BioReadParallel(benchmark::State &state)
{
	const int npages = (int)state.range(0) / PAGE_SIZE;
	std::vector<struct page *> pages;
	for (int i = 0; i < npages; i++)
		pages.push_back(alloc_page(GFP_KERNEL));
	// Starts are 16384 sectors (8 MiB) apart, so thread 3 begins at sector 49152.
	sector_t sector = (sector_t)state.thread_index() * (kSpan / 8);
	waiter wt;
	for (auto _ : state) {
		init_completion(&wt.done);
		struct bio *bio = bio_alloc(GFP_NOIO, npages);
		bio->bi_bdev = shared_world->bdev;
		bio->bi_sector = sector;
		bio->bi_end_io = bench_end_io;
		bio->bi_private = &wt;
		for (int i = 0; i < npages; i++)
			bio_add_page(bio, pages[i], PAGE_SIZE, 0);
		submit_bio(READ, bio);
		wait_for_completion(&wt.done);
		bio_put(bio);
		sector = (sector + npages * 8) % kSpan;
	}
	for (struct page *p : pages)
		__free_page(p);
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BioRead(benchmark::State &state) { run_bios(state, READ, false); }
void BM_BioWrite(benchmark::State &state) { run_bios(state, WRITE, false); }
void BM_BioReadThreaded(benchmark::State &state) { run_bios(state, READ, true); }

void transfer(benchmark::State &state, bool write)
{
	const size_t len = (size_t)state.range(0);
	world w(false);
	std::vector<char> buf(len, 3);
	loff_t pos = 0;
	for (auto _ : state) {
		// The result is compared as signed, so a negative return counts as short too.
		ssize_t n = ksim::blkdev_transfer(w.bdev, buf.data(), len, pos, write);
		if (n != (ssize_t)len)
			state.SkipWithError("short transfer");
		pos = (pos + len) % (kSpan << 9);
	}
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

void run_transfer(benchmark::State &state, bool write)
{
	transfer(state, write);
	vlkbench::check_reports(state, write ? "transfer writes" : "transfer reads");
}

void BM_TransferRead(benchmark::State &state) { run_transfer(state, false); }
void BM_TransferWrite(benchmark::State &state) { run_transfer(state, true); }

} // namespace

BENCHMARK(BM_BioRead)->Arg(4096)->Arg(65536);
BENCHMARK(BM_BioWrite)->Arg(4096)->Arg(65536);
BENCHMARK(BM_BioReadParallel)
	->Arg(4096)
	->Threads(1)
	->Threads(4)
	->UseRealTime()
	->Setup(parallel_setup)
	->Teardown(parallel_teardown);
BENCHMARK(BM_BioReadThreaded)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TransferRead)->Arg(4096)->Arg(65536);
BENCHMARK(BM_TransferWrite)->Arg(4096)->Arg(65536);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return vlkbench::finish("block_bench");
}
