// What I/O costs on a simulated device: a fixed time per I/O, a transfer
// rate shared by everything in service, and a queue depth (how many I/Os are
// served at once). Costs are in model time, so they follow the time scale.
//
// A cost_engine serves ops by that model on a service thread of its own:
// an op waits for a free slot, takes its fixed time there, then its transfer
// time on the shared channel, and its completion runs on the service thread
// once that time has passed. While ops are waiting, the device's time runs
// on from the end of the previous one, so a late wake-up of the service
// thread does not slow a busy device down.
#pragma once

#include <string>

#include "kernel/types.h"

namespace ksim {

struct io_cost {
	u64 io_ns = 0;         // fixed time of an I/O at a new place (a seek)
	u64 seq_io_ns = 0;     // fixed time of an I/O that starts where the last one ended
	u64 bytes_per_sec = 0; // transfer rate; 0: transfers take no time
	int depth = 1;         // I/Os in service at once (at least 1)
	bool free() const { return !io_ns && !seq_io_ns && !bytes_per_sec; }
};

// The presets: "ram" (free), "ssd" (80 µs an I/O, 1 GB/s, depth 32), "hdd"
// (5 ms a random I/O, 100 µs one that continues the last, 150 MB/s, depth
// 1). False for any other name.
bool io_cost_preset(const std::string &name, io_cost *out);
// Model ns that one op of bytes takes on an idle device.
u64 io_cost_ns(const io_cost &c, u64 bytes, bool sequential);

struct cost_op {
	u64 pos;      // byte address on the device: sequential when it continues the last op
	u64 bytes;
	u64 ready_ns; // model time from which it may start; 0: when submitted
	// Optional: runs on the service thread once the op is in service, in
	// process context, before done (a device moves its data here).
	void (*begin)(struct cost_op *op);
	// Runs on the service thread, in completion context, with no engine
	// lock held; may submit more ops.
	void (*done)(struct cost_op *op);
	void *data;
	// Set by the engine.
	u64 start_ns, end_ns;
	struct cost_op *next;
};

struct cost_stats {
	u64 ops, bytes, seq_ops;
	u64 busy_ns; // model time with at least one op in service
};

class cost_engine {
public:
	// Starts the service thread, a kernel thread named name. NULL on failure.
	static cost_engine *create(const io_cost &c, const char *name);
	// Waits until every submitted op is done, then stops the thread.
	void destroy();

	const io_cost &cost() const { return cost_; }
	// Ops submitted and not yet done.
	int busy() const;
	// Slots free: how many more ops would start at once.
	int room() const;
	// wake false: the service thread's wake-up, if this op needs one, waits
	// for kick() (a caller holding a spinlock, which the woken thread would
	// only spin on).
	void submit(cost_op *op, bool wake = true);
	void kick();
	// Charges the calling task with one op: returns once it has been served.
	// began: model time the op's transfer began (0: now); the host's own
	// time for it counts as the device's.
	void charge(u64 pos, u64 bytes, u64 began = 0);
	cost_stats stats() const;
	void reset_stats();

	struct impl;

private:
	cost_engine() = default;
	~cost_engine() = default;
	io_cost cost_;
	impl *impl_ = nullptr;
};

} // namespace ksim
