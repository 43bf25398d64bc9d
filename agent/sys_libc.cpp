// The agent's system calls in a host program: the bridge directory's files
// through libc.

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "agent/sys.h"

namespace vlkagent {

namespace {

// Carries out the agent's system calls with plain libc calls on files below one directory, and
// runs its threads as std::thread. libc_sys hands out the object; node builds a path, open turns
// that path into a descriptor, and the reads, writes, ioctls and size queries work on the
// descriptor. The object keeps only the directory name, so descriptors belong to the caller, who
// closes them.
class libc_thread : public sys_thread {
public:
	explicit libc_thread(std::thread t) : t_(std::move(t)) {}
	~libc_thread() override
	{
		// Destroying a std::thread that is still joinable ends the program, so the destructor
		// waits, and blocks until fn has returned.
		if (t_.joinable())
			t_.join();
	}
	void join() override { t_.join(); }
	bool joinable() const override { return t_.joinable(); }

private:
	std::thread t_;
};

class libc : public sys {
public:
	explicit libc(std::string dir) : dir_(std::move(dir)) {}

	std::string node(const std::string &name) const override { return dir_ + "/" + name; }
	int open(const char *path, int flags, unsigned int mode) const override
	{
		// O_CLOEXEC is added whatever the caller asked for, so a program executed later does not
		// inherit the descriptor.
		return ::open(path, flags | O_CLOEXEC, (mode_t)mode);
	}
	int close(int fd) const override { return ::close(fd); }
	int unlink(const char *path) const override { return ::unlink(path); }
	int ioctl(int fd, unsigned long cmd, void *arg) const override { return ::ioctl(fd, cmd, arg); }
	long pread(int fd, void *buf, size_t count, long long pos) const override
	{
		return (long)::pread64(fd, buf, count, (off64_t)pos);
	}
	long pwrite(int fd, const void *buf, size_t count, long long pos) const override
	{
		return (long)::pwrite64(fd, buf, count, (off64_t)pos);
	}
	// The bridge publishes block devices as regular files of their size.
	int device_size(int fd, unsigned long long *bytes) const override
	{
		struct stat st;
		if (fstat(fd, &st) != 0)
			return -1;
		if (S_ISREG(st.st_mode)) {
			*bytes = (unsigned long long)st.st_size;
			return 0;
		}
		// st_size says nothing about a block device's capacity, so the kernel is asked for it in
		// bytes.
		if (S_ISBLK(st.st_mode))
			return ::ioctl(fd, BLKGETSIZE64, bytes) ? -1 : 0;
		errno = ENOTBLK;
		return -1;
	}
	// The directory's device and inode: a mount of the bridge has its own.
	std::string instance() const override
	{
		struct stat st;
		char buf[64];
		if (stat(dir_.c_str(), &st) != 0)
			return "";
		// Device 0x2a and inode 0x1f give "bridge-2a-1f", which has no slash in it.
		snprintf(buf, sizeof(buf), "bridge-%llx-%llx", (unsigned long long)st.st_dev,
			 (unsigned long long)st.st_ino);
		return buf;
	}
	std::unique_ptr<sys_thread> start_thread(const std::string &name, std::function<void()> fn) const override
	{
		// Linux keeps 16 bytes for a thread name, the closing null included, which leaves 15.
		// prctl names the thread that calls it, hence the call inside the new thread, ahead of fn.
		std::string n = name.substr(0, 15);
		return std::make_unique<libc_thread>(std::thread([n, fn = std::move(fn)] {
			if (!n.empty())
				prctl(PR_SET_NAME, n.c_str(), 0, 0, 0);
			fn();
		}));
	}

private:
	std::string dir_;
};

} // namespace

std::unique_ptr<sys> libc_sys(const std::string &dir)
{
	return std::make_unique<libc>(dir);
}

} // namespace vlkagent
