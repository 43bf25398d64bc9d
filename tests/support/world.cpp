// The test world: see world.h.

#include "tests/support/world.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kernel/module/module.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

namespace vlktest {

// Builds a simulated machine for one test case and takes it apart again. The constructor makes the
// processes and the cow directory, then the disk, the file system on it, the module and the
// agent's control descriptor. A step that fails is reported to gtest, and the members left null or
// false tell teardown() what there is to undo. teardown() closes descriptors first, then removes
// the module, the file system and the disk, each before what it rests on.
ksim::simdisk_options world_options::default_disk()
{
	ksim::simdisk_options d;
	d.name = "sda";
	d.major = 8;
	d.minors = 16;
	d.sectors = 131072;
	// Number, first sector and length: 2048 + 61440 = 63488, where the second starts, and 63488 +
	// 67584 = 131072, the end of the disk.
	d.partitions = {{1, 2048, 61440}, {2, 63488, 67584}};
	return d;
}

world::world(const world_options &opt) : opt_(opt)
{
	agent = ksim::process_create("mox-agent");
	user = ksim::process_create("user");
	char tmpl[] = "/tmp/vlk_world_XXXXXX";
	if (mkdtemp(tmpl))
		cow_dir = tmpl;
	else
		ADD_FAILURE() << "no temporary directory";

	disk = ksim::simdisk::create(opt_.disk);
	if (!disk) {
		ADD_FAILURE() << "could not create disk " << opt_.disk.name;
		return;
	}
	if (opt_.mount) {
		int err = 0;
		fs = ksim::simfs_mount(disk->dev(opt_.mount_part), &err);
		if (!fs)
			ADD_FAILURE() << "simfs mount failed: " << err;
	}
	// In a suite that does not link the module, module_info finds nothing and the load is passed
	// over without a failure.
	if (opt_.module && *opt_.module && ksim::module_info(opt_.module)) {
		int r = ksim::insmod(opt_.module);
		if (r)
			ADD_FAILURE() << "insmod " << opt_.module << ": " << r;
		else
			module_loaded = true;
		if (module_loaded && opt_.open_control && open_control() < 0)
			ADD_FAILURE() << "could not open /dev/" << opt_.module;
	}
}

world::~world()
{
	teardown();
}

int world::open_control()
{
	if (control_fd_ >= 0)
		return control_fd_;
	std::string path = std::string("/dev/") + (opt_.module ? opt_.module : "");
	// Opened as the agent, so the descriptor is the agent's and teardown() has to close it as the
	// agent too.
	as_agent([&] { control_fd_ = sys_open(path.c_str(), O_RDWR); });
	return control_fd_;
}

int world::create_cow_file(const std::string &name, size_t size)
{
	int fd = open(cow_path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		ADD_FAILURE() << "cannot create " << cow_path(name);
		return -1;
	}
	if (size && ftruncate(fd, (off_t)size))
		ADD_FAILURE() << "cannot size " << cow_path(name);
	cow_fds_.push_back(fd);
	return fd;
}

void world::teardown()
{
	if (down_)
		return;
	down_ = true;
	// Closed ahead of the leak check, which would otherwise count the world's own descriptor.
	if (control_fd_ >= 0) {
		int fd = control_fd_;
		as_agent([fd] { sys_close(fd); });
		control_fd_ = -1;
	}
	// What a process still holds open at the end is a leak of the case: its
	// exit closes it here, but a real agent would have kept it.
	for (ksim::process *p : {agent, user}) {
		if (!p)
			continue;
		std::vector<std::string> open = ksim::process_open_node_names(p);
		if (!open.empty()) {
			std::string names;
			for (const std::string &n : open)
				names += (names.empty() ? "" : ", ") + n;
			ADD_FAILURE() << "the " << p->comm << " process still holds " << open.size()
				      << " device node descriptor(s) at the end of the case: " << names;
		}
		ksim::process_close_files(p);
	}
	// Only after both processes gave up their files: an open node of the module would make rmmod
	// fail with -EBUSY.
	if (module_loaded) {
		int r = ksim::rmmod(opt_.module);
		EXPECT_EQ(r, 0) << "rmmod " << opt_.module;
		module_loaded = false;
	}
	if (fs) {
		ksim::simfs_umount(fs);
		fs = nullptr;
	}
	if (disk) {
		disk->destroy();
		disk = nullptr;
	}
	for (int fd : cow_fds_)
		close(fd);
	cow_fds_.clear();
	if (!cow_dir.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(cow_dir, ec);
	}
}

} // namespace vlktest
