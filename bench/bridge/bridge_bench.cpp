// The host bridge as host programs feel it, printed side by side in one run
// (the machine is shared: read the ratios):
//
//   - the FUSE round trip (fstat of a published file) with 1, 4 and 16
//     serving threads, idle and with host callers blocked in the driver;
//   - the bridge's CPU time and context switches per 4K direct write of a
//     host process to a device file;
//   - the bridge's resident memory after many short-lived host processes
//     (each one call of the control node from two threads) against its
//     start.
//
//   bridge_bench [--rounds N] [--processes N]
//
// Needs root and FUSE; exit status 2 when it cannot run.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backupdriver/vlkdriver.h"
#include "bridge/bridge.h"
#include "bridge/control.h"
#include "kernel/ksim.h"
#include "kernel/user/host_process.h"
#include "tests/support/world.h"

namespace {

int rounds = 9;
int processes = 10000;

double now_s()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident memory of this process, MiB.
double rss_mib()
{
	FILE *f = fopen("/proc/self/statm", "re");
	long pages = 0, res = 0;
	if (f) {
		if (fscanf(f, "%ld %ld", &pages, &res) != 2)
			res = 0;
		fclose(f);
	}
	return (double)res * (double)sysconf(_SC_PAGESIZE) / (1 << 20);
}

struct usage {
	double cpu_s;
	long switches;
};

usage self_usage()
{
	struct rusage u;
	getrusage(RUSAGE_SELF, &u);
	return {u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
		u.ru_nvcsw + u.ru_nivcsw};
}

// A bridge on a fresh directory, with the control node.
struct bench_bridge {
	std::string dir;
	vlkbridge::server br;
	bool ok = false;

	explicit bench_bridge(int threads)
	{
		char tmpl[] = "/tmp/vlkbridge-bench-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		dir = tmpl;
		vlkbridge::options o;
		o.mountpoint = dir;
		o.threads = threads;
		o.log = [](const std::string &) {};
		std::string err;
		ok = br.start(o, &err) == 0 && vlkbridge::add_control_node(br) == 0;
		if (!ok)
			fprintf(stderr, "bridge_bench: %s\n", err.c_str());
	}
	~bench_bridge()
	{
		br.stop(2000);
		if (!dir.empty())
			rmdir(dir.c_str());
	}
};

// Host processes of ours blocked in the driver (a change record wait), so
// that the round trip is measured with calls waiting behind it.
struct blocked_callers {
	std::vector<pid_t> pids;
	blocked_callers(const std::string &node, int n)
	{
		for (int i = 0; i < n; i++) {
			pid_t pid = fork();
			if (pid == 0) {
				int fd = open(node.c_str(), O_RDWR);
				static change_record_usr none[1];
				change_recrod_request q;
				memset(&q, 0, sizeof(q));
				q.size = 1;
				q.cru = none;
				for (;;)
					ioctl(fd, VLK_GET_CHANGED_RECORDS, &q);
			}
			if (pid > 0)
				pids.push_back(pid);
		}
		usleep(200000);
	}
	~blocked_callers()
	{
		for (pid_t p : pids)
			kill(p, SIGKILL);
		for (pid_t p : pids)
			waitpid(p, nullptr, 0);
	}
};

// µs per fstat of a published file, best of the rounds.
double round_trip_us(const std::string &file, int calls)
{
	int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	double best = 1e9;
	for (int r = 0; r < rounds; r++) {
		struct stat a;
		double t0 = now_s();
		for (int i = 0; i < calls; i++)
			fstat(fd, &a);
		best = std::min(best, (now_s() - t0) * 1e6 / calls);
	}
	close(fd);
	return best;
}

// The bridge's CPU µs and context switches per 4K O_DIRECT write of a host
// child process to sda2's file (the child's own time not counted), the
// round with the least CPU.
void one_write_round(const std::string &file, int writes, double *cpu_us, double *switches);

void per_write(const std::string &file, int writes, double *cpu_us, double *switches)
{
	*cpu_us = 1e9;
	for (int r = 0; r < rounds; r++) {
		double c, w;
		one_write_round(file, writes, &c, &w);
		if (c < 0) {
			*cpu_us = *switches = -1;
			return;
		}
		if (c < *cpu_us) {
			*cpu_us = c;
			*switches = w;
		}
	}
}

void one_write_round(const std::string &file, int writes, double *cpu_us, double *switches)
{
	usage a = self_usage();
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(file.c_str(), O_WRONLY | O_DIRECT);
		void *buf = nullptr;
		if (fd < 0 || posix_memalign(&buf, 4096, 4096))
			_exit(1);
		memset(buf, 'w', 4096);
		for (int i = 0; i < writes; i++)
			if (pwrite(fd, buf, 4096, (off_t)(i % 1024) * 4096) != 4096)
				_exit(1);
		_exit(0);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	usage b = self_usage();
	if (!WIFEXITED(st) || WEXITSTATUS(st)) {
		*cpu_us = *switches = -1;
		return;
	}
	*cpu_us = (b.cpu_s - a.cpu_s) * 1e6 / writes;
	*switches = (double)(b.switches - a.switches) / writes;
}

// n host processes one after the other, each a GetVersion of the control
// node from its main thread and from a second thread.
void *version_call(void *arg)
{
	int fd = *(int *)arg;
	version_info v;
	memset(&v, 0, sizeof(v));
	ioctl(fd, VLK_GET_VERSION, &v);
	return nullptr;
}

int short_lived(const std::string &node, int n)
{
	int failed = 0;
	for (int i = 0; i < n; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			int fd = open(node.c_str(), O_RDWR);
			if (fd < 0)
				_exit(1);
			version_call(&fd);
			pthread_t t;
			if (pthread_create(&t, nullptr, version_call, &fd) == 0)
				pthread_join(t, nullptr);
			_exit(0);
		}
		int st = 0;
		if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st))
			failed++;
	}
	return failed;
}

} // namespace

