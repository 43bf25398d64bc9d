#pragma once
// Where a restore writes: a new file, an existing one the user said to write
// over, or a device of a bridge directory (a bare-metal restore into a
// partition of the model). A device is refused while anything uses it, and
// when it is smaller than the image; whatever was written is read back and
// checked at the end.

#include <cstdint>
#include <functional>
#include <string>

#include "vlkbackup/repo/format.h"

namespace vlkbackup {

struct restore_target {
	int fd = -1;			// open for reading too, for the check
	bool sparse = false;		// a new (or emptied) file: zero chunks stay holes
	bool created = false;		// made by this restore: removed when it fails
	bool device = false;		// a device file of a bridge directory, or a block device
	unsigned major = 0, minor = 0;	// a bridge device's number
	uint64_t bytes = 0;		// a device's size
};

// Says why the device major:minor is in use (a snapshot session on it, a
// change collector of its own...), false when it is not.
using device_busy = std::function<bool(unsigned major, unsigned minor, std::string &why)>;

// Opens to for an image of image_bytes. 0, or -1 with err and nothing
// written. Never follows a symlink at to.
int open_restore_target(const std::string &to, bool force, uint64_t image_bytes, const device_busy &busy,
			restore_target &t, std::string &err);

// Reads the first s.size bytes of fd back and checks every chunk against the
// snapshot's ids. 0, or -1 with err naming the first chunk that differs.
// progress(done, total) in bytes.
int check_written(int fd, const repo::snapshot &s, std::string &err,
		  const std::function<void(uint64_t, uint64_t)> &progress = {});

// Where a device file or block device is mounted or attached (a mount of
// it, or of a loop device over it), "" when nowhere. Reads only the mount
// table and the loop devices' backing files, so a dead FUSE mount elsewhere
// cannot hold it up.
std::string device_in_use(const std::string &path);

} // namespace vlkbackup
