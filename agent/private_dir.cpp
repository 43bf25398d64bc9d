// Private directories and files made without following anyone's links.

#include "agent/private_dir.h"

#include "agent/errno_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vlkagent {

namespace {

// Keeps the permission, set-id and sticky bits and drops the file type: a directory's 040755
// becomes "0755".
std::string octal(mode_t m)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%04o", (unsigned)(m & 07777));
	return buf;
}

// Removes what is in the directory (files only: we make nothing deeper).
void empty_dir(int dfd)
{
	// closedir() closes the descriptor that fdopendir() was given, so the listing works on a copy
	// and dfd stays open for the caller.
	int fd = dup(dfd);
	if (fd < 0)
		return;
	DIR *d = fdopendir(fd);
	if (!d) {
		close(fd);
		return;
	}
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			unlinkat(dfd, e->d_name, 0);
	closedir(d);
}

} // namespace

std::string random_name(const std::string &prefix)
{
	unsigned char b[8];
	size_t got = 0;
	while (got < sizeof(b)) {
		ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	// Without the kernel's randomness O_EXCL still keeps us safe; the name
	// is then only harder to guess by the clock.
	if (got < sizeof(b)) {
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		unsigned long long v = (unsigned long long)ts.tv_nsec ^ ((unsigned long long)getpid() << 32);
		memcpy(b, &v, sizeof(b));
	}
	// Two digits per byte make 16 characters. The zero byte of each snprintf is overwritten by the
	// next pair, and the last one lands in hex[16].
	char hex[17];
	for (int i = 0; i < 8; i++)
		snprintf(hex + 2 * i, 3, "%02x", b[i]);
	return prefix + hex;
}

// Looks at the open descriptor, not the path, so the verdict holds for the very directory the
// caller goes on to use, even if the path is renamed meanwhile.
int check_shared_dir(int dirfd, const std::string &path, std::string &err)
{
	struct stat st;
	if (fstat(dirfd, &st) != 0) {
		err = "cannot look at " + path + ": " + errno_text(errno);
		return -1;
	}
	if (!S_ISDIR(st.st_mode)) {
		err = path + " is not a directory";
		return -1;
	}
	if (st.st_uid != 0 && st.st_uid != geteuid()) {
		err = path + " belongs to uid " + std::to_string(st.st_uid) +
		      ", neither root nor us: its owner could swap our files";
		return -1;
	}
	// Mode 1777, as /tmp usually has, passes; 0755 passes because only the owner may write; 0775
	// is refused.
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
		err = path + " (mode " + octal(st.st_mode) +
		      ") is writable by others without the sticky bit: they could move our files";
		return -1;
	}
	return 0;
}

int open_own_dir(const std::string &path, std::string &err)
{
	// A directory that already exists is accepted at this point, as its owner and mode are checked
	// below on the descriptor.
	if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
		err = "cannot make " + path + ": " + errno_text(errno);
		return -1;
	}
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		err = errno == ELOOP || errno == ENOTDIR ? path + " is not a directory of ours (a symlink?)"
							  : "cannot open " + path + ": " + errno_text(errno);
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		err = "cannot look at " + path + ": " + errno_text(errno);
		close(fd);
		return -1;
	}
	if (st.st_uid != geteuid()) {
		err = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to us";
		close(fd);
		return -1;
	}
	// Access of any kind for group or others is refused, reading included: 0750 fails, 0700
	// passes.
	if (st.st_mode & (S_IRWXG | S_IRWXO)) {
		err = path + " is open to others (mode " + octal(st.st_mode) + "): chmod 700 " + path;
		close(fd);
		return -1;
	}
	return fd;
}

