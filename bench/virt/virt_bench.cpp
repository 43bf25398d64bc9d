// Snapshot device reads against origin reads, side by side: 4 KiB reads by
// an ordinary process over 4 MiB of sda1, through the origin partition
// without any snapshot and with one (the disk then carries the hook), and
// through vlk<N> with the chunks never copied (read from the origin), copied
// and still in memory, and copied and written to the cow file (by the test
// worker, and by a RunIOThread worker of a StartVK2 session). Prints each
// time per read as a ratio to the origin's without a snapshot.

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/ksim.h"
#include "kernel/sched/sched.h"
#include "kernel/user/syscalls.h"
#include "backupdriver/vlkdriver.h"
#include "tests/support/start_helpers.h"
#include "tests/support/virt_fixture.h"
#include "tests/support/world.h"
#include "bench/reports.h"

namespace {

using namespace dvirt;

constexpr u64 CHUNKS = 64;
constexpr size_t READ_LEN = 4096;

enum route { ORIGIN = 0, ORIGIN_HOOKED, NEVER_COPIED, IN_MEMORY, COW_FILE, COW_FILE_AGENT };
const char *route_names[] = {"origin", "origin_hooked", "never_copied", "in_memory", "cow_file",
			     "cow_file_agent"};

// COW_FILE_AGENT: the session started with StartVK2 and served by a worker
// inside RunIOThread, as the agent runs it.
void read_through_agent_session(benchmark::State &state, vlktest::world &w);
void read_loop(benchmark::State &state, vlktest::world &w, const std::string &node);

// The session built by the test fixture, served by the fixture's worker.
void read_through_fixture(benchmark::State &state, vlktest::world &w, route r)
{
	std::unique_ptr<snapshot> snap;
	std::unique_ptr<worker> wk;
	if (r != ORIGIN)
		snap = std::make_unique<snapshot>(w);
	if (r == IN_MEMORY || r == COW_FILE) {
		std::vector<unsigned char> b(512, 0x5a);
		for (u64 c = 0; c < CHUNKS; c++)
			node_io(w.user, snap->node(), b.data(), b.size(), c * CHUNK, true);
	}
	if (r == COW_FILE) {
		wk = std::make_unique<worker>(w, snap->cs);
		wk->wait_idle();
	}
	read_loop(state, w, r <= ORIGIN_HOOKED ? "/dev/sda1" : snap->node());
}

void BM_read(benchmark::State &state)
{
	route r = (route)state.range(0);
	ksim::boot();
	{
		vlktest::world w;
		fill_pattern(w, CHUNKS);
		if (r == COW_FILE_AGENT)
			read_through_agent_session(state, w);
		else
			read_through_fixture(state, w, r);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)READ_LEN);
	state.SetLabel(route_names[r]);
	ksim::shutdown();
	vlkbench::check_reports(state, route_names[r]);
}

void read_loop(benchmark::State &state, vlktest::world &w, const std::string &node)
{
	ksim::run_as(w.user, [&] {
		int fd = sys_open(node.c_str(), O_RDONLY);
		std::vector<char> buf(READ_LEN);
		u64 pos = 0;
		for (auto _ : state) {
			if (sys_pread64(fd, buf.data(), READ_LEN, (long long)pos) != (long)READ_LEN) {
				state.SkipWithError("short read");
				break;
			}
			pos = (pos + READ_LEN) % (CHUNKS * CHUNK);
		}
		sys_close(fd);
	});
}

void read_through_agent_session(benchmark::State &state, vlktest::world &w)
{
	auto req = dstart::request(w.dev(1), dstart::MODE_USER_FILE, w.cow_path("snap"));
	if (dstart::start(w, req.get()) != 0) {
		state.SkipWithError("no session");
		return;
	}
	int id = req->id;
	std::string node = "/dev/vlk" + std::to_string(id);
	struct cow_session *cs = dstart::registered_by_id(id);

	// copies queued before the worker arrives wait in its queue
	std::vector<unsigned char> b(512, 0x5a);
	for (u64 c = 0; c < CHUNKS; c++)
		node_io(w.user, node, b.data(), b.size(), c * CHUNK, true);

	std::vector<char> ubuf(CHUNK);
	int fd = w.create_cow_file("worker");
	struct zq_thread_info zti = {0, id, fd, (int)ubuf.size(), (unsigned long)ubuf.data()};
	int ctl = w.control();
	ksim::thread worker = w.agent_thread([&] { sys_ioctl(ctl, VLK_RUN_IO_THREAD, &zti); });
	auto wait = dstart::request(0, 0, "");
	wait->id = id;
	dstart::command(w, VLK_THREAD_WAIT_TIMEOUT, wait.get());
	while (atomic_read(&cs->thread_info->io_threads[0]->pending_io))
		std::this_thread::yield();

	read_loop(state, w, node);

	dstart::stop(w, id);
	worker.join();
}

BENCHMARK(BM_read)->DenseRange(ORIGIN, COW_FILE_AGENT)->UseRealTime();

// Keeps the time per iteration of each run, for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs)
			if (run.run_type == Run::RT_Iteration && run.iterations)
				ns[run.report_label] = run.real_accumulated_time * 1e9 / (double)run.iterations;
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	ratio_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	auto origin = rep.ns.find("origin");
	if (origin != rep.ns.end() && origin->second > 0) {
		printf("\n4 KiB reads, time per read relative to the origin without a snapshot:\n");
		for (const char *name : route_names)
			if (rep.ns.count(name))
				printf("  %-13s %9.0f ns  x%.2f\n", name, rep.ns[name], rep.ns[name] / origin->second);
	}
	benchmark::Shutdown();
	return vlkbench::finish("virt_bench");
}
