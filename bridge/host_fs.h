#pragma once
// A host file system as the super block of a model block device: the host
// mount (an ext4 on a loop device over the device's bridge file) plugs into
// the model partition, so that the model's sync is syncfs of the host
// mount, its freeze FIFREEZE and its thaw FITHAW. A session start of the
// driver then freezes the real file system, and its dirty data flows
// through loop -> FUSE -> the model before the driver's hook is set. A
// FIFREEZE that fails (EBUSY: another program holds a freeze; or any other
// error) has frozen nothing: the model's freeze finds no file system to
// freeze, so the start fails ("could not freeze block device"), and the
// kernel log and our log say why.
//
// A guard thaws a host mount that stayed frozen past a limit, with a log
// line, so a fault never leaves the host's writers stuck. Freeze and sync
// never run on a thread that serves FUSE requests (they would wait on
// themselves): such a call is refused and logged.

#include <functional>
#include <memory>
#include <string>

namespace vlkbridge {

struct host_fs_options {
	std::string device;		// the model block device ("sda1")
	std::string mount_dir;		// root of the host mount on it
	int thaw_after_ms = 10000;	// the guard's limit
	// Runs on the freezing thread right after FIFREEZE succeeded, while
	// the host file system is frozen (a test oracle may hold the thaw).
	std::function<void()> on_frozen;
	// Runs right before FITHAW, on the thawing thread (the host's thaw
	// itself writes: ext4 marks its journal in use again).
	std::function<void()> before_thaw;
	std::function<void(const std::string &)> log; // default: stderr
};

struct host_fs_stats {
	unsigned long long syncs = 0, freezes = 0, thaws = 0;
	unsigned long long guard_thaws = 0;	// thaws the guard had to do
	unsigned long long refused = 0;		// calls refused on serving threads
	unsigned long long failures = 0;	// failed syncs, freezes, thaws
	double last_freeze_s = 0;		// the last FIFREEZE call (its flush)
	double last_frozen_s = 0;		// FIFREEZE done to FITHAW done
};

// Told before each FIFREEZE (true) and once that freeze is over (thawed, or
// it failed: false), so that someone outside this process, should it die
// meanwhile, thaws only a freeze that was ours. Set before any attach.
void set_freeze_observer(std::function<void(const std::string &mount_dir, bool frozen)> fn);

class host_fs {
public:
	host_fs();
	~host_fs();	// detaches
	host_fs(const host_fs &) = delete;
	host_fs &operator=(const host_fs &) = delete;

	// Mounts the super block on the model device. 0 or -errno with *err;
	// a host file system that refuses FIFREEZE (but for EBUSY: frozen by
	// another) is refused, for no snapshot of it could ever start.
	int attach(const host_fs_options &o, std::string *err);
	// Unmounts it from the model (waits for a model freeze to end) and
	// thaws the host mount if it is still frozen.
	void detach();

	// While held, the model's thaw only marks the thaw due; the last
	// release does it. The guard's limit still holds.
	void hold_thaw();
	void release_thaw();
	bool frozen() const;
	// Waits up to ms for a freeze to end; whether it is thawed.
	bool wait_thawed(int ms) const;
	host_fs_stats counters() const;

	struct impl;

private:
	std::unique_ptr<impl> p_;
};

} // namespace vlkbridge
