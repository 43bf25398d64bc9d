// One backup of a chain.

#include "agent/vlkbackup/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/vlkbackup/chain.h"
#include "agent/vlkbackup/changes.h"

namespace vlkbackup {

namespace {

// Takes one backup of a block device into a chain directory, from choosing the chain to recording
// the new entry. run_backup opens or creates the chain, acquires the change book, starts the
// snapshot, and then decides from the change records and a sampled self-check whether an
// incremental can stand or a full copy is needed. Chunks go from the snapshot through one buffer
// into the data file, their checksums into the entry. The chain is saved only after the data is
// flushed and the snapshot has stopped without error, and the change records are committed after
// that.
double since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool dir_is_empty(const std::string &dir)
{
	// A directory that cannot be opened counts as not empty, so open_chain refuses it rather than
	// starting a chain there.
	DIR *d = opendir(dir.c_str());
	if (!d)
		return false;
	bool empty = true;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			empty = false;
	closedir(d);
	return empty;
}

bool all_zero(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// Resumes after short writes and EINTR. A pwrite that returns 0 counts as failure, since retrying
// it could loop forever.
bool write_all(int fd, const void *buf, size_t n, uint64_t pos)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = pwrite(fd, (const char *)buf + done, n - done, (off_t)(pos + done));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		done += (size_t)r;
	}
	return true;
}

// Index 7 with "full.img" gives "0007-full.img". The result is the caller's own buffer, so the
// next call with that buffer overwrites it.
char *name_of(char *buf, size_t n, unsigned index, const char *what)
{
	snprintf(buf, n, "%04u-%s", index, what);
	return buf;
}

// The chain's directory ready for a backup: its chain, or a new one.
int open_chain(const run_options &o, chain &c, std::string &err)
{
	if (chain_exists(o.out)) {
		if (chain_load(o.out, c, err) != 0)
			return -1;
		if (c.major != o.major || c.minor != o.minor) {
			err = o.out + " is a chain of device " + std::to_string(c.major) + ":" + std::to_string(c.minor) +
			      " (" + c.source + "), not of " + std::to_string(o.major) + ":" + std::to_string(o.minor);
			return -1;
		}
		return 0;
	}
	// An incremental needs an earlier backup to build on, so this is refused before any directory
	// is made.
	if (o.incremental) {
		err = o.out + " holds no backup chain: take a full backup first";
		return -1;
	}
	struct stat st;
	if (stat(o.out.c_str(), &st) == 0) {
		if (!S_ISDIR(st.st_mode) || !dir_is_empty(o.out)) {
			err = o.out + " exists and is not a backup chain (give an empty or a new directory)";
			return -1;
		}
	} else if (mkdir(o.out.c_str(), 0700) != 0) {
		err = "cannot make " + o.out + ": " + errno_text(errno);
		return -1;
	}
	// The new chain exists only in memory until run_backup saves it. Its size is filled in later,
	// from the first snapshot.
	c = chain();
	c.dir = o.out;
	c.id = new_chain_id();
	c.major = o.major;
	c.minor = o.minor;
	c.source = o.source;
	return 0;
}

// The kernel log's size now, to quote what is logged after.
uint64_t kmsg_size(const std::string &path)
{
	struct stat st;
	return !path.empty() && stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The driver's lines logged since `from`, joined by "; ". Lines may carry a
// level ("<3>") or a time stamp ("[...]") before the driver's tag.
std::string driver_lines(const std::string &path, uint64_t from)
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
		// The limit is tested before appending, so the text can pass 1 MiB by at most one buffer:
		// 1048576 + 65536 bytes.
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
		// Prefixes are stripped in whatever order they come: "<3>[12.5] vlk: ERROR: no room" loses
		// "<3>", then "[12.5] ", then the tag and "ERROR: ", and is quoted as "no room".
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
		if (line.rfind("vlk: ", 0) != 0)
			continue;
		line.erase(0, 5);
		if (line.rfind("ERROR: ", 0) == 0)
			line.erase(0, 7);
		if (!out.empty())
			out += "; ";
		out += "\"" + line + "\"";
	}
	return out;
}

