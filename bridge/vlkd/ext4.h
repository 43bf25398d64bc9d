#pragma once
// vlkd --ext4 PART:DIR: a real ext4 on one of vlkd's partitions, mounted on
// the host at DIR through a loop device over the partition's bridge file
// and plugged in as the partition's file system, so that a snapshot's
// freeze freezes it. With a record file, every freeze appends one JSON line
// with the size and checksum of every file below DIR, summed while the
// file system is frozen (the thaw waits for it), so that a test knows what
// a snapshot of that moment must hold.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace vlkd {

// "PART:DIR"; 0 or -1 with *err.
int parse_ext4(const std::string &arg, std::string *part, std::string *dir, std::string *err);

struct ext4_options {
	std::string device;	// "sda1"
	std::string file;	// its bridge file
	std::string mount_dir;
	bool mkfs = false;
	std::string record;	// "" for none
	std::function<void(const std::string &)> log;
};

class ext4_mount {
public:
	ext4_mount();
	~ext4_mount();
	ext4_mount(const ext4_mount &) = delete;
	ext4_mount &operator=(const ext4_mount &) = delete;

	// 0 or -1 with *err (one line); nothing of it is left then.
	int start(const ext4_options &o, std::string *err);
	// New writes end, the mount stays (read-only, or shut down while files
	// are open for writing on it). 0 with *done saying which; -1 with *done
	// the reason.
	int stop_writes(std::string *done);
	// 0 when everything went; else -1 with *err. A mount still busy after
	// umount_ms is detached lazily (logged).
	int stop(std::string *err, int umount_ms = 30000);
	bool running() const;
	std::string loop_path() const;

	struct impl;

private:
	std::unique_ptr<impl> p_;
};

} // namespace vlkd
