#pragma once
// One point of a fault sweep over the whole flow: which fault, where, and
// the hooks that arm it. The same points run in the sampled sweep test and
// in flowrun (tools/sweep).

#include <string>

#include "tests/flow/scenario.h"

namespace flow {

enum class fault_kind {
	none,
	alloc,		// the module's n-th allocation
	cow_write,	// the n-th write to a cow file
	cow_read,	// the n-th read of a cow file
	origin_read,	// the n-th read bio reaching the origin disk
};

struct point {
	fault_kind kind = fault_kind::none;
	unsigned long n = 1;
	// alloc: "once" or "from" (the n-th and all later). cow_write: "short",
	// "zero", "enospc", "eio"; cow_read: "short", "zero", "eio". origin_read:
	// "chunk" or "partition".
	std::string how;
	// cow faults: the n-th only, or every one from it on. origin_read:
	// false clears the errors once the first snapshot is stopped.
	bool left_on = false;

	std::string name() const;
	// Parses what name() gives; false on anything else.
	static bool parse(const std::string &s, point *out);
};

struct point_result {
	result flow;
	unsigned long hits = 0;	// faults the point made happen
	std::string site;	// the first allocation that failed, as "slab mox_fc_cache 72"
	// Counting run (kind none): the module's allocations in all, and at load.
	unsigned long allocations = 0, load_allocations = 0;
};

// Runs the flow with the point's fault armed, on a booted model.
point_result run_point(const options &opt, const point &p);

} // namespace flow
