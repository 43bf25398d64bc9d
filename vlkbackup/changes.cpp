// Change records between backups: the book, the pump and the tracker.

#include "vlkbackup/changes.h"
#include "vlkbackup/json_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/errno_text.h"
#include "agent/private_dir.h"
#include "vlkbackup/collector.h"

namespace vlkbackup {

using json = nlohmann::json;

namespace {

const uint64_t CHUNK_SECTORS = vlkagent::CHUNK_SECTORS;

std::mutex hook_m;
std::function<void(turn_step)> hook_fn;
std::function<std::string(unsigned, unsigned)> disk_fn;
std::string lifecycle_fn;
std::atomic<uint64_t> records_total{0};

void hook(turn_step s)
{
	std::function<void(turn_step)> f;
	{
		std::lock_guard<std::mutex> g(hook_m);
		f = hook_fn;
	}
	if (f)
		f(s);
}

using vlkagent::errno_text;

// A set's changes are gone: it reads whole next time, for why.
void lose(pending &p, const std::string &why)
{
	if (p.lost.empty()) {
		p.lost = why;
		p.chunks.clear();
	}
}

// Chunk sets as runs: [first, count] pairs.
json runs_of(const std::set<uint64_t> &s)
{
	json a = json::array();
	uint64_t first = 0, n = 0;
	for (uint64_t c : s) {
		if (n && c == first + n) {
			n++;
			continue;
		}
		if (n)
			a.push_back({first, n});
		first = c;
		n = 1;
	}
	if (n)
		a.push_back({first, n});
	return a;
}

bool set_of(const json &a, std::set<uint64_t> &s)
{
	if (!a.is_array())
		return false;
	for (const json &r : a) {
		uint64_t first = r.at(0).get<uint64_t>(), n = r.at(1).get<uint64_t>();
		if (n > (1ull << 40))
			return false;
		for (uint64_t k = 0; k < n; k++)
			s.insert(first + k);
	}
	return true;
}

void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool alive(long pid)
{
	return pid > 0 && (pid == (long)getpid() || kill((pid_t)pid, 0) == 0 || errno == EPERM);
}

// "pid\nwho\nstate\nnonce\n" of a lock or a hand-over request; the nonce
// tells collectors of one process apart.
struct holder {
	long pid = 0;
	std::string who, state, nonce;
};

holder parse_holder(const std::string &text)
{
	holder h;
	std::istringstream in(text);
	std::string line;
	if (std::getline(in, line))
		h.pid = strtol(line.c_str(), nullptr, 10);
	std::getline(in, h.who);
	std::getline(in, h.state);
	std::getline(in, h.nonce);
	return h;
}

// "WHO (pid N), state DIR", the pid once.
std::string named(const holder &h)
{
	std::string pid = "(pid " + std::to_string(h.pid) + ")";
	std::string who = h.who.empty() ? "a collector" : h.who;
	if (who.find(pid) == std::string::npos)
		who += " " + pid;
	return who + ", state " + h.state;
}

std::string real_path(const std::string &p)
{
	char *r = realpath(p.c_str(), nullptr);
	if (!r)
		return p;
	std::string s = r;
	free(r);
	return s;
}

} // namespace

void set_turn_hook(std::function<void(turn_step)> f)
{
	std::lock_guard<std::mutex> g(hook_m);
	hook_fn = std::move(f);
}

void set_disk_names(std::function<std::string(unsigned major, unsigned minor)> f)
{
	std::lock_guard<std::mutex> g(hook_m);
	disk_fn = std::move(f);
}

void set_lifecycle_file(const std::string &path)
{
	std::lock_guard<std::mutex> g(hook_m);
	lifecycle_fn = path;
}

void hook_turn_step(turn_step s)
{
	hook(s);
}

uint64_t records_collected()
{
	return records_total.load();
}

std::string device_key(const std::string &repo, unsigned major, unsigned minor)
{
	return repo + "|" + std::to_string(major) + ":" + std::to_string(minor);
}

// ---- lifecycle ----------------------------------------------------------------
//
// vlkd's node "lifecycle", one record a line:
//   run RUNID                  a new RUNID at every start of vlkd
//   disk NAME resumed STAMP    this run continues NAME's tracking from the
//                              clean stop STAMP
//   disk NAME lost REASON      it cannot
//   stopping STAMP             a clean stop has begun and writes are stopped
// At "stopping" the collector takes the last records, marks every complete
// set "through STAMP" and ends. A collector that finds a RUNID other than
// the one it saved keeps a set only when the set is complete through STAMP
// and its disk was resumed from that same STAMP; any other set is lost, with
// vlkd's reason when it gave one.

lifecycle parse_lifecycle(const std::string &text)
{
	lifecycle lc;
	lc.present = true;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream l(line);
		std::string word;
		l >> word;
		if (word == "run") {
			l >> lc.run;
		} else if (word == "stopping") {
			l >> lc.stopping;
		} else if (word == "disk") {
			std::string name, what;
			l >> name >> what;
			std::string rest;
			std::getline(l, rest);
			size_t b = rest.find_first_not_of(' ');
			rest = b == std::string::npos ? "" : rest.substr(b);
			if (what == "resumed")
				lc.resumed[name] = rest;
			else if (what == "lost")
				lc.lost[name] = rest;
		}
	}
	return lc;
}

