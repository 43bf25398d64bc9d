#pragma once
// One backup of a chain: a snapshot of the origin read whole (full) or only
// where the change records say it changed since the chain's last backup
// (incremental), written into the chain's directory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/sys.h"

namespace vlkbackup {

struct run_options {
	bool incremental = false;
	unsigned major = 0, minor = 0;	// the origin
	std::string source;		// the origin as given, kept in the chain
	std::string origin_path;	// kept by the driver with the session
	std::string out;		// the chain's directory
	std::string state;		// the change collectors' state directory
	std::string cow_dir;		// workers' cow files; "" is out
	int workers = 2;
	// Share of the chunks the records call unchanged that an incremental
	// reads anyway and compares with the backup before, in percent; 0 off.
	double check_unchanged = 1.0;
	// The bridge's kernel log, quoted when the driver refuses the start.
	std::string kmsg;
	std::string who = "vlkbackup";	// this collector, in messages
	// Starts the collector that follows this backup (a tracker); absent, the
	// change records end with the backup and the next one is full.
	std::function<int(std::string &err)> start_successor;
	// False once the successor has ended (it will never ask to take over).
	std::function<bool()> successor_alive;
	double successor_timeout = 20;
	// Lines the user should see (a fallback to a full backup).
	std::function<void(const std::string &)> say;
	std::function<void(uint64_t done, uint64_t total)> progress;
	const std::atomic<bool> *interrupted = nullptr;
};

struct run_result {
	std::string kind;		// what was taken: "full" or "incremental"
	std::string note;		// why a full backup was taken instead
	unsigned index = 0;		// in the chain
	int session = 0;
	uint64_t moment = 0;
	uint64_t device_chunks = 0;
	uint64_t changed_chunks = 0;	// named by the change records
	uint64_t chunks_read = 0, bytes_read = 0;
	double seconds = 0, freeze_seconds = 0, frozen_seconds = 0;
	bool tracking_continues = false; // a collector took over after us
	uint64_t unchanged_checked = 0;	// chunks the self-check read
	long long unchanged_mismatch = -1; // the first chunk it found changed
	std::string self_check;		// what it found, "" when nothing
	std::string file;
};

// 0 when the backup is in the chain; -1 with err (one line) otherwise. Leaves
// no session running either way.
int run_backup(const vlkagent::sys &os, const run_options &o, run_result &res, std::string &err);

} // namespace vlkbackup
