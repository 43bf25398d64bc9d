// Worker tests: a session registered as start registers it, agent threads
// entering RunIOThread with their own cow file and buffer, and chunks queued
// to the workers the way the copy paths queue them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backupdriver/session.h"
#include "backupdriver/vlkdriver.h"
#include "kernel/sched/sched.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/world.h"

namespace dwork {

constexpr int SESSION_ID = 3;

struct worker {
	int fd = -1;			// its cow file (host descriptor)
	std::vector<char> buf;		// its transfer buffer
	struct zq_thread_info zti = {};
	ksim::thread th;
	std::atomic<int> ret{INT_MIN};	// ioctl result once it returned
	bool returned() const { return ret.load() != INT_MIN; }
};

// One end_io call.
struct ended_copy {
	sector_t chunk;
	int err;
};

using dsess::wait_until;

class WorkerTest : public vlktest::world_test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Starts an agent thread issuing RunIOThread. fd -2: a fresh cow file.
	worker *start_worker(int session_id = SESSION_ID, int buffer_size = 4096,
			     int fd = -2);
	// Result of a command issued by an agent thread, as the caller sees it.
	long agent_cmd(unsigned int cmd, void *arg);
	long thread_wait_timeout(int id = SESSION_ID);
	long no_thread_shutdown(int id = SESSION_ID);

	// Queues chunk n with one page copy (filled with the chunk's low byte),
	// ordinary or anonymous, holding the reference the worker drops.
	void queue_chunk(sector_t n, int anon = 0);
	struct block_device *disk_bdev = nullptr; // the copies' disk, opened by queue_chunk

	// As session stop does it: raise io_threads_stop, wake the started
	// slots, wait for every user to go; then join the agent threads.
	void stop_workers();
	void join_workers();

	// The registered worker serving slot i (by its command name).
	worker *in_slot(int i);
	struct io_thread *slot(int i) { return cs->thread_info->io_threads[i]; }
	std::vector<ended_copy> ended();
	size_t ended_count();
	std::vector<pid_t> registered_pids();

	// The worker is in its idle wait and stays there.
	bool settles_asleep(worker *wk);

	struct cow_session *cs = nullptr;
	std::vector<std::unique_ptr<worker>> workers;
};

} // namespace dwork
