// vlkbackup: backups of devices served by the bridge into a repository
// (content-addressed, compressed, deduplicated, locked), their restore,
// checks and retention, the driver's sessions. A host program: it reaches
// the driver only through the bridge directory's files with ordinary system
// calls.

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
#include "vlkbackup/changes.h"
#include "vlkbackup/mount.h"
#include "vlkbackup/repo/lock.h"
#include "vlkbackup/repo/maintenance.h"
#include "vlkbackup/repo/repository.h"
#include "vlkbackup/restore_target.h"
#include "vlkbackup/run.h"
#include "vlkbackup/sessions.h"

// Parses one subcommand with its options in main, fills an options struct for the repository,
// backup or driver code, and prints the result as text or as a JSON document. The cmd_ functions
// return the process's exit code; errors go through fail, which prints them and hands the code
// back. Restore, check, forget and prune open the repository, then take a lock before they work on
// snapshots or chunks: shared for the first two, exclusive for the others. A signal thread,
// started before other threads, sets one shared flag that long work reads to stop early. A backup
// may start this same program again as track, which then outlives it.
extern char **environ;

namespace {

using json = nlohmann::json;
using namespace vlkbackup;

const char *const PROG = "vlkbackup";
// The driver knows its agent by the command name's "mox" prefix.
const char *const COMM = "mox-vlkbackup";

// Written by the signal thread and read by the working threads, so it is atomic. It goes from
// false to true once and is not reset, so work that begins after a stop signal sees it too.
std::atomic<bool> interrupted{false};

// Stop signals reach one thread of ours that only waits for them: a signal
// to a worker blocked in the driver would pull it out of its session, and
// one to a reader would fail its read. The work looks at the flag between
// chunks and stops its session on the way out.
void catch_signals()
{
	// The mask holds the same three signals that sigwait takes below. A signal that is waited for
	// but not blocked could still kill the process by its default action.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &set, nullptr); // inherited by every thread
	// With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE, which the writer
	// can report, instead of ending the process in the middle of its work.
	signal(SIGPIPE, SIG_IGN);
	// The set is captured by value because the thread is detached and lives on after this
	// function's stack frame is gone. It loops, so a second Ctrl-C is taken as quietly as the
	// first; code that does not read the flag therefore runs to its end.
	std::thread([set] {
		// Keeps the "mox" prefix of COMM for this thread as well. Linux cuts a thread name after
		// 15 characters; this one has 14.
		prctl(PR_SET_NAME, "mox-vlksignals", 0, 0, 0);
		for (;;) {
			int sig = 0;
			if (sigwait(&set, &sig) == 0)
				interrupted.store(true);
		}
	}).detach();
}

double mib(uint64_t bytes)
{
	return (double)bytes / (1024.0 * 1024.0);
}

// Seconds as M:SS, or H:MM:SS from one hour on, rounded to the nearest second: 59.6 gives "1:00"
// and 3725.4 gives "1:02:05". A negative or non-finite value gives "?", which is how progress
// shows a time left it cannot estimate yet.
std::string clock_text(double s)
{
	if (!std::isfinite(s) || s < 0)
		return "?";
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
	// unit: what done and total count, "chunks" or "packs"; bytes_each turns
	// them into a rate.
	progress(std::string what, bool on, std::string unit = "chunks", uint64_t bytes_each = CHUNK)
		: what_(std::move(what)), unit_(std::move(unit)), each_(bytes_each), on_(on)
	{
	}
	// Ends the line on an early return too. After an explicit end() this prints nothing, since
	// shown_ is false by then.
	~progress() { end(); }
	void operator()(uint64_t done, uint64_t total)
	{
		if (!on_)
			return;
		auto now = std::chrono::steady_clock::now();
		// At most one line in 200 ms, so a fast run does not spend its time on the terminal. The
		// call with done equal to total is let through whatever the time, so the last line shows
		// the finished count.
		if (done < total && now - last_ < std::chrono::milliseconds(200))
			return;
		last_ = now;
		double s = std::chrono::duration<double>(now - t0_).count();
		// Assumes the rest goes at the average rate so far: 200 of 1000 chunks after 10 s leaves
		// 10 * 800 / 200 = 40 s. With nothing done there is no rate, and NAN becomes "?".
		double left = done ? s * (double)(total - done) / (double)done : NAN;
		// A bytes_each of 0 means the unit has no byte size to reckon with, as check and prune
		// pass for packs; the line then leaves the rate out.
		if (each_) {
			double rate = s > 0 ? mib(done * each_) / s : 0;
			// The carriage return writes over the previous line, and the two trailing spaces wipe
			// what is left when the new text is a little shorter.
			fprintf(stderr, "\r%s: %s: %llu/%llu %s, %.1f MiB/s, %s left  ", PROG, what_.c_str(),
				(unsigned long long)done, (unsigned long long)total, unit_.c_str(), rate,
				clock_text(left).c_str());
		} else {
			fprintf(stderr, "\r%s: %s: %llu/%llu %s, %s left  ", PROG, what_.c_str(),
				(unsigned long long)done, (unsigned long long)total, unit_.c_str(),
				clock_text(left).c_str());
		}
		shown_ = true;
	}
	// Moves off the progress line so that the next message starts on a line of its own. The
	// commands call it before they print a result or an error; calling it again does nothing until
	// another line is shown.
	void end()
	{
		if (shown_)
			fputc('\n', stderr);
		shown_ = false;
	}

private:
	std::string what_, unit_;
	uint64_t each_;
	bool on_;
	bool shown_ = false;
	// t0_ is taken at construction, so the rate and the time left also count the wait before the
	// first chunk. last_ starts at the clock's epoch, which in practice lets the first call print
	// at once.
	std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now(), last_;
};

// The trailing %c is there to catch leftovers: "8:16" converts two fields and is accepted, "8:16x"
// converts three and "8" just one, and both are refused. On a refusal major may already be
// overwritten, so callers must not use the numbers then.
bool parse_devno(const std::string &s, unsigned &major, unsigned &minor)
{
	char end;
	return sscanf(s.c_str(), "%u:%u%c", &major, &minor, &end) == 2;
}

// SRC: "MAJOR:MINOR", or a device file of the bridge directory (a path, or
// a name in it), which carries its number in the "user.vlk.dev" attribute.
int resolve_source(const std::string &src, const std::string &bridge, run_options &o, std::string &device_file,
		   std::string &err)
{
	o.source = src;
	// The number form is tried first and needs no file. device_file stays empty on this path, so
	// the caller has no file to hand to its path guard.
	if (parse_devno(src, o.major, o.minor)) {
		o.origin_path = "/dev/block/" + src;
		return 0;
	}
	// A bare name is looked up in the bridge directory: "vda" with the bridge /run/vlkd becomes
	// /run/vlkd/vda. Anything with a slash is taken as the path it is.
	std::string path = src.find('/') == std::string::npos ? bridge + "/" + src : src;
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		err = "cannot find " + path + ": " + errno_text(errno);
		return -1;
	}
	device_file = path;
	// From here on the device goes by the last part of the path. That name is the snapshot's
	// device name and, behind "/dev/", the origin that device_has_session compares with the
	// driver's sessions.
	std::string name = path.substr(path.rfind('/') + 1);
	o.source = name;
	o.origin_path = "/dev/" + name;
	char buf[64];
	// One byte is kept back for the terminator, which getxattr does not write. A value longer than
	// 63 bytes fails the call and is treated like a missing attribute.
	ssize_t n = getxattr(path.c_str(), "user.vlk.dev", buf, sizeof(buf) - 1);
	if (n > 0) {
		buf[n] = 0;
		if (parse_devno(buf, o.major, o.minor))
			return 0;
	}
	// Without a readable attribute, a real block device node still tells its number through
	// st_rdev. A regular file has none, so it ends in the error below.
	if (S_ISBLK(st.st_mode)) {
		o.major = major(st.st_rdev);
		o.minor = minor(st.st_rdev);
		return 0;
	}
	err = "cannot tell the device number of " + path + ": give SRC as MAJOR:MINOR";
	return -1;
}