lifecycle change_book::read_lifecycle() const
{
	lifecycle none;
	if (!os_)
		return none;
	std::string path = lifecycle_path_;
	if (path.empty()) {
		std::lock_guard<std::mutex> g(hook_m);
		path = lifecycle_fn;
	}
	if (path.empty())
		path = os_->node("lifecycle");
	int fd = os_->open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return none;
	std::string text;
	char buf[4096];
	long n;
	while ((n = os_->pread(fd, buf, sizeof(buf), (long long)text.size())) > 0 && text.size() < (1u << 20))
		text.append(buf, (size_t)n);
	os_->close(fd);
	if (n < 0)
		return none;
	return parse_lifecycle(text);
}

std::string change_book::stopping() const
{
	return read_lifecycle().stopping;
}

// The bridge names a disk's files by the disk; its partitions follow it
// within its 16 minor numbers.
std::string change_book::disk_of(unsigned major, unsigned minor) const
{
	{
		std::lock_guard<std::mutex> g(hook_m);
		if (disk_fn)
			return disk_fn(major, minor);
	}
	if (!os_)
		return "";
	std::string node = os_->node(VLK_CTL_NAME);
	std::string dir = node.substr(0, node.rfind('/'));
	DIR *d = opendir(dir.c_str());
	if (!d)
		return "";
	std::string found;
	while (struct dirent *e = readdir(d)) {
		char v[64];
		ssize_t n = getxattr((dir + "/" + e->d_name).c_str(), "user.vlk.dev", v, sizeof(v) - 1);
		if (n <= 0)
			continue;
		v[n] = 0;
		unsigned ma = 0, mi = 0;
		if (sscanf(v, "%u:%u", &ma, &mi) == 2 && ma == major && mi == (minor & ~15u)) {
			found = e->d_name;
			break;
		}
	}
	closedir(d);
	return found;
}

// ---- the book -------------------------------------------------------------------

change_book::~change_book()
{
	if (lock_fd_ >= 0) {
		std::string err;
		release(false, "the change collector " + who_ + " ended without saving its changes", err);
	}
	if (state_fd_ >= 0)
		close(state_fd_);
	if (run_fd_ >= 0)
		close(run_fd_);
}

bool change_book::handover_requested() const
{
	std::string text;
	if (run_fd_ < 0 || !vlkagent::read_file_in(run_fd_, handover_name_, text))
		return false;
	// The one who asked keeps asking while it waits; a request of one that
	// died is none.
	holder h = parse_holder(text);
	return alive(h.pid);
}

