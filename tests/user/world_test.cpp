// The shared test world builds and leaves nothing behind.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"
#include "tests/support/world.h"

namespace {

// Checks the shared test world from the outside: what it builds, what it reports as left open, and
// that its file system really writes to its disk. The cases let a world go out of scope and then
// look for remains, a directory or a live file. The two helper functions leak descriptors on
// purpose, so that the failure the world raises in its destructor can be caught and compared.
TEST(World, BuildsADiskAFileSystemAndTwoProcesses)
{
	// Kept outside the block, because the path is needed after the world is gone.
	std::string dir;
	{
		vlktest::world w;
		dir = w.cow_dir;
		ASSERT_NE(w.disk, nullptr);
		ASSERT_NE(w.fs, nullptr);
		EXPECT_EQ(w.fs->dev(), w.dev(1));
		EXPECT_FALSE(w.module_loaded) << "this suite does not link the driver";
		EXPECT_EQ(w.control(), -1);
		EXPECT_TRUE(std::filesystem::is_directory(dir));

		int cow = w.create_cow_file("a.cow", 1 << 20);
		ASSERT_GE(cow, 0);
		w.as_agent([&] {
			EXPECT_STREQ(current->comm, "mox-agent");
			// cow is a host descriptor, yet fget finds a file for it inside the agent.
			struct file *f = fget(cow);
			ASSERT_NE(f, nullptr);
			struct kstatfs st;
			EXPECT_EQ(vfs_statfs(f->f_dentry, &st), 0);
			fput(f);
			int fd = sys_open("/dev/sda2", O_RDONLY);
			EXPECT_GE(fd, 0);
			char buf[512];
			EXPECT_EQ(sys_pread64(fd, buf, sizeof(buf), 0), 512);
			// Only the sda2 node counts; the cow file is still open but is no device node.
			EXPECT_EQ(ksim::process_open_nodes(ksim::current_process()), 1);
			EXPECT_EQ(sys_close(fd), 0);
		});
		w.as_user([&] { EXPECT_STREQ(current->comm, "user"); });
		pid_t worker_tgid = 0;
		ksim::thread t = w.agent_thread([&] { worker_tgid = current->tgid; });
		t.join();
		// The worker is a thread of the agent, so its tgid is the agent's pid.
		EXPECT_EQ(worker_tgid, w.agent->pid);
		EXPECT_EQ(ksim::process_open_nodes(w.agent), 0);
	}
	EXPECT_FALSE(std::filesystem::exists(dir));
	EXPECT_EQ(ksim::files_alive(), 0);
}

void agent_leaves_a_node_open()
{
	vlktest::world w;
	w.as_agent([] { sys_open("/dev/sda2", O_RDONLY); });
}

void user_leaves_two_nodes_open()
{
	vlktest::world w;
	w.as_user([] {
		sys_open("/dev/sda1", O_RDONLY);
		sys_open("/dev/sda", O_RDONLY);
	});
}

// Descriptors a process still holds at the end are the case's leak: the
// world closes them, and says so.
TEST(World, ReportsNodesLeftOpen)
{
	// The world has to die inside the statement, as its destructor raises the expected failure.
	EXPECT_NONFATAL_FAILURE(agent_leaves_a_node_open(),
				"the mox-agent process still holds 1 device node descriptor(s) at the end of the case: sda2");
	// The text stops before the names, so their order does not matter.
	EXPECT_NONFATAL_FAILURE(user_leaves_two_nodes_open(),
				"the user process still holds 2 device node descriptor(s) at the end of the case: ");
	EXPECT_EQ(ksim::files_alive(), 0);
}

class WorldFixture : public vlktest::world_test {};

TEST_F(WorldFixture, WritesThroughTheMountedFileSystemReachTheDisk)
{
	char block[4096];
	ksim::simfs_pattern_fill(block, 3, 1);
	ASSERT_EQ(w.fs->write(3 * 4096, block, sizeof(block)), (long)sizeof(block));
	// The read below goes to the disk directly, so the block must have left the file system first.
	ASSERT_EQ(w.fs->flush(), 0);
	char back[4096];
	// Block 3 of sda1 is at byte 1048576 + 12288 = 1060864 of the disk.
	w.disk->read(2048ull * 512 + 3 * 4096, back, sizeof(back));
	unsigned long long gen = 0;
	EXPECT_TRUE(ksim::simfs_pattern_check(back, 3, &gen));
	EXPECT_EQ(gen, 1u);
}

} // namespace