// The path of the running program, or "" when the link cannot be read; errno is then still
// readlink's, and spawn_tracker puts it in its message. readlink writes no terminator, so one byte
// of the buffer is kept for it.
std::string self_exe()
{
	char buf[4096];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return "";
	buf[n] = 0;
	return buf;
}

// The driver's resident collector, started by the backup that finds none:
// this program's "track", in a session of its own, its standard streams on
// /dev/null.
int spawn_tracker(const std::string &bridge, const std::string &state, pid_t *child, std::string &err)
{
	// The exact file now running is started, not a name looked up in PATH, so the backup and its
	// collector come from the same program.
	std::string exe = self_exe();
	if (exe.empty()) {
		err = "cannot find this program: " + errno_text(errno);
		return -1;
	}
	posix_spawn_file_actions_t fa;
	posix_spawnattr_t at;
	posix_spawn_file_actions_init(&fa);
	posix_spawnattr_init(&at);
	// Opens /dev/null as descriptors 0, 1 and 2 in the child, the first for reading and the others
	// for writing. The collector outlives the backup, and a pipe it kept open would leave the
	// backup's caller waiting for end of file.
	for (int fd = 0; fd < 3; fd++)
		posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
	// A session of its own keeps the collector out of the terminal's foreground group, so a Ctrl-C
	// meant for the backup does not reach it.
	posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	// Blocked and ignored signals are inherited through exec. catch_signals has blocked three and
	// ignored SIGPIPE in this process, so the child is given an empty mask and default actions;
	// its own main then sets up what it needs.
	posix_spawnattr_setsigmask(&at, &none);
	posix_spawnattr_setsigdefault(&at, &all);
	std::vector<std::string> args = {exe, "track", "--bridge", bridge, "--state", state};
	// argv points into the strings of args, so args must stay unchanged and alive until
	// posix_spawn returns. The closing null pointer marks the end of the list.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = 0;
	// posix_spawn returns the error number itself and need not set errno, which is why the message
	// below is made from r.
	int r = posix_spawn(&pid, exe.c_str(), &fa, &at, argv.data(), environ);
	*child = pid;
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&at);
	if (r != 0) {
		err = "cannot start " + exe + " track: " + errno_text(r);
		return -1;
	}
	return 0;
}

// Time in the machine's own zone, for the table of sessions. The JSON of the sessions carries the
// plain seconds instead.
std::string local_time(uint64_t t)
{
	char buf[40];
	time_t tt = (time_t)t;
	struct tm tm;
	localtime_r(&tt, &tm);
	strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
	return buf;
}


// The options shared by the subcommands. main puts in the defaults and the environment's values
// first, and the command line then writes over them.
struct globals {
	std::string bridge;
	std::string state;
	std::string repo;
	bool json = false;
	// Seconds; take turns them into milliseconds.
	double lock_wait = 60;
};

// Lets fail see whether JSON was asked for without passing the options along. It points at main's
// own object and is set before the command line is parsed; while it is null, errors are printed as
// plain text.
const globals *G = nullptr;

// One line on stderr, or one JSON object with --json; the exit code back.
int fail(int code, const std::string &what)
{
	if (G && G->json)
		fprintf(stderr, "%s\n", json{{"code", code}, {"message", what}}.dump().c_str());
	else
		fprintf(stderr, "%s: %s\n", PROG, what.c_str());
	// The code comes back unchanged so that a caller can print and leave in one statement, return
	// fail(...).
	return code;
}

// For errors that have no exit code of their own.
int fail(const std::string &what)
{
	return fail(EXIT_FAILED, what);
}

// Writes to stdout, while fail writes to stderr, so a script can parse the one without the other
// mixed in.
void print_json(const json &j)
{
	printf("%s\n", j.dump(1, '\t').c_str());
}

// A VLK_REPO that is set but empty counts as not set. The "" returned then makes the commands that
// need a repository end with a usage error.
std::string default_repo()
{
	const char *e = getenv("VLK_REPO");
	return e && *e ? e : "";
}

// The repository named by --repo or VLK_REPO, opened; the exit code.
int open_repo(const globals &g, std::unique_ptr<repo::repository> &r)
{
	if (g.repo.empty())
		return fail(EXIT_USAGE, "no repository given: --repo REPO, or VLK_REPO in the environment");
	repo::status st;
	r = repo::repository::open(g.repo, st);
	if (!r)
		return fail(exit_of(st, true), st.message);
	return EXIT_DONE;
}

// Takes the lock that the caller holds through lk until it returns. Callers declare lk after the
// repository, so it is destroyed first, while the store it was taken on still exists. Failures are
// printed here, as in open_repo.
int take(repo::repository &r, const globals &g, repo::lock_mode mode, const std::string &command,
	 std::unique_ptr<repo::lock> &lk)
{
	repo::lock_options lo;
	lo.mode = mode;
	lo.command = command;
	// The wait is given in seconds and may be a fraction: 0.5 becomes 500 ms.
	lo.wait = std::chrono::milliseconds((long long)(g.lock_wait * 1000));
	repo::status st = repo::take_lock(r.store(), lo, lk);
	// A lock held by another command is reported in the lock code's own words; other failures get
	// the repository's place in front, since their message may say just what went wrong.
	if (!st)
		return fail(exit_of(st), st.what == repo::fail::locked
						 ? st.message
						 : "cannot lock the repository " + r.store().where() + ": " + st.message);
	return EXIT_DONE;
}

