// The world loads the driver and opens its control device as the agent.

#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "backupdriver/vlkdriver.h"
#include "kernel/errno.h"
#include "kernel/module/module.h"
#include "kernel/user/syscalls.h"
#include "tests/support/world.h"

namespace {

// Has a test world load the driver and sends control commands as its agent process. Version
// numbers and the errno values of refused commands must match exactly. While the world holds its
// control descriptor the module cannot be unloaded; without one, rmmod succeeds.
TEST(WorldWithDriver, AgentTalksToTheControlDevice)
{
	vlktest::world w;
	ASSERT_TRUE(w.module_loaded);
	ASSERT_GE(w.control(), 0);
	w.as_agent([&] {
		struct version_info vi = {};
		EXPECT_EQ(sys_ioctl(w.control(), VLK_GET_VERSION, &vi), 0);
		EXPECT_EQ(vi.major, 4u);
		EXPECT_EQ(vi.minor, 6u);
		EXPECT_EQ(vi.maint, 0u);
		EXPECT_EQ(vi.build, 27u);

		errno = 0;
		EXPECT_EQ(sys_ioctl(w.control(), 0x40082a18, &vi), -1) << "number 24 is no command";
		EXPECT_EQ(errno, 1);
		errno = 0;
		EXPECT_EQ(sys_ioctl(w.control(), VLK_START_VK, 0), -1);
		EXPECT_EQ(errno, 255);
	});
	EXPECT_EQ(ksim::rmmod("vlkdriver"), -EBUSY) << "the control handle pins the module";
}

TEST(WorldWithDriver, WithoutTheControlHandleTheModuleCanGo)
{
	vlktest::world_options o;
	o.open_control = false;
	o.mount = false;
	vlktest::world w(o);
	ASSERT_TRUE(w.module_loaded);
	EXPECT_EQ(w.control(), -1);
	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	// The module was removed directly and not through the world, so the world's flag is cleared to
	// match.
	w.module_loaded = false;
}

} // namespace
