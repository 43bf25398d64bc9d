// The driver as its users feel it: every case measured on simulated devices
// with real cost, once without the driver and once with it, in rounds that
// take turns in the same run, and printed as a ratio of the two next to what
// the device allows at best (the physical limit) and to the goal.
//
//   ratios_bench [--preset ssd,ram,hdd] [--rounds N] [--debug-checks]
//                [--wake-spin-us N] [--case TEXT] [--cow-dir DIR]
//
// The origin is sda (sda1, sda2); the same I/O without the driver goes to
// sdb, a disk of the same kind that nothing hooks. Cow files lie on a third
// device of the same kind (the host file layer's cost). All I/O comes from a
// process of the agent through the model's system calls on device nodes.
// Session set-up stays outside the timed rounds.
//
// Exit status 1 when a ratio (or, on ram, the CPU time the driver adds) misses
// its goal; 2 on bad usage or when a case could not run.
#include <sys/resource.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "kernel/debug/debug.h"
#include "kernel/drivers/cost.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/hostfile.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/ksim.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/semaphore.h"
#include "kernel/time/time.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

namespace {

constexpr u64 CHUNK = vlkagent::CHUNK_SIZE;
constexpr u64 PART_CHUNKS = 32768; // 2 GiB partitions, sparse
constexpr sector_t PART1 = 2048;
constexpr sector_t PART_SECTORS = PART_CHUNKS * (CHUNK / 512);
constexpr sector_t PART2 = PART1 + PART_SECTORS;
constexpr sector_t DISK_SECTORS = PART2 + PART_SECTORS;
const char *MOD = "vlkdriver";

struct options {
	std::vector<std::string> presets = {"ssd", "ram", "hdd"};
	int rounds = 5;
	bool debug_checks = false;
	long wake_spin_us = 200;
	std::string only; // run the cases whose name has this in it
	// where the cow files go: a memory file system keeps the host's own
	// write-back of gigabytes of cow files out of the figures
	std::string cow_parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
};
options opts;

bool wanted(const std::string &name)
{
	return opts.only.empty() || name.find(opts.only) != std::string::npos;
}

// ---- the table ------------------------------------------------------------

struct row {
	std::string preset, name;
	double raw_ns = 0, drv_ns = 0; // per op
	double raw_cpu_ns = NAN, drv_cpu_ns = NAN; // CPU of the whole program per op
	double raw_csw = NAN, drv_csw = NAN;       // host context switches per op
	u64 op_bytes = 0;
	double limit = NAN;            // best ratio the device allows
	double goal_ratio = NAN;       // ratio must be at least this
	double goal_cpu_us = NAN;      // CPU the driver adds must be at most this
	std::string note;
	bool failed = false;           // could not run