// The moment appears twice, as ISO text for people and as plain seconds for programs. Scripts read
// these keys, so renaming one breaks them.
json snapshot_json(const repo::snapshot &s)
{
	json j = {{"id", s.id},
		  {"short_id", s.short_id()},
		  {"device", s.device},
		  {"major", s.major},
		  {"minor", s.minor},
		  {"size", s.size},
		  {"moment", repo::iso_time(s.moment)},
		  {"moment_seconds", s.moment},
		  {"taken", repo::iso_time(s.taken)},
		  {"host", s.host},
		  {"tracking_complete", s.tracking_complete},
		  {"notes", s.notes},
		  {"parent", s.parent}};
	return j;
}

// Works on the bare storage and not through open_repo, because there is no repository to open yet.
// For the same reason it takes no lock.
int cmd_init(const globals &g, int level)
{
	if (g.repo.empty())
		return fail(EXIT_USAGE, "no repository given: init REPO, --repo REPO, or VLK_REPO in the environment");
	repo::status st;
	// A place that cannot be reached at all is no repository (exit 10),
	// as for every other command.
	auto code = [](const repo::status &x) {
		return x.what == repo::fail::unreachable ? EXIT_NO_REPOSITORY : EXIT_FAILED;
	};
	std::unique_ptr<repo::storage> store = repo::open_storage(g.repo, st);
	if (!store)
		return fail(code(st), st.message);
	repo::init_options io;
	io.level = level;
	st = repo::init(*store, io);
	if (!st)
		return fail(code(st), st.message);
	if (g.json)
		print_json({{"command", "init"}, {"repository", store->where()}, {"level", level}});
	else
		printf("made the repository %s (zstd level %d)\n", store->where().c_str(), level);
	return EXIT_DONE;
}

// Serves "backup", "incremental" and "full" alike; just "full" changes the run, through
// force_full. The steps are to find the device, check the paths, fill run_options and hand them to
// run_backup, whose callbacks point at locals here and so are valid only during that call.
int cmd_backup(const globals &g, const std::string &command, const std::string &src, const std::string &cow_dir,
	       int workers, bool no_track, double check_unchanged, bool all_blocks)
{
	if (g.repo.empty())
		return fail(EXIT_USAGE, "no repository given: --repo REPO, or VLK_REPO in the environment");
	auto os = vlkagent::libc_sys(g.bridge);
	run_options o;
	o.force_full = command == "full";
	o.all_blocks = all_blocks;
	std::string err, device_file;
	if (resolve_source(src, g.bridge, o, device_file, err) != 0)
		return fail(err);
	o.repo = g.repo;
	o.state = g.state;
	o.cow_dir = cow_dir;
	o.workers = workers;
	o.check_unchanged = check_unchanged;
	o.lock_wait = g.lock_wait;
	o.kmsg = g.bridge + "/kmsg";
	// The name under which this run is shown to others. It must not begin with "vlkbackup track",
	// because track --stop takes that prefix as the mark of a resident collector.
	o.who = "vlkbackup " + command + " (pid " + std::to_string(getpid()) + ")";
	// Nothing of the backup may live on the device it reads.
	std::vector<std::pair<std::string, std::string>> paths = {{"state directory", g.state},
								    {"cow directory", cow_dir}};
	// An s3: repository has no local path to compare. "local:" is cut off before the check, so
	// "local:/srv/repo" is checked as /srv/repo.
	if (g.repo.rfind("s3:", 0) != 0)
		paths.push_back({"repository", g.repo.rfind("local:", 0) == 0 ? g.repo.substr(6) : g.repo});
	// Done before the run starts: writing to the device being read would change what is backed up,
	// and could make the driver wait on its own copying.
	if (guard_paths(device_file, o.major, o.minor, o.source, paths, err) != 0)
		return fail(err);
	// Filled in by start_collector and read by collector_alive, so both capture it by reference.
	// Zero means that this backup has started no collector.
	pid_t tracker_pid = 0;
	// With --no-track both callbacks stay empty, so this backup starts no collector.
	if (!no_track) {
		o.start_collector = [&](std::string &e) { return spawn_tracker(g.bridge, g.state, &tracker_pid, e); };
		// waitpid with WNOHANG gives 0 while the child runs. Once it has ended the call gives its
		// pid and reaps it, and later calls give -1; both read as not alive.
		o.collector_alive = [&] { return tracker_pid > 0 && waitpid(tracker_pid, nullptr, WNOHANG) == 0; };
	}
	std::vector<std::string> said;
	o.say = [&](const std::string &line) {
		// The lines are kept in either mode, but just the JSON summary reads them back, as
		// "messages".
		said.push_back(line);
		if (!g.json) // else in the summary
			fprintf(stderr, "%s: %s\n", PROG, line.c_str());
	};
	// Progress is drawn only when stderr is a terminal, so logs get no carriage returns, and not
	// with --json, where stderr is for the error object.
	progress prog(command + " " + o.source, isatty(2) && !g.json);
	o.progress = [&](uint64_t d, uint64_t t) { prog(d, t); };
	o.interrupted = &interrupted;
	run_result r;
	int ret = run_backup(*os, o, r, err);
	// Closes the progress line before an error or the summary is printed.
	prog.end();
	if (ret != EXIT_DONE)
		return fail(ret, err);
	// A run too short to measure gives a rate of 0 instead of a division by zero.
	double rate = r.seconds > 0 ? mib(r.bytes_read) / r.seconds : 0;
	if (g.json) {
		json j = {{"command", command},
			  {"kind", r.kind},
			  {"repository", g.repo},
			  {"snapshot", r.snapshot},
			  {"parent", r.parent},
			  {"device", o.source},
			  {"session", r.session},
			  {"moment", repo::iso_time((int64_t)r.moment)},
			  {"device_chunks", r.device_chunks},
			  {"changed_chunks", r.changed_chunks},
			  {"unused_chunks", r.unused_chunks},
			  {"file_system", r.fs},
			  {"chunks_read", r.chunks_read},
			  {"bytes_read", r.bytes_read},
			  {"new_chunks", r.new_chunks},
			  {"dedup_chunks", r.dedup_chunks},
			  {"zero_chunks", r.zero_chunks},
			  {"reused_chunks", r.reused_chunks},
			  {"stored_bytes", r.stored_bytes},
			  {"seconds", r.seconds},
			  {"mib_per_second", rate},
			  {"freeze_seconds", r.freeze_seconds},
			  {"frozen_seconds", r.frozen_seconds},
			  {"tracking_continues", r.tracking_continues},
			  {"self_check",
			   {{"chunks_checked", r.unchanged_checked},
			    {"complete", r.self_check.empty()},
			    {"finding", r.self_check}}}};
		// The key is left out when there is no note, so readers of the JSON must not count on it.
		if (!r.note.empty())
			j["note"] = r.note;
		j["messages"] = said;
		print_json(j);
	} else {
		std::string unused = r.unused_chunks ? " (" + std::to_string(r.unused_chunks) + " the " + r.fs +
							      " does not use left out)"
						     : "";
		printf("snapshot %s of %s (%s): %llu of %llu chunks read%s (%.1f MiB) in %.2f s, %.1f MiB/s; "
		       "%llu new, %.1f MiB stored; vlk%d, frozen for %.6f s\n",
		       r.snapshot.substr(0, 8).c_str(), o.source.c_str(), r.kind.c_str(),
		       (unsigned long long)r.chunks_read, (unsigned long long)r.device_chunks, unused.c_str(),
		       mib(r.bytes_read), r.seconds, rate, (unsigned long long)r.new_chunks, mib(r.stored_bytes),
		       r.session, r.frozen_seconds);
	}
	// Not said after --no-track, where the user asked for this. With --json the same fact is in
	// "tracking_continues".
	if (!r.tracking_continues && !no_track && !g.json)
		fprintf(stderr, "%s: no change collector follows this backup: the next one reads the whole device\n",
			PROG);
	return EXIT_DONE;
}

