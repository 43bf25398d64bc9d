#pragma once
// The numbered writer and the backup tool it judges, for the change book's
// suites.
//
// The writer makes one 4 KiB write at a time to the raw partition sda1 (a
// model process, under a mounted but idle simfs), each write numbered: the
// n-th puts a pattern block holding n, one in three into a chunk nobody
// wrote before, the others over a block written earlier. It writes only as far as
// the test allows, so the test knows which writes came before a step and
// which after. A restored image must equal the writer's state after some
// write n exactly: every block the n-th state holds, no block of a later
// write.
//
// The tool is two functions, so the oracle drives whatever backup and
// restore commands main has (today a chain's full, incremental and restore).

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlkbackup/changes.h"
#include "vlkbackup/run.h"
#include "kernel/sched/sched.h"
#include "tests/support/world.h"

namespace collectortest {

constexpr u64 BLOCKS_PER_CHUNK = 16;

// An 8 MiB sda1 (128 chunks) and a 7 MiB sda2 (112): every point of a run
// is restored whole.
vlktest::world_options small_disk();

class numbered_writer {
public:
	// Writes into chunks [first_chunk, first_chunk + chunks) of the
	// partition (sda1, or another).
	numbered_writer(vlktest::world &w, u64 first_chunk, u64 chunks, std::string dev = "sda1");
	~numbered_writer();
	void start();
	void stop();
	// Lets n more writes happen; wait_done waits for them (false: the
	// writer failed or took more than a minute).
	void allow(u64 n);
	bool wait_done();
	u64 done() const;
	int error() const;

	// Which writer state the image of sda1 is: the n it equals, or -1 with
	// why.
	long long state_of(const std::vector<unsigned char> &img, std::string &why) const;

private:
	void run();
	vlktest::world &w_;
	u64 first_, chunks_;
	std::string dev_;
	mutable std::mutex m_;
	std::condition_variable cv_;
	u64 allowed_ = 0, done_ = 0;
	bool stop_ = false;
	int err_ = 0;
	std::vector<u64> block_of_;	// block of write n + 1
	u64 fresh_ = 0;			// chunks begun so far
	ksim::thread th_;
	bool running_ = false;
};

// The backup commands the oracle drives.
struct tool {
	// A backup of sda1: full, or incremental when asked; kind says what
	// it became.
	std::function<int(bool incremental, std::string &kind, std::string &note, std::string &err)> backup;
	// Point `at` (0 the first) restored to the file to.
	std::function<int(long at, const std::string &to, std::string &err)> restore;
};

// vlkbackup's repository in dir (made here unless shared), its collector's
// state in state, the resident collector started by the first backup that
// finds none (run as the world's agent); the backups are of sda<partno>.
class chain_tool {
public:
	chain_tool(vlktest::world &w, std::string dir, std::string state, int partno = 1, bool make = true);
	~chain_tool();
	tool get();
	// The collector this tool started (null when none).
	vlkbackup::tracker *successor() { return trk_.get(); }
	void stop_successor();

private:
	vlkbackup::run_options options(bool incremental);
	vlktest::world &w_;
	std::string dir_, state_;
	int part_;
	std::vector<std::string> ids_;	// the snapshots, in backup order
	std::unique_ptr<vlkbackup::tracker> trk_;
};

} // namespace collectortest
