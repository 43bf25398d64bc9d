// vlkbackup: full and incremental backups of a device served by the bridge,
// restore of any point of a chain, verification, the driver's sessions.
// A host program: it reaches the driver only through the bridge directory's
// files with ordinary system calls.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/sys.h"
#include "agent/vlkbackup/chain.h"
#include "agent/vlkbackup/changes.h"
#include "agent/vlkbackup/run.h"
#include "agent/vlkbackup/sessions.h"

// Turns the command line into one of the commands full, incremental, restore, verify, list and
// track, and reports the outcome as text or JSON. main fills one set of global options and calls
// one command function, whose return value is the exit status: 0 for success, 1 for a failure,
// while main itself returns 2 for a bad command line. Stop signals are blocked before any work
// starts and only raise a shared flag, which backup, restore and track are given to look at. After
// a backup this program can start itself again as "track", so the arguments built for that must
// stay in step with the options main accepts.
extern char **environ;

namespace {

using json = nlohmann::json;
using namespace vlkbackup;

const char *const PROG = "vlkbackup";
// The driver knows its agent by the command name's "mox" prefix.
const char *const COMM = "mox-vlkbackup";

// Raised by the signal thread and never lowered: once stopped, the process is on its way out.
std::atomic<bool> interrupted{false};

// Stop signals reach one thread of ours that only waits for them: a signal
// to a worker blocked in the driver would pull it out of its session, and
// one to a reader would fail its read. The work looks at the flag between
// chunks and stops its session on the way out.
void catch_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &set, nullptr); // inherited by every thread
	// Writing to a closed pipe then fails with an error instead of killing the process in the
	// middle of its work.
	signal(SIGPIPE, SIG_IGN);
	// Detached because it waits in a loop without end and goes only with the process. A repeated
	// signal just raises the flag again.
	std::thread([set] {
		prctl(PR_SET_NAME, "mox-vlksignals", 0, 0, 0);
		for (;;) {
			int sig = 0;
			if (sigwait(&set, &sig) == 0)
				interrupted.store(true);
		}
	}).detach();
}

// Returns the exit status, so a command can report and leave in one statement.
int fail(const std::string &what)
{
	fprintf(stderr, "%s: %s\n", PROG, what.c_str());
	return 1;
}

double mib(uint64_t bytes)
{
	return (double)bytes / (1024.0 * 1024.0);
}

std::string clock_text(double s)
{
	// An unknown time left arrives here as NAN, when no chunk is done yet.
	if (!std::isfinite(s) || s < 0)
		return "?";
	// Rounded to whole seconds first, so that 59.6 reads "1:00" and not "0:60"; 3725 gives
	// "1:02:05".
	long t = (long)(s + 0.5);
	char buf[32];
	if (t >= 3600)
		snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
	else
		snprintf(buf, sizeof(buf), "%ld:%02ld", t / 60, t % 60);
	return buf;
}

// Progress on a terminal: chunks, rate and time left, a few times a second.
class progress {
public:
	progress(std::string what, bool on) : what_(std::move(what)), on_(on) {}
	~progress() { end(); }
	void operator()(uint64_t done, uint64_t total)
	{
		if (!on_)
			return;
		auto now = std::chrono::steady_clock::now();
		// Calls come more often than a terminal needs them. The final one, with done equal to
		// total, is shown whatever the interval.
		if (done < total && now - last_ < std::chrono::milliseconds(200))
			return;
		last_ = now;
		double s = std::chrono::duration<double>(now - t0_).count();
		double rate = s > 0 ? mib(done * CHUNK) / s : 0;
		// Assumes that the rest goes at the average rate so far: 100 of 400 chunks in 10 s leave
		// 10 * 300 / 100 = 30 s.
		double left = done ? s * (double)(total - done) / (double)done : NAN;
		// The carriage return writes over the line before, and the trailing blanks cover what a
		// slightly longer one left behind.
		fprintf(stderr, "\r%s: %s: %llu/%llu chunks, %.1f MiB/s, %s left  ", PROG, what_.c_str(),
			(unsigned long long)done, (unsigned long long)total, rate, clock_text(left).c_str());
		shown_ = true;
	}
	// Ends the rewritten line so that the next message starts on a fresh one. Commands call it
	// before they print and the destructor calls it again; shown_ keeps that from adding an empty
	// line.
	void end()
	{
		if (shown_)
			fputc('\n', stderr);
		shown_ = false;
	}

private:
	std::string what_;
	bool on_;
	bool shown_ = false;
	// The clock starts when the object is made, so time spent before the first chunk lowers the
	// rate shown.
	std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now(), last_;
};