// Reads without taking a lock, so a listing does not wait for a running command. An empty device
// means the snapshots of all devices.
int cmd_snapshots(const globals &g, const std::string &device)
{
	std::unique_ptr<repo::repository> r;
	if (int e = open_repo(g, r))
		return e;
	std::vector<repo::snapshot> all;
	repo::status st = r->list_snapshots(all);
	if (!st)
		return fail(exit_of(st), st.message);
	std::vector<repo::snapshot> shown;
	for (const repo::snapshot &s : all)
		if (device.empty() || s.device == device)
			shown.push_back(s);
	if (g.json) {
		json a = json::array();
		for (const repo::snapshot &s : shown)
			a.push_back(snapshot_json(s));
		print_json({{"repository", r->store().where()}, {"snapshots", a}});
		return EXIT_DONE;
	}
	// READ tells how the snapshot was made: "changed" when its change records were complete,
	// "whole" otherwise. NOTES has room for the first note; the JSON has the full list.
	printf("%-8s  %-8s  %-20s  %12s  %-11s  %s\n", "ID", "DEVICE", "MOMENT", "BYTES", "READ", "NOTES");
	for (const repo::snapshot &s : shown)
		printf("%-8s  %-8s  %-20s  %12llu  %-11s  %s\n", s.short_id().c_str(), s.device.c_str(),
		       repo::iso_time(s.moment).c_str(), (unsigned long long)s.size,
		       s.tracking_complete ? "changed" : "whole", s.notes.empty() ? "" : s.notes.front().c_str());
	printf("%zu snapshots\n", shown.size());
	return EXIT_DONE;
}

// A bridge device is busy while a snapshot session of the driver has it as
// its origin; a driver we cannot ask counts as none (the bridge may be
// another's, or down, for a restore into a file of its).
bool device_has_session(const globals &g, unsigned major, unsigned minor, const std::string &name, std::string &why)
{
	auto os = vlkagent::libc_sys(g.bridge);
	vlkagent::control ctl(*os);
	// A false here means that no session was found or that none could be asked about, so it is no
	// proof that the device is idle.
	if (ctl.open() != 0)
		return false;
	std::vector<session_info> ss;
	std::string err;
	if (list_sessions(ctl, ss, err) != 0)
		return false;
	for (const session_info &x : ss)
		if (x.origin == "/dev/" + name) {
			why = "snapshot session vlk" + std::to_string(x.id) + " of " + std::to_string(major) + ":" +
			      std::to_string(minor) + " runs: vlkbackup sessions --stop " + std::to_string(x.id);
			return true;
		}
	return false;
}

// Writes the image, sizes and flushes it, then reads it back. The steps after the first run only
// while st is good, so the first failure is the one reported. The shared lock is held to the end,
// which keeps forget and prune, which want an exclusive one, from taking chunks away meanwhile.
int cmd_restore(const globals &g, const std::string &ref, const std::string &device, const std::string &to,
		bool force)
{
	std::unique_ptr<repo::repository> r;
	if (int e = open_repo(g, r))
		return e;
	std::unique_ptr<repo::lock> lk;
	if (int e = take(*r, g, repo::lock_mode::shared, "restore", lk))
		return e;
	repo::snapshot s;
	repo::status st = r->find_snapshot(ref, device, s);
	if (!st)
		return fail(exit_of(st), st.message);
	// The last part of the path, or the whole of it when there is no slash, since npos + 1 is 0.
	// device_has_session compares it with the origins of the driver's sessions.
	std::string name = to.substr(to.rfind('/') + 1), err;
	restore_target t;
	// The target is opened after the snapshot has been found, so a mistyped id creates or touches
	// no file. The callback lets the target code ask about sessions once it knows the device's
	// number.
	if (open_restore_target(
		    to, force, s.size,
		    [&](unsigned ma, unsigned mi, std::string &why) { return device_has_session(g, ma, mi, name, why); }, t,
		    err) != 0)
		return fail(err);
	repo::restore_options ro;
	ro.sparse = t.sparse;
	// Counts in MiB, with 1 MiB a unit for the rate. The callbacks shift bytes down by 20 bits, so
	// an image of 3 GiB runs up to 3072.
	progress prog("restore " + s.short_id(), isatty(2) && !g.json, "MiB", 1u << 20);
	ro.progress = [&](uint64_t d, uint64_t total) {
		prog(d >> 20, total >> 20);
		// The return value says whether to go on: false after a stop signal.
		return !interrupted.load();
	};
	auto t0 = std::chrono::steady_clock::now();
	repo::restore_stats rs;
	st = repo::restore(*r, s, t.fd, ro, rs);
	prog.end();
	// A file written over ends where the image does.
	if (st && !t.device && ftruncate(t.fd, (off_t)s.size) != 0)
		st = repo::err(repo::fail::io, "cannot size ", to, ": ", errno_text(errno));
	// EINVAL is what fsync gives for a target that cannot be synced at all, so it is no failure.
	// Other errors are, because data still in memory could be lost after the restore was reported
	// as done.
	if (st && fsync(t.fd) != 0 && errno != EINVAL)
		st = repo::err(repo::fail::io, "cannot flush ", to, ": ", errno_text(errno));
	// What went out is read back and checked against the snapshot.
	bool checked = false;
	if (st) {
		progress cp("check " + to, isatty(2) && !g.json, "MiB", 1u << 20);
		if (check_written(t.fd, s, err, [&](uint64_t d, uint64_t total) { cp(d >> 20, total >> 20); }) != 0)
			st = repo::err(repo::fail::damaged, err);
		else
			checked = true;
		cp.end();
	}
	// Closed before the outcome is looked at, so both the failure and the success path leave no
	// open descriptor.
	close(t.fd);
	if (!st) {
		// A restore that failed leaves no image that looks whole.
		if (t.created)
			unlink(to.c_str());
		// A file that was there before is not deleted, as it was not made here; the message warns
		// of its state instead.
		return fail(exit_of(st), st.message + (t.created ? "" : " (" + to + " is only partly written)"));
	}
	// Covers the writing, the flush and the reading back, so dividing bytes by it gives less than
	// the write speed.
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	if (g.json) {
		json j = {{"command", "restore"},	  {"snapshot", s.id},	       {"device", s.device},
			  {"to", to},			  {"chunks", rs.chunks},       {"zero_chunks", rs.zero_chunks},
			  {"bytes", rs.bytes},		  {"seconds", secs},	       {"checked", checked},
			  {"onto_device", t.device}};
		print_json(j);
	} else {
		printf("restored snapshot %s of %s (%s) to %s: %llu chunks (%.1f MiB) in %.2f s, read back and checked\n",
		       s.short_id().c_str(), s.device.c_str(), repo::iso_time(s.moment).c_str(), to.c_str(),
		       (unsigned long long)rs.chunks, mib(rs.bytes), secs);
	}
	return EXIT_DONE;
}

