#pragma once
// One backup of a device into a repository: a snapshot of the origin, read
// whole, or only where the change records say it changed since the device's
// previous backup there (the rest taken from that backup's record).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/sys.h"
#include "vlkbackup/repo/storage.h"

namespace vlkbackup {

constexpr uint64_t CHUNK = 65536;

// What every command exits with.
enum exit_code {
	EXIT_DONE = 0,
	EXIT_FAILED = 1,
	EXIT_USAGE = 2,
	EXIT_UNREADABLE = 3,	// done, but chunks could not be read back
	EXIT_NO_REPOSITORY = 10,
	EXIT_LOCKED = 11,
	EXIT_INTERRUPTED = 130,
};

// The exit code of a repository failure; opening says whether "not found"
// means there is no repository at all.
int exit_of(const repo::status &s, bool opening = false);

struct run_options {
	bool force_full = false;	// read every chunk whatever the records say
	// A whole-device read reads every chunk, not only those the file system
	// on the device uses.
	bool all_blocks = false;
	unsigned major = 0, minor = 0;	// the origin
	std::string source;		// the device's name, kept in the snapshot record
	std::string origin_path;	// kept by the driver with the session
	std::string repo;		// the repository (a path or s3:URL)
	std::string state;		// the change collectors' state directory
	std::string cow_dir;		// workers' cow files; "" is the state directory
	int workers = 2;
	// Share of the chunks the records call unchanged that is read anyway and
	// compared with the previous backup, in percent; 0 off.
	double check_unchanged = 1.0;
	// The bridge's kernel log, quoted when the driver refuses the start.
	std::string kmsg;
	double lock_wait = 60;		// seconds a held lock is waited for
	unsigned read_size = 1u << 20;	// bytes per read of the snapshot
	unsigned readers = 4;		// reads in flight
	unsigned threads = 0;		// hashing and compression; 0: one per CPU
	std::string who = "vlkbackup";	// this collector, in messages
	// Starts the driver's resident collector (a tracker) when none answers;
	// absent, the backup collects for itself while it runs and the next one
	// reads everything.
	std::function<int(std::string &err)> start_collector;
	// False once the collector started has ended.
	std::function<bool()> collector_alive;
	double collector_timeout = 60;	// seconds to wait for the collector
	// Lines the user should see (why the whole device is read).
	std::function<void(const std::string &)> say;
	std::function<void(uint64_t done, uint64_t total)> progress;
	const std::atomic<bool> *interrupted = nullptr;
};

struct run_result {
	std::string kind;		// "incremental" (changed chunks read) or "full"
	std::string note;		// why the whole device was read
	std::string snapshot;		// the new record's id
	std::string parent;		// the record unchanged chunks came from
	int session = 0;
	uint64_t moment = 0;
	uint64_t device_chunks = 0;
	uint64_t unused_chunks = 0;	// not read: the file system uses none of their blocks
	std::string fs;			// the file system whose bitmaps said so
	uint64_t changed_chunks = 0;	// named by the change records
	uint64_t chunks_read = 0, bytes_read = 0;
	uint64_t new_chunks = 0, dedup_chunks = 0, zero_chunks = 0, reused_chunks = 0;
	uint64_t stored_bytes = 0;
	double seconds = 0, freeze_seconds = 0, frozen_seconds = 0;
	bool tracking_continues = false; // a collector keeps this device's records
	uint64_t unchanged_checked = 0;	// chunks the self-check read
	long long unchanged_mismatch = -1; // the first chunk it found changed
	std::string self_check;		// what it found, "" when nothing
};

// EXIT_DONE when the backup is in the repository; otherwise an exit code
// with err (one line). Leaves no session running either way.
int run_backup(const vlkagent::sys &os, const run_options &o, run_result &res, std::string &err);

// Refuses paths (a repository, cow or state directory) that live on the
// device being backed up: a file system mounted from a loop device over
// that device's bridge file, or from the device itself. 0, or -1 with err
// naming the device.
int guard_paths(const std::string &device_file, unsigned major, unsigned minor, const std::string &device_name,
		const std::vector<std::pair<std::string, std::string>> &paths, std::string &err);

// Removes what killed runs left in a cow directory (their private
// directories and worker files); the names removed go to removed.
void clean_cow_dir(const std::string &cow_dir, std::vector<std::string> &removed);

std::string errno_text(int e);

} // namespace vlkbackup
