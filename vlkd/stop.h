#pragma once
// vlkd's clean stop runs in one fixed order, one log line a step, within
// STOP_BOUND_S seconds (past it the stop gives up, undoes what the host
// holds and ends with status 3):
//
//   new writes stopped   the test writer, the ext4 read-only or shut down
//   [writes_stopped]     the driver, the sessions and the bridge still up
//   sessions ended
//   ext4 unmounted       out of the model, umount, loop device detached
//   bridge unmounted
//   driver unloaded
//   disks released       their image files hold every byte written
//   [driver_unloaded]
//   model shut down
//
// The steps in brackets belong to other parts of vlkd, which set them
// before the start.

#include <functional>
#include <string>

namespace vlkd {

constexpr int STOP_BOUND_S = 30;
// What a step in brackets may take of the bound at most.
constexpr int STOP_HOOK_MS = 10000;

struct stop_hooks {
	using say_fn = std::function<void(const std::string &)>;
	// New writes can no longer come; whatever still reads the bridge
	// (a change collector) can take its last records now. Returns within
	// STOP_HOOK_MS.
	std::function<void(const say_fn &say)> writes_stopped;
	// clean: every step before went cleanly (and none was cut short).
	std::function<void(bool clean, const say_fn &say)> driver_unloaded;
};

} // namespace vlkd