// mount_repository gets the repository by name and opens it itself, so open_repo is not used here.
// The call returns when the mount is over, which is why the JSON can say "unmounted".
int cmd_mount(const globals &g, const std::string &dir, const std::string &device)
{
	if (g.repo.empty())
		return fail(EXIT_USAGE, "no repository given: --repo REPO, or VLK_REPO in the environment");
	repo_mount_options o;
	o.device = device;
	o.handle_signals = true;
	o.log = [](const std::string &l) { fprintf(stderr, "vlkbackup: %s\n", l.c_str()); };
	// Called once the directory is being served, while mount_repository is still running; printed
	// earlier, the hint would invite a mount that fails.
	o.ready = [&] {
		if (!g.json)
			fprintf(stderr, "vlkbackup: serving %s; mount -o loop,ro,noload %s/DEVICE/latest to read one; "
					"end with fusermount3 -u %s or Ctrl-C\n",
				dir.c_str(), dir.c_str(), dir.c_str());
	};
	std::string err;
	int code = 0;
	if (mount_repository(g.repo, dir, o, err, code) != 0)
		return fail(code ? code : EXIT_FAILED, err);
	if (g.json)
		print_json({{"command", "mount"}, {"dir", dir}, {"unmounted", true}});
	return EXIT_DONE;
}

// Prints its findings first and turns damage into an exit code last, so a damaged repository still
// gives its full report on stdout beside the error on stderr.
int cmd_check(const globals &g, bool read_data, const std::string &subset)
{
	repo::check_options co;
	co.read_data = read_data;
	// Parsed before the repository is opened, so a typing error is reported at once, without
	// waiting for a lock.
	if (!subset.empty()) {
		std::string why;
		if (!repo::parse_subset(subset, co, why))
			return fail(EXIT_USAGE, "--read-data-subset " + subset + ": " + why);
	}
	std::unique_ptr<repo::repository> r;
	if (int e = open_repo(g, r))
		return e;
	std::unique_ptr<repo::lock> lk;
	if (int e = take(*r, g, repo::lock_mode::shared, "check", lk))
		return e;
	// Shown just when packs are read, the long part; a check of the structure alone stays silent.
	progress prog("check", isatty(2) && !g.json && (read_data || !subset.empty()), "packs", 0);
	co.progress = [&](uint64_t d, uint64_t t) {
		prog(d, t);
		return !interrupted.load();
	};
	repo::check_result cr;
	repo::status st = repo::check(*r, co, cr);
	prog.end();
	if (!st)
		return fail(exit_of(st), st.message);
	if (g.json) {
		print_json({{"command", "check"},
			    {"repository", r->store().where()},
			    {"clean", cr.clean()},
			    {"damage", cr.damage},
			    {"unreferenced", cr.unreferenced},
			    {"damaged_snapshots", cr.damaged_snapshots},
			    {"snapshots", cr.snapshots},
			    {"indexes", cr.indexes},
			    {"packs", cr.packs},
			    {"chunks", cr.chunks},
			    {"packs_read", cr.packs_read},
			    {"chunks_read", cr.chunks_read},
			    {"bytes_read", cr.bytes_read}});
	} else {
		for (const std::string &d : cr.damage)
			printf("damage: %s\n", d.c_str());
		for (const std::string &u : cr.unreferenced)
			printf("unreferenced (prune removes it): %s\n", u.c_str());
		printf("%s: %llu snapshots, %llu index objects, %llu packs, %llu chunks", r->store().where().c_str(),
		       (unsigned long long)cr.snapshots, (unsigned long long)cr.indexes, (unsigned long long)cr.packs,
		       (unsigned long long)cr.chunks);
		// Left out when no pack was read, so the line does not suggest that data was checked.
		if (cr.packs_read)
			printf("; %llu packs read, %llu chunks decoded and hashed", (unsigned long long)cr.packs_read,
			       (unsigned long long)cr.chunks_read);
		printf("; %s\n", cr.clean() ? "no damage" : (std::to_string(cr.damage.size()) + " damaged").c_str());
	}
	// Relies on damage having an entry whenever clean() is false, since front() of an empty vector
	// is undefined. With three findings the message quotes the first and adds "(and 2 more)".
	if (!cr.clean())
		return fail(EXIT_UNREADABLE, "the repository is damaged: " + cr.damage.front() +
						     (cr.damage.size() > 1 ? " (and " + std::to_string(cr.damage.size() - 1) +
										    " more)"
									   : ""));
	return EXIT_DONE;
}

