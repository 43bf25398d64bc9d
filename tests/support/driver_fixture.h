// Sessions for the driver tests, built the way creation builds them,
// without the start path, and what the suites do with them: register them,
// wait for their users, hold disks open, issue commands, read the log.
#pragma once

#include <functional>
#include <string>

#include "backupdriver/cow.h"
#include "backupdriver/session.h"

namespace vlktest {
class world;
}

namespace dsess {

// Members of a session, in the order creation makes them.
enum have : unsigned {
	HAVE_ERRORMSG = 1u << 0,
	HAVE_THREAD_INFO = 1u << 1,
	HAVE_SNAP_INFO = 1u << 2,
	HAVE_OTHER_INFO = 1u << 3,
	HAVE_SPC = 1u << 4,
	HAVE_CHUNK_TABLE = 1u << 5,
	HAVE_IF_TABLE = 1u << 6,
	HAVE_IO_THREADS = 1u << 7,	// the 64 queues inside thread_info
	HAVE_ALL = (1u << 8) - 1,
};

// A zero-filled session with the members in `have`, geometry, locks and
// counters set as creation sets them. Null when an allocation failed (the
// half-built session is released first).
struct cow_session *make_session(unsigned have = HAVE_ALL);

// Origin on disk (major, first_minor) from sector start, nr sectors long.
void set_origin(struct cow_session *cs, int major, int first_minor,
		sector_t start, sector_t nr);

// Sets up the registry lock as module load does.
void registry_init();
void register_session(struct cow_session *cs);
void unregister_session(struct cow_session *cs);
// As a start registers and a stop unregisters: workLock, then the registry lock.
void register_as_start(struct cow_session *cs);
void unregister_as_stop(struct cow_session *cs);

// Polls pred until it holds (true) or a minute passed (false).
bool wait_until(const std::function<bool()> &pred);
// Until the last user of an unregistered session has gone (a report or a
// walker may still hold it); false when it never did. Call before freeing.
bool wait_no_users(struct cow_session *cs);

// Fails every chunk queued to the session's workers, as a session without
// workers does; for sessions no worker serves any more.
void fail_queued(struct cow_session *cs);

// The block device held open (bd_disk set), or none.
struct block_device *open_dev(dev_t dev);
void close_dev(struct block_device *bdev);

// The driver's result of one command: sys_ioctl gives -1 and errno.
long vlk_cmd(int fd, unsigned int cmd, const void *arg);
// The same, issued by the world's agent on its control handle.
long agent_cmd(vlktest::world &w, unsigned int cmd, const void *arg);
// Lines of the kernel log from index from on that contain needle.
size_t klog_count_from(const std::string &needle, size_t from);

// Live objects of every allocator kind, for exact-release checks.
long live_objects();

} // namespace dsess
