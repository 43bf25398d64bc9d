// Change records between backups: the book, the pump and the tracker.

#include "agent/vlkbackup/changes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/vlkbackup/chain.h"

namespace vlkbackup {

using json = nlohmann::json;

namespace {

// Keeps, per backup chain, the set of chunks written since its last backup, and passes those sets
// from one collecting process to the next through files in a state directory. A change_book owns
// the sets while it holds the directory's lock: acquire loads them, release writes them back and
// then lets go of the lock. A record_pump asks the driver for records in batches and feeds the
// book, either with changes or with a reason why they are lost. The tracker joins the two: it
// opens the control node, acquires the book, runs the pump until told to leave, takes the last
// records and then releases.
constexpr uint64_t CHUNK_SECTORS = CHUNK / 512;

// A missing file and one that does not parse both give false; out is assigned only after a
// successful parse.
bool read_json(const std::string &path, json &out)
{
	std::ifstream f(path);
	if (!f)
		return false;
	try {
		out = json::parse(f);
	} catch (const std::exception &) {
		return false;
	}
	return true;
}

// Chunk sets as runs: [first, count] pairs.
json runs_of(const std::set<uint64_t> &s)
{
	// The set iterates in ascending order, so one pass finds the runs: {3, 4, 5, 9} becomes [[3,
	// 3], [9, 1]], and an empty set an empty array. n == 0 means that no run is open yet.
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

// The inverse of runs_of. A malformed pair throws out of at() or get(), so the caller needs a try
// block; after a failure s may already hold some of the chunks.
bool set_of(const json &a, std::set<uint64_t> &s)
{
	if (!a.is_array())
		return false;
	for (const json &r : a) {
		uint64_t first = r.at(0).get<uint64_t>(), n = r.at(1).get<uint64_t>();
		// Each run is expanded chunk by chunk below, so a corrupt count is refused before it can
		// fill memory.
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

} // namespace

// ---- the book ---------------------------------------------------------------

change_book::~change_book()
{
	// A book dropped while it still holds the lock saves what it has, but is recorded as not
	// handed over, so the next collector treats its changes as lost.
	if (lock_fd_ >= 0) {
		std::string err;
		release(false, "the change collector " + who_ + " ended without saving its changes", err);
	}
}

bool change_book::handover_requested() const
{
	if (state_.empty())
		return false;
	std::ifstream f(state_ + "/handover");
	// Only the leading number is read; the requester's name after it in the file is ignored.
	long pid = 0;
	if (!(f >> pid) || pid <= 0)
		return false;
	// The one who asked keeps asking while it waits; a request of one that
	// died is none.
	return pid == (long)getpid() || kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

int change_book::acquire(vlkagent::control &ctl, const std::string &state, const std::string &who, double timeout_s,
			 std::string &err, const std::atomic<bool> *give_up)
{
	state_ = state;
	who_ = who;
	if (mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) {
		err = "cannot make the state directory " + state + ": " + errno_text(errno);
		return -1;
	}
	std::string chains_dir = state + "/chains";
	if (mkdir(chains_dir.c_str(), 0700) != 0 && errno != EEXIST) {
		err = "cannot make " + chains_dir + ": " + errno_text(errno);
		return -1;
	}
	// The lock belongs to this open file and goes with its last close. Close-on-exec keeps a
	// program started from here from inheriting the descriptor and holding the lock on.
	int fd = open((state + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0) {
		err = "cannot open " + state + "/lock: " + errno_text(errno);
		return -1;
	}
	// The one holding the lock leaves when asked; nudge its collection so
	// it looks.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	std::string req = state + "/handover";
	// The lock is tried without blocking so that give_up and the deadline are looked at between
	// tries.
	while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
		if (errno != EWOULDBLOCK && errno != EINTR) {
			err = "cannot lock " + state + "/lock: " + errno_text(errno);
			close(fd);
			return -1;
		}
		if (give_up && give_up->load()) {
			err = who + " was stopped before it took over change collection";
			close(fd);
			return -1;
		}
		if (std::chrono::steady_clock::now() > deadline) {
			json st;
			std::string holder = read_json(state + "/state.json", st) && st.contains("collector")
						     ? st["collector"].get<std::string>()
						     : "another collector";
			err = holder + " did not hand over change collection within " +
			      std::to_string((int)timeout_s) + " s";
			close(fd);
			return -1;
		}
		if (access(req.c_str(), F_OK) != 0) {
			std::string e;
			write_file_atomic(req, std::to_string((long)getpid()) + " " + who + "\n", e);
		}
		int dummy = 0;
		ctl.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
		sleep_ms(20);
	}
	lock_fd_ = fd;
	// The request must go now that the lock is ours: handover_requested accepts our own pid as
	// well, so a leftover request of ours would make us leave at once.
	unlink(req.c_str());

	// Did the line hold up to us?
	json st;
	previous_loss_.clear();
	// A state file that does not parse counts as missing. previous_loss_ then stays empty, and
	// each chain loaded below gets its own reason instead.
	bool had_state = read_json(state + "/state.json", st);
	if (had_state && !st.value("handed_over", false))
		previous_loss_ = st.value("reason", std::string("the previous change collector did not hand over"));

	std::lock_guard<std::mutex> g(m_);
	chains_.clear();
	if (DIR *d = opendir(chains_dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			std::string name = e->d_name;
			// The shortest name accepted is one character followed by ".json".
			if (name.size() < 6 || name.substr(name.size() - 5) != ".json")
				continue;
			json j;
			pending p;
			bool ok = read_json(chains_dir + "/" + name, j);
			try {
				if (ok) {
					p.chain = j.at("chain").get<std::string>();
					p.dir = j.at("dir").get<std::string>();
					p.major = j.at("major").get<unsigned>();
					p.minor = j.at("minor").get<unsigned>();
					p.after = j.at("after").get<long>();
					p.lost = j.at("lost").get<std::string>();
					// The id inside must match the file name, because release builds the file name
					// from the id; otherwise it would write a second file beside this one.
					ok = set_of(j.at("chunks"), p.chunks) && p.chain + ".json" == name;
				}
			} catch (const std::exception &) {
				ok = false;
			}
			if (!ok) {
				// A book we cannot read tells us nothing: its chain
				// finds no changes and takes a full backup.
				unlink((chains_dir + "/" + name).c_str());
				continue;
			}
			// Changes of a chain that is gone are of no use.
			if (!chain_exists(p.dir)) {
				unlink((chains_dir + "/" + name).c_str());
				continue;
			}
			if (!had_state && p.lost.empty())
				p.lost = "the change collector's state is missing";
			chains_[p.chain] = std::move(p);
		}
		closedir(d);
	}
	// A chain that was already lost keeps its earlier reason.
	if (!previous_loss_.empty())
		for (auto &kv : chains_)
			if (kv.second.lost.empty())
				kv.second.lost = previous_loss_;

	// Should we die, the next one learns it from here.
	json mine = {{"collector", who},
		     {"pid", (long)getpid()},
		     {"handed_over", false},
		     {"reason", "the change collector " + who + " ended without handing over"}};
	// Until this is written, state.json may still say that the collector before us handed over,
	// and our death would pass for a clean end. So a failed write gives up the lock.
	if (write_file_atomic(state + "/state.json", mine.dump() + "\n", err) != 0) {
		close(lock_fd_);
		lock_fd_ = -1;
		return -1;
	}
	return 0;
}

int change_book::release(bool handed_over, const std::string &why_not, std::string &err)
{
	// Without the lock there is nothing to save, which makes a second release, or the destructor
	// after one, harmless.
	if (lock_fd_ < 0)
		return 0;
	int ret = 0;
	std::string chains_dir = state_ + "/chains";
	{
		std::lock_guard<std::mutex> g(m_);
		for (const auto &kv : chains_) {
			const pending &p = kv.second;
			json j = {{"chain", p.chain}, {"dir", p.dir},	{"major", p.major},	   {"minor", p.minor},
				  {"after", p.after}, {"lost", p.lost}, {"chunks", runs_of(p.chunks)}};
			// One chain that cannot be written does not keep the others from being saved.
			if (write_file_atomic(chains_dir + "/" + p.chain + ".json", j.dump() + "\n", err) != 0)
				ret = -1;
		}
	}
	// A book not written in full cannot be handed on as complete.
	json st = {{"collector", who_},
		   {"pid", (long)getpid()},
		   {"handed_over", handed_over && ret == 0},
		   {"reason", ret ? "the change collector " + who_ + " could not save its changes" : why_not}};
	std::string e2;
	// When a chain has already failed, its message stays in err and a further one goes to e2.
	if (write_file_atomic(state_ + "/state.json", st.dump() + "\n", ret ? e2 : err) != 0)
		ret = -1;
	// The lock goes last: a successor reads these files as soon as it gets it.
	close(lock_fd_);
	lock_fd_ = -1;
	return ret;
}

void change_book::apply(const change_record_usr_v2 *recs, int n)
{
	std::lock_guard<std::mutex> g(m_);
	for (int i = 0; i < n; i++) {
		const change_record_usr_v2 &r = recs[i];
		// An empty record touches no chunk, and the last-sector sum below would wrap around for
		// one at sector 0.
		if (!r.num_sectors)
			continue;
		// Both ends are inclusive. With N sectors to a chunk, a record of 2 sectors starting at N
		// - 1 gives first 0 and last 1, so both chunks are marked.
		uint64_t first = r.start_sector / CHUNK_SECTORS;
		uint64_t last = (r.start_sector + r.num_sectors - 1) / CHUNK_SECTORS;
		for (auto &kv : chains_) {
			pending &p = kv.second;
			// Chains are matched by device number, so one record can mark chunks in several
			// chains. A lost chain collects nothing more until restart clears its reason.
			if (p.major != r.major || p.minor != r.minor || !p.lost.empty())
				continue;
			for (uint64_t c = first; c <= last; c++)
				p.chunks.insert(c);
		}
	}
}

void change_book::lose_all(const std::string &why)
{
	std::lock_guard<std::mutex> g(m_);
	for (auto &kv : chains_)
		if (kv.second.lost.empty()) {
			// The first reason is kept, and the chunks go because an incomplete set cannot tell
			// what is unchanged.
			kv.second.lost = why;
			kv.second.chunks.clear();
		}
}

bool change_book::get(const std::string &chain, pending &out) const
{
	std::lock_guard<std::mutex> g(m_);
	auto it = chains_.find(chain);
	if (it == chains_.end())
		return false;
	out = it->second;
	return true;
}

pending change_book::restart(const std::string &chain, const std::string &dir, unsigned major, unsigned minor,
			     long after)
{
	std::lock_guard<std::mutex> g(m_);
	pending old;
	auto it = chains_.find(chain);
	// The old set is taken and the new one begun under one lock, so a record applied meanwhile
	// lands wholly in one or the other. When there was none, the returned chain id is empty, which
	// undo_restart relies on.
	if (it != chains_.end())
		old = std::move(it->second);
	pending &p = chains_[chain];
	p = pending();
	p.chain = chain;
	p.dir = dir;
	p.major = major;
	p.minor = minor;
	p.after = after;
	return old;
}

void change_book::undo_restart(const std::string &chain, pending old)
{
	std::lock_guard<std::mutex> g(m_);
	auto it = chains_.find(chain);
	// The restart had created the entry, so undoing it removes the entry.
	if (old.chain.empty()) {
		if (it != chains_.end())
			chains_.erase(it);
		return;
	}
	if (it != chains_.end()) {
		// The older starting point needs both sets: {2, 3} from before and {3, 7} since give {2,
		// 3, 7}. A loss on either side makes the whole lost.
		old.chunks.insert(it->second.chunks.begin(), it->second.chunks.end());
		if (old.lost.empty())
			old.lost = it->second.lost;
	}
	if (!old.lost.empty())
		old.chunks.clear();
	chains_[chain] = std::move(old);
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
	// With the request zeroed, a reply that leaves the tracking flag unset counts as missed
	// writes.
	memset(&rq, 0, sizeof(rq));
	rq.size = batch_;
	rq.cru = buf.data();
	int r = ctl_.command(VLK_GET_CHANGED_RECORDS_V2, &rq);
	// A count above the batch is refused like an error, since apply would read past the end of the
	// buffer.
	if (r < 0 || r > batch_) {
		std::lock_guard<std::mutex> g(m_);
		if (err_.empty())
			err_ = "GetChangedRecordsV2 failed: result " + std::to_string(r) +
			       (r < -1 ? " (" + errno_text(-r) + ")" : "");
		failed_.store(true);
		book_.lose_all("a change collection failed: " + err_);
		return -1;
	}
	book_.apply(buf.data(), r);
	if (!rq.tracking)
		book_.lose_all("the driver reports that change tracking missed writes");
	return r;
}

int record_pump::start()
{
	if (th_)
		return 0;
	stopping_.store(false);
	th_ = ctl_.os().start_thread("mox-vlkchanges", [this] {
		std::vector<change_record_usr_v2> buf((size_t)batch_);
		while (!stopping_.load())
			if (collect(buf) < 0)
				break;
	});
	return 0;
}

int record_pump::end_thread()
{
	if (!th_)
		return 0;
	// Raised before the unblock call: a pump woken first could find the flag still down and block
	// in the driver again.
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
	bool was_running = th_ != nullptr;
	// The pump has to be gone before this thread collects through the same control.
	end_thread();
	std::vector<change_record_usr_v2> buf((size_t)batch_);
	int dummy = 0;
	while (!failed_.load()) {
		// Unblocking before each collection keeps it from waiting on an empty queue. A batch that
		// is not full ends the loop: 600 records in batches of 256 come as 256, 256 and 88. A
		// failure returns -1 and ends it too.
		ctl_.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
		int r = collect(buf);
		if (r < batch_)
			break;
	}
	if (was_running && !failed_.load())
		start();
	return failed_.load() ? -1 : 0;
}

int record_pump::stop()
{
	end_thread();
	return failed_.load() ? -1 : 0;
}

// ---- the tracker ------------------------------------------------------------

int tracker::run(const vlkagent::sys &os, const std::string &state, const std::string &who,
		 const std::atomic<bool> &stop_flag, const std::function<void()> &on_ready, std::string &err)
{
	// Declared before the book and the pump and so destroyed after them: the node stays open until
	// the pump has ended and the lock is released.
	vlkagent::control ctl(os);
	if (ctl.open() != 0) {
		err = ctl.error();
		return -1;
	}
	change_book book;
	if (on_ready)
		on_ready();
	// Being stopped while still waiting for the lock is a clean end, not a failure.
	if (book.acquire(ctl, state, who, 60, err, &stop_flag) != 0)
		return stop_flag.load() ? 0 : -1;
	record_pump pump(ctl, book);
	pump.start();
	bool handover = false;
	while (!stop_flag.load()) {
		if (book.handover_requested()) {
			handover = true;
			break;
		}
		if (pump.error().size())
			break;
		sleep_ms(50);
	}
	// The last records must reach the book before it is saved. take() starts the pump again after
	// a success, hence the stop() before release().
	int r = pump.take();
	pump.stop();
	std::string why = pump.error().empty()
				  ? "the change collector " + who + " was stopped"
				  : "the change collector " + who + " failed: " + pump.error();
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
	th_ = os_.start_thread("mox-vlktrack", [this] {
		std::string e;
		// The result is stored before ready_ is raised, so start() sees the failure of a run that
		// never got as far as on_ready.
		result_.store(run(os_, state_, who_, stop_, [this] { ready_.store(true); }, e));
		err_ = e;
		ready_.store(true);
	});
	while (!ready_.load())
		sleep_ms(1);
	if (result_.load() != 0) {
		// Joining first makes sure that the thread has finished writing err_ before it is read.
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
