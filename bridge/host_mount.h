#pragma once
// A real ext4 on a model partition, mounted on the host and plugged into
// the model: a loop device over the partition's bridge file, optionally a
// fresh mkfs.ext4 on it, the host mount, and the mount as the partition's
// super block (host_fs), so that the driver's freeze of the partition
// freezes the real file system. detach() undoes it in the reverse order:
// out of the model, umount, loop detached. Everything it makes on the host
// is in the run record until it is undone, so a clean-up after a signal
// finds it.

#include <functional>
#include <memory>
#include <string>

#include "bridge/host_fs.h"

namespace vlkbridge {

struct host_mount_options {
	std::string device;	// the model partition ("sda1")
	std::string file;	// its file in the bridge directory
	std::string mount_dir;	// an existing directory
	bool mkfs = false;	// make a fresh ext4 first (the partition's bytes go)
	int thaw_after_ms = 10000;
	std::function<void()> on_frozen;	// as in host_fs_options
	std::function<void(const std::string &)> log;
};

class host_mount {
public:
	host_mount();
	~host_mount();	// detaches
	host_mount(const host_mount &) = delete;
	host_mount &operator=(const host_mount &) = delete;

	// 0, or -errno with *err naming the step and its cause; then nothing
	// of it is left.
	int attach(const host_mount_options &o, std::string *err);
	// New writes end, the mount stays: remounted read-only, or, while a
	// file on it is open for writing, shut down (those writes fail with
	// EIO). Waits for a freeze under way to end first. 0 with *done saying
	// which, or -errno with *done the reason.
	int stop_writes(std::string *done);
	// 0 when all of it went; else -errno with *err (a step that failed is
	// still in the run record). A mount still busy after umount_ms is
	// detached lazily, said in *err with 0.
	int detach(std::string *err, int umount_ms = 30000);
	bool attached() const;

	host_fs &fs();
	const std::string &loop_path() const;

	struct impl;

private:
	std::unique_ptr<impl> p_;
};

} // namespace vlkbridge
