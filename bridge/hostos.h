#pragma once
// The host side of the bridge: host file systems (sync, freeze, thaw),
// loop devices, mounts, host tools, and the record of everything a run made
// on the host so that a clean-up after any failure or signal touches only
// that, in a fixed order. Neutral header: plain types only.
//
// Host safety: a loop device is obtained with LOOP_CTL_GET_FREE and
// detached only through the descriptor that attached it; a mount is undone
// only when /proc/mounts lists it with the source the run mounted; host
// tools are started with posix_spawn and get no descriptor but 0, 1 and 2.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vlkbridge::hostos {

// ---- file systems ----

// A descriptor of the directory (a mount's root) for the calls below.
int open_dir(const std::string &dir);
int syncfs_dir(int fd);	// 0 or -errno
int freeze_dir(int fd);	// FIFREEZE; -EBUSY when frozen already
int thaw_dir(int fd);	// FITHAW; -EINVAL when not frozen
// Takes an ext4 down for good: what was written is made consistent on its
// disk (frozen, then marked shut down, then thawed), and every later call
// on it fails with EIO. For a stop whose writers keep files open for
// writing, so that a read-only remount is refused. 0 or -errno.
int shutdown_fs(int fd);

// ---- loop devices ----

struct loop_device {
	int number = -1;
	std::string path;	// "/dev/loopN"
	std::string file;	// the backing file
	int fd = -1;		// held until detached: the device is ours meanwhile
};

// Binds a free loop device to file (read-only when asked). The device
// detaches itself once the last holder closes it (autoclear), so a run
// that dies while nothing is mounted on it leaves nothing behind.
int loop_attach(const std::string &file, bool readonly, loop_device *out, std::string *err);
// Unbinds and waits until the device is gone (timeout_ms); 0, or -EBUSY
// with *err when it is still bound at the end.
int loop_detach(loop_device &dev, int timeout_ms, std::string *err);
// Whether /dev/loopN is bound to a file now.
bool loop_bound(int number);
// Whether /dev/loopN detaches itself at its last close (autoclear).
bool loop_autoclear(int number);

// ---- mounts ----

struct mount_entry {
	std::string source, target, type, options;
};
std::vector<mount_entry> mounts();
bool mounted(const std::string &source, const std::string &target);
// mount(2) of an ext4 (or type) file system; 0 or -errno with *err.
int mount_fs(const std::string &source, const std::string &target, const std::string &type, bool readonly,
	     const std::string &data, std::string *err);
// Unmounts target when /proc/mounts lists it with this source (waits out a
// busy mount up to timeout_ms, then detaches it lazily). 0 when it is not
// mounted any more.
int umount_fs(const std::string &source, const std::string &target, int timeout_ms, std::string *err);
// Remounts target read-only with the flags mount_fs gave it: -EBUSY while a
// file on it is open for writing. 0 or -errno with *err.
int remount_readonly(const std::string &target, std::string *err);

// ---- host tools ----

bool on_path(const std::string &tool);
// Runs argv (PATH lookup) with stdin from /dev/null, collects stdout and
// stderr together into *output, waits up to timeout_ms (then kills it).
// Returns the exit status (0..255), 128 + signal, or -errno.
int run_tool(const std::vector<std::string> &argv, std::string *output, int timeout_ms);
// Starts argv in the background with output to log_file; the pid, or -errno.
pid_t spawn_tool(const std::vector<std::string> &argv, const std::string &log_file);
// Kills a spawned tool and everything in its process group.
int stop_tool(pid_t pid);
// Waits for a spawned tool up to timeout_ms: its status as run_tool gives
// it, or -ETIMEDOUT.
int wait_tool(pid_t pid, int timeout_ms);

// ---- availability of the host ext4 flow ----

// root, /dev/fuse and a trial FUSE mount, LOOP_CTL_GET_FREE, and the tools
// (mkfs.ext4, e2fsck; fio is optional) on PATH. false with *why.
bool ext4_available(std::string *why);

// ---- what a run made ----

// Everything a run made on the host, undone by cleanup() in the fixed order
// thaw -> stop its workload -> umount -> detach its loops -> unmount its
// FUSE mounts. Each step touches only what was recorded here. Thread-safe;
// cleanup may run on any thread (a signal watcher), also while the run's
// other threads are still at work.
class run_record {
public:
	static run_record &get();

	int add_thaw(const std::string &mount_dir);	// mounts that may be frozen
	int add_stopper(std::function<void()> stop);	// own workload threads
	int add_pid(pid_t pid);				// spawned tools
	int add_mount(const std::string &source, const std::string &target);
	// Keeps its own descriptor of the device: forget it before loop_detach.
	int add_loop(const loop_device &dev);
	int add_fuse(const std::string &mountpoint, const std::string &fsname);
	void forget(int handle);			// undone by its owner

	// Undoes whatever is still recorded; returns the number of things it
	// could not undo (each logged).
	int cleanup(const std::function<void(const std::string &)> &log);

	struct impl;

private:
	run_record();
	impl *p_;
};

} // namespace vlkbridge::hostos
