#pragma once
// A RAM disk "sda" with two partitions, simfs mounted on the first.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/block/bdev.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/fs/super.h"
#include "kernel/sched/sched.h"

namespace simfs_test {

constexpr sector_t P1_START = 2048, P1_SECTORS = 8192;
constexpr sector_t P2_START = 10240, P2_SECTORS = 2048;
constexpr unsigned BS = ksim::SIMFS_BLOCK_SIZE;

// Polls a real condition; the suite's time-out catches a hang.
inline void wait_until(const std::function<bool()> &cond)
{
	while (!cond())
		cond_resched();
}

class SimfsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ksim::simdisk_options o;
		o.name = "sda";
		o.sectors = 16384;
		o.partitions = { { 1, P1_START, P1_SECTORS }, { 2, P2_START, P2_SECTORS } };
		// completions come later, from the disk's thread: write-outs must wait
		o.threaded = true;
		o.max_delay_us = 200;
		disk = ksim::simdisk::create(o);
		ASSERT_NE(disk, nullptr);
		int err = 1;
		fs = ksim::simfs_mount(disk->dev(1), &err);
		ASSERT_NE(fs, nullptr);
		ASSERT_EQ(err, 0);
	}

	void TearDown() override
	{
		if (fs) {
			EXPECT_EQ(ksim::simfs_umount(fs), 0);
		}
		if (disk)
			disk->destroy();
	}

	// Bytes of partition 1 as the disk holds them.
	std::vector<u8> on_disk(u64 off, size_t len)
	{
		std::vector<u8> v(len);
		disk->read(P1_START * 512 + off, v.data(), len);
		return v;
	}

	static std::vector<u8> filled(size_t len, u8 c) { return std::vector<u8>(len, c); }

	ksim::simdisk *disk = nullptr;
	ksim::simfs *fs = nullptr;
};

} // namespace simfs_test