int change_book::lock_driver(const std::string &who, double timeout_s, std::string &err, vlkagent::control &ctl,
			     const std::atomic<bool> *give_up)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	for (;;) {
		int fd = openat(run_fd_, lock_name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0) {
			err = "cannot open " + run_dir_ + "/" + lock_name_ + ": " + errno_text(errno);
			return -1;
		}
		if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
			// The one before unlinks the file as it leaves: a lock on
			// an unlinked file is nobody's.
			struct stat a, b;
			bool same = fstat(fd, &a) == 0 && fstatat(run_fd_, lock_name_.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
				    a.st_ino == b.st_ino && a.st_dev == b.st_dev;
			std::string text;
			holder waiting;
			if (vlkagent::read_file_in(run_fd_, handover_name_, text))
				waiting = parse_holder(text);
			// A successor that asked first goes first.
			bool ours = waiting.nonce == nonce_ || !alive(waiting.pid);
			if (same && ours) {
				std::string h = holder_text(who);
				if (ftruncate(fd, 0) != 0 || pwrite(fd, h.data(), h.size(), 0) != (ssize_t)h.size()) {
					err = "cannot write " + run_dir_ + "/" + lock_name_ + ": " + errno_text(errno);
					close(fd);
					return -1;
				}
				unlinkat(run_fd_, handover_name_.c_str(), 0);
				lock_fd_ = fd;
				return 0;
			}
			close(fd);
			if (!same) {
				continue;
			}
			if (waiting.state != state_real_) {
				err = "another change collector runs on this driver: " + named(waiting) +
				      ", taking over; there is one collector per driver";
				return -1;
			}
		} else {
			if (errno != EWOULDBLOCK && errno != EINTR) {
				err = "cannot lock " + run_dir_ + "/" + lock_name_ + ": " + errno_text(errno);
				close(fd);
				return -1;
			}
			char buf[4096];
			ssize_t n = pread(fd, buf, sizeof(buf), 0);
			close(fd);
			holder h = parse_holder(n > 0 ? std::string(buf, (size_t)n) : "");
			// Records one collector takes, no other sees: a collector
			// of another state would leave holes in both.
			if (h.pid > 0 && h.state != state_real_) {
				err = "another change collector runs on this driver: " + named(h) +
				      "; there is one collector per driver (stop it with: vlkbackup --state " +
				      h.state + " track --stop)";
				return -1;
			}
			if (std::chrono::steady_clock::now() > deadline) {
				err = (h.who.empty() ? "another collector" : h.who) +
				      " did not hand over change collection within " + std::to_string((int)timeout_s) +
				      " s";
				return -1;
			}
		}
		if (give_up && give_up->load()) {
			err = who + " was stopped before it took over change collection";
			return -1;
		}
		if (std::chrono::steady_clock::now() > deadline) {
			err = "change collection was not handed over within " + std::to_string((int)timeout_s) + " s";
			return -1;
		}
		// One request at a time: a successor that asked first keeps
		// its turn.
		if (!handover_requested()) {
			std::string e;
			vlkagent::write_file_in(run_fd_, run_dir_, handover_name_, holder_text(who), e);
		}
		// The one holding the lock leaves when asked; nudge its
		// collection so it looks.
		int dummy = 0;
		ctl.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
		sleep_ms(20);
	}
}

std::string change_book::holder_text(const std::string &who) const
{
	return std::to_string((long)getpid()) + "\n" + who + "\n" + state_real_ + "\n" + nonce_ + "\n";
}

void change_book::unlock_driver()
{
	if (lock_fd_ < 0)
		return;
	unlinkat(run_fd_, lock_name_.c_str(), 0);
	close(lock_fd_);
	lock_fd_ = -1;
}

namespace {

json pending_json(const pending &p)
{
	return {{"key", p.key},	  {"major", p.major},	  {"minor", p.minor},	{"disk", p.disk},
		{"base", p.base}, {"lost", p.lost},	  {"through", p.through}, {"chunks", runs_of(p.chunks)}};
}

// A set we cannot read tells us nothing: false.
bool pending_of(const json &s, pending &p)
{
	try {
		p.key = s.at("key").get<std::string>();
		p.major = s.at("major").get<unsigned>();
		p.minor = s.at("minor").get<unsigned>();
		p.disk = s.value("disk", std::string());
		p.base = s.at("base").get<std::string>();
		p.lost = s.at("lost").get<std::string>();
		p.through = s.value("through", std::string());
		return set_of(s.at("chunks"), p.chunks);
	} catch (const std::exception &) {
		return false;
	}
}

} // namespace

std::string pending_text(const pending &p)
{
	return pending_json(p).dump();
}

bool parse_pending(const std::string &text, pending &p)
{
	json j;
	p = pending();
	return parse_object(text, j) && pending_of(j, p);
}

std::string collector_file(const std::string &instance, const std::string &what)
{
	return "collector-" + instance + "." + what;
}

std::string run_dir_default()
{
	const char *e = getenv("VLKBACKUP_RUN_DIR");
	return e && *e ? e : "/run/vlkbackup";
}

