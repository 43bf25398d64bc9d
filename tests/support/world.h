#pragma once
// A test world in a few lines: a disk "sda" with two partitions, simfs
// mounted on sda1, the backup agent's process ("mox-agent") and an ordinary
// one ("user"), a temporary directory for cow files, and the driver loaded
// when the suite links it (vlk_module).
//
//   TEST(Snap, Works) {
//           vlktest::world w;                 // after boot, before shutdown
//           w.as_agent([&] { int fd = w.control(); ... });
//   }
//
// Or derive a fixture from vlktest::world_test. Everything the world made is
// undone when it goes away; a module that cannot be removed fails the test.

#include <functional>
#include <string>
#include <vector>

#include "kernel/drivers/simdisk.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/sched/sched.h"

#include <gtest/gtest.h>

namespace vlktest {

struct world_options {
	// Disk: 64 MiB, sda1 = sectors [2048, 63488), sda2 = [63488, 131072).
	ksim::simdisk_options disk = default_disk();
	bool mount = true;        // simfs on partition mount_part
	int mount_part = 1;
	// "vlkdriver" when the suite links it; empty: load nothing.
	const char *module = "vlkdriver";
	bool open_control = true; // the agent opens /dev/<module> (needs the module)

	static ksim::simdisk_options default_disk();
};

class world {
public:
	explicit world(const world_options &opt = world_options());
	~world();
	world(const world &) = delete;
	world &operator=(const world &) = delete;

	ksim::simdisk *disk = nullptr;
	ksim::simfs *fs = nullptr;        // 0 with mount off
	ksim::process *agent = nullptr;   // "mox-agent"
	ksim::process *user = nullptr;    // "user"
	std::string cow_dir;              // removed with everything in it
	bool module_loaded = false;       // this world loaded the module

	// Device number of the disk (0) or a partition.
	dev_t dev(int partno = 0) const { return disk->dev(partno); }
	// The agent's descriptor of the control device (-1 when not open).
	int control() const { return control_fd_; }
	// Opens /dev/<module> as the agent (if not yet) and returns the fd.
	int open_control();

	// Runs fn on a new thread of the agent (or user) process and waits.
	void as_agent(std::function<void()> fn) { ksim::run_as(agent, std::move(fn)); }
	void as_user(std::function<void()> fn) { ksim::run_as(user, std::move(fn)); }
	// Starts fn on a new thread of the agent (e.g. an I/O worker); join it.
	ksim::thread agent_thread(std::function<void()> fn) { return ksim::thread_start(agent, std::move(fn)); }
	ksim::thread user_thread(std::function<void()> fn) { return ksim::thread_start(user, std::move(fn)); }

	// Creates (truncates) a file in cow_dir and returns its host descriptor,
	// closed by the world at the end.
	int create_cow_file(const std::string &name, size_t size = 0);
	std::string cow_path(const std::string &name) const { return cow_dir + "/" + name; }

	// Undoes everything now (idempotent); the destructor calls it.
	void teardown();

private:
	world_options opt_;
	int control_fd_ = -1;
	std::vector<int> cow_fds_;
	bool down_ = false;
};

// A gtest fixture holding a default world.
class world_test : public testing::Test {
protected:
	world w;
};

} // namespace vlktest
