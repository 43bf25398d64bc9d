#pragma once
// vlkd --ext4 PART:DIR: a real ext4 on one of vlkd's partitions, mounted on
// the host at DIR through a loop device over the partition's bridge file
// and plugged in as the partition's file system, so that a snapshot's
// freeze freezes it. With a record file, every freeze appends one JSON line
// with the size and checksum of every file the ext4 held at that moment,
// summed after the thaw from a copy of the partition of that moment, so
// that a test knows what a snapshot of it must hold.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace ksim {
class simdisk;
struct simdisk_bio_record;
} // namespace ksim

namespace vlkd {

// "PART:DIR"; 0 or -1 with *err.
int parse_ext4(const std::string &arg, std::string *part, std::string *dir, std::string *err);

struct ext4_options {
	std::string device;	// "sda1"
	std::string file;	// its bridge file
	std::string mount_dir;
	bool mkfs = false;
	std::string record;	// "" for none
	// The partition on its disk, whose bytes of each freeze the record
	// keeps while the copy of that moment is made.
	ksim::simdisk *disk = nullptr;
	unsigned long long first_byte = 0, bytes = 0;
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
	// Every bio that reaches the partition's disk, before it is served.
	void on_bio(const ksim::simdisk *disk, const ksim::simdisk_bio_record &r);
	std::string loop_path() const;

	struct impl;

private:
	std::unique_ptr<impl> p_;
};

} // namespace vlkd