	double ratio() const { return drv_ns > 0 ? raw_ns / drv_ns : NAN; }
	double added_us() const { return (drv_ns - raw_ns) / 1000.0; }
	double cpu_added_us() const { return (drv_cpu_ns - raw_cpu_ns) / 1000.0; }
	bool meets() const
	{
		if (failed)
			return false;
		if (!std::isnan(goal_ratio) && !(ratio() >= goal_ratio))
			return false;
		if (!std::isnan(goal_cpu_us) && !(cpu_added_us() <= goal_cpu_us))
			return false;
		return true;
	}
	bool has_goal() const { return !std::isnan(goal_ratio) || !std::isnan(goal_cpu_us); }
};

std::vector<row> table;

std::string fmt_time(double ns)
{
	char b[32];
	if (ns >= 1e6)
		snprintf(b, sizeof(b), "%.2f ms", ns / 1e6);
	else
		snprintf(b, sizeof(b), "%.1f us", ns / 1e3);
	return b;
}

std::string fmt_rate(double ns, u64 bytes)
{
	char b[32];
	if (!bytes || ns <= 0)
		return "";
	snprintf(b, sizeof(b), "%.0f MB/s", (double)bytes / ns * 1e3);
	return b;
}

void print_table()
{
	printf("\n%-5s %-44s %11s %9s %11s %9s %7s %9s %9s %6s %6s %13s %s\n", "dev", "case", "raw/op", "raw",
	       "driver/op", "driver", "ratio", "added", "cpu+", "csw+", "limit", "goal", "");
	for (const row &r : table) {
		char ratio[16] = "-", added[16] = "-", cpu[16] = "-", csw[16] = "-", limit[16] = "-", goal[24] = "-";
		if (!r.failed) {
			snprintf(ratio, sizeof(ratio), "%.2f", r.ratio());
			snprintf(added, sizeof(added), "%+.1fus", r.added_us());
			if (!std::isnan(r.cpu_added_us()))
				snprintf(cpu, sizeof(cpu), "%+.1fus", r.cpu_added_us());
			if (!std::isnan(r.drv_csw - r.raw_csw))
				snprintf(csw, sizeof(csw), "%+.1f", r.drv_csw - r.raw_csw);
		}
		if (!std::isnan(r.limit))
			snprintf(limit, sizeof(limit), "%.2f", r.limit);
		if (!std::isnan(r.goal_ratio))
			snprintf(goal, sizeof(goal), ">= %.2f", r.goal_ratio);
		else if (!std::isnan(r.goal_cpu_us))
			snprintf(goal, sizeof(goal), "cpu <= %+.0fus", r.goal_cpu_us);
		const char *verdict = !r.has_goal() && !r.failed ? "" : r.meets() ? "ok" : "MISSED";
		printf("%-5s %-44s %11s %9s %11s %9s %7s %9s %9s %6s %6s %13s %s%s%s\n", r.preset.c_str(),
		       r.name.c_str(), r.failed ? "-" : fmt_time(r.raw_ns).c_str(), fmt_rate(r.raw_ns, r.op_bytes).c_str(),
		       r.failed ? "-" : fmt_time(r.drv_ns).c_str(), fmt_rate(r.drv_ns, r.op_bytes).c_str(), ratio,
		       added, cpu, csw, limit, goal, verdict, r.note.empty() ? "" : "  ", r.note.c_str());
	}
}

// ---- timing -----------------------------------------------------------------

double now_ns()
{
	return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// CPU time of the whole program (every thread: the caller's, the workers',
// the devices'), in ns, and its host context switches.
double cpu_ns(double *switches = nullptr)
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	if (switches)
		*switches = (double)ru.ru_nvcsw + (double)ru.ru_nivcsw;
	return ((double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec) * 1e9 +
	       ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) * 1e3;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? NAN : v[v.size() / 2];
}

// One op of a side: op k of round round; false when it failed.
using op_fn = std::function<bool(int round, int k)>;

// Runs n ops a round on each side, in segments of seg ops that take turns
// (which side begins changes every segment and every round), so that what
// else the host does meanwhile falls on both sides alike. A first round
// warms up, then rounds rounds; the medians of the rounds' ns per op (real
// and CPU time) go into r. after_round runs untimed after every round.
void interleave(row &r, int rounds, int n, int seg, const op_fn &raw, const op_fn &drv,
		const std::function<void()> &after_round = {})
{
	std::vector<double> a, b, ca, cb, sa, sb;
	if (n <= 0) {
		r.failed = true;
		return;
	}
	for (int i = 0; i <= rounds; i++) {
		double t[2] = {0, 0}, c[2] = {0, 0}, sw[2] = {0, 0};
		for (int from = 0, segno = 0; from < n; from += seg, segno++) {
			int to = std::min(from + seg, n);
			for (int turn = 0; turn < 2; turn++) {
				int side = (turn + segno + i) % 2; // 0: raw
				const op_fn &op = side ? drv : raw;
				double s0, s1;
				double c0 = cpu_ns(&s0);
				double t0 = now_ns();
				for (int k = from; k < to; k++) {
					if (!op(i, k)) {
						r.failed = true;
						return;
					}
				}
				t[side] += now_ns() - t0;
				c[side] += cpu_ns(&s1) - c0;
				sw[side] += s1 - s0;
			}
		}
		if (i > 0) {
			a.push_back(t[0] / n);
			b.push_back(t[1] / n);
			ca.push_back(c[0] / n);
			cb.push_back(c[1] / n);
			sa.push_back(sw[0] / n);
			sb.push_back(sw[1] / n);
		}
		if (after_round)
			after_round();
	}
	r.raw_ns = median(a);
	r.drv_ns = median(b);
	r.raw_cpu_ns = median(ca);
	r.drv_cpu_ns = median(cb);
	r.raw_csw = median(sa);
	r.drv_csw = median(sb);
}

// ---- the world --------------------------------------------------------------

struct world {
	std::string preset;
	ksim::io_cost cost;
	ksim::simdisk *sda = nullptr, *sdb = nullptr;
	std::string cow_dir;
	int fd_sda1 = -1, fd_sdb1 = -1;
	std::unique_ptr<vlkagent::control> ctl;
	std::vector<char> buf; // 64 KiB of data, user memory
	std::mt19937_64 rng{12345};
	u64 next_fresh = 0;    // chunks of sda1/sdb1 below this were given out
	int rounds;
	// how many ops a round does, by the time one op takes on the device
	int ops(u64 bytes, int most) const
	{
		u64 t = ksim::io_cost_ns(cost, bytes, false);
		if (!t)
			return most;
		long n = (long)(60e6 / (double)t); // about 60 ms a round
		return (int)std::clamp<long>(n, 8, most);
	}

