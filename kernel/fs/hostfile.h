#pragma once
// Host files as the kernel sees them: fault injection on their transfers and
// statistics, and a record of the transfers made through their operations.
// All of it is reset at boot.

#include <functional>
#include <vector>

#include "kernel/drivers/cost.h"
#include "kernel/fs/fs.h"

namespace ksim {

enum hostfile_dir {
	HOSTFILE_READ = 1,
	HOSTFILE_WRITE = 2,
	HOSTFILE_RW = 3,
};

// One fault rule. Transfers are checked against the rules in the order they
// were added; the first rule that matches and is armed decides.
struct hostfile_fault {
	int dir = HOSTFILE_WRITE;   // which transfers the rule looks at
	int match_fd = -1;          // only files of the same host file as this descriptor (-1: all)
	int skip = 0;               // let this many matching transfers pass first
	int times = 1;              // then hit this many (-1: every one after)
	long error = 0;             // fail with this negative errno (-ENOSPC, -EIO) ...
	size_t max_bytes = 0;       // ... or, with error 0, move at most this many bytes
	                            // (0: the transfer moves nothing and returns 0)
	// After skip, let matching transfers pass until this many bytes have
	// gone by; the transfer that would cross the mark is the first hit.
	unsigned long long after_bytes = 0;
	// With error 0: a transfer that crosses the mark moves only the bytes
	// before it, every other hit half of what it asked (instead of max_bytes).
	bool short_io = false;
	std::function<void()> fired; // for every transfer changed, outside the model's locks
};

// Adds a rule; returns its id for hostfile_fault_hits() and
// hostfile_remove_fault() (-1: match_fd names no file).
int hostfile_inject(const hostfile_fault &fault);
// How many transfers the rule changed so far.
int hostfile_fault_hits(int id);
void hostfile_remove_fault(int id);
void hostfile_clear_faults();

// vfs_statfs of host files: report this f_bavail instead of the real one
// (-1: the real value), or fail with err (0: succeed).
void hostfile_set_bavail(long long bavail);
void hostfile_set_statfs_error(int err);

// Every transfer made through a host file's read/write operation since boot
// (or the last clear), in order, with its result; the latest 65536 of them.
struct hostfile_io {
	bool write;
	loff_t pos;
	size_t len;
	ssize_t result;
	int hostfd;                 // the file's own dup of the descriptor
};
std::vector<hostfile_io> hostfile_io_log();
void hostfile_io_log_clear();

// From now on every transfer through a host file's read/write operation
// costs what it would on a device of this cost (all host files on one such
// device, as cow files on a second disk), on top of the host's own time; a
// free cost ends that. -ENOMEM when the device's service cannot start.
int hostfile_set_cost(const io_cost &c);
// That device's work so far (zero without a cost).
cost_stats hostfile_cost_stats();

// As fget(fd) but the file has no dentry, as a file the driver cannot
// release through its usual path. fput() still frees it.
struct file *fget_without_dentry(unsigned int fd);

// The next n fget() calls of host descriptors (by anyone, the driver
// included) give files without a dentry, as fget_without_dentry does.
void fget_without_dentry_next(int n);

// Files alive (counted struct file objects of any kind).
long files_alive();

} // namespace ksim
