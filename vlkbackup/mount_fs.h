#pragma once
// A read-only FUSE directory of disk images, one folder per device with a
// file per backup point and a `latest` link to the newest, each read on
// demand through a function of its own. Only the user who mounts it gets in.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlkbackup {

struct image_file {
	std::string dir;		// the device ("sda1")
	std::string name;		// "2027-01-04T12:00:00Z.img"
	uint64_t size = 0;
	int64_t mtime = 0;		// the backup point's moment
	// Fills buf with len bytes at off (fewer only past the end): 0 and
	// got, or -errno (-EIO for a damaged chunk: never wrong bytes).
	std::function<int(char *buf, size_t len, uint64_t off, size_t &got)> read;
};

struct mount_options {
	// Lines for the user (a failed read, the unmount).
	std::function<void(const std::string &)> log;
	// Called once the directory is mounted and serving.
	std::function<void()> ready;
	// SIGINT, SIGTERM and SIGHUP unmount and return (the program's own use;
	// tests end the mount with fusermount3 -u instead).
	bool handle_signals = false;
};

// Mounts files at mountpoint (an existing empty directory) and serves them
// until the directory is unmounted (fusermount3 -u) or, with
// handle_signals, a signal comes; unmounts and returns 0. -1 with err when
// the mount cannot be made.
int serve_images(const std::string &mountpoint, std::vector<image_file> files, const mount_options &o,
		 std::string &err);

// The file name of a backup point taken at moment (UTC, ISO 8601).
std::string image_name(int64_t moment);

} // namespace vlkbackup
