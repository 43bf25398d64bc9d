#pragma once
// vlkbackup mount: a repository's backup points as disk images in a
// read-only FUSE directory, read from the repository on demand (each chunk
// checked against its id and decompressed, through a bounded cache), so that
// `mount -o loop,ro,noload DIR/sda1/latest /mnt` gives the file system as it
// was. Holds a shared lock for as long as it serves.

#include <functional>
#include <string>

namespace vlkbackup {

struct repo_mount_options {
	std::string device;		// only this device's points; "" all
	size_t cache_bytes = 256u << 20;
	std::function<void(const std::string &)> log;
	std::function<void()> ready;
	bool handle_signals = true;
};

// 0 after the directory was unmounted; -1 with err (and code: the exit code
// the command should give) when it could not serve.
int mount_repository(const std::string &spec, const std::string &dir, const repo_mount_options &o,
		     std::string &err, int &code);

} // namespace vlkbackup