int main(int argc, char **argv)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!strcmp(argv[i], "--rounds"))
			rounds = std::max(1, atoi(argv[i + 1]));
		else if (!strcmp(argv[i], "--processes"))
			processes = std::max(1, atoi(argv[i + 1]));
		else {
			fprintf(stderr, "usage: bridge_bench [--rounds N] [--processes N]\n");
			return 2;
		}
	}
	std::string why;
	if (!vlkbridge::fuse_available(&why)) {
		fprintf(stderr, "bridge_bench: no FUSE here: %s\n", why.c_str());
		return 2;
	}
	ksim::boot();
	int status = 0;
	{
		vlktest::world_options wo;
		wo.open_control = true;
		vlktest::world w(wo);
		if (!w.module_loaded) {
			fprintf(stderr, "bridge_bench: the driver did not load\n");
			ksim::shutdown();
			return 2;
		}

		printf("FUSE round trip (fstat of a published file), best of %d rounds:\n", rounds);
		printf("  %-8s %12s %22s\n", "threads", "idle us", "8 callers blocked us");
		double one = 0, def = 0, def16 = 0;
		for (int threads : {1, 4, 16}) {
			bench_bridge b(threads);
			if (!b.ok) {
				status = 2;
				break;
			}
			double idle = round_trip_us(b.br.path("sda1"), 20000);
			double busy;
			{
				blocked_callers bc(b.br.path("vlkdriver"), 8);
				busy = round_trip_us(b.br.path("sda1"), 20000);
			}
			printf("  %-8d %12.1f %22.1f\n", threads, idle, busy);
			if (threads == 1)
				one = idle;
			if (threads == vlkbridge::options().threads)
				def = busy;
			if (threads == 16)
				def16 = busy;
		}
		if (one > 0)
			printf("  default threads (%d) with callers blocked / one idle thread: %.2f (goal <= 2); "
			       "16 threads (vlkd's): %.2f\n",
			       vlkbridge::options().threads, def / one, def16 / one);

		printf("Bridge CPU per 4K direct write of a host process to a device file:\n");
		for (int threads : {1, 4, 16}) {
			bench_bridge b(threads);
			if (!b.ok) {
				status = 2;
				break;
			}
			double cpu = 0, sw = 0;
			per_write(b.br.path("sda2"), 5000, &cpu, &sw);
			printf("  %2d threads: %.1f us CPU, %.1f context switches\n", threads, cpu, sw);
		}

		printf("Resident memory after %d short-lived host processes (two threads each):\n", processes);
		{
			bench_bridge b(16);
			if (b.ok) {
				short_lived(b.br.path("vlkdriver"), 50); // the first ones' one-off costs
				ksim::reap_host_processes();
				malloc_trim(0);
				double start = rss_mib();
				int tasks0 = ksim::live_tasks(), procs0 = ksim::live_processes();
				double t0 = now_s();
				int failed = short_lived(b.br.path("vlkdriver"), processes);
				double took = now_s() - t0;
				ksim::reap_host_processes();
				malloc_trim(0);
				double end = rss_mib();
				printf("  start %.1f MiB, after %.1f MiB: %+.1f MiB, %.2f KiB per process; %d failed; "
				       "%.0f processes/s; known now %d\n",
				       start, end, end - start, (end - start) * 1024 / processes, failed, processes / took,
				       ksim::host_processes());
				printf("  model tasks %d at start, %d after; processes %d, %d\n", tasks0, ksim::live_tasks(),
				       procs0, ksim::live_processes());
			}
		}
	}
	ksim::shutdown();
	return status;
}
