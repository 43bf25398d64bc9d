#pragma once
// The host calls behind files and system calls. Plain C types only: this is
// the one place where kernel types and the host's headers would meet, so the
// implementation sees no kernel header and the callers no host header.
// Every call returns the result or -errno.

namespace ksim::host {

enum { ACC_READ = 1, ACC_WRITE = 2 };

int open_path(const char *path, int flags, unsigned int mode);
int reserve_fd();                 // a real descriptor number (of /dev/null)
int close_fd(int fd);
int dup_fd(int fd);               // close-on-exec
int access_of(int fd);            // ACC_READ | ACC_WRITE of the open file, or -errno
int open_flags(int fd);
int access_of_flags(int flags);
long pread_fd(int fd, void *buf, unsigned long count, long long pos);
long pwrite_fd(int fd, const void *buf, unsigned long count, long long pos);
long read_fd(int fd, void *buf, unsigned long count);
long write_fd(int fd, const void *buf, unsigned long count);
long ioctl_fd(int fd, unsigned long cmd, unsigned long arg);
int fsync_fd(int fd, int datasync);
long long size_of(int fd);
// Identity of the host file behind fd.
int file_id(int fd, unsigned long long *dev, unsigned long long *ino);

struct statfs_result {
	long type;
	long bsize;
	unsigned long long blocks, bfree, bavail, files, ffree;
	long namelen;
	long frsize;
};
int statfs_fd(int fd, statfs_result *out);

// Sets the calling thread's errno.
void set_errno(int err);
int get_errno();

} // namespace ksim::host