bool parse_devno(const std::string &s, unsigned &major, unsigned &minor)
{
	// Catches text after the number: "8:16" converts two fields and is accepted, "8:16x" converts
	// three and is refused. major and minor may have been overwritten even when the result is
	// false.
	char end;
	return sscanf(s.c_str(), "%u:%u%c", &major, &minor, &end) == 2;
}

// SRC: "MAJOR:MINOR", or a device file of the bridge directory (a path, or
// a name in it), which carries its number in the "user.vlk.dev" attribute.
int resolve_source(const std::string &src, const std::string &bridge, run_options &o, std::string &err)
{
	o.source = src;
	if (parse_devno(src, o.major, o.minor)) {
		o.origin_path = "/dev/block/" + src;
		return 0;
	}
	// With the bridge directory /run/vlkd, the name "vda" stands for /run/vlkd/vda, and the origin
	// path below becomes /dev/vda.
	std::string path = src.find('/') == std::string::npos ? bridge + "/" + src : src;
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		err = "cannot find " + path + ": " + errno_text(errno);
		return -1;
	}
	std::string name = path.substr(path.rfind('/') + 1);
	o.origin_path = "/dev/" + name;
	char buf[64];
	// getxattr adds no terminator, so one byte is kept for it. A value too long for the buffer
	// fails, and the block device test below gets its turn.
	ssize_t n = getxattr(path.c_str(), "user.vlk.dev", buf, sizeof(buf) - 1);
	if (n > 0) {
		buf[n] = 0;
		if (parse_devno(buf, o.major, o.minor))
			return 0;
	}
	// A real block device node carries its own number, which serves when the attribute is missing
	// or does not parse.
	if (S_ISBLK(st.st_mode)) {
		o.major = major(st.st_rdev);
		o.minor = minor(st.st_rdev);
		return 0;
	}
	err = "cannot tell the device number of " + path + ": give SRC as MAJOR:MINOR";
	return -1;
}

std::string self_exe()
{
	char buf[4096];
	// readlink does not terminate its result either, hence the spare byte.
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	buf[n] = 0;
	return buf;
}

// The tracker that follows a backup: this program's "track", in a session
// of its own, its standard streams on /dev/null.
int spawn_tracker(const std::string &bridge, const std::string &state, pid_t *child, std::string &err)
{
	std::string exe = self_exe();
	if (exe.empty()) {
		err = "cannot find this program: " + errno_text(errno);
		return -1;
	}
	posix_spawn_file_actions_t fa;
	posix_spawnattr_t at;
	posix_spawn_file_actions_init(&fa);
	posix_spawnattr_init(&at);
	// Descriptor 0 is opened for reading, 1 and 2 for writing.
	for (int fd = 0; fd < 3; fd++)
		posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
	// Its own session keeps the terminal's interrupt and hang-up from the tracker. The signal mask
	// and ignored signals would otherwise pass through exec: catch_signals has blocked the stop
	// signals and ignored SIGPIPE here, so the child gets an empty mask and default actions.
	posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&at, &none);
	posix_spawnattr_setsigdefault(&at, &all);
	// argv points into these strings, so args must stay unchanged until the spawn is done.
	std::vector<std::string> args = {exe, "track", "--bridge", bridge, "--state", state};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = 0;
	int r = posix_spawn(&pid, exe.c_str(), &fa, &at, argv.data(), environ);
	*child = pid;
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&at);
	// posix_spawn returns the error number itself, so the message is made from r and not from
	// errno.
	if (r != 0) {
		err = "cannot start " + exe + " track: " + errno_text(r);
		return -1;
	}
	return 0;
}