// First settles the fate of the snapshots in ds, then removes. An id that cannot be found
// therefore ends the command before anything is gone, while a failed removal later on leaves the
// earlier ones removed.
int cmd_forget(const globals &g, const std::string &device, const repo::keep_policy &p,
	       const std::vector<std::string> &ids, bool dry_run)
{
	// Without a rule or an id there is nothing to go by, and an empty policy must not be read as
	// "keep none".
	if (p.empty() && ids.empty())
		return fail(EXIT_USAGE, "forget needs a --keep-* rule or snapshot ids; nothing was forgotten");
	std::unique_ptr<repo::repository> r;
	if (int e = open_repo(g, r))
		return e;
	std::unique_ptr<repo::lock> lk;
	// Exclusive even for a dry run, so the list it shows cannot change under it.
	if (int e = take(*r, g, repo::lock_mode::exclusive, "forget", lk))
		return e;
	std::vector<repo::snapshot> all;
	repo::status st = r->list_snapshots(all);
	if (!st)
		return fail(exit_of(st), st.message);
	std::vector<repo::forget_decision> ds;
	// The rules see just the snapshots of the chosen device. With ids alone ds stays empty here,
	// and the snapshots that are not named do not appear in the output.
	if (!p.empty()) {
		std::vector<repo::forget_item> items;
		for (const repo::snapshot &s : all)
			if (device.empty() || s.device == device)
				items.push_back({s.id, s.device, s.moment});
		ds = repo::apply_policy(items, p);
	}
	for (const std::string &ref : ids) {
		repo::snapshot s;
		if (!(st = r->find_snapshot(ref, device, s)))
			return fail(exit_of(st), st.message + "; nothing was forgotten");
		bool found = false;
		// An id given by hand beats a rule that would keep the snapshot. The search also merges
		// repeats: the same snapshot named twice, or by two prefixes, has one entry and is removed
		// once.
		for (repo::forget_decision &d : ds)
			if (d.item.id == s.id) {
				d.keep = false;
				d.reasons = {"named"};
				found = true;
			}
		if (!found)
			ds.push_back({{s.id, s.device, s.moment}, false, {"named"}});
	}
	uint64_t removed = 0;
	json a = json::array();
	for (const repo::forget_decision &d : ds) {
		// A dry run goes through the same decisions and output and skips this step, so removed
		// stays 0.
		if (!d.keep && !dry_run) {
			if (!(st = r->remove_snapshot(d.item.id)))
				return fail(exit_of(st), "cannot remove snapshot " + d.item.id.substr(0, 8) + ": " + st.message);
			// Counts removals that were carried out. The chunks are still in the repository
			// afterwards; prune is what drops them.
			removed++;
		}
		std::string why;
		for (const std::string &x : d.reasons)
			why += (why.empty() ? "" : ", ") + x;
		if (g.json)
			a.push_back({{"id", d.item.id},
				     {"device", d.item.device},
				     {"moment", repo::iso_time(d.item.time)},
				     {"keep", d.keep},
				     {"reasons", d.reasons}});
		else
			printf("%s  %-8s  %s  %s%s\n", d.item.id.substr(0, 8).c_str(), d.item.device.c_str(),
			       repo::iso_time(d.item.time).c_str(), d.keep ? "keep: " : (dry_run ? "would forget" : "forget"),
			       d.keep ? why.c_str() : "");
	}
	if (g.json)
		print_json({{"command", "forget"}, {"dry_run", dry_run}, {"snapshots", a}, {"removed", removed}});
	else if (dry_run)
		printf("dry run: nothing was forgotten\n");
	else
		printf("%llu snapshots forgotten; prune frees their chunks\n", (unsigned long long)removed);
	return EXIT_DONE;
}

// The exclusive lock keeps backups and readers out while packs are rewritten and dropped, and is
// taken for a dry run too. Chunks of a backup still being written have no snapshot naming them yet
// and would look unused.
int cmd_prune(const globals &g, bool dry_run)
{
	std::unique_ptr<repo::repository> r;
	if (int e = open_repo(g, r))
		return e;
	std::unique_ptr<repo::lock> lk;
	if (int e = take(*r, g, repo::lock_mode::exclusive, "prune", lk))
		return e;
	repo::prune_options po;
	po.dry_run = dry_run;
	progress prog("prune", isatty(2) && !g.json, "packs", 0);
	po.progress = [&](uint64_t d, uint64_t t) {
		prog(d, t);
		return !interrupted.load();
	};
	repo::prune_result pr;
	repo::status st = repo::prune(*r, po, pr);
	prog.end();
	if (!st)
		return fail(exit_of(st), st.message);
	if (g.json) {
		print_json({{"command", "prune"},
			    {"dry_run", dry_run},
			    {"packs_removed", pr.packs_removed},
			    {"packs_repacked", pr.packs_repacked},
			    {"packs_written", pr.packs_written},
			    {"chunks_dropped", pr.chunks_dropped},
			    {"chunks_kept", pr.chunks_kept},
			    {"indexes_removed", pr.indexes_removed},
			    {"leftovers_removed", pr.leftovers_removed},
			    {"bytes_before", pr.bytes_before},
			    {"bytes_after", pr.bytes_after},
			    {"bytes_freed", pr.bytes_freed()},
			    {"notes", pr.notes}});
	} else {
		for (const std::string &n : pr.notes)
			printf("%s\n", n.c_str());
		printf("%s%llu chunks dropped, %llu kept; %llu packs removed, %llu repacked into %llu; %llu leftovers "
		       "removed; %.1f MiB freed (%.1f MiB now)\n",
		       dry_run ? "dry run: " : "", (unsigned long long)pr.chunks_dropped,
		       (unsigned long long)pr.chunks_kept, (unsigned long long)pr.packs_removed,
		       (unsigned long long)pr.packs_repacked, (unsigned long long)pr.packs_written,
		       (unsigned long long)pr.leftovers_removed, mib(pr.bytes_freed()), mib(pr.bytes_after));
	}
	return EXIT_DONE;
}

// Takes no lock itself, since locks are what it clears away. Without all it leaves those that are
// not stale, and the second list shows what is still held.
int cmd_unlock(const globals &g, bool all)
{
	std::unique_ptr<repo::repository> r;
	if (int e = open_repo(g, r))
		return e;
	std::vector<repo::lock_info> removed;
	repo::status st = repo::unlock(r->store(), all, removed);
	if (!st)
		return fail(exit_of(st), st.message);
	std::vector<repo::lock_info> left;
	// Listed after the removal, so this shows the state the command leaves behind.
	repo::list_locks(r->store(), left);
	if (g.json) {
		json a = json::array(), b = json::array();
		for (const repo::lock_info &l : removed)
			a.push_back(l.describe());
		for (const repo::lock_info &l : left)
			b.push_back(l.describe());
		print_json({{"command", "unlock"}, {"removed", a}, {"held", b}});
		return EXIT_DONE;
	}
	for (const repo::lock_info &l : removed)
		printf("removed %s\n", l.describe().c_str());
	for (const repo::lock_info &l : left)
		printf("held: %s\n", l.describe().c_str());
	printf("%zu locks removed, %zu held\n", removed.size(), left.size());
	return EXIT_DONE;
}

