#pragma once
// The system calls that user space (tests, the agent) makes, in their POSIX
// shapes: a failure returns -1 with errno set, anything else the result.
// Flags are the host's O_* values. (long is ssize_t, long long off_t.)
//
// "/dev/<name>" opens a registered character device by its name or a block
// device (disk, partition, snapshot device) by its name; every other path is
// a host file. "/dev/block/<major>:<minor>" opens a block device by number,
// also one whose disk is gone but which is still held open (a stale node).
// Node descriptors reserve a real host descriptor number, so they never
// collide with host descriptors and either kind can be given to fget().
// A node descriptor belongs to the process that opened it.

#include <cstddef>

int sys_open(const char *path, int flags, unsigned int mode = 0);
int sys_close(int fd);

// A negative result of the device's ioctl comes back as -1 with errno set to
// its negation (-255 gives errno 255); other results are returned as they are.
int sys_ioctl(int fd, unsigned long cmd, unsigned long arg);
template <class T>
inline int sys_ioctl(int fd, unsigned long cmd, T *arg)
{
	return sys_ioctl(fd, cmd, (unsigned long)arg);
}

// The ready events of a device-node descriptor now (POLLIN, POLLOUT, ...),
// its poll operation asked without a wait; a device without one is ready
// for both. -1 with errno EBADF when fd is no node descriptor of ours.
int sys_poll_events(int fd);

long sys_read(int fd, void *buf, size_t count);
long sys_write(int fd, const void *buf, size_t count);
long sys_pread64(int fd, void *buf, size_t count, long long pos);
long sys_pwrite64(int fd, const void *buf, size_t count, long long pos);