std::string local_time(uint64_t t)
{
	// Local time, for the text listings; the JSON output gives the moment as a plain number.
	char buf[40];
	time_t tt = (time_t)t;
	struct tm tm;
	localtime_r(&tt, &tm);
	strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
	return buf;
}

// Options that apply to every command; main sets the defaults and the parser overwrites them.
struct globals {
	std::string bridge;
	std::string state;
	bool json = false;
};

int cmd_backup(const globals &g, bool incremental, const std::string &src, const std::string &out,
	       const std::string &cow_dir, int workers, bool no_track, double check_unchanged)
{
	auto os = vlkagent::libc_sys(g.bridge);
	run_options o;
	o.incremental = incremental;
	std::string err;
	if (resolve_source(src, g.bridge, o, err) != 0)
		return fail(err);
	o.out = out;
	o.state = g.state;
	o.cow_dir = cow_dir;
	o.workers = workers;
	o.check_unchanged = check_unchanged;
	o.kmsg = g.bridge + "/kmsg";
	// Names the holder in messages about the lock and in state.json. "track --stop" looks for the
	// prefix "vlkbackup track", so this text also keeps it from signalling a running backup.
	o.who = std::string("vlkbackup ") + (incremental ? "incremental" : "full") + " (pid " +
		std::to_string(getpid()) + ")";
	pid_t tracker_pid = 0;
	if (!no_track) {
		// These callbacks refer to locals of this function and are usable only until it returns.
		// With --no-track both stay unset.
		o.start_successor = [&](std::string &e) { return spawn_tracker(g.bridge, g.state, &tracker_pid, e); };
		// waitpid returns 0 while the child runs. Once it has exited, the first call reaps it and
		// later ones fail, so the answer stays false.
		o.successor_alive = [&] { return tracker_pid > 0 && waitpid(tracker_pid, nullptr, WNOHANG) == 0; };
	}
	o.say = [](const std::string &line) { fprintf(stderr, "%s: %s\n", PROG, line.c_str()); };
	// Shown only when standard error is a terminal and no JSON was asked for.
	progress prog(std::string(incremental ? "incremental" : "full") + " " + src, isatty(2) && !g.json);
	o.progress = [&](uint64_t d, uint64_t t) { prog(d, t); };
	o.interrupted = &interrupted;
	run_result r;
	int ret = run_backup(*os, o, r, err);
	// Before any message, so that an error does not land on the end of the progress line.
	prog.end();
	if (ret != 0)
		return fail(err);
	double rate = r.seconds > 0 ? mib(r.bytes_read) / r.seconds : 0;
	if (g.json) {
		json j = {{"command", incremental ? "incremental" : "full"},
			  {"kind", r.kind},
			  {"chain", out},
			  {"index", r.index},
			  {"file", r.file},
			  {"session", r.session},
			  {"moment", r.moment},
			  {"device_chunks", r.device_chunks},
			  {"changed_chunks", r.changed_chunks},
			  {"chunks_read", r.chunks_read},
			  {"bytes_read", r.bytes_read},
			  {"seconds", r.seconds},
			  {"mib_per_second", rate},
			  {"freeze_seconds", r.freeze_seconds},
			  {"frozen_seconds", r.frozen_seconds},
			  {"tracking_continues", r.tracking_continues}};
		if (!r.note.empty())
			j["note"] = r.note;
		// An empty finding means that the comparison of unchanged chunks was complete; otherwise
		// the text says what came up.
		if (incremental)
			j["self_check"] = {{"chunks_checked", r.unchanged_checked},
					   {"complete", r.self_check.empty()},
					   {"finding", r.self_check}};
		printf("%s\n", j.dump(1, '\t').c_str());
	} else {
		printf("%s backup %u of %s in %s: %llu of %llu chunks read (%.1f MiB) in %.2f s, %.1f MiB/s; "
		       "vlk%d, frozen for %.6f s\n",
		       r.kind.c_str(), r.index, src.c_str(), out.c_str(), (unsigned long long)r.chunks_read,
		       (unsigned long long)r.device_chunks, mib(r.bytes_read), r.seconds, rate, r.session,
		       r.frozen_seconds);
	}
	// The backup itself succeeded, so this is a notice and the exit status stays 0.
	if (!r.tracking_continues && !no_track)
		fprintf(stderr, "%s: no change collector follows this backup: the next incremental one will be full\n",
			PROG);
	return 0;
}

