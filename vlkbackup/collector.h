#pragma once
// The resident collector answers backups: one collector per driver holds
// the change book, and every backup of every device asks it for its turn
// over a Unix socket in the run directory, so backups of several devices
// go at the same time and none takes records itself.
//
//   RUN/collector-<driver>.sock   the collector's socket (0600, in the 0700
//                                 run directory of root's)
//   RUN/collector-<driver>.start  held while a backup looks for the
//                                 collector or starts one, so two backups
//                                 start one collector, not two
//
// One connection is one turn, one JSON object a line each way:
//
//   collector: {"ok":true,"collector":WHO,"pid":N}   or {"ok":false,"error":..}
//   backup:    {"op":"begin","key":K,"major":M,"minor":m,"state":S,"who":W}
//              (before the snapshot's start)
//   collector: {"ok":true}        after it took the queue and began the turn
//   backup:    {"op":"started"}   (after the start returned)
//   collector: {"ok":true,"collected":bool,"have":bool,"set":{...}}
//   backup:    {"op":"commit","base":ID}   (the backup is kept)
//   collector: {"ok":true}
//
// A connection that ends before its commit undoes its turn. The collector
// serves only peers of its own user (SO_PEERCRED), and a backup talks only
// to a collector of its own user; a backup of another state directory is
// refused, naming the collector (one collector per driver).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/sys.h"
#include "vlkbackup/changes.h"

namespace vlkbackup {

class collector_service {
public:
	collector_service(const vlkagent::sys &os, change_book &book, record_pump &pump);
	~collector_service();
	collector_service(const collector_service &) = delete;
	collector_service &operator=(const collector_service &) = delete;

	// Serves on the book's run directory; the book must be held (its lock
	// says no other collector serves there).
	int start(std::string &err);
	// No new turns from now (a hand-over is coming); those under way go on.
	void close_door();
	// Turns begun and neither committed nor undone.
	int open_turns() const;
	// Ends every connection (their turns are undone) and the socket.
	void stop();

private:
	struct conn;
	void accept_loop();
	void serve(conn &c);
	// Runs fn on the service's one thread of driver calls and waits.
	void on_driver_thread(const std::function<void()> &fn);
	void driver_loop();
	const vlkagent::sys &os_;
	change_book &book_;
	record_pump &pump_;
	int listen_fd_ = -1;
	std::string name_;
	std::atomic<bool> stop_{false}, door_closed_{false};
	std::atomic<int> turns_{0};
	std::unique_ptr<vlkagent::sys_thread> acceptor_, driver_;
	std::mutex m_;
	std::vector<std::unique_ptr<conn>> conns_;
	// Jobs for the driver thread, each done once its flag is set.
	std::mutex jm_;
	std::condition_variable jcv_;
	std::vector<std::pair<const std::function<void()> *, bool *>> jobs_;
	bool jobs_end_ = false;
};

// Where the collector of a driver is looked for and started.
struct collector_finder {
	std::string run_dir;		// "" run_dir_default()
	std::string state;		// our state directory
	std::string who;		// the backup, in the collector's messages
	double timeout = 60;		// seconds to wait for one to answer
	// Starts the resident collector when none answers; absent, none is
	// started.
	std::function<int(std::string &err)> start;
	// False once the started collector has ended.
	std::function<bool()> alive;
};

// A backup's turn of the resident collector's book.
class remote_turn : public change_turn {
public:
	~remote_turn() override;
	int started(pending &out, bool &have) override;
	bool commit(const std::string &base) override;
	// Who answers, for messages.
	const std::string &collector() const { return collector_; }

private:
	friend int ask_collector(const vlkagent::sys &os, const collector_finder &f, const std::string &key,
				 unsigned major, unsigned minor, std::unique_ptr<remote_turn> &turn,
				 std::string &why_not, std::string &err);
	int fd_ = -1;
	std::string collector_;
	std::string buf_;
};

// Begins a turn of the key's set with the driver's resident collector,
// starting one (f.start) when none answers. 0 with turn; 1 when no
// collector can be had (why_not says why: the backup then collects
// itself); -1 with err when the collector refuses this backup.
int ask_collector(const vlkagent::sys &os, const collector_finder &f, const std::string &key, unsigned major,
		  unsigned minor, std::unique_ptr<remote_turn> &turn, std::string &why_not, std::string &err);

} // namespace vlkbackup
