// Private files of vlkd.

#include "vlkd/private_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vlkd {

namespace {

// Creates, appends to, replaces and reads files so that a link or a stranger's file at the path is
// refused or removed, not followed. The files themselves are opened with O_NOFOLLOW and created
// with O_EXCL, and existing ones are checked on the open descriptor, so what was checked is what
// gets used. replace_private writes a temporary file made by create_private under a random_hex
// name. failed turns an errno into the text for *err and returns the -1 that several callers pass
// on.
int failed(std::string *err, const std::string &path, int e)
{
	*err = path + ": " + strerror(e);
	return -1;
}

// The directory to sync after a rename: "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives
// ".".
std::string dir_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string mode_text(mode_t m)
{
	char b[8];
	snprintf(b, sizeof(b), "%04o", (unsigned)(m & 07777));
	return b;
}

} // namespace

int create_private(const std::string &path, std::string *err)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return failed(err, path, errno);
	return fd;
}

int create_anew(const std::string &path, std::string *err)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == 0) {
		// lstat sees a link itself, and unlink then removes the link and not its target.
		if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
			*err = path + ": not a regular file";
			return -1;
		}
		if (unlink(path.c_str()) != 0)
			return failed(err, path, errno);
	}
	// O_EXCL makes this fail if something took the name after the unlink.
	return create_private(path, err);
}

int open_append(const std::string &path, bool *tightened, std::string *err)
{
	*tightened = false;
	// Goes round again only when the file was missing at the first open and there at the second.
	for (int tries = 0; tries < 3; tries++) {
		int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT) {
			fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
			if (fd < 0 && errno == EEXIST)
				continue; // made meanwhile: look at it again
			if (fd < 0)
				return failed(err, path, errno);
			return fd;
		}
		if (fd < 0)
			return failed(err, path, errno == ELOOP ? ELOOP : errno);
		struct stat st;
		if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
			close(fd);
			*err = path + ": not a regular file of ours";
			return -1;
		}
		// A mode of 0644 has 044 in common with 077, so the file is cut down to 0600.
		if (st.st_mode & 077) {
			if (fchmod(fd, st.st_mode & 0700) != 0) {
				int e = errno;
				close(fd);
				return failed(err, path, e);
			}
			*tightened = true;
		}
		return fd;
	}
	*err = path + ": made and removed again while we looked";
	return -1;
}

int replace_private(const std::string &path, const std::string &text, std::string *err)
{
	// Beside the target, so the rename stays within one file system and swaps the name atomically.
	std::string tmp = path + ".tmp-" + random_hex(8);
	int fd = create_private(tmp, err);
	if (fd < 0)
		return -1;
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A write of 0 bytes sets no errno, so EIO stands in.
			int e = n < 0 ? errno : EIO;
			close(fd);
			unlink(tmp.c_str());
			return failed(err, tmp, e);
		}
		done += (size_t)n;
	}
	// The data must be on disk before the rename, or a crash could leave the new name on missing
	// bytes.
	if (fsync(fd) != 0) {
		int e = errno;
		close(fd);
		unlink(tmp.c_str());
		return failed(err, tmp, e);
	}
	close(fd);
	if (rename(tmp.c_str(), path.c_str()) != 0) {
		int e = errno;
		unlink(tmp.c_str());
		return failed(err, path, e);
	}
	int dfd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// path already holds the new text here, so a failed directory sync is not reported.
	if (dfd >= 0) {
		fsync(dfd);
		close(dfd);
	}
	return 0;
}

int read_own(const std::string &path, std::string *out, std::string *err)
{
	out->clear();
	// O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO; the check below
	// then refuses it.
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0) {
		int e = errno;
		if (e == ENOENT)
			return -ENOENT;
		failed(err, path, e);
		return -e;
	}
	struct stat st;
	// 022 is the write permission of group and others: 0644 passes, 0664 is refused.
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
		close(fd);
		*err = path + " is not a file of ours that only we may write";
		return -EPERM;
	}
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int e = errno;
			close(fd);
			failed(err, path, e);
			return -e;
		}
		if (n == 0)
			break;
		out->append(buf, (size_t)n);
		// Exactly 1048576 bytes still pass; one more is refused.
		if (out->size() > (1u << 20)) {
			close(fd);
			*err = path + ": too large";
			return -EFBIG;
		}
	}
	close(fd);
	return 0;
}

std::string shared_image_problem(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0 || !(st.st_mode & 077))
		return "";
	return path + " is readable or writable by group or others (mode " + mode_text(st.st_mode) +
	       "), so they read or change the disk behind the driver's back: chmod 600 " + path +
	       " (or give --allow-shared-image)";
}

std::string random_hex(size_t n)
{
	std::string bytes(n, '\0');
	size_t got = 0;
	while (got < n) {
		ssize_t r = getrandom(bytes.data() + got, n - got, 0);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += (size_t)r;
	}
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (size_t i = 0; i < got; i++) {
		// High half first: the byte 0xaf becomes "af".
		hex += digits[(unsigned char)bytes[i] >> 4];
		hex += digits[(unsigned char)bytes[i] & 15];
	}
	return hex;
}

} // namespace vlkd
