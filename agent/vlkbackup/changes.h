#pragma once
// Change records between backups.
//
// The driver keeps its queue of change records only while its control node
// stays open: the last close drops them (and says so in the next reply's
// tracking flag). So one collector of ours always holds the node and takes
// the records: a backup while it runs, a resident tracker ("vlkbackup
// track") between backups. Collection passes from one to the next without a
// gap: the next collector opens the node first, asks for the hand-over and
// then waits for the state directory's lock, which the one before releases
// only after its last collection. What was collected lives in the state
// directory, per chain: the chunks changed since the chain's last backup.
//
//   <state>/lock          held by the collector of the moment (flock)
//   <state>/handover      present while someone waits for the lock
//   <state>/state.json    whether the last collector handed over, and why not
//   <state>/chains/<id>.json   one chain's changed chunks since its last backup
//
// Whatever breaks the line (a collector that dies, a failed collection, the
// driver's tracking flag, a driver reloaded underneath) marks every chain's
// changes as lost, with the reason; such a chain's next incremental is a full
// backup.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/agent.h"

namespace vlkbackup {

// One chain's changes since its last backup.
struct pending {
	std::string chain, dir;
	unsigned major = 0, minor = 0;
	long after = -1;		// index of the backup they start from
	std::string lost;		// "" while complete, else why not
	std::set<uint64_t> chunks;
};

class change_book {
public:
	change_book() = default;
	~change_book();
	change_book(const change_book &) = delete;
	change_book &operator=(const change_book &) = delete;

	// Becomes the collector: asks the present one to hand over (ctl must be
	// open already, so the queue outlives it) and waits for it up to
	// timeout_s, or until give_up says so. who says what we are, for the
	// next one's messages.
	int acquire(vlkagent::control &ctl, const std::string &state, const std::string &who, double timeout_s,
		    std::string &err, const std::atomic<bool> *give_up = nullptr);
	// Leaves: writes every chain's changes and whether a successor took
	// over (it must have asked, see handover_requested); otherwise why_not
	// is what the next collector will be told.
	int release(bool handed_over, const std::string &why_not, std::string &err);
	bool held() const { return lock_fd_ >= 0; }
	// Someone (alive) waits to take over.
	bool handover_requested() const;

	// Records as the driver gave them; thread-safe.
	void apply(const change_record_usr_v2 *recs, int n);
	void lose_all(const std::string &why);
	// A copy of a chain's changes; false when the book has none for it.
	bool get(const std::string &chain, pending &out) const;
	// Starts a chain's changes afresh from backup `after`; returns the
	// changes it had (empty when none).
	pending restart(const std::string &chain, const std::string &dir, unsigned major, unsigned minor, long after);
	// Undoes a restart for a backup that did not make it into the chain:
	// the changes since count from the backup before again.
	void undo_restart(const std::string &chain, pending old);
	// What the previous collector left, "" when it handed over.
	const std::string &previous_loss() const { return previous_loss_; }

private:
	mutable std::mutex m_;
	std::map<std::string, pending> chains_;
	std::string state_, who_, previous_loss_;
	int lock_fd_ = -1;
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
	std::mutex m_;
	std::string err_;
};

// The resident collector between backups, on threads of the caller's
// process. start() returns once it waits for the lock (it has asked the
// present collector to hand over); stop() ends it as a stop would.
class tracker {
public:
	tracker(const vlkagent::sys &os, std::string state, std::string who);
	~tracker();
	// 0 once the node is open and the hand-over asked for.
	int start(std::string &err);
	// Ends collection: hands over when asked to, else records why not.
	// Waits for the end; the result of the collector's run.
	int stop();
	// Runs until asked to hand over or stop_flag is set (the foreground of
	// "vlkbackup track"). 0 when it handed over or was stopped cleanly.
	static int run(const vlkagent::sys &os, const std::string &state, const std::string &who,
		       const std::atomic<bool> &stop_flag, const std::function<void()> &on_ready, std::string &err);

private:
	const vlkagent::sys &os_;
	std::string state_, who_;
	std::atomic<bool> stop_{false};
	std::atomic<bool> ready_{false};
	std::atomic<int> result_{0};
	std::string err_;
	std::unique_ptr<vlkagent::sys_thread> th_;
};

} // namespace vlkbackup
