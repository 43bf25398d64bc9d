#pragma once
// Change records between backups: the change book.
//
// The driver keeps its queue of change records only while its control node
// stays open: the last close drops them (and says so in the next reply's
// tracking flag). So one collector of ours always holds the node and takes
// the records: the resident tracker ("vlkbackup track"), which every backup
// asks for its turn (collector.h), or a backup that found none to ask while
// it runs. There is one collector per driver, whatever its state
// directory: records one takes, no other sees. Collection passes from one
// to the next without a gap: the next collector opens the node first, asks
// for the hand-over and waits for the lock, which the one before releases
// only after its last collection.
//
//   RUN/collector-<driver>.lock   held by the driver's collector (flock);
//                                 says who it is and its state directory
//   RUN/collector-<driver>.handover   present while a successor waits
//   <state>/lock          the state directory's collector (flock)
//   <state>/state.json    whether the last collector handed over, and why not
//   <state>/changes.json  the change sets: per device (and repository), the
//                         chunks changed since its last backup there
//
// RUN is a directory of root's alone (VLKBACKUP_RUN_DIR, else
// /run/vlkbackup); <driver> names the bridge directory by its identity.
//
// Whatever breaks the line (a collector that dies, a failed collection, the
// driver's tracking flag, a driver reloaded underneath) marks every set as
// lost, with the reason; such a device's next backup reads all of it. A
// clean stop of vlkd is the one break that need not lose anything: see
// "lifecycle" in changes.cpp.
//
// A backup's turn of a device's set, in the collector's process (the
// service of collector.h runs the book's side for a backup that asks):
//
//   token = book.begin(key, major, minor);      before StartVK2
//   snapshot start (StartVK2) ...
//   pump.take(); book.changes(token, set);      after StartVK2 returned:
//                                               what this backup reads
//   ... the backup ...
//   book.commit(token, base)  or  book.undo(token)
//
// backup_turn wraps the four calls in one process, remote_turn across the
// socket.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace vlkbackup {

// One device's changes since its last backup in one repository.
struct pending {
	std::string key;		// the set's name (device_key)
	unsigned major = 0, minor = 0;
	std::string disk;		// the bridge's disk that holds the device, "" unknown
	std::string base;		// the backup they count from
	std::string lost;		// "" while complete, else why not
	std::string through;		// complete through this clean stop of vlkd
	std::set<uint64_t> chunks;
};

// A set as one line of text (what the resident collector answers), and
// back; false when the text is no set.
std::string pending_text(const pending &p);
bool parse_pending(const std::string &text, pending &p);

// The directory of the driver-wide lock and the collector's socket:
// VLKBACKUP_RUN_DIR, else /run/vlkbackup.
std::string run_dir_default();

// The run directory's file of a driver's collector: "collector-<id>.<what>"
// (lock, handover, sock, start).
std::string collector_file(const std::string &instance, const std::string &what);

// The name of a device's set in a repository (or chain).
std::string device_key(const std::string &repo, unsigned major, unsigned minor);

// Points where a test may hold a turn or the collector (tests only).
enum class turn_step {
	begun,		// begin() returned; the snapshot's start comes next
	started,	// changes() was called; the queue is taken next
	collecting,	// a pump's thread is about to collect
};
void set_turn_hook(std::function<void(turn_step)> hook);
// Calls the hook, where there is one.
void hook_turn_step(turn_step s);
// The disk of a device as the bridge names it, in place of the bridge
// directory's files (tests in the model, which has none).
void set_disk_names(std::function<std::string(unsigned major, unsigned minor)> f);
// vlkd's lifecycle read from this file by every book (tests; "" the bridge's).
void set_lifecycle_file(const std::string &path);
// Records applied by every book of the process so far (tests wait on it).
uint64_t records_collected();

// What vlkd says of its starts and stops (its "lifecycle" node).
struct lifecycle {
	bool present = false;
	std::string run;				// this run of vlkd
	std::map<std::string, std::string> resumed;	// disk -> clean stop it continues
	std::map<std::string, std::string> lost;	// disk -> why it cannot
	std::string stopping;				// clean stop under way
};
lifecycle parse_lifecycle(const std::string &text);

