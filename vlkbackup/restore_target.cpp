// The restore's target, opened with O_NOFOLLOW and checked before the first
// byte goes out.

#include "vlkbackup/restore_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vlkbackup {

namespace {

// Checks and opens the place a restore writes to, then reads the result back.
// open_restore_target() sorts out what the path is and refuses whatever is in use, too small or
// not to be overwritten; device_in_use() answers part of that from the mount table and the loop
// devices in sysfs. After the data is written, check_written() compares it with the snapshot's ids
// on the same descriptor, which is why targets are opened for reading as well.
std::string text_of(int e)
{
	return strerror(e);
}

// A path that does not resolve comes back unchanged, so callers always have something to compare.
std::string real(const std::string &p)
{
	char buf[PATH_MAX];
	return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

std::string first_line(const std::string &path)
{
	std::ifstream f(path);
	std::string l;
	std::getline(f, l);
	return l;
}

// The backing file of every loop device: loopN -> file.
std::vector<std::pair<std::string, std::string>> loops()
{
	std::vector<std::pair<std::string, std::string>> out;
	DIR *d = opendir("/sys/block");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		if (strncmp(e->d_name, "loop", 4) != 0)
			continue;
		std::string f = first_line(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
		// A loop device with nothing attached gives an empty line and is left out.
		if (!f.empty())
			out.emplace_back(std::string("/dev/") + e->d_name, f);
	}
	closedir(d);
	return out;
}

// Mount sources with their mount points, from the mount table alone.
std::vector<std::pair<std::string, std::string>> mounts()
{
	std::vector<std::pair<std::string, std::string>> out;
	std::ifstream f("/proc/self/mountinfo");
	std::string line;
	while (std::getline(f, line)) {
		std::istringstream in(line);
		std::vector<std::string> w;
		for (std::string x; in >> x;)
			w.push_back(x);
		// The number of optional fields before "-" varies, so the source is found from the dash.
		// In "25 1 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw" the dash is word 7, the source
		// word 9 and the mount point word 4.
		size_t dash = 0;
		while (dash < w.size() && w[dash] != "-")
			dash++;
		if (w.size() > 4 && dash + 2 < w.size())
			out.emplace_back(w[dash + 2], w[4]);
	}
	return out;
}

} // namespace

// Both the given and the resolved path are compared, since the tables may hold either. A loop
// device over the file counts as use even when it is not mounted.
std::string device_in_use(const std::string &path)
{
	std::string p = real(path);
	auto ms = mounts();
	for (auto &[src, at] : ms)
		if (src == p || src == path)
			return "mounted on " + at;
	for (auto &[dev, file] : loops()) {
		if (file != p && file != path)
			continue;
		for (auto &[src, at] : ms)
			if (src == dev)
				return "mounted on " + at + " through " + dev;
		return "attached to " + dev;
	}
	return "";
}

int open_restore_target(const std::string &to, bool force, uint64_t image_bytes, const device_busy &busy,
			restore_target &t, std::string &err)
{
	t = restore_target();
	struct stat st;
	// lstat, so that a symbolic link is seen as itself and refused below, dangling ones included.
	if (lstat(to.c_str(), &st) != 0) {
		if (errno != ENOENT) {
			err = "cannot look at " + to + ": " + text_of(errno);
			return -1;
		}
		// O_EXCL makes this fail if something has appeared at the path since the lstat.
		t.fd = open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (t.fd < 0) {
			err = "cannot create " + to + ": " + text_of(errno);
			return -1;
		}
		t.sparse = t.created = true;
		return 0;
	}
	if (S_ISLNK(st.st_mode)) {
		err = to + " is a symbolic link: give the file or device it names";
		return -1;
	}
	if (S_ISDIR(st.st_mode)) {
		err = to + " is a directory";
		return -1;
	}
	char devno[64] = {0};
	// A bridge device is a regular file whose attribute holds its number as text: "8:3" gives
	// major 8, minor 3. One byte is held back so the text stays terminated.
	bool bridge_device = S_ISREG(st.st_mode) && getxattr(to.c_str(), "user.vlk.dev", devno, sizeof(devno) - 1) > 0;
	t.device = bridge_device || S_ISBLK(st.st_mode);
	if (!t.device && !S_ISREG(st.st_mode)) {
		err = to + " is neither a file nor a device";
		return -1;
	}
	if (!force) {
		err = to + " exists: give --force to write over it";
		return -1;
	}
	if (t.device) {
		std::string use = device_in_use(to);
		if (!use.empty()) {
			err = to + " is in use (" + use + "): unmount it first";
			return -1;
		}
		if (bridge_device) {
			if (sscanf(devno, "%u:%u", &t.major, &t.minor) != 2) {
				err = to + " carries a device number that does not read: \"" + devno + "\"";
				return -1;
			}
			std::string why;
			if (busy && busy(t.major, t.minor, why)) {
				err = to + " is in use (" + why + ")";
				return -1;
			}
		}
	}
	// Truncation happens in the open itself, so the refusals above have to come first to leave an
	// existing file's contents alone. A device is never truncated.
	int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (t.device ? 0 : O_TRUNC);
	t.fd = open(to.c_str(), flags);
	if (t.fd < 0) {
		err = "cannot open " + to + ": " + text_of(errno);
		return -1;
	}
	if (t.device) {
		uint64_t size = 0;
		if (S_ISBLK(st.st_mode)) {
			// A size that cannot be read counts as 0, which refuses the device for any image that
			// is not empty.
			if (ioctl(t.fd, BLKGETSIZE64, &size) != 0)
				size = 0;
		} else {
			size = (uint64_t)st.st_size;
		}
		t.bytes = size;
		if (size < image_bytes) {
			close(t.fd);
			t.fd = -1;
			err = to + " has " + std::to_string(size) + " bytes, fewer than the image's " + std::to_string(image_bytes);
			return -1;
		}
	} else {
		t.sparse = true;	// emptied by O_TRUNC
	}
	return 0;
}

int check_written(int fd, const repo::snapshot &s, std::string &err, const std::function<void(uint64_t, uint64_t)> &progress)
{
	// Has to be a whole multiple of the snapshot's chunk size, because each chunk is checked
	// within a single buffer.
	constexpr size_t STEP = 16u << 20;
	std::vector<char> buf(STEP);
	uint64_t total = s.size;
	uint64_t cs = s.chunk_size;
	for (uint64_t off = 0; off < total; off += STEP) {
		size_t len = (size_t)std::min<uint64_t>(STEP, total - off);
		size_t got = 0;
		while (got < len) {
			ssize_t r = pread(fd, buf.data() + got, len - got, (off_t)(off + got));
			if (r < 0 && errno == EINTR)
				continue;
			// Zero bytes means the target ends before s.size, which is a failure too.
			if (r <= 0) {
				err = "cannot read back what was written at byte " + std::to_string(off + got) + ": " +
				      (r < 0 ? text_of(errno) : "it ends there");
				return -1;
			}
			got += (size_t)r;
		}
		// With 4 MiB chunks and off at 16 MiB, n runs from 4 to 7, at 0, 4, 8 and 12 MiB in the
		// buffer. The image's last chunk may be shorter, as chunk_len() tells.
		for (uint64_t n = off / cs; n * cs < off + len; n++) {
			size_t at = (size_t)(n * cs - off), l = s.chunk_len(n);
			repo::chunk_id want = s.chunks[n];
			bool ok;
			// A zero id marks a chunk of zeros and is no hash of it, so the bytes themselves are
			// checked.
			if (repo::is_zero_id(want)) {
				ok = true;
				for (size_t i = 0; i < l && ok; i++)
					ok = buf[at + i] == 0;
			} else {
				ok = repo::sha256(buf.data() + at, l) == want;
			}
			if (!ok) {
				err = "chunk " + std::to_string(n) + " reads back different from " + repo::hex(want) +
				      " after the restore";
				return -1;
			}
		}
		if (progress)
			progress(off + len, total);
	}
	return 0;
}

} // namespace vlkbackup