// The self-check no peer has: a sample of the chunks the change records
// call unchanged, read from the snapshot and compared with the backup
// before. A difference means the records were not complete (a bug, another
// program taking records, a write the driver missed), so the backup must
// not trust them. res.self_check says what was found; -1 only when the
// snapshot cannot be read.
int check_unchanged(vlkagent::snapshot &s, const chain &c, const std::set<uint64_t> &changed, double percent,
		    run_result &res, std::string &err)
{
	uint64_t total = c.device_chunks();
	std::vector<uint64_t> unchanged;
	for (uint64_t n = 0; n < total; n++)
		if (!changed.count(n))
			unchanged.push_back(n);
	if (unchanged.empty())
		return 0;
	// Rounded up, so a small device still gets a check: 250 unchanged chunks at 1 percent give
	// 2.5, hence 3. Capping at 100 percent keeps want within the list, so the resize below only
	// ever shrinks it.
	uint64_t want = (uint64_t)std::ceil((double)unchanged.size() * (percent > 100 ? 100 : percent) / 100.0);
	if (want == 0)
		want = 1;
	std::mt19937_64 rng(std::random_device{}());
	// Shuffling and cutting gives a random sample without repeats. Sorting it again makes the
	// reads run forward through the device.
	std::shuffle(unchanged.begin(), unchanged.end(), rng);
	unchanged.resize(want);
	std::sort(unchanged.begin(), unchanged.end());
	// The chain must hold at least one backup here, because size() - 1 would wrap on an empty one.
	std::vector<std::string> before = chain_checksums_at(c, c.backups.size() - 1);
	std::vector<unsigned char> buf(CHUNK);
	for (uint64_t n : unchanged) {
		// The last chunk may be short: with c.bytes at two and a half CHUNKs, chunk 2 is read and
		// hashed at half length.
		size_t len = (size_t)(c.bytes - n * CHUNK < CHUNK ? c.bytes - n * CHUNK : CHUNK);
		if (s.read(buf.data(), len, n * CHUNK) != 0) {
			err = "cannot read the snapshot of " + c.source + ": " + s.error();
			return -1;
		}
		res.unchanged_checked++;
		// The first mismatch ends the check with 0, not -1. The caller learns of it from a
		// non-empty res.self_check and falls back to a full backup.
		if (sha256_hex(buf.data(), len) != before[n]) {
			res.unchanged_mismatch = (long long)n;
			res.self_check = "chunk " + std::to_string(n) +
					 " changed though the change records call it unchanged: the records since backup " +
					 std::to_string(c.backups.size() - 1) + " are not complete";
			return 0;
		}
	}
	return 0;
}

} // namespace