// Talks to the driver alone, so it works without a repository. stop is 0 when --stop was not
// given, and the sessions are then listed.
int cmd_sessions(const globals &g, int stop)
{
	auto os = vlkagent::libc_sys(g.bridge);
	vlkagent::control ctl(*os);
	if (ctl.open() != 0)
		return fail(ctl.error());
	std::string err;
	if (stop > 0) {
		if (stop_session(ctl, stop, err) != 0)
			return fail(err);
		if (g.json)
			print_json({{"command", "sessions"}, {"stopped", stop}});
		else
			printf("stopped vlk%d\n", stop);
		return EXIT_DONE;
	}
	std::vector<session_info> ss;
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
		print_json({{"sessions", a}});
		return EXIT_DONE;
	}
	printf("%-6s  %-24s  %-19s  %8s  %s\n", "DEVICE", "ORIGIN", "MOMENT", "COPIED", "STATE");
	// A failed session without an error text still gets a reason in the table, so the column does
	// not end in a bare "failed: ".
	for (const session_info &s : ss)
		printf("%-6s  %-24s  %-19s  %8llu  %s\n", ("vlk" + std::to_string(s.id)).c_str(), s.origin.c_str(),
		       local_time(s.moment).c_str(), (unsigned long long)s.copied,
		       s.failed ? ("failed: " + (s.error.empty() ? std::string("(no reason given)") : s.error)).c_str()
				: "running");
	return EXIT_DONE;
}

// Two commands in one: without stop this process becomes the collector, with it the collector
// recorded in the state directory is asked to end. They meet in three places: the recorded name,
// SIGTERM and the lock file.
int cmd_track(const globals &g, bool stop)
{
	if (stop) {
		// A missing file and a broken one end alike: parsing an unopened stream throws as well,
		// and the message says that no collector has run.
		std::ifstream f(g.state + "/state.json");
		json st;
		try {
			st = json::parse(f);
		} catch (const std::exception &) {
			return fail("no change collector has run with state " + g.state);
		}
		long pid = st.value("pid", 0L);
		std::string who = st.value("collector", std::string());
		// The process is signalled only if the record names a track process that has not handed
		// over. The pid must be above 0 because kill takes 0 and negative numbers as process
		// groups. Signal 0 sends nothing and just tests that the pid can be signalled. Finding no
		// collector is a success, so stopping twice does no harm.
		if (st.value("handed_over", false) || who.rfind("vlkbackup track", 0) != 0 || pid <= 0 ||
		    kill((pid_t)pid, 0) != 0) {
			if (g.json)
				print_json({{"command", "track"}, {"stopped", nullptr}});
			else
				printf("no change collector is running with state %s\n", g.state.c_str());
			return EXIT_DONE;
		}
		// In the collector, catch_signals turns this SIGTERM into the interrupted flag, so it can
		// finish in order before it ends.
		if (kill((pid_t)pid, SIGTERM) != 0)
			return fail("cannot stop " + who + ": " + errno_text(errno));
		int fd = open((g.state + "/lock").c_str(), O_RDWR | O_CLOEXEC);
		// A free lock is taken as the sign that the collector has let go of its state; its pid
		// could be reused or linger as a zombie. 3000 tries 10 ms apart make about 30 s. The lock
		// is given back at once by the close.
		for (int i = 0; fd >= 0 && i < 3000; i++) {
			if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
				close(fd);
				if (g.json)
					print_json({{"command", "track"}, {"stopped", who}});
				else
					printf("stopped %s\n", who.c_str());
				return EXIT_DONE;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		if (fd >= 0)
			close(fd);
		return fail(who + " did not stop within 30 s");
	}
	auto os = vlkagent::libc_sys(g.bridge);
	// Must start with "vlkbackup track": the stop branch above compares the recorded name with
	// that prefix and would otherwise say that no collector is running.
	std::string who = "vlkbackup track (pid " + std::to_string(getpid()) + ")";
	std::string err;
	if (tracker::run(*os, g.state, who, interrupted, {}, err) != 0)
		return fail(err);
	return EXIT_DONE;
}

// As in default_repo, an empty variable counts as not set.
std::string default_bridge()
{
	const char *e = getenv("VLK_BRIDGE");
	return e && *e ? e : "/run/vlkd";
}

} // namespace

