#pragma once
// Files nobody else can plant, read or redirect.
//
// Every file the agent and its tools make goes into a directory that is the
// caller's alone: made here with mode 0700 and a random name inside a parent
// that may be shared, or a directory of the caller's own (a state or run
// directory) that is checked before use. Files are created in it with
// O_CREAT|O_EXCL|O_NOFOLLOW and random names, relative to the directory's
// descriptor, so no name on the way can be swapped once it is open. These
// are host files whichever system calls reach the driver: the model takes a
// host descriptor as it is.

#include <string>

namespace vlkagent {

// prefix followed by 16 random hex digits.
std::string random_name(const std::string &prefix);

// 0 when a directory others may share is safe to make a private directory
// in: owned by root or the caller, and writable by nobody else unless it
// has the sticky bit (then no one else can move our entries). Else -1 and
// why, naming path.
int check_shared_dir(int dirfd, const std::string &path, std::string &err);

// A directory of the caller's own, mode 0700: made when missing, refused
// when it is a symlink, another's, or open to group or others.
// The descriptor (O_DIRECTORY), or -1 with err.
int open_own_dir(const std::string &path, std::string &err);

// Writes data to name in the directory, whole and on disk, through a new
// file of a random name renamed over name: a reader sees the old or the
// new contents, never part of either.
int write_file_in(int dirfd, const std::string &dir_path, const std::string &name, const std::string &data,
		  std::string &err);
// The file's contents, or false (a symlink is not followed).
bool read_file_in(int dirfd, const std::string &name, std::string &out);

// A fresh 0700 directory of a random name in a (checked) parent, removed
// with everything in it by remove() or the destructor.
class private_dir {
public:
	private_dir() = default;
	~private_dir();
	private_dir(const private_dir &) = delete;
	private_dir &operator=(const private_dir &) = delete;

	int make(const std::string &parent, const std::string &prefix, std::string &err);
	// A new file in it: O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600, a
	// random name beginning with prefix. The descriptor, its path in path.
	int create(const std::string &prefix, int flags, std::string &path, std::string &err);
	// Drops one of its files by the name create gave.
	void unlink(const std::string &path);
	void remove();
	int fd() const { return fd_; }
	const std::string &path() const { return path_; }

private:
	int fd_ = -1;
	int parent_fd_ = -1;
	std::string name_, path_;
};

} // namespace vlkagent
