// The guardian of a test process: a small process of its own (not in the
// test's process group, nor its child once started, so that neither a
// group kill nor ctest's kill of the test's tree reaches it) that notes the
// test's descendants while it runs (and the test leads a process group of
// its own, so that what it started last is found too), and when the test
// ends for any reason
// (its end, the hang bound, ctest's time-out, a crash) kills what of them
// is left and removes the bridges the test or those left served: their
// FUSE connections aborted first (a thread of the dying test may be stuck
// in a sync of an ext4 on its own bridge), then the file systems on their
// loop devices, the loops, the mounts. One line a thing it had to do, on
// the test's standard error.

#include "tests/support/guardian.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bridge/leftovers.h"

namespace vlktest {

namespace {

namespace lo = vlkbridge::leftovers;

constexpr int TICK_MS = 250;

void say(const std::string &s)
{
	std::string l = "test guardian: " + s + "\n";
	ssize_t n = ::write(2, l.data(), l.size());
	(void)n;
}

// Field 22 of /proc/PID/stat (its start time), with its session (field 6):
// false when there is no such process.
bool stat_of(pid_t pid, unsigned long long *start, long *session)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string s;
	if (!std::getline(in, s))
		return false;
	size_t p = s.rfind(')');
	if (p == std::string::npos)
		return false;
	std::string rest = s.substr(p + 2);
	char state;
	long ppid, pgrp, sid;
	unsigned long long f[14];
	int n = sscanf(rest.c_str(), "%c %ld %ld %ld %*d %*d %llu %llu %llu %llu %llu %llu %llu %*d %*d %*d %*d %*d %*d %llu",
		       &state, &ppid, &pgrp, &sid, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], start);
	*session = sid;
	return n == 12;
}

void children_of(pid_t pid, std::set<pid_t> *out)
{
	std::string base = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(base.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream in(base + "/" + e->d_name + "/children");
		for (pid_t c; in >> c;)
			out->insert(c);
	}
	closedir(d);
}

struct guard {
	pid_t test = 0;
	bool group = false; // the test leads a process group of its own
	unsigned long long test_start = 0;
	// descendant -> its start time (a pid used again is not ours)
	std::map<pid_t, unsigned long long> seen;

	void note()
	{
		std::set<pid_t> todo, done;
		children_of(test, &todo);
		while (!todo.empty()) {
			pid_t p = *todo.begin();
			todo.erase(todo.begin());
			if (!done.insert(p).second)
				continue;
			unsigned long long start = 0;
			long sid = 0;
			if (!stat_of(p, &start, &sid))
				continue;
			seen[p] = start;
			children_of(p, &todo);
		}
	}

	// Members of the test's own process group (when it leads one): what
	// it started a moment before its end, too late for note().
	void note_group()
	{
		DIR *d = opendir("/proc");
		if (!d)
			return;
		while (struct dirent *e = readdir(d)) {
			pid_t p = (pid_t)atoi(e->d_name);
			if (p <= 0 || p == test || seen.count(p))
				continue;
			std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
			std::string s;
			if (!std::getline(in, s))
				continue;
			size_t at = s.rfind(')');
			long ppid = 0, pgrp = 0;
			char state;
			if (at == std::string::npos || sscanf(s.c_str() + at + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3 ||
			    pgrp != test)
				continue;
			unsigned long long start = 0;
			long sid = 0;
			if (stat_of(p, &start, &sid))
				seen[p] = start;
		}
		closedir(d);
	}

	void finish()
	{
		if (group)
			note_group();
		std::set<pid_t> servers = {test};
		for (const auto &s : seen) {
			unsigned long long start = 0;
			long sid = 0;
			if (!stat_of(s.first, &start, &sid) || start != s.second)
				continue;
			servers.insert(s.first);
			if (lo::gone_or_dying(s.first))
				continue;
			if (::kill(s.first, SIGKILL) == 0)
				say("killed pid " + std::to_string(s.first) + " (" + lo::command_of(s.first) +
				    "), left running by the test");
		}
		for (const lo::bridge_mount &b : lo::bridge_mounts()) {
			if (!servers.count(b.server))
				continue;
			say("the bridge " + b.dir + " of pid " + std::to_string(b.server) + " was left: removing it");
			lo::cleanup_options o;
			o.dir = b.dir;
			o.server = b.server;
			o.thaw_any = true;
			o.log = say;
			lo::cleanup(o);
		}
	}

	void run()
	{
		// The test's end wakes it at once; a test dying with a thread
		// stuck in the kernel is seen at the next tick.
		int pidfd = (int)::syscall(SYS_pidfd_open, test, 0);
		unsigned long long start = 0;
		long sid = 0;
		// ended before we looked: what it left is still its own, unless
		// its pid is taken again already
		if (pidfd < 0) {
			finish();
			return;
		}
		if (!stat_of(test, &start, &sid) || start != test_start)
			return;
		for (;;) {
			if (lo::gone_or_dying(test))
				break;
			note();
			struct pollfd p = {pidfd, POLLIN, 0};
			if (::poll(&p, pidfd >= 0 ? 1 : 0, TICK_MS) > 0)
				break;
		}
		finish();
	}
};

} // namespace

void start_guardian()
{
	const char *off = getenv("VLK_NO_GUARDIAN");
	if (off && *off)
		return;
	pid_t test = ::getpid();
	// A group of its own, so that what it starts can be told from what
	// other tests started; not when it is a terminal's job already (so
	// that Ctrl-C still reaches it).
	bool group = ::getpgrp() == test;
	if (!group && ::tcgetpgrp(0) != ::getpgrp())
		group = ::setpgid(0, 0) == 0;
	unsigned long long start = 0;
	long sid = 0;
	if (!stat_of(test, &start, &sid))
		return;
	pid_t first = ::fork();
	if (first < 0)
		return;
	if (first == 0) {
		if (::fork() != 0)
			_exit(0);
		::setsid();
		int null = ::open("/dev/null", O_RDWR);
		::dup2(null, 0);
		::dup2(null, 1);
		// Its standard error stays: what it does goes to the test's log.
		for (int fd = 3; fd < 1024; fd++)
			::close(fd);
		signal(SIGINT, SIG_IGN);
		signal(SIGHUP, SIG_IGN);
		signal(SIGPIPE, SIG_IGN);
		guard g;
		g.test = test;
		g.test_start = start;
		g.group = group;
		g.run();
		_exit(0);
	}
	int st = 0;
	while (::waitpid(first, &st, 0) < 0 && errno == EINTR) {
	}
}

} // namespace vlktest
