// The repository's figures: bytes stored for a device under churn over 15
// backup points against its raw images, and the writer's and restore's
// throughput against plain 1 MiB writes of the same bytes.
//   VLK_BENCH_REPO_MIB   device size (1024)
//   VLK_BENCH_DIR        where the repository and images go ($TMPDIR or /tmp)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "vlkbackup/repo/repository.h"

namespace {

namespace repo = vlkbackup::repo;
// Devices are whole MiB, so each is a whole number of chunks, 16 to the MiB.
constexpr uint64_t CH = 65536;

uint64_t mib()
{
	const char *v = getenv("VLK_BENCH_REPO_MIB");
	// Text that is not a number parses as 0 and ends up as the minimum of 16 MiB.
	return v ? std::max(16ul, strtoul(v, nullptr, 10)) : 1024;
}

std::string bench_dir()
{
	const char *d = getenv("VLK_BENCH_DIR");
	if (!d)
		d = getenv("TMPDIR");
	std::string t = std::string(d ? d : "/tmp") + "/vlkrepo-bench-XXXXXX";
	// mkdtemp replaces the X's inside t itself, so t holds the real directory name afterwards. An
	// empty string means it could not be made.
	if (!mkdtemp(t.data()))
		return {};
	return t;
}

// One chunk of a file system's kind: text-like (compresses), random
// (does not), or zeros (free space).
void fill_chunk(char *p, std::mt19937_64 &rng)
{
	// Out of ten values, 0 to 3 give zeros, 4 to 6 random bytes and 7 to 9 text: about 40, 30 and
	// 30 percent of the chunks.
	unsigned k = rng() % 10;
	if (k < 4) {
		memset(p, 0, CH);
	} else if (k < 7) {
		for (uint64_t i = 0; i < CH; i += 8) {
			uint64_t v = rng();
			memcpy(p + i, &v, 8);
		}
	} else {
		// The number drawn is all that tells text chunks apart. Each starts at the beginning of
		// the line, so two chunks that draw the same number are identical.
		std::string w = "line " + std::to_string(rng() % 100000) + " of a log, some words repeated; ";
		for (uint64_t i = 0; i < CH; i++)
			p[i] = w[i % w.size()];
	}
}

struct stored {
	uint64_t bytes = 0, objects = 0;
};

stored stored_bytes(const std::string &path)
{
	stored s;
	// Counts every regular file below path, whatever it holds, by its length and not by the disk
	// blocks it takes.
	for (auto &e : std::filesystem::recursive_directory_iterator(path))
		if (e.is_regular_file()) {
			s.bytes += e.file_size();
			s.objects++;
		}
	return s;
}

// With prev null, every chunk is read from dev and changed is not looked at. Otherwise changed
// must hold one entry per chunk, nonzero wherever dev differs from prev.
repo::snapshot backup(repo::repository &r, const std::string &dev, const repo::snapshot *prev,
		      const std::vector<uint8_t> *changed, int64_t moment)
{
	repo::snapshot meta;
	meta.device = "sda1";
	meta.size = dev.size();
	meta.moment = moment;
	meta.tracking_complete = prev != nullptr;
	repo::backup_writer w(r, meta);
	uint64_t chunks = dev.size() / CH;
	for (uint64_t n = 0; n < chunks; n += 16) {
		uint64_t k = std::min<uint64_t>(16, chunks - n);
		for (uint64_t i = n; i < n + k; i++) {
			if (prev && !(*changed)[i]) {
				// An unchanged chunk is carried over by its id without touching dev. If reuse()
				// refuses the id, the chunk is added from dev, which still has the same bytes.
				if (repo::is_zero_id(prev->chunks[i]))
					w.zero(i);
				else if (!w.reuse(i, prev->chunks[i]))
					w.add(i, dev.data() + i * CH, CH);
			} else {
				w.add(i, dev.data() + i * CH, CH);
			}
		}
	}
	repo::snapshot out;
	repo::status s = w.finish(out);
	// A failed backup ends the whole process, so callers need not check the snapshot they get.
	if (!s) {
		fprintf(stderr, "backup: %s\n", s.message.c_str());
		exit(1);
	}
	return out;
}

// 15 points, 2% of the chunks rewritten between points (a churn of files
// written and deleted), only the changed chunks read after the first.
void BM_ChurnOver15Points(benchmark::State &state)
{
	for (auto _ : state) {
		std::string dir = bench_dir();
		uint64_t size = mib() << 20, chunks = size / CH;
		std::string dev(size, '\0');
		// The fixed seed gives the same device and the same churn on each run, which keeps the
		// stored sizes comparable.
		std::mt19937_64 rng(1);
		for (uint64_t n = 0; n < chunks; n++)
			fill_chunk(dev.data() + n * CH, rng);
		repo::status s;
		auto st = repo::open_storage(dir + "/repo", s);
		repo::init(*st);
		auto r = repo::repository::open(dir + "/repo", s);
		repo::snapshot prev = backup(*r, dev, nullptr, nullptr, 1000);
		// The used size is taken from the zero ids of the first snapshot, and first is measured
		// before later points add to the repository.
		uint64_t raw = size, nonzero_raw = 0;
		for (uint64_t n = 0; n < chunks; n++)
			nonzero_raw += repo::is_zero_id(prev.chunks[n]) ? 0 : CH;
		uint64_t first = stored_bytes(dir + "/repo").bytes;
		for (int p = 1; p < 15; p++) {
			std::vector<uint8_t> changed(chunks, 0);
			// At 1024 MiB there are 16384 chunks, so 327 draws per point. A chunk may be drawn
			// twice, making 2% an upper bound. Each rewritten chunk must be flagged, or backup()
			// would carry over its old contents.
			for (uint64_t i = 0; i < chunks / 50; i++) {
				uint64_t n = rng() % chunks;
				changed[n] = 1;
				fill_chunk(dev.data() + n * CH, rng);
			}
			repo::snapshot cur = backup(*r, dev, &prev, &changed, 1000 + p * 3600);
			// The next point's flags are relative to this one, so prev has to move along.
			prev = cur;
			raw += size;
		}
		stored all = stored_bytes(dir + "/repo");
		state.counters["raw_images_GiB"] = (double)raw / (1 << 30);
		state.counters["stored_GiB"] = (double)all.bytes / (1 << 30);
		// raw has grown by a full image per point, 15 in all, so a lower ratio means less stored.
		state.counters["stored_vs_raw"] = (double)all.bytes / (double)raw;
		state.counters["first_point_vs_used"] = (double)first / (double)nonzero_raw;
		state.counters["objects"] = (double)all.objects;
		std::filesystem::remove_all(dir);
	}
}
// One iteration is a complete run of 15 points; the counters are the result, as the measured time
// also includes filling the device.
BENCHMARK(BM_ChurnOver15Points)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

double since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A full backup from memory, a restore into a new file, and plain 1 MiB
// writes of the same image into a new file, in one run.
void BM_WriterAndRestoreThroughput(benchmark::State &state)
{
	for (auto _ : state) {
		std::string dir = bench_dir();
		uint64_t size = mib() << 20, chunks = size / CH;
		std::string dev(size, '\0');
		std::mt19937_64 rng(2);
		for (uint64_t n = 0; n < chunks; n++)
			fill_chunk(dev.data() + n * CH, rng);
		repo::status s;
		auto st = repo::open_storage(dir + "/repo", s);
		repo::init(*st);
		auto r = repo::repository::open(dir + "/repo", s);
		// The clock starts once the image is filled and the repository open, so only the backup
		// itself is timed.
		auto t0 = std::chrono::steady_clock::now();
		repo::snapshot snap = backup(*r, dev, nullptr, nullptr, 1000);
		double wt = since(t0);

		std::string img = dir + "/restored.img";
		int fd = open(img.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
		repo::restore_options ro;
		repo::restore_stats rs;
		t0 = std::chrono::steady_clock::now();
		s = repo::restore(*r, snap, fd, ro, rs);
		double rt = since(t0);
		close(fd);
		if (!s)
			state.SkipWithError(s.message.c_str());

		std::string raw = dir + "/dd.img";
		fd = open(raw.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
		t0 = std::chrono::steady_clock::now();
		// size is a whole number of MiB, so the last write ends exactly at the end of dev.
		for (uint64_t off = 0; off < size; off += 1 << 20)
			if (pwrite(fd, dev.data() + off, 1 << 20, (off_t)off) < 0)
				break;
		// Inside the timed part, so the plain figure includes getting the data to the disk and not
		// just into the page cache.
		fdatasync(fd);
		double dt = since(t0);
		close(fd);

		double m = (double)size / (1 << 20);
		state.counters["backup_MiB_s"] = m / wt;
		state.counters["restore_MiB_s"] = m / rt;
		state.counters["dd_write_MiB_s"] = m / dt;
		// Times are divided the other way round to give a ratio of speeds: 2 s of plain writes
		// against a 4 s restore gives 0.5, half the speed.
		state.counters["restore_vs_dd"] = dt / rt;
		std::filesystem::remove_all(dir);
	}
}
BENCHMARK(BM_WriterAndRestoreThroughput)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
