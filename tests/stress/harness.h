// Sessions driven end to end through the control device, as the agent
// drives them, with live file systems writing underneath and an oracle of
// what each snapshot must hold.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/vlkdriver.h"
#include "kernel/fs/simfs/simfs.h"
#include "tests/support/world.h"

namespace stress {

constexpr u64 BLOCK = 4096;
constexpr u64 CHUNK = 65536;
constexpr u64 BLOCKS_PER_CHUNK = CHUNK / BLOCK;
constexpr int FAST_CLOCK = 200;	// ticks per ms: stop attempts and idle waits shrink

// What both span writers keep: the generation of every block they write,
// the generations at the snapshot moment, and how the writing went.
class span_writer {
public:
	u64 generation(u64 i);
	std::vector<u64> frozen_generations();
	u64 rounds() const { return rounds_.load(); }
	long error() const { return error_; }

protected:
	span_writer(u64 first, u64 count, u64 span)
		: first_(first), count_(count), span_(span), gens_(count, 0), frozen_(count, 0)
	{
	}
	u64 first_, count_, span_;
	std::mutex m_;
	std::vector<u64> gens_, frozen_;	// under m_
	std::atomic<bool> stop_{false};
	std::atomic<u64> rounds_{0};
	long error_ = 0;
};

// Writes spans of many blocks at once over [first, first + count) of fs and
// flushes them, so that single bios cover several chunks; keeps the
// generation of every block at each freeze, as the simfs writer does.
struct bulk_writer : span_writer {
	bulk_writer(ksim::simfs *fs, u64 first, u64 count, u64 span);
	~bulk_writer();
	void start();
	void stop();

private:
	void run();
	ksim::simfs *fs_;
	int freeze_handle_ = -1;
	std::thread th_;
};

// Writes spans of many blocks through the whole disk's node over disk blocks
// [first, first + count), from a thread of the ordinary process, so that
// single writes run across partition bounds; no file system holds them, so
// a start pauses it to know the snapshot moment of every block.
struct disk_writer : span_writer {
	disk_writer(vlktest::world &w, u64 first, u64 count, u64 span);
	~disk_writer();
	void start();
	void stop();
	// Returns once no write is in flight; none starts until resume. The
	// generations at the pause are frozen_generations() afterwards.
	void pause();
	void resume();

private:
	void run();
	vlktest::world &w_;
	std::condition_variable cv_;
	bool paused_ = false, busy_ = false;	// under m_
	ksim::thread th_;
};

// A live file system and its writer, or a writer of the whole disk; block
// numbers are the file system's own (the disk's for a disk writer).
struct origin_fs {
	ksim::simfs *fs = nullptr;
	bool mounted_here = false;	// unmounted by the test
	std::unique_ptr<ksim::simfs_writer> writer;
	std::unique_ptr<bulk_writer> bulk;	// instead of writer
	std::unique_ptr<disk_writer> raw;	// instead of both, fs none
	u64 first = 0, count = 0;
	u64 disk_block = 0;		// where block 0 of fs lies on the disk

	u64 generation(u64 i) const
	{
		return writer ? writer->generation(i) : bulk ? bulk->generation(i) : raw->generation(i);
	}
	std::vector<u64> frozen() const
	{
		return writer ? writer->frozen_generations()
			      : bulk ? bulk->frozen_generations() : raw->frozen_generations();
	}
	u64 writes() const { return writer ? writer->writes() : bulk ? bulk->rounds() : raw->rounds(); }
	long error() const { return writer ? writer->error() : bulk ? bulk->error() : raw->error(); }
};

// What one block of a snapshot must hold: the writer's pattern at a
// generation, or zero.
struct layer {
	const origin_fs *o;
	long long offset;		// block of the origin where fs block 0 lies (before it: < 0)
	std::vector<u64> gens;		// writer generations at the snapshot moment
};

// Blocks of a snapshot that the test writes through vlk<N>.
struct snap_writes {
	u64 first = 0, count = 0;	// origin blocks
	std::unique_ptr<std::atomic<int>[]> done;	// 1 once the write began, 2 once it completed
	void init(u64 f, u64 n)
	{
		first = f;
		count = n;
		done.reset(new std::atomic<int>[n]);
		for (u64 i = 0; i < n; i++)
			done[i] = 0;
	}
	bool owns(u64 b) const { return b >= first && b < first + count; }
};
// The bytes the test writes to block b of a snapshot.
void snap_fill(void *buf, u64 b);

struct worker {
	int number = 0;
	int fd = -1;
	std::vector<char> buffer;
	ksim::thread th;
	std::atomic<int> result{-100};
	int err = 0;
};

struct session {
	int id = 0;
	dev_t dev = 0;
	std::string name;
	u64 first_sector = 0;		// of the origin on the disk
	u64 blocks = 0;			// origin size in blocks
	std::vector<layer> layers;
	snap_writes writes;
	std::vector<std::unique_ptr<worker>> workers;
	int cow_fd = -1;