int main(int argc, char **argv)
{
	// Set before the first thread starts, because new threads take over the name of the one that
	// made them.
	prctl(PR_SET_NAME, COMM, 0, 0, 0);
	catch_signals();

	globals g;
	G = &g;
	// The defaults must be in place before the options are declared: capture_default_str copies
	// the present value into the help text.
	g.bridge = default_bridge();
	g.state = "/var/lib/vlkbackup";
	g.repo = default_repo();
	// Usage errors come as JSON too when it was asked for.
	for (int i = 1; i < argc; i++)
		if (!strcmp(argv[i], "--json"))
			g.json = true;
	CLI::App app{"Backups of devices served by the vlkdriver bridge into a repository: content-addressed,\n"
		     "compressed and deduplicated chunks, every backup logically full; restore, checks, retention."};
	app.name(PROG);
	// Hands options a subcommand does not know up to the program, so --repo or --json may also
	// stand after the subcommand's name.
	app.fallthrough();
	// Exactly one subcommand, which is what lets the last return of main take track for granted.
	app.require_subcommand(1);
	app.add_option("--bridge", g.bridge,
		       "bridge directory of the control node vlkdriver and the devices; default VLK_BRIDGE, else /run/vlkd")
		->capture_default_str();
	app.add_option("--state", g.state, "state directory of the change collectors")->capture_default_str();
	app.add_option("--repo", g.repo, "the repository: a directory, or s3:URL; default VLK_REPO");
	app.add_option("--lock-wait", g.lock_wait, "seconds to wait for a lock another command holds")
		->check(CLI::Range(0.0, 86400.0))
		->capture_default_str();
	// The last one given counts, so scripts can add to a command line.
	for (const char *o : {"--bridge", "--state", "--repo", "--lock-wait"})
		app.get_option(o)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
	app.add_flag("--json", g.json, "print one JSON document on stdout; errors as one JSON object on stderr");

	// Several subcommands share these variables: to is the target of restore and the directory of
	// mount, and device serves four of them. That works because one subcommand runs at a time.
	std::string src, cow_dir, to, ref, device, subset, init_repo;
	int workers = 2, level = repo::DEFAULT_LEVEL, stop_id = 0;
	bool force = false, no_track = false, all_blocks = false, stop = false, read_data = false, dry_run = false, all = false;
	double check_unchanged = 1.0;
	repo::keep_policy keep;
	std::vector<std::string> ids;

	CLI::App *in = app.add_subcommand("init", "make a new, empty repository");
	in->add_option("REPO", init_repo, "where (a directory, or s3:URL); default --repo or VLK_REPO");
	in->add_option("--level", level, "zstd compression level")->check(CLI::Range(1, 22))->capture_default_str();
	std::vector<CLI::App *> backups;
	for (const char *kind : {"backup", "incremental", "full"}) {
		bool full = !strcmp(kind, "full");
		CLI::App *c = app.add_subcommand(
			kind, full ? "back up a device, reading every chunk"
				   : (!strcmp(kind, "backup") ? "back up a device, reading only what changed since its last backup"
							      : "the same as backup"));
		c->add_option("DEVICE", src, "a device file of the bridge directory (a name in it, or a path), or MAJOR:MINOR")
			->required();
		c->add_option("--workers", workers, "I/O worker threads")->check(CLI::Range(1, 64))->capture_default_str();
		c->add_option("--cow-dir", cow_dir, "directory of the workers' cow files (default: the state directory)");
		c->add_flag("--no-track", no_track,
			    "start no change collector: when none runs, the next backup reads the whole device");
		c->add_flag("--all-blocks", all_blocks,
			    "a whole-device read reads every chunk, also those the file system on it does not use");
		// "full" has no such option, since it reads the whole device and calls no chunk unchanged;
		// the default of 1.0 is still passed along and has to do no harm there.
		if (!full)
			c->add_option("--check-unchanged", check_unchanged,
				      "percent of the chunks the change records call unchanged read and compared "
				      "with the previous backup; 0 turns the check off")
				->check(CLI::Range(0.0, 100.0))
				->capture_default_str();
		// Kept in a list so that the dispatch below can find which of the three names was used.
		backups.push_back(c);
	}
	CLI::App *sn = app.add_subcommand("snapshots", "list the repository's snapshots, newest first");
	sn->add_option("--device", device, "only those of this device");
	CLI::App *rs = app.add_subcommand("restore", "write a snapshot's image to a file or device");
	rs->add_option("SNAPSHOT", ref, "a snapshot id (4 or more of its first hex digits), or latest with --device")
		->required();
	rs->add_option("--to", to, "file or device to write")->required();
	rs->add_option("--device", device, "the device whose snapshot is meant");
	rs->add_flag("--force", force, "write over an existing file or device");
	CLI::App *mt = app.add_subcommand("mount", "serve the snapshots as disk images in a read-only FUSE directory");
	mt->add_option("DIR", to, "an empty directory to serve them in")->required();
	mt->add_option("--device", device, "only the snapshots of this device");
	CLI::App *ck = app.add_subcommand("check", "check the repository's structure, and with --read-data its data");
	auto *rd = ck->add_flag("--read-data", read_data, "read every pack, decode and hash every chunk");
	// Cannot be combined with --read-data, which already reads every pack.
	ck->add_option("--read-data-subset", subset, "read a subset of the packs: N% at random, or n/t")->excludes(rd);
	CLI::App *fg = app.add_subcommand("forget", "remove snapshots by retention rules or by id");
	fg->add_option("SNAPSHOT", ids, "snapshots to forget, by id");
	fg->add_option("--device", device, "only snapshots of this device");
	fg->add_option("--keep-last", keep.last, "keep the N newest snapshots");
	fg->add_option("--keep-hourly", keep.hourly, "keep the newest snapshot of each of the last N hours");
	fg->add_option("--keep-daily", keep.daily, "keep the newest snapshot of each of the last N days");
	fg->add_option("--keep-weekly", keep.weekly, "keep the newest snapshot of each of the last N weeks");
	fg->add_option("--keep-monthly", keep.monthly, "keep the newest snapshot of each of the last N months");
	fg->add_option("--keep-yearly", keep.yearly, "keep the newest snapshot of each of the last N years");
	fg->add_flag("--dry-run", dry_run, "say what would be forgotten, forget nothing");
	CLI::App *pr = app.add_subcommand("prune", "drop the chunks no snapshot names and repack sparse packs");
	pr->add_flag("--dry-run", dry_run, "say what would be freed, change nothing");
	CLI::App *ul = app.add_subcommand("unlock", "remove stale locks");
	ul->add_flag("--all", all, "remove every lock, stale or not");
	CLI::App *ss = app.add_subcommand("sessions", "the driver's sessions, or stop one");
	ss->add_option("--stop", stop_id, "stop session vlk<ID> (one a killed run left)")->check(CLI::PositiveNumber);
	CLI::App *tr = app.add_subcommand("track", "the driver's resident change collector, which backups ask (started by them)");
	tr->add_flag("--stop", stop, "stop the running change collector");

	// The two help exceptions derive from ParseError, so they have to be caught first; otherwise
	// asking for help would end as a usage error.
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		if (g.json)
			return fail(EXIT_USAGE, e.what());
		// Prints CLI11's message; its own code is dropped so that usage errors end with EXIT_USAGE
		// here as well as with --json.
		app.exit(e);
		return EXIT_USAGE;
	}
	for (CLI::App *c : backups)
		if (app.got_subcommand(c))
			return cmd_backup(g, c->get_name(), src, cow_dir, workers, no_track, check_unchanged, all_blocks);
	if (app.got_subcommand(in)) {
		// The positional REPO wins over --repo and VLK_REPO, which are already in g.repo.
		if (!init_repo.empty())
			g.repo = init_repo;
		return cmd_init(g, level);
	}
	if (app.got_subcommand(sn))
		return cmd_snapshots(g, device);
	if (app.got_subcommand(rs))
		return cmd_restore(g, ref, device, to, force);
	if (app.got_subcommand(mt))
		return cmd_mount(g, to, device);
	if (app.got_subcommand(ck))
		return cmd_check(g, read_data, subset);
	if (app.got_subcommand(fg))
		return cmd_forget(g, device, keep, ids, dry_run);
	if (app.got_subcommand(pr))
		return cmd_prune(g, dry_run);
	if (app.got_subcommand(ul))
		return cmd_unlock(g, all);
	if (app.got_subcommand(ss))
		return cmd_sessions(g, stop_id);
	return cmd_track(g, stop);
}
