// System-call transfers on a RAM disk node: sys_pread64 and sys_pwrite64 of
// 4 KiB and 64 KiB, sequential over the disk. The disk is written whole
// before the timed loop, so reads find storage and writes overwrite it
// rather than allocating it as they go.

#include <fcntl.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/drivers/simdisk.h"
#include "kernel/ksim.h"
#include "kernel/user/syscalls.h"
#include "bench/reports.h"

namespace {

// Boots the simulated kernel with a RAM disk, opens its node and moves range(0) bytes per
// iteration through one descriptor; the read and write benchmarks differ only in the flag given to
// transfer(). Teardown runs in reverse: descriptor, disk, kernel.
constexpr unsigned long long disk_bytes = 64ull << 20;

void transfer(benchmark::State &state, bool write)
{
	size_t len = (size_t)state.range(0);
	ksim::boot();
	ksim::simdisk_options o;
	o.sectors = disk_bytes / 512;
	ksim::simdisk *d = ksim::simdisk::create(o);
	int fd = d ? sys_open("/dev/sda", O_RDWR) : -1;
	if (fd < 0) {
		state.SkipWithError("no disk node");
		ksim::shutdown();
		return;
	}
	std::vector<char> fill(1 << 20, 'a');
	for (unsigned long long at = 0; at < disk_bytes; at += fill.size())
		d->write(at, fill.data(), fill.size());
	std::vector<char> buf(len, 'b');
	long long pos = 0;
	for (auto _ : state) {
		long r = write ? sys_pwrite64(fd, buf.data(), len, pos) : sys_pread64(fd, buf.data(), len, pos);
		if (r != (long)len) {
			state.SkipWithError("short transfer");
			break;
		}
		pos = (pos + (long long)len) % (long long)disk_bytes;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
	sys_close(fd);
	d->destroy();
	ksim::shutdown();
	vlkbench::check_reports(state, write ? "sys_pwrite64" : "sys_pread64");
}

void BM_sys_pread64(benchmark::State &state)
{
	transfer(state, false);
}

void BM_sys_pwrite64(benchmark::State &state)
{
	transfer(state, true);
}

} // namespace

BENCHMARK(BM_sys_pread64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_sys_pwrite64)->Arg(4096)->Arg(65536);
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return vlkbench::finish("fs_bench");
}
