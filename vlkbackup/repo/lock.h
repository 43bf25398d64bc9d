#pragma once
// Locks as lock objects under locks/, so every backend has them (list, put,
// remove; no flock). A taker stores its lock object, then lists the others:
// when one conflicts and is not stale it removes its own, waits and tries
// again until its wait ends (fail::locked, naming the holder).
//
// Conflicts: an exclusive lock (forget, prune) conflicts with every other;
// two shared locks conflict only when both name the same device (two
// backups of one device); restore, check and mount name none.
// Stale: same host and its pid gone, or its refresh older than stale_after.
// Stale locks hold nobody back; unlock() removes them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlkbackup/repo/storage.h"

namespace vlkbackup::repo {

enum class lock_mode { shared, exclusive };

struct lock_options {
	lock_mode mode = lock_mode::shared;
	std::string device;		// backup: the device it writes
	std::string command;		// for messages ("backup", "prune")
	std::chrono::milliseconds wait{60000};
	std::chrono::milliseconds refresh{std::chrono::minutes(5)};
	std::chrono::seconds stale_after{std::chrono::minutes(30)};
	std::string host;		// empty: host_name()
};

struct lock_info {
	std::string name;		// "locks/<64 hex>"
	std::string host;
	long pid = 0;
	int64_t time = 0;		// taken, wall seconds
	int64_t refresh = 0;		// last refreshed
	lock_mode mode = lock_mode::shared;
	std::string device, command;
	bool stale = false;
	std::string stale_why;		// "process 123 is gone", "not refreshed since ..."
	std::string describe() const;	// one line for the user
};

class lock {
public:
	~lock();
	lock(const lock &) = delete;
	lock &operator=(const lock &) = delete;
	// Removes the lock object (also done by the destructor).
	status release();
	const std::string &name() const { return info_.name; }
	// True once a refresh failed or found the object gone (a forced
	// unlock): the holder must not write what the lock was to protect.
	bool lost() const;

private:
	friend status take_lock(storage &, const lock_options &, std::unique_ptr<lock> &);
	lock(storage &st, lock_info info, const lock_options &opt);
	void refresher();
	storage &st_;
	lock_info info_;
	lock_options opt_;
	mutable std::mutex mu_;
	std::condition_variable cv_;
	bool stop_ = false, lost_ = false, released_ = false;
	std::thread thread_;
};

status take_lock(storage &st, const lock_options &opt, std::unique_ptr<lock> &out);
// Every lock object, with staleness judged by host (empty: host_name()).
status list_locks(storage &st, std::vector<lock_info> &out, std::chrono::seconds stale_after = std::chrono::minutes(30),
		  const std::string &host = "");
// Removes the stale locks (every lock with all); what it removed goes to removed.
status unlock(storage &st, bool all, std::vector<lock_info> &removed,
	      std::chrono::seconds stale_after = std::chrono::minutes(30), const std::string &host = "");

} // namespace vlkbackup::repo
