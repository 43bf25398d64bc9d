// The model's whole host boundary: every facility the kernel model takes from
// the machine it runs on (threads and their waiting, clocks, memory, files,
// other host processes' memory and descriptors, the terminal) is one entry of
// this table. Every other model file builds on it and includes no host
// header of its own (tests/host checks that).
//
// Plain C types only, so the implementation (kernel/host/posix.cpp) sees no
// kernel header and the model sees no host header. Calls that can fail
// return the result or -errno.
//
// The C++ forms of the waiting primitives and of host threads are in
// kernel/host/sync.h; both are built on this table.
#pragma once

namespace ksim::host {

enum { ACC_READ = 1, ACC_WRITE = 2 };

// The few O_* values the model itself opens files with (Linux fixes them;
// posix.cpp checks they are the host's).
enum : int { OPEN_RDWR = 02, OPEN_CREAT = 0100, OPEN_CLOEXEC = 02000000 };

struct statfs_result {
	long type;
	long bsize;
	unsigned long long blocks, bfree, bavail, files, ffree;
	long namelen;
	long frsize;
};

// One buffer of a scattered transfer (the host's struct iovec; posix.cpp
// checks the layout).
struct io_vec {
	void *base;
	unsigned long len;
};

struct operations {
	// Clocks, in nanoseconds: monotonic since an arbitrary start, and the
	// wall clock since the epoch.
	long long (*monotonic_ns)(void);
	long long (*realtime_ns)(void);

	// Threads. create starts fn(arg) on a new host thread and stores its
	// handle; join waits for it, detach lets it run on alone.
	int (*thread_create)(void (*fn)(void *), void *arg, unsigned long *handle);
	void (*thread_join)(unsigned long handle);
	void (*thread_detach)(unsigned long handle);
	void (*thread_yield)(void);
	void (*sleep_ns)(long long ns);
	// Waiting on a word of memory: word_wait sleeps while *word still
	// holds expected, up to ns (negative: no limit), until word_wake
	// (which wakes every waiter of the word) or spuriously.
	void (*word_wait)(int *word, int expected, long long ns);
	void (*word_wake)(int *word);
	// Processors online, and the load average of the last minute (-1
	// when unknown).
	int (*cpus)(void);
	double (*load)(void);
	// Timed waits of the calling thread end this near their deadline
	// (the host's timer slack).
	void (*set_timer_slack)(unsigned long ns);
	// Host ids of this process and the calling thread.
	int (*getpid)(void);
	int (*gettid)(void);

	// Memory. alloc: size bytes aligned to align (a power of two; 0 for
	// the default), free: what alloc gave. map: zeroed, page-aligned,
	// readable and writable pages; protect changes their access
	// (ACC_READ | ACC_WRITE, 0 for none).
	void *(*mem_alloc)(unsigned long size, unsigned long align);
	void (*mem_free)(void *p);
	void *(*map)(unsigned long bytes);
	int (*protect)(void *p, unsigned long bytes, int access);
	void (*unmap)(void *p, unsigned long bytes);
	// Gives the host the memory of mapped pages back while they stay
	// mapped (they read as zeroes on their next use).
	void (*discard)(void *p, unsigned long bytes);
	// Returns what the host heap keeps of freed memory.
	void (*mem_trim)(void);

	// Files: descriptors of this host process. Flags are the host's O_*.
	int (*open)(const char *path, int flags, unsigned int mode);
	int (*reserve_fd)(void);          // a real descriptor number (of /dev/null)
	int (*close)(int fd);
	int (*dup)(int fd);               // close-on-exec
	int (*open_flags)(int fd);
	long (*pread)(int fd, void *buf, unsigned long count, long long pos);
	long (*pwrite)(int fd, const void *buf, unsigned long count, long long pos);
	// Scattered buffers moved at pos in one call (iov: n of them).
	long (*preadv)(int fd, const io_vec *iov, int n, long long pos);
	long (*pwritev)(int fd, const io_vec *iov, int n, long long pos);
	long (*read)(int fd, void *buf, unsigned long count);
	long (*write)(int fd, const void *buf, unsigned long count);
	long (*ioctl)(int fd, unsigned long cmd, unsigned long arg);
	int (*fsync)(int fd, int datasync);
	int (*truncate)(int fd, long long size);
	long long (*size_of)(int fd);
	int (*file_id)(int fd, unsigned long long *dev, unsigned long long *ino);
	int (*statfs)(int fd, statfs_result *out);

