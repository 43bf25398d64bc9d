// Change records: origin writes with no driver, through the hook with the
// area untracked, and tracked (one record each); records made and collected
// on their own, one by one and in batches. Printed at the end as ratios.
//
// Left out of the timed part of the tracked writes: collecting the records
// (every 1024 writes, paused), which BM_RecordAndCollect times on its own.
#include <benchmark/benchmark.h>

#include <string.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session_cts.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/ksim.h"
#include "kernel/mm/page.h"
#include "kernel/module/module.h"
#include "tests/support/bio_wait.h"
#include "bench/reports.h"

namespace {

constexpr sector_t kDiskSectors = 65536 * 2;	// 64 MiB
// Partition 1 runs from sector 2048 to 65535 and partition 2 from 65536 to the end of the disk, so
// the two meet without overlapping.
constexpr sector_t kPart1 = 2048, kPart1Sectors = 65536 - 2048;
constexpr sector_t kPart2 = 65536, kPart2Sectors = 65536;
// Also the length of world::cru, so no collection, and no batch size given to BM_RecordAndCollect,
// may be larger.
constexpr int kCollectEvery = 1024;	// writes between collections

enum mode { NONE, UNTRACKED, TRACKED };

struct world {
	ksim::simdisk *disk = nullptr;
	struct block_device *bd[3] = {};
	struct page *page = nullptr;
	// Null until the first track(); sessions tracked after that share it.
	struct saved_mrf *smrf = nullptr;
	std::vector<change_record_usr_v2> cru;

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
		page = alloc_page(GFP_KERNEL);
		memset(page_address(page), 7, PAGE_SIZE);
		cru.resize(kCollectEvery);
	}

	~world()
	{
		// Records still queued are drained while the module is loaded. The devices are then put,
		// and the module goes before the disk is destroyed.
		collect_all();
		__free_page(page);
		for (auto *b : bd) {
			ksim::blkdev_put(b, nullptr, nullptr);
			bdput(b);
		}
		ksim::rmmod("vlkdriver");	// releases the sessions and the hook
		disk->destroy();
		ksim::shutdown();
	}

	// A listed session of partition partno with the hook claimed for it.
	struct ct_session *track(int partno)
	{
		struct ct_session *cts = alloc_cts_session();
		cts->dev = disk->dev(partno);
		cts->major = 8;
		cts->first_minor = 0;
		// The range is in sectors of the whole disk, not of the partition. A partno other than 1
		// gets the range of partition 2.
		cts->start_sect = partno == 1 ? kPart1 : kPart2;
		cts->nr_sects = partno == 1 ? kPart1Sectors : kPart2Sectors;
		// Both partitions lie on one disk, so cow_request is set once. A second session takes
		// another reference and mapped count on the same smrf.
		if (!smrf) {
			smrf = get_smrf(bd[partno]);
			set_mrf(smrf, bd[partno], cow_request);
		} else {
			grab_smrf(smrf);
			inc_mapped(smrf);
		}
		cts->smrf = smrf;
		atomic_set(&cts->mapped, 1);
		// Comes last, when the range, the hook and the mapped count are already filled in.
		start_cts(cts);
		return cts;
	}

	int collect(int size)
	{
		// Callers compare the returned value with size to see that the whole batch came out. The
		// records land in cru and are overwritten by the next call.
		change_recrod_request_v2 crr = {size, 0, 0, nullptr};
		return ioctl_get_changed_records_v2(&crr, cru.data());
	}

	void collect_all()
	{
		while (atomic_read(&record_list_lenght)) {
			handle_ioctlUnblockChangeRecords(0);	// fewer than a batch may be left
			collect(kCollectEvery);
		}
	}
};

int write_bio(world &w, sector_t sector)
{
	// The sector is relative to partition 1, since the bio goes to bd[1]. The wait makes the
	// writes strictly one at a time, and the bio is put only once it has completed.
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	bio->bi_bdev = w.bd[1];
	bio->bi_sector = sector;
	bio->bi_rw = WRITE;
	bio_add_page(bio, w.page, PAGE_SIZE, 0);
	int err = vlktest::make_request_and_wait(bio);
	bio_put(bio);
	return err;
}