class change_book {
public:
	change_book() = default;
	~change_book();
	change_book(const change_book &) = delete;
	change_book &operator=(const change_book &) = delete;

	// Where vlkd publishes its lifecycle; default the bridge's node
	// "lifecycle" (tests: a file of their own). Before acquire.
	void set_lifecycle_path(const std::string &p) { lifecycle_path_ = p; }
	// The directory of the driver-wide lock; default VLKBACKUP_RUN_DIR,
	// else /run/vlkbackup. Before acquire.
	void set_run_dir(const std::string &d) { run_dir_ = d; }

	// Becomes the driver's collector: asks the present one to hand over
	// (ctl must be open already, so the queue outlives it) and waits for it
	// up to timeout_s, or until give_up says so. A collector of another
	// state directory is refused at once, naming it. who says what we are,
	// for the next one's messages.
	int acquire(vlkagent::control &ctl, const std::string &state, const std::string &who, double timeout_s,
		    std::string &err, const std::atomic<bool> *give_up = nullptr);
	// Leaves: writes every set and whether a successor took over (it must
	// have asked, see handover_requested); otherwise why_not is what the
	// next collector will be told.
	int release(bool handed_over, const std::string &why_not, std::string &err);
	bool held() const { return lock_fd_ >= 0; }
	// Someone (alive) waits to take over.
	bool handover_requested() const;

	// Records as the driver gave them; thread-safe.
	void apply(const change_record_usr_v2 *recs, int n);
	// Every set, and every turn's next set, is incomplete from now on.
	void lose_all(const std::string &why);
	// The driver reports missed writes (a collection's tracking flag 0).
	void tracking_lost(const std::string &why);
	// Collection has ended for good (a failed collection): what lose_all
	// does, and turns begun later start lost too.
	void collection_failed(const std::string &why);
	// Records applied so far (tests wait on it).
	uint64_t records() const;

	// ---- a backup's turn ------------------------------------------------
	// Before the snapshot's start. From here on every record of the device
	// goes into the key's set and into the set that will follow it. 0 when
	// the book is not held.
	uint64_t begin(const std::string &key, unsigned major, unsigned minor);
	// After the start returned and the queue was taken: the changes since
	// the key's last backup, up to now. false when the book has no set for
	// the key (a first backup) and the collector before handed over; out.lost
	// says when a set is incomplete.
	bool changes(uint64_t token, pending &out) const;
	// The backup is kept: the set that began with the turn is the key's,
	// counting from base.
	void commit(uint64_t token, const std::string &base);
	// The backup is not kept: the key keeps its set, which went on
	// collecting; the turn's set goes.
	void undo(uint64_t token);

	// A copy of a key's set; false when the book has none.
	bool get(const std::string &key, pending &out) const;
	// Drops a key's set (its repository or device is gone).
	void forget(const std::string &key);
	// The run directory (open while held), its path, who we are and our
	// state directory's real path, for the collector's socket.
	int run_fd() const { return run_fd_; }
	const std::string &run_dir() const { return run_dir_; }
	const std::string &who() const { return who_; }
	const std::string &state_path() const { return state_real_; }
	// What the previous collector left, "" when it handed over.
	const std::string &previous_loss() const { return previous_loss_; }

	// vlkd's clean stop, when it has begun ("" else); read afresh.
	std::string stopping() const;
	// Marks every complete set "complete through" the clean stop; the
	// next collector keeps them when vlkd says it resumed them.
	void mark_clean_stop(const std::string &stamp);

private:
	struct turn {
		std::string key;
		pending next;
		bool asked = false;	// the start may have been asked for
	};
	lifecycle read_lifecycle() const;
	std::string disk_of(unsigned major, unsigned minor) const;
	void load_sets(const std::string &text, bool had_state);
	std::string sets_text() const;
	int lock_driver(const std::string &who, double timeout_s, std::string &err, vlkagent::control &ctl,
			const std::atomic<bool> *give_up);
	void unlock_driver();
	std::string holder_text(const std::string &who) const;

