#pragma once
// The system calls the agent makes, as one small interface with two
// implementations: the model's sys_* for an agent inside the model's process
// (tests, vlksim), and libc for a host program that reaches the driver
// through the bridge directory's files. The agent is written against this
// alone; nothing else of either side shows through.
//
// Calls keep their POSIX shapes: -1 with errno set on failure.

#include <functional>
#include <memory>
#include <string>

namespace vlkagent {

// A joinable thread of the agent's own process.
class sys_thread {
public:
	virtual ~sys_thread() = default;
	virtual void join() = 0;
	virtual bool joinable() const = 0;
};

class sys {
public:
	virtual ~sys() = default;

	// The path of a device node: the control node ("vlkdriver") or a block
	// device ("vlk3", "sda1").
	virtual std::string node(const std::string &name) const = 0;

	// Nodes and the agent's own files (cow files) alike.
	virtual int open(const char *path, int flags, unsigned int mode = 0) const = 0;
	virtual int close(int fd) const = 0;
	virtual int unlink(const char *path) const = 0;
	virtual int ioctl(int fd, unsigned long cmd, void *arg) const = 0;
	virtual long pread(int fd, void *buf, size_t count, long long pos) const = 0;
	virtual long pwrite(int fd, const void *buf, size_t count, long long pos) const = 0;
	// Bytes of an open block device.
	virtual int device_size(int fd, unsigned long long *bytes) const = 0;

	// Names the driver these calls reach, for the locks of its users: the
	// bridge directory by its identity, or the model's process. Safe in a
	// file name.
	virtual std::string instance() const = 0;

	// Starts fn on a new thread of the calling thread's process; name is
	// the thread's command name where the platform has one per thread
	// (the driver knows the agent's threads by their "mox" prefix).
	virtual std::unique_ptr<sys_thread> start_thread(const std::string &name, std::function<void()> fn) const = 0;
};

// The model's system calls; nodes under /dev. (Library vlkagent.)
const sys &model_sys();

// The host's system calls; nodes are files of the bridge directory dir.
// (Library vlkagent_libc, which does not link the model.)
std::unique_ptr<sys> libc_sys(const std::string &dir);

} // namespace vlkagent