int cmd_restore(const globals &g, const std::string &dir, const std::string &to, long at, bool force)
{
	restore_result r;
	std::string err;
	progress prog("restore " + dir, isatty(2) && !g.json);
	auto t0 = std::chrono::steady_clock::now();
	// Besides showing progress, the callback returns false once a stop signal has come.
	int ret = chain_restore(dir, at, to, force, r, err, [&](uint64_t d, uint64_t t) {
		prog(d, t);
		return !interrupted.load();
	});
	prog.end();
	if (ret != 0)
		return fail(err);
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	if (g.json) {
		json j = {{"command", "restore"},	  {"chain", dir},
			  {"to", to},			  {"at", r.at},
			  {"chunks", r.chunks},		  {"bytes", r.bytes},
			  {"from_full", r.from_full},	  {"from_incremental", r.from_incremental},
			  {"seconds", s}};
		printf("%s\n", j.dump(1, '\t').c_str());
	} else {
		printf("restored backup %u of %s to %s: %llu chunks (%.1f MiB), %llu from incremental backups, in %.2f s\n",
		       r.at, dir.c_str(), to.c_str(), (unsigned long long)r.chunks, mib(r.bytes),
		       (unsigned long long)r.from_incremental, s);
	}
	return 0;
}

int cmd_verify(const globals &g, const std::string &dir)
{
	verify_result r;
	std::string err;
	int ret = chain_verify(dir, r, err);
	// A negative result means the check could not be made, so there is nothing to report but the
	// error. A positive one still prints the findings below and then ends with status 1.
	if (ret < 0)
		return fail(err);
	if (g.json) {
		json j = {{"command", "verify"},  {"chain", dir},	       {"backups", r.backups},
			  {"chunks", r.chunks},	  {"problems", r.problems}, {"problem_count", r.problem_count},
			  {"sound", ret == 0}};
		printf("%s\n", j.dump(1, '\t').c_str());
	} else {
		for (const std::string &p : r.problems)
			printf("%s\n", p.c_str());
		// The number comes from problem_count and not from the length of the list printed above.
		printf("%s: %u backups, %llu chunks checked, %s\n", dir.c_str(), r.backups,
		       (unsigned long long)r.chunks,
		       ret == 0 ? "sound" : (std::to_string(r.problem_count) + " problems").c_str());
	}
	if (ret != 0)
		return fail(dir + " is damaged: " + r.problems.front());
	return 0;
}

int list_chain(const globals &g, const std::string &dir)
{
	chain c;
	std::string err;
	if (chain_load(dir, c, err) != 0)
		return fail(err);
	if (g.json) {
		json a = json::array();
		for (const backup_entry &b : c.backups) {
			json j = {{"index", b.index}, {"kind", b.kind},	  {"moment", b.moment},
				  {"taken", b.taken}, {"chunks", b.chunks}, {"file", b.file}};
			if (!b.note.empty())
				j["note"] = b.note;
			a.push_back(j);
		}
		json j = {{"chain", dir},
			  {"device", {{"major", c.major}, {"minor", c.minor}, {"source", c.source}, {"bytes", c.bytes}}},
			  {"backups", a}};
		printf("%s\n", j.dump(1, '\t').c_str());
		return 0;
	}
	printf("%s: chain of %s (%u:%u, %llu bytes)\n", dir.c_str(), c.source.c_str(), c.major, c.minor,
	       (unsigned long long)c.bytes);
	printf("%5s  %-11s  %-19s  %8s  %s\n", "AT", "KIND", "MOMENT", "CHUNKS", "FILE");
	// A note marks a full backup made where an incremental was asked for; the text listing shows
	// only that fact, the JSON carries the note itself.
	for (const backup_entry &b : c.backups)
		printf("%5u  %-11s  %-19s  %8llu  %s%s\n", b.index, b.kind.c_str(), local_time(b.moment).c_str(),
		       (unsigned long long)b.chunks, b.file.c_str(), b.note.empty() ? "" : "  (instead of incremental)");
	return 0;
}

