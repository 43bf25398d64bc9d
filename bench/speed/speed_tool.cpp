// Helpers of the speed benchmark that a shell cannot do cheaply:
//   speed_tool hold BRIDGE DEVICE COWDIR  holds a snapshot session of DEVICE,
//       prints its device name (vlk<N>) and stops it when stdin closes;
//   speed_tool fstat FILE COUNT  prints the mean fstat(2) round trip in µs;
//   speed_tool touch FILE COUNT  writes 4 KiB with O_DIRECT at the start of
//       each of COUNT 64 KiB chunks of FILE (existing data), then fdatasync;
//       prints the writes per second.
#include "agent/agent.h"
#include "agent/sys.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

int hold(const std::string &bridge, const std::string &device, const std::string &cow_dir)
{
	std::string path = bridge + "/" + device;
	char num[64];
	ssize_t n = getxattr(path.c_str(), "user.vlk.dev", num, sizeof(num) - 1);
	unsigned major = 0, minor = 0;
	if (n <= 0 || (num[n] = 0, sscanf(num, "%u:%u", &major, &minor) != 2)) {
		fprintf(stderr, "speed_tool: no device number on %s\n", path.c_str());
		return 1;
	}
	auto os = vlkagent::libc_sys(bridge);
	vlkagent::control ctl(*os);
	if (ctl.open() != 0) {
		fprintf(stderr, "speed_tool: %s\n", ctl.error().c_str());
		return 1;
	}
	vlkagent::snapshot s(ctl);
	vlkagent::session_options so;
	so.origin_major = major;
	so.origin_minor = minor;
	so.origin_path = "/dev/" + device;
	so.cow_dir = cow_dir;
	so.cow_name = "speed";
	so.track_changes = false;
	if (s.start(so) != 0) {
		fprintf(stderr, "speed_tool: cannot take a snapshot of %s: %s\n", path.c_str(), s.error().c_str());
		return 1;
	}
	printf("vlk%d\n", s.id());
	fflush(stdout);
	char c;
	while (read(0, &c, 1) > 0) {
	}
	int failed = s.failed();
	if (s.stop() != 0 || failed != 0) {
		fprintf(stderr, "speed_tool: vlk%d did not end cleanly: %s\n", s.id(), s.error().c_str());
		return 1;
	}
	return 0;
}

int round_trip(const std::string &file, long count)
{
	int fd = open(file.c_str(), O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "speed_tool: cannot open %s: %s\n", file.c_str(), strerror(errno));
		return 1;
	}
	struct stat st;
	for (int i = 0; i < 100; i++)
		fstat(fd, &st);
	auto t0 = std::chrono::steady_clock::now();
	for (long i = 0; i < count; i++)
		if (fstat(fd, &st) != 0) {
			fprintf(stderr, "speed_tool: fstat %s: %s\n", file.c_str(), strerror(errno));
			return 1;
		}
	std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
	printf("%.3f\n", d.count() / (double)count);
	close(fd);
	return 0;
}

int first_touches(const std::string &file, long count)
{
	int fd = open(file.c_str(), O_WRONLY | O_DIRECT);
	if (fd < 0) {
		fprintf(stderr, "speed_tool: cannot open %s: %s\n", file.c_str(), strerror(errno));
		return 1;
	}
	void *buf = nullptr;
	if (posix_memalign(&buf, 4096, 4096) != 0) {
		close(fd);
		return 1;
	}
	memset(buf, 0x5c, 4096);
	auto t0 = std::chrono::steady_clock::now();
	for (long i = 0; i < count; i++)
		if (pwrite(fd, buf, 4096, (off_t)i * 65536) != 4096) {
			fprintf(stderr, "speed_tool: write %s: %s\n", file.c_str(), strerror(errno));
			free(buf);
			close(fd);
			return 1;
		}
	int r = fdatasync(fd);
	std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
	free(buf);
	close(fd);
	if (r != 0) {
		fprintf(stderr, "speed_tool: fdatasync %s: %s\n", file.c_str(), strerror(errno));
		return 1;
	}
	printf("%.1f\n", (double)count / d.count());
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// The driver takes a "mox" process for an agent: its open snapshot
	// device never holds back the stop.
	prctl(PR_SET_NAME, "mox-speedtool", 0, 0, 0);
	if (argc == 5 && !strcmp(argv[1], "hold"))
		return hold(argv[2], argv[3], argv[4]);
	if (argc == 4 && !strcmp(argv[1], "fstat"))
		return round_trip(argv[2], atol(argv[3]));
	if (argc == 4 && !strcmp(argv[1], "touch"))
		return first_touches(argv[2], atol(argv[3]));
	fprintf(stderr, "usage: speed_tool hold BRIDGE DEVICE COWDIR | fstat FILE COUNT | touch FILE COUNT\n");
	return 2;
}
