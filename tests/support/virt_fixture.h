// Snapshots of sda1 for the snapshot device tests: a session built and
// registered as start does it, the hook on the disk, vlk<id> published; an
// I/O worker of the agent serving the session's queue from a cow file; and
// reads and writes of the device nodes by a process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backupdriver/chunk.h"
#include "backupdriver/session.h"
#include "tests/support/world.h"

struct file;
struct bio;

namespace dvirt {

constexpr sector_t PART_START = 2048;	// sda1 in the default world
constexpr u64 CHUNK = 65536;

// The byte of the test pattern at byte pos of sda1 (its content at snapshot time).
static inline unsigned char pattern_byte(u64 pos)
{
	u64 x = pos / 8 * 0x9e3779b97f4a7c15ULL;
	return (unsigned char)(x >> (56 - (pos % 8) * 8));
}
std::vector<unsigned char> pattern(u64 pos, size_t len);
// Fills the first `chunks` chunks of sda1 with the pattern, below every queue.
void fill_pattern(vlktest::world &w, u64 chunks);

// A snapshot of partition 1. With freeze, its file system is frozen while
// the hook goes in and the session is registered: that is the snapshot moment.
class snapshot {
public:
	explicit snapshot(vlktest::world &w, bool freeze = false);
	~snapshot();
	// Withdraws the device, takes the hook off, fails what no worker will
	// serve, and releases the session (idempotent).
	void stop();

	struct cow_session *cs = nullptr;
	int id = -1;
	std::string node() const { return "/dev/vlk" + std::to_string(id); }
	// Chunks in the chunk table / in flight / read registrations.
	bool copied(sector_t chunk);
	struct if_chunk *in_flight(sector_t chunk);	// no reference taken
	// reads of the chunk's registration in write_locks, -1 when none
	long reads(sector_t chunk);
	bool no_registrations();

private:
	vlktest::world &w_;
	bool stopped_ = false;
};

// An I/O worker of the agent: takes the chunks of queue 0 and runs their
// file copies against its own cow file, as a worker thread does.
class worker {
public:
	worker(vlktest::world &w, struct cow_session *cs);
	~worker();
	// Waits until queue 0 is empty and no chunk is being served.
	void wait_idle();
	void stop();
	int fd() const { return fd_; }
	unsigned long served() const { return served_; }

private:
	void run();
	bool take(struct if_chunk **icp);

	struct cow_session *cs_;
	int fd_ = -1;
	struct file *file_ = nullptr;
	std::atomic<bool> stop_{false};
	std::mutex m_;
	std::condition_variable cv_;
	bool busy_ = false;
	unsigned long served_ = 0;
	ksim::thread t_;
};

// pread/pwrite of a node by process p: the bytes moved or -errno.
long node_io(ksim::process *p, const std::string &node, void *buf, size_t len, u64 pos,
	     bool write);
// Reads every block of a simfs writer's range through node in a shuffled
// order; counts (and reports the first few of) the blocks whose generation
// is not the one frozen at the snapshot.
int check_blocks(ksim::process *p, const std::string &node, const std::vector<u64> &frozen,
		 unsigned seed);

// A one-page bio for the snapshot device id at sector, data from or into
// page; completions counted. Submitted straight to the device's request
// function in the calling task.
struct direct_bio {
	direct_bio(int id, sector_t sector, unsigned int len, unsigned long rw, int vecs = 1);
	~direct_bio();
	void submit() { submit_to(id); }
	// through the request queue of snapshot device qid
	void submit_to(int qid);
	// Waits for the final completion; returns its error.
	int wait();
	unsigned char *data(int vec = 0);
	struct bio *bio = nullptr;
	std::vector<struct page *> pages;
	struct block_device *bdev = nullptr;
	int id;
	int ends = 0;	// calls that finished the bio
	int error = 1;	// error of the final call (1: none yet)
	std::mutex m;
	std::condition_variable cv;
};

} // namespace dvirt