int cmd_list_sessions(const globals &g)
{
	auto os = vlkagent::libc_sys(g.bridge);
	vlkagent::control ctl(*os);
	if (ctl.open() != 0)
		return fail(ctl.error());
	std::vector<session_info> ss;
	std::string err;
	if (list_sessions(ctl, ss, err) != 0)
		return fail(err);
	if (g.json) {
		json a = json::array();
		for (const session_info &s : ss)
			a.push_back({{"id", s.id},
				     {"device", "vlk" + std::to_string(s.id)},
				     {"origin", s.origin},
				     {"backing_file", s.backing_file},
				     {"moment", s.moment},
				     {"copied_chunks", s.copied},
				     {"mode", s.mode},
				     {"failed", s.failed},
				     {"error", s.error}});
		printf("%s\n", json{{"sessions", a}}.dump(1, '\t').c_str());
		return 0;
	}
	printf("%-6s  %-24s  %-19s  %8s  %s\n", "DEVICE", "ORIGIN", "MOMENT", "COPIED", "STATE");
	// The strings built here are temporaries that live until printf returns, so their c_str()
	// pointers hold for the whole call.
	for (const session_info &s : ss)
		printf("%-6s  %-24s  %-19s  %8llu  %s\n", ("vlk" + std::to_string(s.id)).c_str(), s.origin.c_str(),
		       local_time(s.moment).c_str(), (unsigned long long)s.copied,
		       s.failed ? ("failed: " + (s.error.empty() ? std::string("(no reason given)") : s.error)).c_str()
				: "running");
	return 0;
}

int cmd_track(const globals &g, bool stop)
{
	if (stop) {
		std::ifstream f(g.state + "/state.json");
		json st;
		try {
			st = json::parse(f);
		} catch (const std::exception &) {
			return fail("no change collector has run with state " + g.state);
		}
		long pid = st.value("pid", 0L);
		std::string who = st.value("collector", std::string());
		// rfind with position 0 tests for a prefix, so only a resident tracker is signalled and
		// not a backup that holds the lock. Having nothing to stop counts as success.
		if (st.value("handed_over", false) || who.rfind("vlkbackup track", 0) != 0 || pid <= 0 ||
		    kill((pid_t)pid, 0) != 0) {
			printf("no change collector is running with state %s\n", g.state.c_str());
			return 0;
		}
		if (kill((pid_t)pid, SIGTERM) != 0)
			return fail("cannot stop " + who + ": " + errno_text(errno));
		int fd = open((g.state + "/lock").c_str(), O_RDWR | O_CLOEXEC);
		// The signal only asks; the lock tells when the collector is done, because release drops
		// it after saving the changes. 3000 tries 10 ms apart make the 30 s of the message.
		for (int i = 0; fd >= 0 && i < 3000; i++) {
			if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
				// The lock was taken just to see that it is free; closing gives it back at once.
				close(fd);
				printf("stopped %s\n", who.c_str());
				return 0;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		if (fd >= 0)
			close(fd);
		return fail(who + " did not stop within 30 s");
	}
	auto os = vlkagent::libc_sys(g.bridge);
	// Must begin with "vlkbackup track", the prefix that --stop looks for in state.json.
	std::string who = "vlkbackup track (pid " + std::to_string(getpid()) + ")";
	std::string err;
	if (tracker::run(*os, g.state, who, interrupted, {}, err) != 0)
		return fail(err);
	return 0;
}

std::string default_bridge()
{
	const char *e = getenv("VLK_BRIDGE");
	// A variable that is set but empty counts as not set.
	return e && *e ? e : "/run/vlkd";
}

} // namespace