void writes(benchmark::State &state, mode m)
{
	world w;
	// Writes go to partition 1 in each mode. Tracking partition 2 therefore puts the hook in their
	// path with no session covering them, while NONE loads the module but claims no hook.
	if (m == UNTRACKED)
		w.track(2);
	else if (m == TRACKED)
		w.track(1);

	sector_t s = 0;
	int queued = 0;
	for (auto _ : state) {
		if (write_bio(w, s))
			state.SkipWithError("write failed");
		// Steps by 8 sectors, one 4 KiB page. The modulus is 63488 - 8 = 63480, a multiple of 8,
		// so s stays aligned, peaks at 63472 and then returns to 0, never passing the end of the
		// partition.
		s = (s + 8) % (kPart1Sectors - 8);
		// Each tracked write must leave exactly one record, so 1024 writes must give 1024. A
		// remainder is left to the destructor: 2500 writes make two collections and leave 452
		// records.
		if (m == TRACKED && ++queued == kCollectEvery) {
			state.PauseTiming();
			if (w.collect(kCollectEvery) != kCollectEvery)
				state.SkipWithError("records lost");
			queued = 0;
			state.ResumeTiming();
		}
	}
	state.SetBytesProcessed(state.iterations() * PAGE_SIZE);
	if (m == TRACKED)
		state.SetLabel("untimed: the collection");
}

void run_writes(benchmark::State &state, mode m)
{
	// The world lives inside writes(), so its teardown has finished before the reports are
	// checked.
	writes(state, m);
	vlkbench::check_reports(state, "origin writes");
}

void BM_Write_NoDriver(benchmark::State &s) { run_writes(s, NONE); }
void BM_Write_Untracked(benchmark::State &s) { run_writes(s, UNTRACKED); }
void BM_Write_Tracked(benchmark::State &s) { run_writes(s, TRACKED); }

// One record made and taken per iteration, collections of range(0) records
// (timed with the records).
void record_and_collect(benchmark::State &state)
{
	world w;
	struct ct_session *cts = w.track(1);
	const int batch = (int)state.range(0);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	// This bio is never submitted, only described to record_change. It names the whole disk, so
	// the sector is absolute, and bi_size is set by hand because no page is added.
	bio->bi_bdev = w.bd[0];
	bio->bi_sector = kPart1;
	bio->bi_size = PAGE_SIZE;
	int made = 0;
	for (auto _ : state) {
		record_change(cts, bio, 0);
		// The cost of a collection is spread over its batch: with 64, one iteration in 64 pays for
		// the call. A last, partial batch is drained by the destructor.
		if (++made == batch) {
			if (w.collect(batch) != batch)
				state.SkipWithError("records lost");
			made = 0;
		}
	}
	bio_put(bio);
	state.SetItemsProcessed(state.iterations());
}

void BM_RecordAndCollect(benchmark::State &state)
{
	record_and_collect(state);
	vlkbench::check_reports(state, "records made and collected");
}

// Keeps the real time per iteration under the full run name, such as "BM_RecordAndCollect/64", for
// main() to divide. Failed runs and aggregates are left out, and with repetitions the last one
// stays.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const auto &r : runs)
			if (!r.error_occurred && r.iterations && r.run_type == Run::RT_Iteration)
				ns[r.run_name.str()] = r.GetAdjustedRealTime();
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

// main() looks results up by these names and arguments, so a renamed benchmark drops out of the
// ratios without an error.
BENCHMARK(BM_Write_NoDriver);
BENCHMARK(BM_Write_Untracked);
BENCHMARK(BM_Write_Tracked);
BENCHMARK(BM_RecordAndCollect)->Arg(1)->Arg(64)->Arg(1024);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();

	auto base = rep.ns.find("BM_Write_NoDriver");
	// A filter on the command line may leave out the base or a variant; what is absent is not
	// printed. Above 1.00x is slower than the base: 1500 ns against 1000 ns prints 1.50x.
	if (base != rep.ns.end()) {
		std::printf("\n4 KiB origin write time against no driver in the path:\n");
		for (const char *m : {"Untracked", "Tracked"}) {
			auto it = rep.ns.find(std::string("BM_Write_") + m);
			if (it != rep.ns.end())
				std::printf("  %-10s %8.2fx\n", m, it->second / base->second);
		}
	}
	auto one = rep.ns.find("BM_RecordAndCollect/1");
	if (one != rep.ns.end()) {
		std::printf("\nper record, against collecting one at a time:\n");
		for (const char *b : {"64", "1024"}) {
			auto it = rep.ns.find(std::string("BM_RecordAndCollect/") + b);
			if (it != rep.ns.end())
				std::printf("  batch %-5s %8.2fx\n", b, it->second / one->second);
		}
	}
	return vlkbench::finish("records_bench");
}