void change_book::load_sets(const std::string &text, bool had_state)
{
	sets_.clear();
	json j;
	if (!parse_object(text, j) || !j.contains("sets") || !j["sets"].is_array())
		return;
	for (const json &s : j["sets"]) {
		pending p;
		// Its device finds none and is read whole.
		if (!pending_of(s, p))
			continue;
		if (!had_state && p.lost.empty())
			p.lost = "the change collector's state is missing";
		sets_[p.key] = std::move(p);
	}
}

std::string change_book::sets_text() const
{
	json a = json::array();
	for (const auto &kv : sets_)
		a.push_back(pending_json(kv.second));
	return json{{"format", 1}, {"sets", a}}.dump() + "\n";
}

int change_book::acquire(vlkagent::control &ctl, const std::string &state, const std::string &who, double timeout_s,
			 std::string &err, const std::atomic<bool> *give_up)
{
	os_ = &ctl.os();
	state_ = state;
	who_ = who;
	if (run_dir_.empty())
		run_dir_ = run_dir_default();
	if (run_fd_ < 0 && (run_fd_ = vlkagent::open_own_dir(run_dir_, err)) < 0)
		return -1;
	if (state_fd_ < 0 && (state_fd_ = vlkagent::open_own_dir(state, err)) < 0)
		return -1;
	state_real_ = real_path(state);
	nonce_ = vlkagent::random_name("");
	std::string id = os_->instance();
	if (id.empty()) {
		err = "cannot tell which driver " + os_->node(VLK_CTL_NAME) + " is";
		return -1;
	}
	lock_name_ = collector_file(id, "lock");
	handover_name_ = collector_file(id, "handover");

	lifecycle lc = read_lifecycle();
	if (!lc.stopping.empty()) {
		err = "vlkd is stopping (clean stop " + lc.stopping + "): no change collection until it starts again";
		return -1;
	}
	if (lock_driver(who, timeout_s, err, ctl, give_up) != 0)
		return -1;
	// One collector per state directory too (another driver's).
	state_lock_fd_ = openat(state_fd_, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (state_lock_fd_ < 0 || flock(state_lock_fd_, LOCK_EX | LOCK_NB) != 0) {
		err = state_lock_fd_ < 0 ? "cannot open " + state + "/lock: " + errno_text(errno)
					 : "the state directory " + state + " is in use by a change collector of another driver";
		if (state_lock_fd_ >= 0)
			close(state_lock_fd_);
		state_lock_fd_ = -1;
		unlock_driver();
		return -1;
	}

	// Did the line hold up to us?
	std::string text;
	json st;
	bool had_state = vlkagent::read_file_in(state_fd_, "state.json", text) && parse_object(text, st);
	previous_loss_.clear();
	if (had_state && !st.value("handed_over", false))
		previous_loss_ = st.value("reason", std::string("the previous change collector did not hand over"));
	std::string saved_run = had_state ? st.value("run", std::string()) : "";

	std::lock_guard<std::mutex> g(m_);
	text.clear();
	vlkagent::read_file_in(state_fd_, "changes.json", text);
	load_sets(text, had_state);
	turns_.clear();
	dead_.clear();
	clean_stop_.clear();
	records_ = 0;
	run_ = lc.run;
	bool fresh = lc.present && !saved_run.empty() && lc.run != saved_run;
	for (auto &kv : sets_) {
		pending &p = kv.second;
		if (!p.lost.empty()) {
		} else if (fresh) {
			// A new driver: only a clean stop that vlkd resumed keeps
			// the line.
			auto r = lc.resumed.find(p.disk);
			auto l = lc.lost.find(p.disk);
			if (!p.through.empty() && !p.disk.empty() && r != lc.resumed.end() && r->second == p.through &&
			    disk_of(p.major, p.minor) == p.disk)
				;
			else if (l != lc.lost.end() && !p.disk.empty())
				p.lost = "vlkd restarted: " + l->second;
			else if (p.through.empty())
				p.lost = "vlkd restarted, and no clean stop of it was seen by the change collector";
			else
				p.lost = "vlkd restarted without resuming the tracking of " +
					 (p.disk.empty() ? std::string("the device") : p.disk) + " from its clean stop " +
					 p.through;
		} else if (!previous_loss_.empty()) {
			p.lost = previous_loss_;
		}
		p.through.clear();
		if (!p.lost.empty())
			p.chunks.clear();
	}

	// Should we die, the next one learns it from here.
	json mine = {{"collector", who},
		     {"pid", (long)getpid()},
		     {"handed_over", false},
		     {"run", run_},
		     {"reason", "the change collector " + who + " ended without handing over"}};
	if (vlkagent::write_file_in(state_fd_, state, "state.json", mine.dump() + "\n", err) != 0) {
		close(state_lock_fd_);
		state_lock_fd_ = -1;
		unlock_driver();
		return -1;
	}
	return 0;
}

int change_book::release(bool handed_over, const std::string &why_not, std::string &err)
{
	if (lock_fd_ < 0)
		return 0;
	int ret = 0;
	std::string sets, stop;
	{
		std::lock_guard<std::mutex> g(m_);
		sets = sets_text();
		stop = clean_stop_;
	}
	if (vlkagent::write_file_in(state_fd_, state_, "changes.json", sets, err) != 0)
		ret = -1;
	// A book not written in full cannot be handed on as complete.
	json st = {{"collector", who_},
		   {"pid", (long)getpid()},
		   {"handed_over", handed_over && ret == 0},
		   {"run", run_},
		   {"reason", ret ? "the change collector " + who_ + " could not save its changes" : why_not}};
	if (!stop.empty() && ret == 0)
		st["clean_stop"] = stop;
	std::string e2;
	if (vlkagent::write_file_in(state_fd_, state_, "state.json", st.dump() + "\n", ret ? e2 : err) != 0)
		ret = -1;
	close(state_lock_fd_);
	state_lock_fd_ = -1;
	unlock_driver();
	return ret;
}

void change_book::apply(const change_record_usr_v2 *recs, int n)
{
	std::lock_guard<std::mutex> g(m_);
	records_ += (uint64_t)(n > 0 ? n : 0);
	records_total += (uint64_t)(n > 0 ? n : 0);
	auto add = [](pending &p, const change_record_usr_v2 &r, uint64_t first, uint64_t last) {
		if (p.major != r.major || p.minor != r.minor || !p.lost.empty())
			return;
		for (uint64_t c = first; c <= last; c++)
			p.chunks.insert(c);
	};
	for (int i = 0; i < n; i++) {
		const change_record_usr_v2 &r = recs[i];
		if (!r.num_sectors)
			continue;
		uint64_t first = r.start_sector / CHUNK_SECTORS;
		uint64_t last = (r.start_sector + r.num_sectors - 1) / CHUNK_SECTORS;
		for (auto &kv : sets_)
			add(kv.second, r, first, last);
		for (auto &kv : turns_)
			add(kv.second.next, r, first, last);
	}
}

void change_book::lose_all(const std::string &why)
{
	std::lock_guard<std::mutex> g(m_);
	for (auto &kv : sets_)
		lose(kv.second, why);
	for (auto &kv : turns_)
		lose(kv.second.next, why);
}

void change_book::collection_failed(const std::string &why)
{
	{
		std::lock_guard<std::mutex> g(m_);
		if (dead_.empty())
			dead_ = why;
	}
	lose_all(why);
}

void change_book::tracking_lost(const std::string &why)
{
	std::lock_guard<std::mutex> g(m_);

	for (auto &kv : sets_)
		lose(kv.second, why);
	// The driver's word came back before the turn's start was asked for:
	// it speaks of writes before the snapshot's moment.
	for (auto &kv : turns_)
		if (kv.second.asked)
			lose(kv.second.next, why);
}

uint64_t change_book::records() const
{
	std::lock_guard<std::mutex> g(m_);
	return records_;
}

// The rule of the turn-over. The snapshot's moment falls somewhere inside
// StartVK2, and a record taken after StartVK2 returned may be of a write
// from before the moment or after it: the records do not say. So every
// record taken between begin() (before the start was asked for) and the
// take after it returned counts for both sides: for this backup (its set
// goes on collecting until changes()) and for the next one (its set is
// collecting since begin()). A chunk read twice costs a read; a chunk
// missed is a backup that restores wrong. The same holds at the start of
// tracking (the driver's tracking begins inside the first StartVK2, and the
// next set is already collecting) and when a collection fails: every set
// collecting then, a turn's next one too, is lost, as are turns begun
// afterwards. The driver's report of missed writes loses every set, and a
// turn's next one once its start may have been asked for (the start itself
// re-enables the driver's tracking, so a report that came back before
// speaks of writes before the moment).
uint64_t change_book::begin(const std::string &key, unsigned major, unsigned minor)
{
	std::string disk = disk_of(major, minor);
	uint64_t token;
	{
		std::lock_guard<std::mutex> g(m_);
		token = next_token_++;
		turn &t = turns_[token];
		t.key = key;
		t.next.key = key;
		t.next.major = major;
		t.next.minor = minor;
		t.next.disk = disk;
		if (lock_fd_ < 0)
			t.next.lost = "no change collector held the change book";
		else if (!dead_.empty())
			t.next.lost = dead_;
	}
	hook(turn_step::begun);
	std::lock_guard<std::mutex> g(m_);
	turns_[token].asked = true;
	return token;
}

bool change_book::changes(uint64_t token, pending &out) const
{
	std::lock_guard<std::mutex> g(m_);
	out = pending();
	auto t = turns_.find(token);
	if (t == turns_.end())
		return false;
	auto s = sets_.find(t->second.key);
	if (s == sets_.end()) {
		// Whatever the collector before us kept of it went with it.
		if (previous_loss_.empty())
			return false;
		out.key = t->second.key;
		out.lost = previous_loss_;
		return true;
	}
	out = s->second;
	return true;
}

void change_book::commit(uint64_t token, const std::string &base)
{
	std::lock_guard<std::mutex> g(m_);
	auto t = turns_.find(token);
	if (t == turns_.end())
		return;
	pending n = std::move(t->second.next);
	n.base = base;
	sets_[t->second.key] = std::move(n);
	turns_.erase(t);
}

void change_book::undo(uint64_t token)
{
	std::lock_guard<std::mutex> g(m_);
	turns_.erase(token);
}

bool change_book::get(const std::string &key, pending &out) const
{
	std::lock_guard<std::mutex> g(m_);
	auto it = sets_.find(key);
	if (it == sets_.end())
		return false;
	out = it->second;
	return true;
}

void change_book::forget(const std::string &key)
{
	std::lock_guard<std::mutex> g(m_);
	sets_.erase(key);
}

void change_book::mark_clean_stop(const std::string &stamp)
{
	std::lock_guard<std::mutex> g(m_);
	clean_stop_ = stamp;
	for (auto &kv : sets_)
		if (kv.second.lost.empty())
			kv.second.through = stamp;
}

// ---- a backup's turn ------------------------------------------------------

backup_turn::backup_turn(change_book &book, record_pump &pump, const std::string &key, unsigned major,
			 unsigned minor)
	: book_(book), pump_(pump), token_(0)
{
	// What the driver has queued, its word on missed writes too, belongs
	// before the start.
	pump_.take();
	token_ = book_.begin(key, major, minor);
}

backup_turn::~backup_turn()
{
	if (!done_)
		book_.undo(token_);
}

int backup_turn::started(pending &out, bool &have)
{
	hook(turn_step::started);
	int r = pump_.take();
	have = book_.changes(token_, out);
	return r;
}

bool backup_turn::commit(const std::string &base)
{
	book_.commit(token_, base);
	done_ = true;
	return true;
}

// ---- the pump -------------------------------------------------------------

record_pump::record_pump(vlkagent::control &ctl, change_book &book, int batch)
	: ctl_(ctl), book_(book), batch_(batch < 1 ? 1 : batch)
{
}

record_pump::~record_pump()
{
	end_thread();
}

int record_pump::collect(std::vector<change_record_usr_v2> &buf)
{
	change_recrod_request_v2 rq;
	memset(&rq, 0, sizeof(rq));
	rq.size = batch_;
	rq.cru = buf.data();
	int r = ctl_.command(VLK_GET_CHANGED_RECORDS_V2, &rq);
	if (r < 0 || r > batch_) {
		std::string why;
		{
			std::lock_guard<std::mutex> g(m_);
			if (err_.empty())
				err_ = "GetChangedRecordsV2 failed: result " + std::to_string(r) +
				       (r < -1 ? " (" + errno_text(-r) + ")" : "");
			why = "a change collection failed: " + err_;
		}
		failed_.store(true);
		// The records it took are gone: nothing collected from here on
		// is whole.
		book_.collection_failed(why);
		return -1;
	}
	book_.apply(buf.data(), r);
	if (!rq.tracking)
		book_.tracking_lost("the driver reports that change tracking missed writes");
	return r;
}

int record_pump::start()
{
	if (th_)
		return 0;
	stopping_.store(false);
	th_ = ctl_.os().start_thread("mox-vlkchanges", [this] {
		std::vector<change_record_usr_v2> buf((size_t)batch_);
		while (!stopping_.load()) {
			hook(turn_step::collecting);
			if (stopping_.load() || collect(buf) < 0)
				break;
		}
	});
	return 0;
}

int record_pump::end_thread()
{
	if (!th_)
		return 0;
	stopping_.store(true);
	// The flag stays raised until the pump's next collection, so it also
	// ends one that had not begun yet.
	int dummy = 0;
	ctl_.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
	th_->join();
	th_.reset();
	return 0;
}

int record_pump::take()
{
	// Backups of several devices ask at once.
	std::lock_guard<std::mutex> serial(take_m_);
	bool was_running = th_ != nullptr;
	// Read before the collection: what vlkd stopped before saying so is
	// queued by then.
	std::string stop = book_.stopping();
	end_thread();
	std::vector<change_record_usr_v2> buf((size_t)batch_);
	int dummy = 0;
	while (!failed_.load()) {
		ctl_.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
		int r = collect(buf);
		if (r < batch_)
			break;
	}
	if (!stop.empty() && !failed_.load())
		book_.mark_clean_stop(stop);
	if (was_running && !failed_.load())
		start();
	return failed_.load() ? -1 : 0;
}

int record_pump::stop()
{
	std::lock_guard<std::mutex> serial(take_m_);
	end_thread();
	return failed_.load() ? -1 : 0;
}

// ---- the tracker ------------------------------------------------------------

int tracker::run(const vlkagent::sys &os, const std::string &state, const std::string &who,
		 const std::atomic<bool> &stop_flag, const std::function<void()> &on_ready, std::string &err,
		 const std::string &lifecycle_path)
{
	vlkagent::control ctl(os);
	if (ctl.open() != 0) {
		err = ctl.error();
		return -1;
	}
	change_book book;
	if (!lifecycle_path.empty())
		book.set_lifecycle_path(lifecycle_path);
	if (on_ready)
		on_ready();
	if (book.acquire(ctl, state, who, 60, err, &stop_flag) != 0)
		return stop_flag.load() ? 0 : -1;
	record_pump pump(ctl, book);
	pump.start();
	// Backups ask us for their turns from here on.
	collector_service service(os, book, pump);
	if (service.start(err) != 0) {
		pump.take();
		pump.stop();
		std::string e;
		book.release(false, "the change collector " + who + " could not serve backups: " + err, e);
		return -1;
	}
	bool handover = false;
	std::string stop;
	while (!stop_flag.load()) {
		if (book.handover_requested()) {
			// Backups under way finish their turns with us first;
			// the successor waits for the lock meanwhile.
			service.close_door();
			auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			while (service.open_turns() > 0 && !stop_flag.load() && std::chrono::steady_clock::now() < until)
				sleep_ms(10);
			handover = true;
			break;
		}
		if (pump.error().size())
			break;
		if (!(stop = book.stopping()).empty())
			break;
		sleep_ms(50);
	}
	// Turns still open are undone: their sets go on counting from the
	// backups before them.
	service.stop();
	int r = pump.take();
	pump.stop();
	std::string why = pump.error().empty()
				  ? "the change collector " + who + " was stopped"
				  : "the change collector " + who + " failed: " + pump.error();
	if (!stop.empty() && r == 0)
		why = "the change collector " + who + " ended at vlkd's clean stop " + stop;
	int rr = book.release(handover && r == 0, why, err);
	if (r != 0) {
		err = pump.error();
		return -1;
	}
	return rr;
}

tracker::tracker(const vlkagent::sys &os, std::string state, std::string who)
	: os_(os), state_(std::move(state)), who_(std::move(who))
{
}

tracker::~tracker()
{
	stop();
}

int tracker::start(std::string &err)
{
	if (th_)
		return 0;
	stop_.store(false);
	ready_.store(false);
	ended_.store(false);
	th_ = os_.start_thread("mox-vlktrack", [this] {
		std::string e;
		int r = run(os_, state_, who_, stop_, [this] { ready_.store(true); }, e, lifecycle_);
		err_ = e;
		result_.store(r);
		ready_.store(true);
		ended_.store(true);
	});
	while (!ready_.load())
		sleep_ms(1);
	if (result_.load() != 0) {
		th_->join();
		th_.reset();
		err = err_;
		return -1;
	}
	return 0;
}

int tracker::stop()
{
	if (!th_)
		return 0;
	stop_.store(true);
	th_->join();
	th_.reset();
	return result_.load();
}

} // namespace vlkbackup