	mutable std::mutex m_;
	std::map<std::string, pending> sets_;
	std::map<uint64_t, turn> turns_;
	uint64_t next_token_ = 1;
	uint64_t records_ = 0;
	std::string dead_;		// why collection ended, "" while it runs
	std::string clean_stop_;	// marked at vlkd's clean stop
	std::string run_;		// vlkd's run when acquired
	const vlkagent::sys *os_ = nullptr;
	std::string state_, state_real_, who_, previous_loss_, lifecycle_path_, run_dir_;
	std::string lock_name_, handover_name_, nonce_;
	int state_fd_ = -1, run_fd_ = -1;
	int lock_fd_ = -1, state_lock_fd_ = -1;
};

// A backup's turn of its device's set, wherever the book is: this
// process's (backup_turn) or the resident collector's (remote_turn).
class change_turn {
public:
	virtual ~change_turn() = default;
	// After the snapshot's start returned: the changes since the key's
	// last backup, up to now, as change_book::changes. -1 when the
	// collection failed (then out, if there is one, says lost).
	virtual int started(pending &out, bool &have) = 0;
	// The backup is kept. False when the book could not be told (its set
	// then counts from the backup before, which is safe).
	virtual bool commit(const std::string &base) = 0;
};

// A turn of this process's book: begin() at construction, undo() at
// destruction unless committed.
class record_pump;
class backup_turn : public change_turn {
public:
	backup_turn(change_book &book, record_pump &pump, const std::string &key, unsigned major, unsigned minor);
	~backup_turn() override;
	backup_turn(const backup_turn &) = delete;
	backup_turn &operator=(const backup_turn &) = delete;
	int started(pending &out, bool &have) override;
	bool commit(const std::string &base) override;

private:
	change_book &book_;
	record_pump &pump_;
	uint64_t token_;
	bool done_ = false;
};

// Takes the driver's change records into a book on a thread of the agent's
// process while the origin is written.
class record_pump {
public:
	record_pump(vlkagent::control &ctl, change_book &book, int batch = 256);
	~record_pump();
	int start();
	// Takes every record queued before the call; collection goes on when it
	// was running. -1 once a collection failed (the book then says lost).
	// At vlkd's clean stop, the sets are then marked complete through it.
	int take();
	int stop();
	const std::string &error() const { return err_; }

private:
	int collect(std::vector<change_record_usr_v2> &buf);
	int end_thread();
	vlkagent::control &ctl_;
	change_book &book_;
	int batch_;
	std::atomic<bool> stopping_{false};
	std::atomic<bool> failed_{false};
	std::unique_ptr<vlkagent::sys_thread> th_;
	std::mutex m_, take_m_;
	std::string err_;
};

// The resident collector between backups, on threads of the caller's
// process. start() returns once it waits for the lock (it has asked the
// present collector to hand over); stop() ends it as a stop would. At
// vlkd's clean stop it takes the last records and ends by itself.
class tracker {
public:
	tracker(const vlkagent::sys &os, std::string state, std::string who);
	~tracker();
	// Tests: the book's lifecycle file.
	void set_lifecycle_path(const std::string &p) { lifecycle_ = p; }
	// 0 once the node is open and the hand-over asked for.
	int start(std::string &err);
	// Ends collection: hands over when asked to, else records why not.
	// Waits for the end; the result of the collector's run.
	int stop();
	// The collector's thread has ended (a clean stop of vlkd, a failure).
	bool ended() const { return ended_.load(); }
	// Runs until asked to hand over, stop_flag is set or vlkd stops (the
	// foreground of "vlkbackup track"). 0 when it handed over or was
	// stopped cleanly.
	static int run(const vlkagent::sys &os, const std::string &state, const std::string &who,
		       const std::atomic<bool> &stop_flag, const std::function<void()> &on_ready, std::string &err,
		       const std::string &lifecycle_path = "");

private:
	const vlkagent::sys &os_;
	std::string state_, who_, lifecycle_;
	std::atomic<bool> stop_{false};
	std::atomic<bool> ready_{false};
	std::atomic<bool> ended_{false};
	std::atomic<int> result_{0};
	std::string err_;
	std::unique_ptr<vlkagent::sys_thread> th_;
};

} // namespace vlkbackup
