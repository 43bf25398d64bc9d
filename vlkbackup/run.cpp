// One backup of a device into a repository.

#include "vlkbackup/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/private_dir.h"
#include "vlkbackup/changes.h"
#include "vlkbackup/collector.h"
#include "vlkbackup/repo/crash.h"
#include "vlkbackup/repo/lock.h"
#include "vlkbackup/repo/repository.h"
#include "vlkbackup/sessions.h"
#include "vlkbackup/used_blocks.h"

namespace vlkbackup {

std::string errno_text(int e)
{
	return strerror(e);
}

int exit_of(const repo::status &s, bool opening)
{
	switch (s.what) {
	case repo::fail::none:
		return EXIT_DONE;
	case repo::fail::not_found:
	case repo::fail::unreachable:
		return opening ? EXIT_NO_REPOSITORY : EXIT_FAILED;
	case repo::fail::locked:
		return EXIT_LOCKED;
	case repo::fail::interrupted:
		return EXIT_INTERRUPTED;
	default:
		return EXIT_FAILED;
	}
}

namespace {

double since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The kernel log's size now, to quote what is logged after.
uint64_t kmsg_size(const std::string &path)
{
	struct stat st;
	return !path.empty() && stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The lines logged since `from` with this tag (the driver's "vlk: ", the
// bridge's "vlkbridge: " when its host file system would not freeze),
// joined by "; ". Lines may carry a level ("<3>") or a time stamp ("[...]")
// before the tag.
std::string tagged_lines(const std::string &path, uint64_t from, const std::string &tag)
{
	if (path.empty())
		return "";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return "";
	std::string text;
	char buf[65536];
	for (uint64_t at = from;;) {
		ssize_t n = pread(fd, buf, sizeof(buf), (off_t)at);
		if (n <= 0 || text.size() > (1u << 20))
			break;
		text.append(buf, (size_t)n);
		at += (uint64_t)n;
	}
	close(fd);
	std::string out;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(pos, end - pos);
		pos = end + 1;
		for (bool again = true; again;) {
			again = false;
			if (line.size() >= 3 && line[0] == '<' && line[2] == '>') {
				line.erase(0, 3);
				again = true;
			} else if (!line.empty() && line[0] == '[' && line.find("] ") != std::string::npos) {
				line.erase(0, line.find("] ") + 2);
				again = true;
			}
		}
		if (line.rfind(tag, 0) != 0)
			continue;
		line.erase(0, tag.size());
		if (line.rfind("ERROR: ", 0) == 0)
			line.erase(0, 7);
		if (!out.empty())
			out += "; ";
		out += "\"" + line + "\"";
	}
	return out;
}

// Where a killed run left its files: a directory of its own in the cow
// directory, held by a lock on its "run" file while the run lives. It is
// made under a birth name and renamed once its lock is held, so a run
// cleaning up never takes a live one's, born a moment ago, for dead.
constexpr const char *RUN_PREFIX = ".vlkbackup-run-";
constexpr const char *BIRTH_PREFIX = ".vlkbackup-new-";
// A birth name older than this is a run killed while it was born.
constexpr time_t BIRTH_STALE_S = 600;

// This run's directory in cow_dir; its descriptor holds the lock.
struct run_dir {
	std::string path;
	int lock_fd = -1;
	~run_dir()
	{
		if (path.empty())
			return;
		remove_tree(path);
		if (lock_fd >= 0)
			close(lock_fd);
	}
	static void remove_tree(const std::string &p)
	{
		DIR *d = opendir(p.c_str());
		if (d) {
			while (struct dirent *e = readdir(d)) {
				std::string n = e->d_name;
				if (n == "." || n == "..")
					continue;
				std::string q = p + "/" + n;
				struct stat st;
				if (lstat(q.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
					remove_tree(q);
				else
					unlink(q.c_str());
			}
			closedir(d);
		}
		rmdir(p.c_str());
	}
	int make(const std::string &cow_dir, std::string &err)
	{
		int pfd = open(cow_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (pfd < 0) {
			err = "cannot open the cow directory " + cow_dir + ": " + errno_text(errno);
			return -1;
		}
		if (vlkagent::check_shared_dir(pfd, cow_dir, err) != 0) {
			close(pfd);
			return -1;
		}
		for (int tries = 0; tries < 16; tries++) {
			std::string born = vlkagent::random_name(BIRTH_PREFIX);
			std::string name = RUN_PREFIX + born.substr(strlen(BIRTH_PREFIX));
			if (mkdirat(pfd, born.c_str(), 0700) != 0) {
				if (errno == EEXIST)
					continue;
				err = "cannot make a directory in " + cow_dir + ": " + errno_text(errno);
				close(pfd);
				return -1;
			}
			int dfd = openat(pfd, born.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (dfd >= 0)
				lock_fd = openat(dfd, "run", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
			if (dfd < 0 || lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0 ||
			    renameat2(pfd, born.c_str(), pfd, name.c_str(), RENAME_NOREPLACE) != 0) {
				int e = errno;
				if (dfd >= 0)
					close(dfd);
				remove_tree(cow_dir + "/" + born);
				if (e == EEXIST)
					continue;
				err = "cannot make this run's directory " + cow_dir + "/" + name + ": " + errno_text(e);
				close(pfd);
				return -1;
			}
			close(dfd);
			close(pfd);
			path = cow_dir + "/" + name;
			return 0;
		}
		close(pfd);
		err = "cannot find a free name in " + cow_dir;
		return -1;
	}
};

// The snapshot's chunks in runs of at most per chunks.
struct extent {
	uint64_t first, count;
};

std::vector<extent> extents_of(const std::vector<uint64_t> &chunks, uint64_t per)
{
	std::vector<extent> out;
	for (uint64_t n : chunks) {
		if (!out.empty() && out.back().first + out.back().count == n && out.back().count < per)
			out.back().count++;
		else
			out.push_back({n, 1});
	}
	return out;
}

// Reads extents of the snapshot device into the writer with several reads
// in flight, each reader on a descriptor of its own.
int read_into(const vlkagent::sys &os, const std::string &dev, uint64_t size, const std::vector<extent> &todo,
	      unsigned readers, repo::backup_writer &w, const run_options &o, run_result &res, std::string &err)
{
	std::atomic<size_t> next{0};
	std::atomic<bool> stop{false};
	std::atomic<uint64_t> done{0}, bytes{0};
	std::mutex mu;
	std::string first_err;
	bool was_interrupted = false;
	uint64_t total = 0;
	for (const extent &e : todo)
		total += e.count;
	auto failed = [&](const std::string &why, bool intr = false) {
		std::lock_guard<std::mutex> g(mu);
		if (first_err.empty()) {
			first_err = why;
			was_interrupted = intr;
		}
		stop = true;
	};
	auto reader = [&] {
		int fd = os.open(dev.c_str(), O_RDONLY);
		if (fd < 0) {
			failed("cannot open " + dev + ": " + errno_text(errno));
			return;
		}
		std::vector<char> buf;
		while (!stop) {
			if (o.interrupted && o.interrupted->load()) {
				failed("interrupted", true);
				break;
			}
			size_t i = next++;
			if (i >= todo.size())
				break;
			uint64_t pos = todo[i].first * CHUNK;
			uint64_t len = std::min(size, (todo[i].first + todo[i].count) * CHUNK) - pos;
			buf.resize(len);
			uint64_t got = 0;
			while (got < len) {
				long n = os.pread(fd, buf.data() + got, len - got, (long long)(pos + got));
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0) {
					failed("cannot read the snapshot " + dev + " at " + std::to_string(pos + got) + ": " +
					       (n < 0 ? errno_text(errno) : std::string("it ends early")));
					break;
				}
				got += (uint64_t)n;
			}
			if (got < len)
				break;
			repo::status st = w.add(todo[i].first, buf.data(), len);
			if (!st) {
				failed(st.message);
				break;
			}
			bytes += len;
			uint64_t d = done += todo[i].count;
			if (o.progress) {
				std::lock_guard<std::mutex> g(mu);
				o.progress(d, total);
			}
			if (i == todo.size() / 2)
				repo::crash_point("reading");
		}
		os.close(fd);
	};
	unsigned n = std::max(1u, std::min<unsigned>(readers, (unsigned)std::max<size_t>(1, todo.size())));
	std::vector<std::unique_ptr<vlkagent::sys_thread>> threads;
	for (unsigned i = 0; i < n; i++)
		threads.push_back(os.start_thread("mox-vlkread" + std::to_string(i), reader));
	for (auto &t : threads)
		t->join();
	res.chunks_read += done.load();
	res.bytes_read += bytes.load();
	if (!first_err.empty()) {
		err = first_err;
		return was_interrupted ? EXIT_INTERRUPTED : EXIT_FAILED;
	}
	return EXIT_DONE;
}

// The self-check no peer has: a sample of the chunks the change records
// call unchanged, read from the snapshot and compared with the previous
// backup's record. A difference means the records were not complete (a bug,
// another program taking records, a write the driver missed), so the backup
// must not trust them. res.self_check says what was found; -1 only when the
// snapshot cannot be read.
// in_use(n) says whether the file system uses chunk n now: one the previous
// backup stored as zeros because nothing used it may hold anything while it
// stays unused.
int check_unchanged(vlkagent::snapshot &s, const repo::snapshot &prev, const std::set<uint64_t> &changed,
		    double percent, const std::function<bool(uint64_t)> &in_use, run_result &res, std::string &err)
{
	uint64_t total = prev.chunk_count();
	std::vector<uint64_t> unchanged;
	for (uint64_t n = 0; n < total; n++)
		if (!changed.count(n))
			unchanged.push_back(n);
	if (unchanged.empty())
		return 0;
	uint64_t want = (uint64_t)std::ceil((double)unchanged.size() * std::min(percent, 100.0) / 100.0);
	want = std::max<uint64_t>(want, 1);
	std::mt19937_64 rng(std::random_device{}());
	std::shuffle(unchanged.begin(), unchanged.end(), rng);
	unchanged.resize(want);
	std::sort(unchanged.begin(), unchanged.end());
	std::vector<unsigned char> buf(CHUNK);
	for (uint64_t n : unchanged) {
		size_t len = prev.chunk_len(n);
		if (s.read(buf.data(), len, n * CHUNK) != 0) {
			err = "cannot read the snapshot of " + prev.device + ": " + s.error();
			return -1;
		}
		res.unchanged_checked++;
		const repo::chunk_id &was = prev.chunks[n];
		bool same = repo::is_zero_id(was) ? repo::all_zero(buf.data(), len) : repo::sha256(buf.data(), len) == was;
		if (!same && repo::is_zero_id(was) && !in_use(n))
			continue;
		if (!same) {
			res.unchanged_mismatch = (long long)n;
			res.self_check = "chunk " + std::to_string(n) +
					 " changed though the change records call it unchanged: the records since snapshot " +
					 prev.short_id() + " are not complete";
			return 0;
		}
	}
	return 0;
}

// The host's file of a device's number, "" when it has none.
std::string sysfs_block(unsigned major, unsigned minor, const std::string &leaf)
{
	return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/" + leaf;
}

std::string read_line(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return "";
	std::string s(buf, (size_t)n);
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

} // namespace

int guard_paths(const std::string &device_file, unsigned major, unsigned minor, const std::string &device_name,
		const std::vector<std::pair<std::string, std::string>> &paths, std::string &err)
{
	struct stat dev;
	bool have_dev = !device_file.empty() && stat(device_file.c_str(), &dev) == 0;
	for (const auto &[what, path] : paths) {
		if (path.empty())
			continue;
		// The nearest part of the path that is there: where it will be.
		std::string p = path;
		struct stat st;
		while (stat(p.c_str(), &st) != 0) {
			size_t slash = p.find_last_of('/');
			if (slash == std::string::npos) {
				p = ".";
			} else if (slash == 0) {
				p = "/";
			} else {
				p = p.substr(0, slash);
				continue;
			}
			if (stat(p.c_str(), &st) != 0)
				return 0;
			break;
		}
		unsigned fmaj = major(st.st_dev), fmin = minor(st.st_dev);
		std::string why;
		std::string backing = read_line(sysfs_block(fmaj, fmin, "loop/backing_file"));
		if (backing.empty()) // a partition of a loop device: its disk's file
			backing = read_line(sysfs_block(fmaj, fmin, "../loop/backing_file"));
		struct stat bst;
		if (!backing.empty() && have_dev && stat(backing.c_str(), &bst) == 0 && bst.st_dev == dev.st_dev &&
		    bst.st_ino == dev.st_ino)
			why = "its file system is mounted from /dev/block/" + std::to_string(fmaj) + ":" +
			      std::to_string(fmin) + ", a loop device over " + device_file;
		else if (!backing.empty() && backing == device_file)
			why = "its file system is mounted from a loop device over " + device_file;
		else if (device_file.empty() && fmaj == major && fmin == minor)
			why = "its file system is on that device";
		if (!why.empty()) {
			err = "the " + what + " " + path + " is on " + device_name + ", the device being backed up (" +
			      why + "): put it on another device";
			return -1;
		}
	}
	return 0;
}

void clean_cow_dir(const std::string &cow_dir, std::vector<std::string> &removed)
{
	DIR *d = opendir(cow_dir.c_str());
	if (!d)
		return;
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d))
		if (strncmp(e->d_name, RUN_PREFIX, strlen(RUN_PREFIX)) == 0 ||
		    strncmp(e->d_name, BIRTH_PREFIX, strlen(BIRTH_PREFIX)) == 0)
			names.push_back(e->d_name);
	closedir(d);
	for (const std::string &n : names) {
		std::string p = cow_dir + "/" + n;
		struct stat st;
		if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
			continue;
		// One being born is left alone unless it was born long ago.
		if (n.rfind(BIRTH_PREFIX, 0) == 0) {
			if (time(nullptr) - st.st_ctime > BIRTH_STALE_S) {
				run_dir::remove_tree(p);
				removed.push_back(p);
			}
			continue;
		}
		int fd = open((p + "/run").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
		// No run file: a run killed before it made one (older runs).
		bool dead = fd < 0 ? errno == ENOENT : flock(fd, LOCK_EX | LOCK_NB) == 0;
		if (dead) {
			run_dir::remove_tree(p);
			removed.push_back(p);
		}
		if (fd >= 0)
			close(fd);
	}
}

int run_backup(const vlkagent::sys &os, const run_options &o, run_result &res, std::string &err)
{
	res = run_result();
	auto t0 = std::chrono::steady_clock::now();
	auto say = [&](const std::string &l) {
		if (o.say)
			o.say(l);
	};

	// The repository first: no snapshot is taken for a backup that could
	// not be kept.
	repo::status st;
	std::unique_ptr<repo::repository> r = repo::repository::open(o.repo, st);
	if (!r) {
		err = st.message;
		return exit_of(st, true);
	}
	std::vector<std::string> removed;
	r->clean_tmp(removed);
	std::string cow_dir = o.cow_dir.empty() ? o.state : o.cow_dir;
	clean_cow_dir(cow_dir, removed);
	for (const std::string &x : removed)
		say("removed " + x + ", left by a run that was killed");

	repo::lock_options lo;
	lo.mode = repo::lock_mode::shared;
	lo.device = o.source;
	lo.command = "backup";
	lo.wait = std::chrono::milliseconds((long long)(o.lock_wait * 1000));
	std::unique_ptr<repo::lock> lk;
	if (!(st = repo::take_lock(r->store(), lo, lk))) {
		err = st.what == repo::fail::locked ? st.message
						     : "cannot lock the repository " + r->store().where() + ": " + st.message;
		return exit_of(st);
	}

	repo::snapshot prev;
	bool have_prev = false;
	st = r->latest_snapshot(o.source, prev);
	if (st)
		have_prev = true;
	else if (st.what != repo::fail::not_found) {
		err = st.message;
		return exit_of(st);
	}

	if (o.cow_dir.empty()) {
		// The state directory is ours: made when missing.
		int fd = vlkagent::open_own_dir(o.state, err);
		if (fd < 0)
			return EXIT_FAILED;
		close(fd);
	}
	run_dir rd;
	if (rd.make(cow_dir, err) != 0)
		return EXIT_FAILED;

	vlkagent::control ctl(os);
	if (ctl.open() != 0) {
		err = ctl.error();
		return EXIT_FAILED;
	}
	// The driver's resident collector gives this backup its turn; when
	// none can be had, the backup collects for itself while it runs.
	std::string key = device_key(r->cfg().id, o.major, o.minor);
	change_book book;
	record_pump pump(ctl, book);
	std::unique_ptr<change_turn> turn;
	std::unique_ptr<remote_turn> remote;
	collector_finder cf;
	cf.state = o.state;
	cf.who = o.who;
	cf.timeout = o.collector_timeout;
	cf.start = o.start_collector;
	cf.alive = o.collector_alive;
	std::string alone;
	int asked = ask_collector(os, cf, key, o.major, o.minor, remote, alone, err);
	if (asked < 0)
		return EXIT_FAILED;
	bool local = asked > 0;
	if (local) {
		if (book.acquire(ctl, o.state, o.who, o.collector_timeout, err) != 0)
			return EXIT_FAILED;
		pump.start();
	}
	bool kept_on = true; // the collector has this backup's set

	auto finish = [&](int ret) {
		if (!local) {
			turn.reset(); // undone unless committed
			res.tracking_continues = kept_on;
			return ret;
		}
		pump.take();
		pump.stop();
		turn.reset();
		// One that waits already follows us.
		bool handed = book.handover_requested();
		std::string why = "backup " + o.who + " ended with no change collector after it";
		if (!alone.empty())
			why += " (" + alone + ")";
		std::string e;
		if (book.release(handed, why, e) != 0 && ret == 0) {
			err = e;
			ret = EXIT_FAILED;
		}
		res.tracking_continues = handed;
		return ret;
	};

	vlkagent::snapshot s(ctl);
	vlkagent::session_options so;
	so.origin_major = o.major;
	so.origin_minor = o.minor;
	so.origin_path = o.origin_path;
	so.cow_dir = rd.path;
	so.cow_name = "vlkbackup";
	so.workers = o.workers;
	so.track_changes = true;
	uint64_t logged = kmsg_size(o.kmsg);
	if (local)
		turn = std::make_unique<backup_turn>(book, pump, key, o.major, o.minor);
	else
		turn = std::move(remote);
	if (s.start(so) != 0) {
		err = "cannot take a snapshot of " + o.source + ": " + s.error();
		std::string said = tagged_lines(o.kmsg, logged, "vlk: ");
		if (!said.empty())
			err += "; the driver says: " + said;
		said = tagged_lines(o.kmsg, logged, "vlkbridge: ");
		if (!said.empty())
			err += "; the bridge says: " + said;
		return finish(EXIT_FAILED);
	}
	repo::crash_point("started");
	res.session = s.id();
	res.moment = s.time();
	res.freeze_seconds = s.freeze_seconds();
	res.frozen_seconds = s.frozen_seconds();

	pending now;
	bool have = false;
	if (turn->started(now, have) != 0 && !local)
		kept_on = false;
	std::set<uint64_t> changed = now.chunks;
	uint64_t total = s.chunks();
	res.device_chunks = total;
	// The records count from the backup they were turned over by: that one
	// is the previous backup, whatever else was stored since (snapshot
	// moments are whole seconds, so "latest" may tie).
	if (have && !now.base.empty() && (!have_prev || now.base != prev.id)) {
		repo::snapshot base;
		if (r->load_snapshot(now.base, base) && base.device == o.source) {
			prev = std::move(base);
			have_prev = true;
		}
	}

	// Only the changed chunks are read when the records since this
	// device's previous backup here are complete.
	std::string why;
	if (o.force_full)
		why = "a full backup was asked for";
	else if (!have_prev)
		why = "there is no backup of " + o.source + " in this repository yet";
	else if (prev.size != s.size() || prev.major != o.major || prev.minor != o.minor)
		why = "the device is not the one of snapshot " + prev.short_id() + " (" + std::to_string(prev.major) +
		      ":" + std::to_string(prev.minor) + ", " + std::to_string(prev.size) + " bytes)";
	else if (!have)
		why = "no change records were kept for " + o.source + " since snapshot " + prev.short_id();
	else if (!now.lost.empty())
		why = "change tracking since snapshot " + prev.short_id() + " is incomplete (" + now.lost + ")";
	else if (now.base != prev.id)
		why = "the change records of " + o.source + " count from another backup than its last one, " +
		      prev.short_id();
	// Which chunks the file system on the device uses, read from the
	// snapshot itself once someone asks.
	std::string snap_dev = os.node("vlk" + std::to_string(res.session));
	used_map used;
	bool used_read = false;
	auto read_used = [&] {
		if (used_read)
			return;
		used_read = true;
		std::string why_not;
		find_used_chunks(snap_dev, s.size(), CHUNK, used, why_not);
	};
	auto in_use = [&](uint64_t n) {
		read_used();
		return n >= used.used.size() || used.used[n];
	};

	bool incremental = why.empty();
	if (incremental) {
		for (uint64_t n : changed)
			if (n < total)
				res.changed_chunks++;
		if (o.check_unchanged > 0) {
			std::string e;
			if (check_unchanged(s, prev, changed, o.check_unchanged, in_use, res, e) != 0) {
				err = e;
				s.stop();
				return finish(EXIT_FAILED);
			}
			if (!res.self_check.empty()) {
				incremental = false;
				why = res.self_check;
			}
		}
	}
	if (!incremental) {
		res.note = why;
		if (!o.force_full)
			say(why + ": reading the whole device");
	}

	repo::snapshot meta;
	meta.device = o.source;
	meta.major = o.major;
	meta.minor = o.minor;
	meta.size = s.size();
	meta.moment = (int64_t)res.moment;
	meta.taken = (int64_t)time(nullptr);
	meta.host = repo::host_name();
	meta.tracking_complete = incremental;
	if (!res.note.empty())
		meta.notes.push_back(res.note);
	if (incremental)
		meta.parent = prev.id;
	meta.tags["session"] = "vlk" + std::to_string(res.session);
	repo::writer_options wo;
	wo.threads = o.threads;
	repo::backup_writer w(*r, meta, wo);

	// A whole-device read skips the chunks the file system uses none of
	// (stored as zero chunks: the file system restored is the same one).
	bool skip_unused = false;
	if (!incremental && !o.all_blocks) {
		read_used();
		skip_unused = used.known && used.used.size() == total;
		// Said in the summary, not as a line of its own: the one line on
		// the standard error is why the whole device is read.
		if (skip_unused)
			res.fs = used.fs;
	}
	std::vector<uint64_t> todo;
	for (uint64_t n = 0; n < total; n++) {
		if (skip_unused && !used.used[n]) {
			w.zero(n);
			res.unused_chunks++;
			continue;
		}
		if (incremental && !changed.count(n)) {
			if (repo::is_zero_id(prev.chunks[n])) {
				w.zero(n);
				continue;
			}
			if (w.reuse(n, prev.chunks[n]))
				continue;
		}
		todo.push_back(n);
	}
	int ret = read_into(os, snap_dev, s.size(),
			    extents_of(todo, std::max<uint64_t>(1, o.read_size / CHUNK)), o.readers, w, o, res, err);
	if (ret != EXIT_DONE) {
		std::string se = s.session_error();
		if (!se.empty())
			err += " [session error: " + se + "]";
		w.abort();
		s.stop();
		return finish(ret);
	}
	// A snapshot that failed while it was read may have served wrong data.
	if (s.stop() != 0) {
		err = "the snapshot of " + o.source + " failed: " + s.error();
		w.abort();
		return finish(EXIT_FAILED);
	}
	repo::crash_point("stopped");
	if (lk->lost()) {
		err = "the lock on " + r->store().where() + " was lost (removed by unlock?): the backup is not kept";
		w.abort();
		return finish(EXIT_FAILED);
	}
	repo::snapshot out;
	if (!(st = w.finish(out))) {
		err = "cannot store the backup in " + r->store().where() + ": " + st.message;
		return finish(exit_of(st));
	}
	if (!turn->commit(out.id))
		kept_on = false;
	repo::writer_stats ws = w.stats();
	res.kind = incremental ? "incremental" : "full";
	res.snapshot = out.id;
	res.parent = out.parent;
	res.new_chunks = ws.new_chunks;
	res.dedup_chunks = ws.dedup_chunks;
	res.zero_chunks = ws.zero_chunks;
	res.reused_chunks = ws.reused_chunks;
	res.stored_bytes = ws.stored_bytes;
	res.seconds = since(t0);
	// Sessions a run that ended badly left behind stay until stopped.
	std::vector<session_info> left;
	std::string lerr;
	if (list_sessions(ctl, left, lerr) == 0)
		for (const session_info &x : left)
			if (x.failed && x.origin == o.origin_path)
				say("vlk" + std::to_string(x.id) + " of " + x.origin + " failed (" + x.error +
				    "), left by a run that ended: vlkbackup sessions --stop " + std::to_string(x.id) +
				    " removes it");
	return finish(EXIT_DONE);
}

} // namespace vlkbackup
