#pragma once
// check, forget and prune over a repository. The caller holds the lock:
// shared for check, exclusive for forget and prune.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vlkbackup/repo/repository.h"

namespace vlkbackup::repo {

struct check_options {
	bool read_data = false;		// every pack read, every chunk decoded and hashed
	// A subset of the packs read: n of t (1 <= n <= t, packs by name
	// split in t groups), or percent (0 < percent <= 100, at random).
	uint32_t subset_n = 0, subset_t = 0;
	double subset_percent = 0;
	std::function<bool(uint64_t, uint64_t)> progress;	// packs read of packs to read
};

struct check_result {
	std::vector<std::string> damage;	// each naming the object or chunk (and the snapshots hit)
	std::vector<std::string> unreferenced;	// leftovers: no damage, prune removes them
	std::vector<std::string> damaged_snapshots;	// ids of snapshots that would not restore
	uint64_t snapshots = 0, indexes = 0, packs = 0, chunks = 0;
	uint64_t packs_read = 0, chunks_read = 0, bytes_read = 0;
	bool clean() const { return damage.empty(); }
};

// ok when the check ran (damage or not: see clean()); an error when it could
// not run at all (storage unreachable) or was interrupted.
status check(repository &repo, const check_options &opt, check_result &out);
// "n/t" or "N%" into opt; false with why for anything else.
bool parse_subset(const std::string &arg, check_options &opt, std::string &why);

// Retention, as restic's rules: within each device, snapshots newest
// first; a rule "keep N per bucket" keeps the newest snapshot of each of
// the N newest buckets (hours, days, ISO weeks, months, years, in UTC)
// holding one; last keeps the N newest. N < 0: every bucket. A snapshot
// kept by several rules lists them all. No rule at all keeps everything.
struct keep_policy {
	int last = 0, hourly = 0, daily = 0, weekly = 0, monthly = 0, yearly = 0;
	bool empty() const { return !last && !hourly && !daily && !weekly && !monthly && !yearly; }
};

struct forget_item {
	std::string id;
	std::string device;
	int64_t time = 0;	// the snapshot moment
};

struct forget_decision {
	forget_item item;
	bool keep = false;
	std::vector<std::string> reasons;	// "last", "hourly", ... ("policy empty")
};

// Pure: the decision for every item, newest first within each device,
// devices in name order.
std::vector<forget_decision> apply_policy(const std::vector<forget_item> &items, const keep_policy &p);

struct prune_options {
	double repack_below = 0.5;	// a pack whose live bytes are below this share is repacked
	bool dry_run = false;
	std::function<bool(uint64_t, uint64_t)> progress;	// packs repacked of packs to repack
};

struct prune_result {
	uint64_t packs_removed = 0, packs_repacked = 0, packs_written = 0;
	uint64_t chunks_dropped = 0, chunks_kept = 0;
	uint64_t indexes_removed = 0, leftovers_removed = 0;
	uint64_t bytes_before = 0, bytes_after = 0;	// data/ and index/ (and tmp/)
	uint64_t bytes_freed() const { return bytes_before > bytes_after ? bytes_before - bytes_after : 0; }
	std::vector<std::string> notes;
};

// Drops chunks no snapshot names, repacks packs below repack_below, removes
// unreferenced packs, old index objects and tmp leftovers. Refuses (doing
// nothing) when a snapshot names a chunk found nowhere.
status prune(repository &repo, const prune_options &opt, prune_result &out);

} // namespace vlkbackup::repo
