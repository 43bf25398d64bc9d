// Origin writes with the driver in the path: no hook at all, a hooked disk
// whose session is on another partition, the first write to each chunk
// (the chunk is copied first, for one session and for two sharing the
// pages read) and writes to chunks already preserved.
// Printed at the end as ratios against the writes without the driver.
//
// Left out of the timed part: in first touch, handing the copies over and
// writing them to a cow file (the worker's part: here the copies are ended
// in memory, untimed, every 16 writes, and no cow file is written), and
// the new session made after each pass over the partition. What is timed is
// the write with its chunk read and copied in its path.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/ksim.h"
#include "kernel/mm/page.h"
#include "kernel/module/module.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/bio_wait.h"
#include "bench/reports.h"

namespace {

constexpr sector_t kDiskSectors = 2 * 65536 * 2;	// 128 MiB
constexpr sector_t kPart1 = 2048, kPart1Sectors = 65536 * 2 - 2048;
constexpr sector_t kPart2 = 65536 * 2, kPart2Sectors = 65536 * 2;
constexpr sector_t kChunks = 480;	// writes per pass over the partition
constexpr int kDrainEvery = 16;	// writes between hand-overs of the copies

enum mode { NONE, OTHER_PARTITION, FIRST_TOUCH, FIRST_TOUCH_TWO, PRESERVED };

struct world {
	ksim::simdisk *disk = nullptr;
	struct block_device *bd[3] = {};
	std::vector<struct cow_session *> css;
	std::vector<struct page *> pages;

	world()
	{
		ksim::boot();
		ksim::simdisk_options o;
		o.name = "sda";
		o.sectors = kDiskSectors;
		o.partitions = {{1, kPart1, kPart1Sectors}, {2, kPart2, kPart2Sectors}};
		disk = ksim::simdisk::create(o);
		ksim::insmod("vlkdriver");
		for (int i = 0; i < 3; i++) {
			bd[i] = bdget(disk->dev(i));
			ksim::blkdev_get(bd[i], nullptr, nullptr);
		}
		for (int i = 0; i < 16; i++) {
			pages.push_back(alloc_page(GFP_KERNEL));
			memset(page_address(pages.back()), i + 1, PAGE_SIZE);
		}
		std::vector<char> buf(1 << 20, 1);
		for (sector_t s = 0; s < kDiskSectors; s += 2048)
			disk->write(s << 9, buf.data(), buf.size());
	}

	~world()
	{
		stop_sessions();
		for (struct page *p : pages)
			__free_page(p);
		for (auto *b : bd) {
			ksim::blkdev_put(b, nullptr, nullptr);
			bdput(b);
		}
		ksim::rmmod("vlkdriver");
		disk->destroy();
		ksim::shutdown();
	}

	void start_session(int partno)
	{
		struct cow_session *cs = dsess::make_session(dsess::HAVE_ALL);
		dsess::set_origin(cs, 8, 0, partno == 1 ? kPart1 : kPart2,
				  partno == 1 ? kPart1Sectors : kPart2Sectors);
		cs->dev = disk->dev(partno);
		cs->smrf = get_smrf(bd[partno]);
		set_mrf(cs->smrf, bd[partno], cow_request);
		dsess::register_session(cs);
		css.push_back(cs);
	}

	// What the session's worker would do with the queued copies, minus
	// the file: end them and let the records go.
	void drain()
	{
		for (struct cow_session *cs : css)
			drain(cs);
	}

	void drain(struct cow_session *cs)
	{
		struct io_thread *t = cs->thread_info->io_threads[0];
		struct if_chunk *ic, *tmp;
		unsigned long flags;
		LIST_HEAD(taken);
		spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
		list_splice_init(&t->io_list, &taken);
		spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
		list_for_each_entry_safe(ic, tmp, &taken, submit_list) {
			list_del_init(&ic->submit_list);
			cleanup_ic(ic, cs);
			put_and_dec_if(cs, ic);
		}
	}