int write_file_in(int dirfd, const std::string &dir_path, const std::string &name, const std::string &data,
		  std::string &err)
{
	// The data goes to a temporary name in the same directory, so that the rename at the end swaps
	// it in at one stroke and a reader sees the old contents or the new, not a half-written file.
	std::string tmp = random_name("." + name + ".");
	int fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		err = "cannot create a file in " + dir_path + ": " + errno_text(errno);
		return -1;
	}
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A write that returns 0 sets no errno, so ENOSPC stands in for it.
			err = "cannot write " + dir_path + "/" + name + ": " + errno_text(n < 0 ? errno : ENOSPC);
			close(fd);
			unlinkat(dirfd, tmp.c_str(), 0);
			return -1;
		}
		done += (size_t)n;
	}
	// Must precede the rename, or a crash could leave the final name on a file whose data had not
	// reached the disk.
	if (fsync(fd) != 0) {
		err = "cannot write " + dir_path + "/" + name + ": " + errno_text(errno);
		close(fd);
		unlinkat(dirfd, tmp.c_str(), 0);
		return -1;
	}
	close(fd);
	if (renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
		err = "cannot put " + dir_path + "/" + name + " in place: " + errno_text(errno);
		unlinkat(dirfd, tmp.c_str(), 0);
		return -1;
	}
	// Flushes the directory too, since the new name is kept there and not in the file.
	fsync(dirfd);
	return 0;
}

// out is untouched when the file cannot be opened, but may hold part of it after a read error. An
// empty file gives true and an empty out.
bool read_file_in(int dirfd, const std::string &name, std::string &out)
{
	int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	out.clear();
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		out.append(buf, (size_t)n);
	}
	close(fd);
	return true;
}

private_dir::~private_dir()
{
	remove();
}

int private_dir::make(const std::string &parent, const std::string &prefix, std::string &err)
{
	remove();
	int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (pfd < 0) {
		err = "cannot open the directory " + parent + ": " + errno_text(errno);
		return -1;
	}
	if (check_shared_dir(pfd, parent, err) != 0) {
		close(pfd);
		return -1;
	}
	// mkdir never follows a planted link: a name taken is EEXIST, and we
	// draw again.
	for (int tries = 0; tries < 16; tries++) {
		std::string name = random_name(prefix);
		if (mkdirat(pfd, name.c_str(), 0700) != 0) {
			if (errno == EEXIST)
				continue;
			err = "cannot make a directory in " + parent + ": " + errno_text(errno);
			close(pfd);
			return -1;
		}
		int fd = openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077)) {
			err = "the directory " + parent + "/" + name + " we made is not ours alone";
			if (fd >= 0)
				close(fd);
			close(pfd);
			return -1;
		}
		fd_ = fd;
		// Kept open so that remove() can delete the directory by name_ through it, without looking
		// up the parent's path again.
		parent_fd_ = pfd;
		name_ = name;
		path_ = parent + "/" + name;
		return 0;
	}
	err = "cannot find a free name in " + parent;
	close(pfd);
	return -1;
}

int private_dir::create(const std::string &prefix, int flags, std::string &path, std::string &err)
{
	if (fd_ < 0) {
		err = "no private directory";
		return -1;
	}
	for (int tries = 0; tries < 16; tries++) {
		std::string name = random_name(prefix);
		// O_EXCL turns a name already taken, even by a link, into EEXIST, so the file is new. The
		// caller owns the returned descriptor.
		int fd = openat(fd_, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd >= 0) {
			path = path_ + "/" + name;
			return fd;
		}
		if (errno != EEXIST) {
			err = "cannot create a file in " + path_ + ": " + errno_text(errno);
			return -1;
		}
	}
	err = "cannot find a free name in " + path_;
	return -1;
}

void private_dir::unlink(const std::string &path)
{
	// The slash is part of the comparison: with path_ /tmp/.vlk-1, the path /tmp/.vlk-1/a unlinks
	// a, while /tmp/.vlk-12/a is left alone.
	if (fd_ < 0 || path.compare(0, path_.size() + 1, path_ + "/") != 0)
		return;
	unlinkat(fd_, path.c_str() + path_.size() + 1, 0);
}

// The contents go first because AT_REMOVEDIR takes only an empty directory. Both descriptors end
// as -1, so a second call finds nothing to do; make() and the destructor may thus call it at any
// time.
void private_dir::remove()
{
	if (fd_ >= 0) {
		empty_dir(fd_);
		close(fd_);
		fd_ = -1;
	}
	if (parent_fd_ >= 0) {
		unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
		close(parent_fd_);
		parent_fd_ = -1;
	}
	name_.clear();
	path_.clear();
}

} // namespace vlkagent
