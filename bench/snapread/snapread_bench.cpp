// Large reads of a snapshot device over chunks never copied, against the
// same reads of its origin partition, side by side: 1 MiB preads by an
// ordinary process over sda1 and over vlk<N>, on a disk as the bridge makes
// it (a host image file, completions from two disk threads) and on a RAM
// disk served inline. Prints each snapshot read's throughput as a ratio to
// the origin's on the same disk.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "agent/sys.h"
#include "kernel/ksim.h"
#include "kernel/user/syscalls.h"
#include "tests/support/world.h"
#include "bench/reports.h"

namespace {

constexpr size_t READ_LEN = 1 << 20;

enum disk_kind { IMAGE = 0, IMAGE_ELV, RAM };
const char *disk_names[] = {"image", "image_elv", "ram"};
enum route { ORIGIN = 0, SNAPSHOT };
const char *route_names[] = {"origin", "snapshot"};

std::string label(disk_kind d, route r)
{
	return std::string(disk_names[d]) + "/" + route_names[r];
}

// The image file lives in a private directory of its own.
struct image_dir {
	std::string dir, path;
	image_dir()
	{
		char tmpl[] = "/tmp/vlk_snapread_XXXXXX";
		if (mkdtemp(tmpl)) {
			dir = tmpl;
			path = dir + "/disk.img";
		}
	}
	~image_dir()
	{
		if (!path.empty())
			unlink(path.c_str());
		if (!dir.empty())
			rmdir(dir.c_str());
	}
};

vlktest::world_options options(disk_kind d, const image_dir &img)
{
	vlktest::world_options o;
	o.disk = vlktest::world_options::default_disk();
	if (d == IMAGE || d == IMAGE_ELV) {
		o.disk.image = img.path;
		o.disk.threaded = true;
		o.disk.completion_threads = 2;
	}
	if (d == IMAGE_ELV)
		o.disk.elevator = true;
	return o;
}

// Puts bytes on the whole partition, so nothing reads as a hole.
void fill(vlktest::world &w, u64 bytes)
{
	std::vector<char> b(READ_LEN);
	for (size_t i = 0; i < b.size(); i++)
		b[i] = (char)(i * 7 + 1);
	ksim::run_as(w.user, [&] {
		int fd = sys_open("/dev/sda1", O_RDWR);
		for (u64 pos = 0; pos + READ_LEN <= bytes; pos += READ_LEN)
			sys_pwrite64(fd, b.data(), READ_LEN, (long long)pos);
		sys_close(fd);
	});
}

void read_loop(benchmark::State &state, vlktest::world &w, const std::string &node, u64 bytes)
{
	ksim::run_as(w.user, [&] {
		int fd = sys_open(node.c_str(), O_RDONLY);
		if (fd < 0) {
			state.SkipWithError("cannot open the device");
			return;
		}
		std::vector<char> buf(READ_LEN);
		u64 pos = 0;
		for (auto _ : state) {
			if (sys_pread64(fd, buf.data(), READ_LEN, (long long)pos) != (long)READ_LEN) {
				state.SkipWithError("short read");
				break;
			}
			pos += READ_LEN;
			if (pos + READ_LEN > bytes)
				pos = 0;
		}
		sys_close(fd);
	});
}

void BM_read(benchmark::State &state)
{
	disk_kind d = (disk_kind)state.range(0);
	route r = (route)state.range(1);
	image_dir img;
	ksim::boot();
	{
		vlktest::world w(options(d, img));
		const u64 bytes = (u64)61440 * 512; // sda1
		fill(w, bytes);
		if (r == ORIGIN) {
			read_loop(state, w, "/dev/sda1", bytes);
		} else {
			// The agent's session, served by its own workers; nothing
			// writes the origin, so every chunk is read from it.
			w.as_agent([&] {
				vlkagent::control ctl(vlkagent::model_sys());
				vlkagent::snapshot s(ctl);
				vlkagent::session_options so;
				so.origin_major = MAJOR(w.dev(1));
				so.origin_minor = MINOR(w.dev(1));
				so.origin_path = "/dev/sda1";
				so.cow_dir = w.cow_dir;
				so.track_changes = false;
				if (ctl.open() != 0 || s.start(so) != 0) {
					state.SkipWithError(("no session: " + s.error()).c_str());
					return;
				}
				read_loop(state, w, "/dev/vlk" + std::to_string(s.id()), bytes);
				if (s.stop() != 0)
					state.SkipWithError(("the session did not stop cleanly: " + s.error()).c_str());
			});
		}
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)READ_LEN);
	state.SetLabel(label(d, r));
	ksim::shutdown();
	vlkbench::check_reports(state, label(d, r).c_str());
}

BENCHMARK(BM_read)->ArgsProduct({{IMAGE, IMAGE_ELV, RAM}, {ORIGIN, SNAPSHOT}})->UseRealTime()->MinTime(0.5);

// Keeps the time per iteration of each run, for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs)
			if (run.run_type == Run::RT_Iteration && run.iterations && !run.error_occurred)
				ns[run.report_label] = run.real_accumulated_time * 1e9 / (double)run.iterations;
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	printf("\n1 MiB reads, snapshot device over never-copied chunks against its origin:\n");
	for (int d = IMAGE; d <= RAM; d++) {
		std::string o = label((disk_kind)d, ORIGIN), s = label((disk_kind)d, SNAPSHOT);
		if (!rep.ns.count(o) || !rep.ns.count(s))
			continue;
		printf("  %-6s origin %7.0f MB/s  snapshot %7.0f MB/s  ratio %.2f\n", disk_names[d],
		       READ_LEN / rep.ns[o] * 1e3, READ_LEN / rep.ns[s] * 1e3, rep.ns[o] / rep.ns[s]);
	}
	benchmark::Shutdown();
	return vlkbench::finish("snapread_bench");
}
