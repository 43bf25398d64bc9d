#pragma once
// The whole flow of a backup, as the fault sweeps run it: load the driver, a
// snapshot with change tracking and cow files served by workers while the
// origin's file system keeps writing, every chunk read and checked against
// the snapshot moment, change records, stop, a second snapshot read
// incrementally and merged, unload.
//
// Its verdict holds when nothing crashed or hung (the caller bounds the
// run), no debug report came, nothing was left at rmmod (or at a failed
// insmod), no origin write failed, every failure reached the agent as an
// error, and every snapshot read that succeeded returned the snapshot
// moment. What failed, and how the agent learned of it, is the outcome.

#include <functional>
#include <string>
#include <vector>

namespace ksim {
class simdisk;
}

namespace flow {

struct options {
	unsigned long long disk_mib = 8;	// sda; sda1 is all but its first MiB
	int workers = 2;
	int buffer_size = 65536;		// each worker's: one chunk, one transfer
	unsigned writer_threads = 2;
	unsigned long long span_blocks = 320;	// blocks the writers keep writing
	// Writes while the full backup reads, between the backups, while the
	// incremental one reads (budgets: the writers stop when they are spent
	// or when the reads end).
	unsigned long long writes_full = 300;
	unsigned long long writes_between = 200;
	unsigned long long writes_incremental = 200;
	unsigned long long seed = 1;		// picks the written span
	double time_scale = 100;		// ticks per real millisecond
};

// Where a sweep arms or lifts its fault. The disk exists in all of them.
struct hooks {
	std::function<void(ksim::simdisk *)> before_load;
	std::function<void(ksim::simdisk *)> after_load;	// only when loaded
	std::function<void(ksim::simdisk *)> full_started;	// first snapshot taken (or not)
	// Copies written out, the full backup's reads about to start; the
	// directory of the cow files.
	std::function<void(const std::string &cow_dir)> before_full_reads;
	std::function<void(ksim::simdisk *)> full_done;		// first snapshot stopped
	// The agent's work is done: the fault goes, and what the driver refused
	// meanwhile (a stop) is asked again.
	std::function<void(ksim::simdisk *)> lift;
	std::function<void(ksim::simdisk *)> before_unload;
};

struct result {
	// "load failed", or "<full> / <incremental>", each "ok" or what went
	// wrong as the agent saw it: "start failed (StartVK2)", "read failed
	// (EIO)", "session failed (OUT OF MEMORY)", "tracking incomplete", ...
	std::string outcome;
	std::vector<std::string> violations;
	bool loaded = false;
	unsigned long long chunks = 0;		// of the snapshot device
	unsigned long long chunks_read = 0, reads_failed = 0;
	unsigned long long cow_writes = 0, cow_reads = 0;	// host file transfers
	unsigned long long origin_reads = 0;	// read bios that reached the disk
	std::string log;			// the kernel log, when a violation came
};

// Runs the flow on a booted model; the model stays booted.
result run(const options &opt, const hooks &h = {});

// The part of an agent's error that names the failure, without numbers:
// "StartVK2", "no worker", "EIO", or the session's own reason.
std::string reason_of(const std::string &agent_error);

} // namespace flow
