// Host side of files: system headers only, see host.h.

#include "kernel/fs/host.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace ksim::host {

// Wraps host system calls so that a failure comes back as a negative errno in the result itself.
// Most calls go through res(), which reads errno straight after the call, before anything else can
// change it. The stat calls test for failure themselves and fill their outputs only on success.
// Nothing is retried, so short transfers and interrupted calls reach the caller.
static long res(long r)
{
	return r < 0 ? -errno : r;
}

int open_path(const char *path, int flags, unsigned int mode)
{
	return (int)res(::open(path, flags, (mode_t)mode));
}

int reserve_fd()
{
	return (int)res(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

int close_fd(int fd)
{
	return (int)res(::close(fd));
}

int dup_fd(int fd)
{
	// Takes the lowest free number and sets close-on-exec in the same step.
	return (int)res(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

int open_flags(int fd)
{
	return (int)res(::fcntl(fd, F_GETFL));
}

int access_of_flags(int flags)
{
	// The access mode is a small number, not a set of bits: O_RDONLY is 0 on Linux and could not
	// be found with a bit test.
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		return ACC_READ;
	case O_WRONLY:
		return ACC_WRITE;
	default:
		return ACC_READ | ACC_WRITE;
	}
}

int access_of(int fd)
{
	int fl = open_flags(fd);
	// An error must not be decoded as flags: -9 masked with 3 gives 3, which would read as both
	// directions.
	return fl < 0 ? fl : access_of_flags(fl);
}

long pread_fd(int fd, void *buf, unsigned long count, long long pos)
{
	// Reads at the given position without moving the descriptor's offset, which a dup shares with
	// the user's descriptor.
	return res(::pread(fd, buf, count, (off_t)pos));
}

long pwrite_fd(int fd, const void *buf, unsigned long count, long long pos)
{
	return res(::pwrite(fd, buf, count, (off_t)pos));
}

long read_fd(int fd, void *buf, unsigned long count)
{
	return res(::read(fd, buf, count));
}

long write_fd(int fd, const void *buf, unsigned long count)
{
	return res(::write(fd, buf, count));
}

long ioctl_fd(int fd, unsigned long cmd, unsigned long arg)
{
	return res(::ioctl(fd, cmd, arg));
}

int fsync_fd(int fd, int datasync)
{
	// fdatasync may leave out metadata, such as timestamps, that is not needed to read the data
	// back.
	return (int)res(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

long long size_of(int fd)
{
	struct stat st;
	if (::fstat(fd, &st))
		return -errno;
	return st.st_size;
}

int file_id(int fd, unsigned long long *dev, unsigned long long *ino)
{
	struct stat st;
	if (::fstat(fd, &st))
		return -errno;
	*dev = st.st_dev;
	*ino = st.st_ino;
	return 0;
}

int statfs_fd(int fd, statfs_result *out)
{
	struct statfs s;
	if (::fstatfs(fd, &s))
		return -errno;
	out->type = (long)s.f_type;
	out->bsize = (long)s.f_bsize;
	out->blocks = s.f_blocks;
	out->bfree = s.f_bfree;
	out->bavail = s.f_bavail;
	out->files = s.f_files;
	out->ffree = s.f_ffree;
	out->namelen = (long)s.f_namelen;
	out->frsize = (long)s.f_frsize;
	return 0;
}

void set_errno(int err)
{
	errno = err;
}

int get_errno()
{
	return errno;
}

} // namespace ksim::host