int run_backup(const vlkagent::sys &os, const run_options &o, run_result &res, std::string &err)
{
	res = run_result();
	auto t0 = std::chrono::steady_clock::now();
	chain c;
	if (open_chain(o, c, err) != 0)
		return -1;
	std::string cow_dir = o.cow_dir.empty() ? o.out : o.cow_dir;

	vlkagent::control ctl(os);
	if (ctl.open() != 0) {
		err = ctl.error();
		return -1;
	}
	change_book book;
	if (book.acquire(ctl, o.state, o.who, 60, err) != 0)
		return -1;
	record_pump pump(ctl, book);
	pump.start();
	// Declared ahead of finish, which captures it by reference and must be able to reset it even
	// when no turn was made.
	std::unique_ptr<backup_turn> turn;

	// From here on collection passes to a successor whatever happens.
	auto finish = [&](int ret) {
		pump.take();
		pump.stop();
		turn.reset(); // undone unless committed
		bool handed = book.handover_requested();
		std::string why = "backup " + o.who + " ended with no change collector after it";
		// One that waits already follows us; else we start one.
		if (!handed && o.start_successor) {
			std::string e;
			if (o.start_successor(e) == 0) {
				auto until = std::chrono::steady_clock::now() +
					     std::chrono::duration<double>(o.successor_timeout);
				// Polls every 10 ms until the successor asks to take over, the deadline passes or
				// the successor is seen to have ended. Without successor_alive, only the first two
				// end the wait.
				while (!(handed = book.handover_requested()) && std::chrono::steady_clock::now() < until &&
				       (!o.successor_alive || o.successor_alive()))
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
				if (!handed)
					why = "the change collector after backup " + o.who + " did not start in time";
			} else {
				why = "no change collector could follow backup " + o.who + ": " + e;
			}
		}
		std::string e;
		// A failed release is reported only if the backup itself succeeded; otherwise err keeps
		// the earlier cause.
		if (book.release(handed, why, e) != 0 && ret == 0) {
			err = e;
			ret = -1;
		}
		res.tracking_continues = handed;
		return ret;
	};

	unsigned index = (unsigned)c.backups.size();
	bool incremental = o.incremental;

	vlkagent::snapshot s(ctl);
	vlkagent::session_options so;
	so.origin_major = o.major;
	so.origin_minor = o.minor;
	so.origin_path = o.origin_path;
	so.cow_dir = cow_dir;
	so.cow_name = ".vlkbackup-" + c.id.substr(0, 8);
	so.workers = o.workers;
	so.track_changes = true;
	// Measured before the start, so that a refusal quotes only what was logged from here on.
	uint64_t logged = kmsg_size(o.kmsg);
	// The turn is made before the snapshot starts and told of it only once the start has
	// succeeded. On a failed start, finish drops it uncommitted.
	turn = std::make_unique<backup_turn>(book, pump, device_key(c.id, o.major, o.minor), o.major, o.minor);
	if (s.start(so) != 0) {
		err = "cannot take a snapshot of " + o.source + ": " + s.error();
		std::string said = driver_lines(o.kmsg, logged);
		if (!said.empty())
			err += "; the driver says: " + said;
		return finish(-1);
	}
	res.session = s.id();
	res.moment = s.time();
	res.freeze_seconds = s.freeze_seconds();
	res.frozen_seconds = s.frozen_seconds();

	pending now;
	bool have = false;
	turn->started(now, have);
	std::set<uint64_t> copy = now.chunks;
	if (incremental) {
		std::string why;
		// The records must start exactly at the chain's last backup: with five backups last is 4,
		// and a base of "3" is turned down. Any reason found here changes only the local flag, and
		// the full backup still joins the same chain.
		long last = (long)c.backups.size() - 1;
		if (!have)
			why = "no change records were kept for " + o.out + " since backup " + std::to_string(last);
		else if (!now.lost.empty())
			why = "change tracking since backup " + std::to_string(last) + " is incomplete (" + now.lost + ")";
		else if (now.base != std::to_string(last))
			why = "the change records of " + o.out + " start from backup " + now.base +
			      ", not from its last one, " + std::to_string(last);
		if (!why.empty()) {
			incremental = false;
			res.note = why;
			if (o.say)
				o.say(why + ": taking a full backup instead");
		}
	}

	if (c.backups.empty() && c.bytes == 0)
		c.bytes = s.size();
	// This holds for full backups too: a chain keeps one device size for life, so a resized origin
	// needs a new directory.
	if (s.size() != c.bytes) {
		err = o.source + " has " + std::to_string(s.size()) + " bytes now, the chain " + std::to_string(c.bytes);
		s.stop();
		return finish(-1);
	}

	if (incremental && o.check_unchanged > 0) {
		std::string why;
		if (check_unchanged(s, c, copy, o.check_unchanged, res, why) != 0) {
			err = why;
			s.stop();
			return finish(-1);
		}
		if (!res.self_check.empty()) {
			incremental = false;
			res.note = res.self_check;
			if (o.say)
				o.say(res.note + ": taking a full backup instead");
		}
	}

	// Kind and file name follow the local flag, not o.incremental, so a fallback is recorded as
	// the full backup it is.
	backup_entry b;
	b.index = index;
	b.kind = incremental ? "incremental" : "full";
	b.moment = res.moment;
	b.taken = now_iso();
	b.session = res.session;
	b.note = res.note;
	char name[64];
	b.file = name_of(name, sizeof(name), index, incremental ? "incr.chunks" : "full.img");
	std::string path = o.out + "/" + b.file;
	std::string map_path;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0) {
		err = "cannot create " + path + ": " + errno_text(errno);
		s.stop();
		return finish(-1);
	}
	// Common exit for failures while fd is open and the snapshot runs. It closes the one and stops
	// the other, so it must not be used once either has been done.
	auto drop = [&](const std::string &why) {
		err = why;
		close(fd);
		unlink(path.c_str());
		if (!map_path.empty())
			unlink(map_path.c_str());
		s.stop();
		return finish(-1);
	};
	uint64_t total = c.device_chunks();
	res.device_chunks = total;
	std::vector<uint64_t> todo;
	if (incremental) {
		// The set yields chunk numbers in ascending order, and those beyond the device's end are
		// left out.
		for (uint64_t n : copy)
			if (n < total)
				todo.push_back(n);
		res.changed_chunks = todo.size();
	} else {
		todo.resize(total);
		for (uint64_t n = 0; n < total; n++)
			todo[n] = n;
		// Setting the full size first lets all-zero chunks be skipped below: they stay holes that
		// read back as zeros, even at the end of the image.
		if (ftruncate(fd, (off_t)c.bytes) != 0)
			return drop("cannot size " + path + ": " + errno_text(errno));
		res.changed_chunks = copy.size();
	}

	std::vector<unsigned char> buf(CHUNK);
	uint64_t pos = 0;
	std::string map;
	for (size_t i = 0; i < todo.size(); i++) {
		if (o.interrupted && o.interrupted->load())
			return drop("interrupted");
		uint64_t n = todo[i];
		size_t len = (size_t)(c.bytes - n * CHUNK < CHUNK ? c.bytes - n * CHUNK : CHUNK);
		if (s.read(buf.data(), len, n * CHUNK) != 0)
			return drop("cannot read the snapshot of " + o.source + ": " + s.error());
		b.checksums.push_back(sha256_hex(buf.data(), len));
		if (incremental) {
			if (!write_all(fd, buf.data(), len, pos))
				return drop("cannot write " + path + ": " + errno_text(errno));
			// Incremental data is packed without gaps. As only the device's last chunk can be
			// short and it comes last, entry i starts at i * CHUNK.
			pos += len;
			// Each map entry is the chunk number in 8 bytes, lowest first: 258 becomes 02 01 and
			// six zero bytes. Entry i matches checksum i and the i-th chunk in the data file.
			for (int k = 0; k < 8; k++)
				map.push_back((char)(n >> (8 * k)));
		} else if (!all_zero(buf.data(), len) && !write_all(fd, buf.data(), len, n * CHUNK)) {
			return drop("cannot write " + path + ": " + errno_text(errno));
		}
		res.chunks_read++;
		res.bytes_read += len;
		if (o.progress)
			o.progress(i + 1, todo.size());
	}
	b.chunks = todo.size();
	// Flushed before the chain is saved, so that the chain does not name data still waiting to be
	// written.
	if (fsync(fd) != 0)
		return drop("cannot flush " + path + ": " + errno_text(errno));
	if (incremental) {
		b.map = name_of(name, sizeof(name), index, "incr.map");
		map_path = o.out + "/" + b.map;
		b.map_sha256 = sha256_hex(map.data(), map.size());
		std::string e;
		if (write_file_atomic(map_path, map, e) != 0)
			return drop(e);
	}
	// A snapshot that failed while it was read may have served wrong data.
	if (s.stop() != 0) {
		// Cleans up by hand, because drop would stop the snapshot a second time.
		std::string why = "the snapshot of " + o.source + " failed: " + s.error();
		err = why;
		close(fd);
		unlink(path.c_str());
		if (!map_path.empty())
			unlink(map_path.c_str());
		return finish(-1);
	}
	close(fd);
	c.backups.push_back(b);
	// Until this save succeeds the backup is not part of the chain, so on failure its files are
	// removed again.
	if (chain_save(c, err) != 0) {
		unlink(path.c_str());
		if (!map_path.empty())
			unlink(map_path.c_str());
		return finish(-1);
	}
	// Committed only after the save. Earlier, a failed save would leave records starting from a
	// backup the chain does not have.
	turn->commit(std::to_string(index));
	res.kind = b.kind;
	res.index = index;
	res.file = b.file;
	// Taken before finish, so the time spent waiting for a successor is not counted.
	res.seconds = since(t0);
	return finish(0);
}

} // namespace vlkbackup