	// ops a segment of interleave takes: about a millisecond of the device
	int seg(u64 bytes) const
	{
		u64 t = ksim::io_cost_ns(cost, bytes, false);
		if (!t)
			return 64;
		return (int)std::clamp<long>((long)(1e6 / (double)t), 2, 64);
	}

	// Chunks of sda1 (and sdb1) nobody has written yet.
	u64 fresh(u64 n)
	{
		u64 first = next_fresh;
		next_fresh += n + 1; // a whole-chunk write also preserves the next chunk
		if (next_fresh > PART_CHUNKS) {
			fprintf(stderr, "ratios: the partitions are too small for this many rounds\n");
			exit(2);
		}
		return first;
	}

	long pwrite(int fd, u64 pos, u64 len)
	{
		return sys_pwrite64(fd, buf.data(), len, (long long)pos);
	}
	long pread(int fd, u64 pos, u64 len)
	{
		return sys_pread64(fd, buf.data(), len, (long long)pos);
	}
};

ksim::simdisk *make_disk(const char *name, int major, const ksim::io_cost &c)
{
	ksim::simdisk_options o;
	o.name = name;
	o.major = major;
	o.sectors = DISK_SECTORS;
	o.partitions = {{1, PART1, PART_SECTORS}, {2, PART2, PART_SECTORS}};
	o.cost = c;
	return ksim::simdisk::create(o);
}

// A session on sda1 or sda2 with the agent's defaults.
struct session {
	std::unique_ptr<vlkagent::snapshot> s;
	struct cow_session *cs = nullptr;
	int vfd = -1;

	bool start(world &w, int partno, const std::string &tag, int workers = 2)
	{
		s = std::make_unique<vlkagent::snapshot>(*w.ctl);
		vlkagent::session_options so;
		dev_t d = w.sda->dev(partno);
		so.origin_major = MAJOR(d);
		so.origin_minor = MINOR(d);
		so.origin_path = "/dev/sda" + std::to_string(partno);
		so.cow_dir = w.cow_dir;
		so.cow_name = tag;
		so.workers = workers;
		if (s->start(so) != 0) {
			fprintf(stderr, "ratios: session on sda%d: %s\n", partno, s->error().c_str());
			return false;
		}
		down(&workLock);
		cs = get_cow_session_by_id(s->id());
		up(&workLock);
		std::string dev = "/dev/vlk" + std::to_string(s->id());
		vfd = sys_open(dev.c_str(), O_RDWR, 0);
		return cs && vfd >= 0;
	}

	void stop()
	{
		if (vfd >= 0)
			sys_close(vfd);
		vfd = -1;
		if (s && s->running() && s->stop() != 0)
			fprintf(stderr, "ratios: stop: %s\n", s->error().c_str());
		s.reset();
		cs = nullptr;
	}

	long pending() const
	{
		long n = atomic_read(&cs->fc_count);
		for (int i = 0; i < MAX_IO_THREADS; i++) {
			struct io_thread *t = cs->thread_info->io_threads[i];
			n += atomic_read(&t->pending_io) + atomic_read(&t->pending_anon_io);
		}
		return n;
	}

