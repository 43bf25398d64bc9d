#pragma once
// What a bridge whose process died leaves on the host, and its removal:
// the FUSE mount (its server's pid is in its fsname, vlkbridge-PID), the
// loop devices over its files, the file systems mounted from those loops.
// Only the C library and /proc, /sys: a watcher process and a test's
// guardian use it without the model.
//
// Nothing here touches a path inside a bridge mount: a mount whose server
// is dead (or dying with a thread stuck in the kernel) would hang the
// caller. Mount points and devices come from /proc/self/mountinfo, loops
// from /sys/block.

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vlkbridge::leftovers {

struct mount_info {
	std::string target, source, type;
	unsigned long dev = 0; // the kernel's device number of the mount
};
std::vector<mount_info> mounts();

struct bridge_mount {
	std::string dir;
	pid_t server = 0;	// from the fsname; 0 when not one of ours
	unsigned long dev = 0;	// its FUSE connection's number
};
// Bridge mounts (fsname vlkbridge-PID) at dir, or everywhere for "".
std::vector<bridge_mount> bridge_mounts(const std::string &dir = "");

struct loop_info {
	int number = -1;
	std::string path, backing_file;
};
// Loop devices bound to a file below dir.
std::vector<loop_info> loops_under(const std::string &dir);

// The process has ended, or is ending (a zombie, or SIGKILL pending while a
// thread of it is still stuck in the kernel).
bool gone_or_dying(pid_t pid);
// Its command name ("" when gone).
std::string command_of(pid_t pid);

// Writes 1 to the connection's abort file (mounting the FUSE control file
// system first when it is not). Every request waiting on the connection
// fails at once, and so does every later one. 0 or -errno with *err.
int abort_connection(unsigned long dev, std::string *err);

struct cleanup_options {
	std::string dir;		// the bridge directory
	pid_t server = 0;		// its dead server (0: whichever it was)
	// Waited for after the abort: a thread of it stuck in the kernel
	// ends once its requests fail.
	int gone_wait_ms = 10000;
	// Only these mount directories are thawed, when frozen...
	std::set<std::string> frozen;
	// ...or every file system mounted from the bridge's loops (by hand:
	// nothing but the dead bridge's own process froze those).
	bool thaw_any = false;
	std::vector<std::string> remove_dirs; // made by the dead run, deepest last
	// The dead run's private directories (its freeze-record copies): the
	// loops over files in them and what is mounted from those are its
	// own, and each goes whole once nothing is mounted in it.
	std::vector<std::string> private_dirs;
	std::function<void(const std::string &)> log;
};

// Anything of a dead bridge at dir left: its mount, or loops below it.
bool anything_left(const std::string &dir);

// Undoes it in this order: abort the bridge's FUSE connection, wait for its
// server to be gone, thaw, unmount the file systems on its loops, detach
// the loops, unmount the bridge, remove the directories. One log line a
// step; the number of things it could not undo.
int cleanup(const cleanup_options &o);

} // namespace vlkbridge::leftovers