	// Memory and descriptors of a host process (ours included) by pid:
	// the bytes moved, stopping at the first address that is unmapped or
	// lacks the access (-errno when nothing moved for another reason,
	// -EPERM/-ENOSYS where such copies are not allowed at all).
	long (*process_read)(int pid, void *local, unsigned long remote, unsigned long n);
	long (*process_write)(int pid, unsigned long remote, const void *local, unsigned long n);
	// Copies n bytes inside this process, stopping at the first address
	// that faults, without process_vm_* (through a pipe, page by page):
	// the bytes moved.
	long (*local_copy)(void *dst, const void *src, unsigned long n);
	// The same with no system call: an ordinary copy whose faults the host
	// recovers from (as the kernel's exception table does), stopping at
	// the first byte that faults. -ENOSYS where that is not available.
	long (*fault_copy)(void *dst, const void *src, unsigned long n);
	// A descriptor of the process that stays valid while it lives
	// (pidfd_open), and a close-on-exec copy in this process of its
	// descriptor fd (pidfd_getfd).
	int (*process_open)(int pid);
	int (*process_getfd)(int pidfd, int fd);
	// 1 once the process of a process_open descriptor has ended.
	int (*process_exited)(int pidfd);
	// Reads a small text file (a /proc entry) into buf, NUL-terminated;
	// the length, or -errno.
	long (*read_text)(const char *path, char *buf, unsigned long size);

	// The calling thread's return addresses, innermost first (the first
	// in the caller): how many were stored in frames (at most n).
	int (*backtrace)(void **frames, int n);
	// The same with the stack address where each of those frames ends (its
	// canonical frame address), for stack use per frame.
	int (*stack_frames)(void **frames, unsigned long *cfas, int n);

	// The terminal, the environment, the end.
	void (*print)(const char *s, unsigned long n); // to standard error
	const char *(*getenv)(const char *name);
	// Neither returns (an attribute of functions, not of pointers to them).
	void (*panic)(void);
	// Ends the program at once with this exit code (standard output and
	// error flushed, no destructors run).
	void (*exit_now)(int code);

	int (*get_errno)(void);
	void (*set_errno)(int err);
};

// The host the model runs on.
extern const operations *const ops;

// Short forms of the file calls, as the model's files use them.
inline int open_path(const char *path, int flags, unsigned int mode) { return ops->open(path, flags, mode); }
inline int reserve_fd() { return ops->reserve_fd(); }
inline int close_fd(int fd) { return ops->close(fd); }
inline int dup_fd(int fd) { return ops->dup(fd); }
inline int open_flags(int fd) { return ops->open_flags(fd); }
inline long pread_fd(int fd, void *buf, unsigned long count, long long pos) { return ops->pread(fd, buf, count, pos); }
inline long pwrite_fd(int fd, const void *buf, unsigned long count, long long pos) { return ops->pwrite(fd, buf, count, pos); }
inline long preadv_fd(int fd, const io_vec *iov, int n, long long pos) { return ops->preadv(fd, iov, n, pos); }
inline long pwritev_fd(int fd, const io_vec *iov, int n, long long pos) { return ops->pwritev(fd, iov, n, pos); }
inline long read_fd(int fd, void *buf, unsigned long count) { return ops->read(fd, buf, count); }
inline long write_fd(int fd, const void *buf, unsigned long count) { return ops->write(fd, buf, count); }
inline long ioctl_fd(int fd, unsigned long cmd, unsigned long arg) { return ops->ioctl(fd, cmd, arg); }
inline int fsync_fd(int fd, int datasync) { return ops->fsync(fd, datasync); }
inline long long size_of(int fd) { return ops->size_of(fd); }
inline int file_id(int fd, unsigned long long *dev, unsigned long long *ino) { return ops->file_id(fd, dev, ino); }
inline int statfs_fd(int fd, statfs_result *out) { return ops->statfs(fd, out); }
inline void set_errno(int err) { ops->set_errno(err); }
inline int get_errno() { return ops->get_errno(); }

// ACC_* of open flags (the host's O_ACCMODE values, which Linux fixes).
inline int access_of_flags(int flags)
{
	switch (flags & 3) {
	case 0:
		return ACC_READ;
	case 1:
		return ACC_WRITE;
	default:
		return ACC_READ | ACC_WRITE;
	}
}
inline int access_of(int fd)
{
	int fl = open_flags(fd);
	return fl < 0 ? fl : access_of_flags(fl);
}

// Zeroed heap memory of the model's own (freed with ops->mem_free).
inline void *zalloc(unsigned long size)
{
	void *p = ops->mem_alloc(size, 0);
	if (p)
		__builtin_memset(p, 0, size);
	return p;
}

inline long long monotonic_ns() { return ops->monotonic_ns(); }
inline long long realtime_ns() { return ops->realtime_ns(); }
inline void yield() { ops->thread_yield(); }
inline void sleep_ns(long long ns) { ops->sleep_ns(ns); }

} // namespace ksim::host