	// Content of origin block b at the snapshot moment.
	void expect(u64 b, unsigned char *buf) const;
};

// The test's view of everything: world, file systems, sessions.
class rig {
public:
	explicit rig(vlktest::world &w) : w(w) {}
	~rig();

	vlktest::world &w;
	std::vector<std::unique_ptr<origin_fs>> fss;
	std::vector<std::unique_ptr<session>> sessions;

	// A file system on partition partno (1 is the world's own), written over
	// [first, first + count) by `threads` writers.
	origin_fs *add_fs(int partno, u64 first, u64 count, unsigned threads = 2);
	// Spans of `span` blocks written over [first, first + count) of sda1.
	origin_fs *add_bulk(u64 first, u64 count, u64 span);
	// Spans of `span` blocks written through /dev/sda over disk blocks
	// [first, first + count), paused around every start.
	origin_fs *add_disk_writer(u64 first, u64 count, u64 span);
	void start_writers();
	// Stops and flushes every writer: all their writes reached the disks.
	void stop_writers();

	// StartVK2, SetCowFile, workers in RunIOThread and ThreadWaitTimeout
	// each. held: file systems frozen across the start so that the blocks
	// of every writer on them are known at the moment (a whole disk holding
	// partitions).
	session *start(int partno, int nworkers, const std::vector<origin_fs *> &held = {},
		       int buffer_size = 1 << 20);
	// StopVK; 0 and every worker returned 0 on success.
	int stop(session *s);

	int command(unsigned cmd, void *rec);	// as the agent
	std::string session_error(int id);
	int session_count();
};

// On a thread of the reading process: reads chunks [first, first + n) of
// vlk<id> once, each read `shift` bytes past the chunk's start (so that it
// crosses into the next one), and checks every byte. Returns the number of
// bad blocks (the first few described in why) or -errno of a failed read.
long read_check(const session &s, u64 first, u64 n, std::string *why,
		const std::atomic<bool> *stop = nullptr, u64 shift = 0);

// On a thread of the agent: writes the session's owned blocks through
// vlk<id> in an interleaved order, marking each as done. 0 or -errno.
long write_snapshot(session &s);

// Collects change records on a thread of the agent while asked, with a
// blocking batch size; the tracking flag of every answer is kept.
class collector {
public:
	// v1_too: a second reader takes records in the older layout meanwhile
	collector(rig &r, int batch, bool v1_too = false);
	~collector();
	// Unblocks, drains what is queued and ends the thread.
	void finish();
	// Every record seen, in disk sectors: [start, end), merged once
	// finished; all areas together, and each area's (by minor) apart.
	std::vector<std::pair<u64, u64>> ranges;
	std::map<u64, std::vector<std::pair<u64, u64>>> area_ranges;
	int answers = 0, bad_tracking = 0, failures = 0;
	// Covered: every sector of [s, s + n) on the disk.
	bool covers(u64 s, u64 n) const;
	// ... by records of the area with that minor.
	bool covers(u64 minor, u64 s, u64 n) const;

private:
	void run(bool v1);
	void merge();
	rig &r_;
	int batch_;
	std::mutex m_;	// the readers' results
	std::atomic<bool> stop_{false};
	std::atomic<int> running_{0};
	ksim::thread th_, th1_;
	bool done_ = false;
};

// Checks the records against the writers: every block a writer changed after
// the session's snapshot moment is covered. Returns uncovered blocks; *changed
// counts the changed ones.
u64 uncovered(const collector &c, const session &s, u64 *changed = nullptr);

// A disk that completes from two threads, out of order, like one with a queue.
vlktest::world_options busy_disk();
// Waits until fn holds, giving the other threads the processor meanwhile.
void wait_until(const std::function<bool()> &fn);
// Until the origin's writers made `more` further writes (or one failed).
void wait_writes(origin_fs *o, u64 more);

} // namespace stress