int main(int argc, char **argv)
{
	prctl(PR_SET_NAME, COMM, 0, 0, 0);
	// Has to come before any other thread is started, since a thread takes its signal mask from
	// the one that creates it.
	catch_signals();

	globals g;
	g.bridge = default_bridge();
	g.state = "/var/lib/vlkbackup";
	CLI::App app{"Full and incremental backups of devices served by the vlkdriver bridge,\n"
		     "restore of any point of a backup chain, and its verification."};
	app.name(PROG);
	// Lets the global options stand after the command as well, which the tracker's arguments need:
	// "track --bridge ... --state ...".
	app.fallthrough();
	app.require_subcommand(1);
	app.add_option("--bridge", g.bridge,
		       "bridge directory of the control node vlkdriver and the devices; default VLK_BRIDGE, else /run/vlkd")
		->capture_default_str();
	app.add_option("--state", g.state, "state directory of the change collectors")->capture_default_str();
	app.add_flag("--json", g.json, "print the summary as JSON");

	// The subcommands share these variables, which works because exactly one subcommand is
	// accepted per run.
	std::string src, out, cow_dir, dir, to;
	int workers = 2;
	// -1 stands for "not given". The check on --at refuses negative numbers, so a user cannot pass
	// it by hand.
	long at = -1;
	bool force = false, no_track = false, stop = false;
	double check_unchanged = 1.0;
	for (const char *kind : {"full", "incremental"}) {
		bool inc = !strcmp(kind, "incremental");
		CLI::App *c = app.add_subcommand(kind, inc ? "back up what changed since the chain's last backup"
							   : "back up the whole device");
		c->add_option("SRC", src, "origin: a device file of the bridge directory, or MAJOR:MINOR")->required();
		c->add_option("--out", out, "the backup chain's directory")->required();
		c->add_option("--workers", workers, "I/O worker threads")->check(CLI::Range(1, 64))->capture_default_str();
		c->add_option("--cow-dir", cow_dir, "directory of the workers' cow files (default: the chain's)");
		c->add_flag("--no-track", no_track, "leave no change collector running after the backup");
		if (inc)
			c->add_option("--check-unchanged", check_unchanged,
				      "percent of the chunks the change records call unchanged read and compared "
				      "with the backup before; 0 turns the check off")
				->check(CLI::Range(0.0, 100.0))
				->capture_default_str();
	}
	CLI::App *rs = app.add_subcommand("restore", "rebuild the device as it was at one backup of a chain");
	rs->add_option("DIR", dir, "the backup chain's directory")->required();
	rs->add_option("--to", to, "file or device to write")->required();
	rs->add_option("--at", at, "backup to restore (default: the last)")->check(CLI::NonNegativeNumber);
	rs->add_flag("--force", force, "write over an existing file or device");
	CLI::App *vf = app.add_subcommand("verify", "check every file of a chain against its checksums");
	vf->add_option("DIR", dir, "the backup chain's directory")->required();
	CLI::App *ls = app.add_subcommand("list", "the driver's sessions, or the backups of a chain");
	// Not required: left out, dir stays empty and the command lists the driver's sessions instead
	// of a chain.
	ls->add_option("DIR", dir, "a backup chain's directory");
	CLI::App *tr = app.add_subcommand("track", "collect change records between backups (started by them)");
	tr->add_flag("--stop", stop, "stop the running change collector");

	// The help requests are themselves parse errors by type, so they must be caught first to end
	// with their own status.
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		// Prints the message; its return value is dropped in favour of a fixed 2, which tells a
		// usage error from a failed command.
		app.exit(e);
		return 2;
	}
	if (app.got_subcommand("full") || app.got_subcommand("incremental"))
		return cmd_backup(g, app.got_subcommand("incremental"), src, out, cow_dir, workers, no_track,
				  check_unchanged);
	if (app.got_subcommand(rs))
		return cmd_restore(g, dir, to, at, force);
	if (app.got_subcommand(vf))
		return cmd_verify(g, dir);
	if (app.got_subcommand(ls))
		return dir.empty() ? cmd_list_sessions(g) : list_chain(g, dir);
	// One subcommand is required and the others were handled above, so this can only be track.
	return cmd_track(g, stop);
}
