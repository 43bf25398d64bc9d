// Shared fixture of the module tests: the driver loaded, a control handle
// open, and user memory that faults on access or on write.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>

#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/user/syscalls.h"
#include "tests/support/driver_fixture.h"

// The driver's result of one command: sys_ioctl turns a negative result into
// -1 with errno set to its negation.
using dsess::vlk_cmd;

// Mappings that user copies cannot use: none (no access) and read-only.
struct bad_user_memory {
	static constexpr size_t len = 4 * 4096;	// holds the largest record
	void *none = MAP_FAILED;
	void *ro = MAP_FAILED;

	bad_user_memory()
	{
		none = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ro = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	}
	~bad_user_memory()
	{
		if (none != MAP_FAILED)
			munmap(none, len);
		if (ro != MAP_FAILED)
			munmap(ro, len);
	}
};

// Lines of the kernel log that contain needle, from index from on.
using dsess::klog_count_from;

class DriverLoaded : public ::testing::Test {
protected:
	int fd = -1;

	void SetUp() override
	{
		ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
		fd = sys_open("/dev/vlkdriver", O_RDWR);
		ASSERT_GE(fd, 0);
	}

	void TearDown() override
	{
		if (fd >= 0) {
			EXPECT_EQ(sys_close(fd), 0);
		}
		if (ksim::module_loaded("vlkdriver")) {
			EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
		}
	}
};