	// Waits until every preserved chunk is in the cow files. The workers
	// write a small batch only after their idle wait: the model's clock
	// runs fast meanwhile (set-up is not timed).
	void flush()
	{
		ksim::set_time_scale(1000);
		while (pending())
			usleep(200);
		ksim::set_time_scale(1);
	}
};

// Writes one 4 KiB block into each chunk of [first, first + n) through fd.
void touch(world &w, int fd, u64 first, u64 n)
{
	for (u64 c = first; c < first + n; c++)
		w.pwrite(fd, c * CHUNK, 4096);
}

// ---- the cases --------------------------------------------------------------

void add(row r)
{
	table.push_back(r);
	fflush(stdout);
}

// Limits by the device's cost: t(bytes, sequential).
double t(const world &w, u64 bytes, bool seq)
{
	return (double)ksim::io_cost_ns(w.cost, bytes, seq);
}

bool free_device(const world &w)
{
	return w.cost.free();
}

double limit_of(const world &w, double raw, double drv)
{
	return free_device(w) || drv <= 0 ? NAN : raw / drv;
}

// Writes into chunks that are preserved already.
void case_preserved(world &w, session &s, u64 size)
{
	int n = w.ops(size, 2000);
	u64 first = w.fresh((u64)n);
	touch(w, w.fd_sda1, first, (u64)n + 1);
	s.flush();
	std::vector<u64> pos;
	for (int i = 0; i < n; i++)
		pos.push_back((first + (u64)i) * CHUNK + (size < CHUNK ? (w.rng() % 16) * 4096 : 0));
	std::shuffle(pos.begin(), pos.end(), w.rng);
	row r{w.preset, "write " + std::to_string(size / 1024) + "K into preserved chunks"};
	r.op_bytes = size;
	auto op = [&](int fd, int k) { return w.pwrite(fd, pos[(size_t)k], size) == (long)size; };
	interleave(r, w.rounds, n, w.seg(size), [&](int, int k) { return op(w.fd_sdb1, k); },
		   [&](int, int k) { return op(w.fd_sda1, k); });
	r.limit = free_device(w) ? NAN : 1.0;
	if (w.preset == "ssd")
		r.goal_ratio = 0.95;
	if (w.preset == "ram" && size == 4096)
		r.goal_cpu_us = 1.0;
	add(r);
}

// The first write to each chunk: the chunk is copied first.
void case_first_touch(world &w, session &s, u64 size, bool sequential, const std::string &name,
		      double goal_ssd)
{
	int n = w.ops(size, 1000) / (sequential ? 1 : 2);
	std::vector<u64> firsts;
	for (int i = 0; i <= w.rounds; i++)
		firsts.push_back(w.fresh((u64)n + 1));
	row r{w.preset, name};
	r.op_bytes = size;
	std::vector<std::vector<u64>> pos((size_t)w.rounds + 1);
	for (int round = 0; round <= w.rounds; round++) {
		for (int i = 0; i < n; i++)
			pos[(size_t)round].push_back((firsts[(size_t)round] + (u64)i) * CHUNK +
						     (size < CHUNK ? (w.rng() % 16) * 4096 : 0));
		if (!sequential)
			std::shuffle(pos[(size_t)round].begin(), pos[(size_t)round].end(), w.rng);
	}
	auto op = [&](int fd, int round, int k) {
		return w.pwrite(fd, pos[(size_t)round][(size_t)k], size) == (long)size;
	};
	interleave(r, w.rounds, n, w.seg(size), [&](int i, int k) { return op(w.fd_sdb1, i, k); },
		   [&](int i, int k) { return op(w.fd_sda1, i, k); });
	if (sequential)
		r.limit = limit_of(w, t(w, size, true), t(w, CHUNK, true) + t(w, size, false));
	else
		r.limit = limit_of(w, t(w, size, false), t(w, CHUNK, false) + t(w, size, false));
	if (w.preset == "ssd")
		r.goal_ratio = goal_ssd;
	if (s.cs && is_error(s.cs))
		r.failed = true, r.note = "session failed";
	add(r);
}

// Snapshot reads of chunks nobody wrote since the snapshot.
void case_untouched_reads(world &w, session &s, u64 size)
{
	int n = w.ops(size, 2000);
	// reads leave the chunks untouched: one region serves every size
	static u64 region = 0, region_chunks = 0;
	static world *region_of = nullptr;
	if (region_of != &w || region_chunks < (u64)n) {
		region = w.fresh(2000);
		region_chunks = 2000;
		region_of = &w;
	}
	u64 first = region;
	std::vector<u64> pos;
	for (int i = 0; i < n; i++)
		pos.push_back((first + (u64)i) * CHUNK + (size < CHUNK ? (w.rng() % 16) * 4096 : 0));
	std::shuffle(pos.begin(), pos.end(), w.rng);
	row r{w.preset, "snapshot read " + std::to_string(size / 1024) + "K of untouched chunks"};
	r.op_bytes = size;
	auto op = [&](int fd, int k) { return w.pread(fd, pos[(size_t)k], size) == (long)size; };
	u64 rq0 = w.sda->stats().requests, rb0 = w.sdb->stats().requests;
	interleave(r, w.rounds, n, w.seg(size), [&](int, int k) { return op(w.fd_sdb1, k); },
		   [&](int, int k) { return op(s.vfd, k); });
	if (getenv("RATIOS_DEBUG"))
		fprintf(stderr, "untouched %llu: sda requests %llu sdb %llu for %d ops x %d rounds\n", (unsigned long long)size,
			(unsigned long long)(w.sda->stats().requests - rq0), (unsigned long long)(w.sdb->stats().requests - rb0), n, w.rounds + 1);
	r.limit = free_device(w) ? NAN : 1.0;
	if (w.preset == "ssd")
		r.goal_ratio = 0.80;
	add(r);
}

// Snapshot reads of preserved chunks, from the in-flight pages or the cow
// file, in chunk order or shuffled.
void case_preserved_reads(world &w, session &s, u64 size, bool in_memory, bool sequential)
{
	// The workers keep up to a quarter of their budget in memory: below
	// what wakes them.
	int chunks = in_memory ? 64 : std::min(w.ops(CHUNK, 400), 400);
	u64 first = w.fresh((u64)chunks);
	if (in_memory) {
		// a batch written out now restarts the workers' idle wait
		u64 kick = w.fresh(200);
		touch(w, w.fd_sda1, kick, 200);
		while (s.pending() > 0 && s.pending() >= 200)
			usleep(100);
		s.flush();
	}
	touch(w, w.fd_sda1, first, (u64)chunks);
	if (!in_memory)
		s.flush();
	long kept = s.pending();
	std::vector<u64> pos;
	for (int c = 0; c < chunks; c++)
		for (u64 off = 0; off < CHUNK; off += size)
			pos.push_back((first + (u64)c) * CHUNK + off);
	if (!sequential)
		std::shuffle(pos.begin(), pos.end(), w.rng);
	int n = std::min((int)pos.size(), size < CHUNK ? w.ops(size, 4000) : (int)pos.size());
	pos.resize((size_t)n);
	row r{w.preset, "snapshot read " + std::to_string(size / 1024) + "K " +
				(in_memory ? "in memory" : "from cow file") + (sequential ? ", in order" : ", shuffled")};
	r.op_bytes = size;
	auto op = [&](int fd, int k) { return w.pread(fd, pos[(size_t)k], size) == (long)size; };
	ksim::cost_stats f0 = ksim::hostfile_cost_stats();
	interleave(r, w.rounds, n, w.seg(size), [&](int, int k) { return op(w.fd_sdb1, k); },
		   [&](int, int k) { return op(s.vfd, k); });
	if (getenv("RATIOS_DEBUG")) {
		ksim::cost_stats f1 = ksim::hostfile_cost_stats();
		fprintf(stderr, "%s: cow file %llu ops, %llu KiB for %d reads x %d rounds\n", r.name.c_str(),
			(unsigned long long)(f1.ops - f0.ops), (unsigned long long)((f1.bytes - f0.bytes) >> 10), n,
			w.rounds + 1);
	}
	if (in_memory && s.pending() != kept)
		r.note = "(written out meanwhile)";
	if (!in_memory) {
		// in order, the worker refills its window of one chunk for each
		// chunk it reads; shuffled, once refills serve nothing else, only
		// the page read
		double raw = sequential ? t(w, size, true) * (double)(CHUNK / size) : t(w, size, false);
		double drv = sequential ? t(w, CHUNK, false) : t(w, size, false);
		r.limit = limit_of(w, raw, drv);
		if (w.preset == "ssd" && size == CHUNK)
			r.goal_ratio = sequential ? 0.70 : 0.60;
		if (w.preset == "ram" && size == 4096)
			r.goal_cpu_us = 10.0;
	}
	add(r);
}

// Writes to sda1 while the disk carries a session on sda2 only.
void case_other_partition(world &w)
{
	session other;
	if (!other.start(w, 2, "other")) {
		row r{w.preset, "write 4K, hook present, session on sda2"};
		r.failed = true;
		add(r);
		return;
	}
	int n = w.ops(4096, 2000);
	u64 first = w.fresh((u64)n);
	std::vector<u64> pos;
	for (int i = 0; i < n; i++)
		pos.push_back((first + (u64)i) * CHUNK + (w.rng() % 16) * 4096);
	row r{w.preset, "write 4K, hook present, session on sda2"};
	r.op_bytes = 4096;
	auto op = [&](int fd, int k) { return w.pwrite(fd, pos[(size_t)k], 4096) == 4096; };
	interleave(r, w.rounds, n, w.seg(4096), [&](int, int k) { return op(w.fd_sdb1, k); },
		   [&](int, int k) { return op(w.fd_sda1, k); });
	r.limit = free_device(w) ? NAN : 1.0;
	add(r);
	other.stop();
}

// First touches of 4 KiB with 1, 4 and 16 sessions on sda1.
void case_sessions(world &w)
{
	double one = NAN;
	for (int k : {1, 4, 16}) {
		std::vector<session> ss((size_t)k);
		bool ok = true;
		for (int i = 0; i < k && ok; i++)
			ok = ss[(size_t)i].start(w, 1, "s" + std::to_string(i), 1);
		row r{w.preset, std::to_string(k) + " session" + (k > 1 ? "s" : "") + ", first-touch 4K writes"};
		r.op_bytes = 4096;
		if (ok) {
			int n = std::max(w.ops(4096, 1000) / 4, 8);
			std::vector<u64> firsts;
			for (int i = 0; i <= w.rounds; i++)
				firsts.push_back(w.fresh((u64)n));
			std::vector<std::vector<u64>> pos((size_t)w.rounds + 1);
			for (int round = 0; round <= w.rounds; round++) {
				for (int i = 0; i < n; i++)
					pos[(size_t)round].push_back((firsts[(size_t)round] + (u64)i) * CHUNK +
								     (w.rng() % 16) * 4096);
				std::shuffle(pos[(size_t)round].begin(), pos[(size_t)round].end(), w.rng);
			}
			auto op = [&](int fd, int round, int k) {
				return w.pwrite(fd, pos[(size_t)round][(size_t)k], 4096) == 4096;
			};
			// what a round left in memory goes out before the next, untimed
			interleave(r, w.rounds, n, w.seg(4096), [&](int i, int k) { return op(w.fd_sdb1, i, k); },
				   [&](int i, int k) { return op(w.fd_sda1, i, k); },
				   [&] {
					   for (auto &s : ss)
						   s.flush();
				   });
			r.limit = limit_of(w, t(w, 4096, false), t(w, CHUNK, false) + t(w, 4096, false));
		} else {
			r.failed = true;
		}
		add(r);
		if (k == 1)
			one = r.drv_ns;
		if (k == 16 && ok && !std::isnan(one)) {
			row q{w.preset, "16 sessions against 1 (first-touch 4K)"};
			q.op_bytes = 4096;
			q.raw_ns = one;
			q.drv_ns = r.drv_ns;
			if (w.preset == "ssd")
				q.goal_ratio = 0.25;
			add(q);
		}
		for (auto &s : ss)
			s.stop();
	}
}

// The main job's backups: every chunk of a region read through the snapshot
// (full), then the chunks the change records name (incremental), while the
// origin keeps being written: one 4 KiB write for every 8 chunks read.
void case_backups(world &w)
{
	u64 region = std::min<u64>((u64)w.ops(CHUNK, 2048) * 2, 2048);
	u64 first = w.fresh(region);
	// the region holds data, as a file system's does
	for (u64 c = first; c < first + region; c++) {
		w.pwrite(w.fd_sda1, c * CHUNK, CHUNK);
		w.pwrite(w.fd_sdb1, c * CHUNK, CHUNK);
	}
	auto random_write = [&](int fd) {
		u64 c = first + w.rng() % region;
		return w.pwrite(fd, c * CHUNK + (w.rng() % 16) * 4096, 4096) == 4096;
	};
	auto read_all = [&](int fd, const std::vector<u64> &chunks, int wfd) {
		int i = 0;
		for (u64 c : chunks) {
			if (w.pread(fd, c * CHUNK, CHUNK) != (long)CHUNK)
				return -1;
			if (++i % 8 == 0 && !random_write(wfd))
				return -1;
		}
		return (int)chunks.size();
	};
	std::vector<u64> all;
	for (u64 c = first; c < first + region; c++)
		all.push_back(c);

	// Full: a new session for every round, started outside the timing.
	row full{w.preset, "full backup (64K reads, 1 write per 8)"};
	full.op_bytes = CHUNK;
	std::set<u64> changed;
	vlkagent::change_set cs_all;
	{
		std::vector<double> a, b;
		for (int i = 0; i <= w.rounds; i++) {
			double t0 = now_ns();
			int ra = read_all(w.fd_sdb1, all, w.fd_sdb1);
			double ta = now_ns() - t0;
			session s;
			if (ra < 0 || !s.start(w, 1, "full")) {
				full.failed = true;
				break;
			}
			t0 = now_ns();
			int rb = read_all(s.vfd, all, w.fd_sda1);
			double tb = now_ns() - t0;
			s.stop();
			if (rb < 0) {
				full.failed = true;
				break;
			}
			if (i > 0) {
				a.push_back(ta / ra);
				b.push_back(tb / rb);
			}
		}
		full.raw_ns = median(a);
		full.drv_ns = median(b);
		// each write in the region copies a chunk the first time
		double reads = t(w, CHUNK, true) * 8, wr = t(w, 4096, false);
		full.limit = limit_of(w, reads + wr, reads + wr + t(w, CHUNK, false));
	}
	add(full);

	// Incremental: the chunks written since the last snapshot, as the change
	// records name them, read through the next snapshot.
	row inc{w.preset, "incremental backup (changed chunks)"};
	inc.op_bytes = CHUNK;
	{
		std::vector<double> a, b;
		vlkagent::change_collector col(*w.ctl, MAJOR(w.sda->dev(1)), MINOR(w.sda->dev(1)));
		session base;
		if (!base.start(w, 1, "base") || col.start() != 0) {
			inc.failed = true;
		}
		for (int i = 0; i <= w.rounds && !inc.failed; i++) {
			// changes between the backups: a tenth of the region
			for (u64 k = 0; k < region / 10; k++) {
				u64 c = first + w.rng() % region;
				w.pwrite(w.fd_sda1, c * CHUNK, 4096);
				w.pwrite(w.fd_sdb1, c * CHUNK, 4096);
			}
			vlkagent::change_set before;
			col.take(before);
			base.stop();
			if (!base.start(w, 1, "inc")) {
				inc.failed = true;
				break;
			}
			vlkagent::change_set cs;
			if (col.take(cs) != 0 || !cs.complete) {
				inc.failed = true;
				inc.note = "change records incomplete";
				break;
			}
			cs.chunks.insert(before.chunks.begin(), before.chunks.end());
			std::vector<u64> todo;
			for (u64 c : cs.chunks)
				if (c >= first && c < first + region)
					todo.push_back(c);
			double t0 = now_ns();
			int ra = read_all(w.fd_sdb1, todo, w.fd_sdb1);
			double ta = now_ns() - t0;
			t0 = now_ns();
			int rb = read_all(base.vfd, todo, w.fd_sda1);
			double tb = now_ns() - t0;
			if (ra <= 0 || rb <= 0) {
				inc.failed = true;
				break;
			}
			if (i > 0) {
				a.push_back(ta / ra);
				b.push_back(tb / rb);
			}
		}
		col.stop();
		base.stop();
		inc.raw_ns = median(a);
		inc.drv_ns = median(b);
		double reads = t(w, CHUNK, false) * 8, wr = t(w, 4096, false);
		inc.limit = limit_of(w, reads + wr, reads + wr + t(w, CHUNK, false));
	}
	add(inc);
}

// What the driver holds: per session, and per preserved chunk.
void memory_figures(world &w)
{
	ksim::module_usage before = ksim::module_memory(MOD);
	session s;
	if (!s.start(w, 1, "mem"))
		return;
	ksim::module_usage started = ksim::module_memory(MOD);
	u64 n = 1000;
	u64 first = w.fresh(n);
	touch(w, w.fd_sda1, first, n);
	ksim::module_usage in_memory = ksim::module_memory(MOD);
	s.flush();
	ksim::module_usage flushed = ksim::module_memory(MOD);
	s.stop();
	printf("%-5s driver memory: %.1f KiB per session (%ld objects); per preserved chunk %.0f bytes in the cow "
	       "file, %.1f KiB while still in memory\n",
	       w.preset.c_str(), (double)(started.bytes - before.bytes) / 1024.0, started.objects - before.objects,
	       (double)(flushed.bytes - started.bytes) / (double)n,
	       (double)(in_memory.bytes - started.bytes) / (double)n / 1024.0);
}

int run_preset(const std::string &preset, const options &o)
{
	world w;
	w.preset = preset;
	w.rounds = o.rounds;
	ksim::io_cost_preset(preset, &w.cost);
	w.buf.assign(CHUNK, 0x5a);

	// the model's pages come from the host heap: keep it untrimmed, so
	// that both sides measure their copies, not the host refaulting pages
	mallopt(M_TRIM_THRESHOLD, 1 << 30);
	mallopt(M_MMAP_THRESHOLD, 32 << 20);
	ksim::boot();
	if (!o.debug_checks)
		ksim::set_debug_checks(false);
	// waits for a device are short: a waiter watches for its wake-up, as a
	// kernel's would not pay for a host sleep and wake-up either
	ksim::set_wake_spin_ns(o.wake_spin_us * 1000);
	w.sda = make_disk("sda", 8, w.cost);
	w.sdb = make_disk("sdb", 65, w.cost);
	std::string tmpl_s = o.cow_parent + "/vlk_ratios_XXXXXX";
	std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
	tmpl.push_back(0);
	w.cow_dir = mkdtemp(tmpl.data()) ? tmpl.data() : "";
	// a snapshot freezes the file system mounted on its origin
	ksim::simfs *fs1 = w.sda ? ksim::simfs_mount(w.sda->dev(1)) : nullptr;
	ksim::simfs *fs2 = w.sda ? ksim::simfs_mount(w.sda->dev(2)) : nullptr;
	if (!w.sda || !w.sdb || !fs1 || !fs2 || w.cow_dir.empty() || ksim::hostfile_set_cost(w.cost) != 0 ||
	    ksim::insmod(MOD) != 0) {
		fprintf(stderr, "ratios: cannot set up the %s world\n", preset.c_str());
		return 2;
	}
	int status = 0;
	ksim::process *agent = ksim::process_create("mox-agent");
	ksim::run_as(agent, [&] {
		w.ctl = std::make_unique<vlkagent::control>();
		w.fd_sda1 = sys_open("/dev/sda1", O_RDWR, 0);
		w.fd_sdb1 = sys_open("/dev/sdb1", O_RDWR, 0);
		if (w.ctl->open() != 0 || w.fd_sda1 < 0 || w.fd_sdb1 < 0) {
			status = 2;
			return;
		}
		{
			session s;
			if (!s.start(w, 1, "main")) {
				status = 2;
				return;
			}
			if (wanted("preserved")) {
				case_preserved(w, s, 4096);
				case_preserved(w, s, CHUNK);
			}
			if (wanted("first-touch")) {
				case_first_touch(w, s, CHUNK, true, "first-touch 64K writes, in order", 0.45);
				case_first_touch(w, s, 4096, false, "first-touch 4K writes, shuffled", 0.30);
			}
			if (wanted("untouched")) {
				case_untouched_reads(w, s, 4096);
				case_untouched_reads(w, s, CHUNK);
			}
			for (bool mem : {true, false})
				if (wanted(mem ? "in memory" : "cow file"))
					for (u64 size : {(u64)4096, CHUNK})
						for (bool seq : {true, false})
							case_preserved_reads(w, s, size, mem, seq);
			s.stop();
		}
		if (wanted("other partition"))
			case_other_partition(w);
		if (wanted("sessions"))
			case_sessions(w);
		if (wanted("backup"))
			case_backups(w);
		if (wanted("memory"))
			memory_figures(w);
		sys_close(w.fd_sda1);
		sys_close(w.fd_sdb1);
		w.ctl->close();
		w.ctl.reset();
	});
	ksim::process_close_files(agent);
	if (ksim::rmmod(MOD) != 0)
		status = 2;
	int reports = ksim::take_debug_reports();
	if (reports) {
		fprintf(stderr, "ratios: %d debug reports on %s\n", reports, preset.c_str());
		status = 2;
	}
	ksim::simfs_umount(fs1);
	ksim::simfs_umount(fs2);
	w.sda->destroy();
	w.sdb->destroy();
	ksim::shutdown();
	std::error_code ec;
	std::filesystem::remove_all(w.cow_dir, ec);
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--preset" && i + 1 < argc) {
			o.presets.clear();
			std::string v = argv[++i];
			size_t at = 0;
			while (at <= v.size()) {
				size_t comma = v.find(',', at);
				std::string p = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
				ksim::io_cost c;
				if (!ksim::io_cost_preset(p, &c)) {
					fprintf(stderr, "ratios: unknown preset %s (ram, ssd, hdd)\n", p.c_str());
					return 2;
				}
				o.presets.push_back(p);
				if (comma == std::string::npos)
					break;
				at = comma + 1;
			}
		} else if (a == "--rounds" && i + 1 < argc) {
			o.rounds = atoi(argv[++i]);
			if (o.rounds < 1 || o.rounds > 100) {
				fprintf(stderr, "ratios: --rounds needs 1..100\n");
				return 2;
			}
		} else if (a == "--debug-checks") {
			o.debug_checks = true;
		} else if (a == "--wake-spin-us" && i + 1 < argc) {
			o.wake_spin_us = atol(argv[++i]);
		} else if (a == "--case" && i + 1 < argc) {
			o.only = argv[++i];
		} else if (a == "--cow-dir" && i + 1 < argc) {
			o.cow_parent = argv[++i];
		} else {
			fprintf(stderr, "usage: ratios_bench [--preset ssd,ram,hdd] [--rounds N] [--debug-checks]\n"
					"                    [--wake-spin-us N] [--case TEXT] [--cow-dir DIR]\n");
			return 2;
		}
	}
	printf("ratio = throughput with the driver / without it, same device kind, rounds taken in turns;\n"
	       "added = time per op the driver adds, cpu+ = CPU time per op it adds (all threads),\n"
	       "csw+ = host context switches per op it adds; "
	       "limit = best ratio the device's cost allows.\n"
	       "debug checks: %s; cow files in %s\n",
	       o.debug_checks ? "on" : "off for this run (tests always run with them)", o.cow_parent.c_str());
	opts = o;
	int status = 0;
	for (const std::string &p : o.presets) {
		int s = run_preset(p, o);
		status = std::max(status, s);
	}
	print_table();
	bool missed = false;
	for (const row &r : table)
		if (r.has_goal() && !r.meets())
			missed = true;
	if (missed && !status)
		status = 1;
	printf("\n%s\n", status == 0 ? "every goal met" : status == 1 ? "goals missed" : "a case could not run");
	return status;
}