	void stop_sessions()
	{
		for (struct cow_session *cs : css) {
			dsess::unregister_session(cs);
			drain(cs);
			unset_mrf(cs->smrf);
			put_cow_session(cs);
		}
		css.clear();
	}
};

int write_bio(world &w, sector_t sector, int npages)
{
	struct bio *bio = bio_alloc(GFP_NOIO, npages);
	bio->bi_bdev = w.bd[1];
	bio->bi_sector = sector;
	bio->bi_rw = WRITE;
	for (int i = 0; i < npages; i++)
		bio_add_page(bio, w.pages[i], PAGE_SIZE, 0);
	int err = vlktest::make_request_and_wait(bio);
	bio_put(bio);
	return err;
}

void writes(benchmark::State &state, mode m)
{
	const int npages = (int)state.range(0) / PAGE_SIZE;
	// a whole-chunk write also has the next chunk copied: step over it
	const sector_t stride = npages == 16 ? 2 : 1;
	world w;
	const int nsessions = m == FIRST_TOUCH_TWO ? 2 : 1;
	const bool first_touch = m == FIRST_TOUCH || m == FIRST_TOUCH_TWO;
	if (m == OTHER_PARTITION)
		w.start_session(2);
	else if (m != NONE)
		for (int i = 0; i < nsessions; i++)
			w.start_session(1);
	if (m == PRESERVED) {
		for (sector_t c = 0; c < kChunks * stride + 1; c++)
			write_bio(w, c * 128, 1);
		w.drain();
	}

	sector_t chunk = 0;
	int queued = 0;
	double copies = 0;
	for (auto _ : state) {
		if (write_bio(w, chunk * stride * 128, npages))
			state.SkipWithError("write failed");
		if (first_touch && ++queued == kDrainEvery) {
			state.PauseTiming();
			w.drain();
			queued = 0;
			state.ResumeTiming();
		}
		if (++chunk == kChunks) {
			chunk = 0;
			if (first_touch) {
				// a new snapshot: every chunk is untouched again
				state.PauseTiming();
				for (struct cow_session *cs : w.css)
					copies += (double)cs->pos;
				w.stop_sessions();
				for (int i = 0; i < nsessions; i++)
					w.start_session(1);
				queued = 0;
				state.ResumeTiming();
			}
		}
	}
	if (first_touch) {
		for (struct cow_session *cs : w.css)
			copies += (double)cs->pos;
		state.counters["copies"] = benchmark::Counter(copies / (double)state.iterations());
	}
	for (struct cow_session *cs : w.css)
		if (is_error(cs))
			state.SkipWithError(cs->errorMsg);
	state.SetBytesProcessed(state.iterations() * state.range(0));
	if (first_touch)
		state.SetLabel("untimed: hand-over, no cow-file write");
}

void run_writes(benchmark::State &state, mode m)
{
	writes(state, m);
	vlkbench::check_reports(state, "origin writes");
}

void BM_OriginWrite_NoDriver(benchmark::State &s) { run_writes(s, NONE); }
void BM_OriginWrite_OtherPartition(benchmark::State &s) { run_writes(s, OTHER_PARTITION); }
void BM_OriginWrite_FirstTouch(benchmark::State &s) { run_writes(s, FIRST_TOUCH); }
void BM_OriginWrite_FirstTouchTwoSessions(benchmark::State &s) { run_writes(s, FIRST_TOUCH_TWO); }
void BM_OriginWrite_Preserved(benchmark::State &s) { run_writes(s, PRESERVED); }

// Collects the mean time per iteration of every run for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns;
	std::set<std::string> medians;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		// with repetitions, the median stands for the name
		for (const auto &r : runs) {
			if (r.error_occurred || !r.iterations)
				continue;
			if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
				ns[r.run_name.str()] = r.GetAdjustedRealTime();
			else if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.str()))
				ns[r.run_name.str()] = r.GetAdjustedRealTime();
			if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
				medians.insert(r.run_name.str());
		}
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

BENCHMARK(BM_OriginWrite_NoDriver)->Arg(4096)->Arg(65536);
BENCHMARK(BM_OriginWrite_OtherPartition)->Arg(4096)->Arg(65536);
BENCHMARK(BM_OriginWrite_FirstTouch)->Arg(4096)->Arg(65536);
BENCHMARK(BM_OriginWrite_FirstTouchTwoSessions)->Arg(4096)->Arg(65536);
BENCHMARK(BM_OriginWrite_Preserved)->Arg(4096)->Arg(65536);

int main(int argc, char **argv)
{
	// The model's pages come from the host heap: keep the heap from being
	// trimmed and refaulted between copies, which would be measured instead
	// of the driver.
	mallopt(M_TRIM_THRESHOLD, 1 << 30);
	mallopt(M_MMAP_THRESHOLD, 1 << 30);
	benchmark::Initialize(&argc, argv);
	ratio_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();

	std::printf("\norigin write time against no driver in the path (same size):\n");
	std::printf("%-8s %16s %16s %16s %16s\n", "size", "other partition", "first touch",
		    "first touch x2", "preserved");
	for (const char *size : {"4096", "65536"}) {
		auto base = rep.ns.find(std::string("BM_OriginWrite_NoDriver/") + size);
		if (base == rep.ns.end())
			continue;
		std::printf("%-8s", size);
		for (const char *m : {"OtherPartition", "FirstTouch", "FirstTouchTwoSessions", "Preserved"}) {
			auto it = rep.ns.find(std::string("BM_OriginWrite_") + m + "/" + size);
			if (it == rep.ns.end())
				std::printf(" %16s", "-");
			else
				std::printf(" %15.2fx", it->second / base->second);
		}
		std::printf("\n");
	}
	std::printf("(first touch: the copy in the write's path is timed; the worker's cow-file write is not)\n");
	return vlkbench::finish("cowpath_bench");
}
