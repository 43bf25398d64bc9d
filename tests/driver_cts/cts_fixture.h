// Change tracking on the default world: sda with sda1 = [2048, 63488) and
// sda2, the driver loaded, and the agent's own control handles. Sessions
// are built the way attach and start build them, without a snapshot start.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>

#include "backupdriver/cow.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/session_cts.h"
#include "backupdriver/vlkdriver.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/genhd.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/user/syscalls.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/world.h"

namespace cts_test {

constexpr sector_t SDA1_START = 2048;
constexpr sector_t SDA1_LEN = 61440;
constexpr sector_t SDA_LEN = 131072;

using dsess::close_dev;
using dsess::klog_count_from;
using dsess::open_dev;
using dsess::vlk_cmd;

// Result of one collection.
struct collected {
	long ret = 0;
	int tracking = -1;
	int inqueue = -1;
	std::vector<change_record_usr_v2> rec;	// all size entries as written
};

// One collection through the command with the 64-bit layout, on the
// calling thread (which must be an agent thread with fd open).
static inline collected collect_v2(int fd, int size)
{
	collected c;
	c.rec.assign(size > 0 ? size : 0, change_record_usr_v2{~0ull, ~0ull, ~0ull, ~0ull});
	change_recrod_request_v2 crr = {size, -1, -1, c.rec.data()};
	c.ret = vlk_cmd(fd, VLK_GET_CHANGED_RECORDS_V2, &crr);
	c.tracking = crr.tracking;
	c.inqueue = crr.inqueue;
	return c;
}

// A control handle of the agent's own, besides the world's.
static inline int agent_open_control(vlktest::world &w)
{
	int fd = -1;
	w.as_agent([&] { fd = sys_open("/dev/vlkdriver", O_RDWR); });
	return fd;
}

static inline void agent_close_control(vlktest::world &w, int fd)
{
	w.as_agent([&] { EXPECT_EQ(sys_close(fd), 0); });
}

class CtsWorld : public testing::Test {
protected:
	vlktest::world w{opts()};
	struct block_device *sda = nullptr;	// held open: bd_disk set
	std::vector<struct ct_session *> unlisted;	// freed at the end

	static vlktest::world_options opts()
	{
		vlktest::world_options o;
		o.mount = false;
		o.open_control = false;
		return o;
	}

	void SetUp() override
	{
		sda = open_dev(w.dev(0));
		ASSERT_NE(sda, nullptr);
	}

	void TearDown() override
	{
		for (struct ct_session *cts : unlisted)
			put_cts_session(cts);
		if (sda)
			close_dev(sda);
	}

	// A session of the area as attach makes it: not listed, no hook.
	struct ct_session *make_cts(dev_t dev, int major, int first_minor,
				    sector_t start, sector_t nr)
	{
		struct ct_session *cts = alloc_cts_session();
		EXPECT_NE(cts, nullptr);
		if (!cts)
			return nullptr;
		cts->dev = dev;
		cts->major = major;
		cts->first_minor = first_minor;
		cts->start_sect = start;
		cts->nr_sects = nr;
		return cts;
	}

	// Unlisted sessions are released by the test; listed ones by unload.
	struct ct_session *unlisted_cts(dev_t dev, int major, int first_minor,
					sector_t start, sector_t nr)
	{
		struct ct_session *cts = make_cts(dev, major, first_minor, start, nr);
		if (cts)
			unlisted.push_back(cts);
		return cts;
	}

	struct ct_session *started_cts(dev_t dev, int major, int first_minor,
				       sector_t start, sector_t nr)
	{
		struct ct_session *cts = make_cts(dev, major, first_minor, start, nr);
		if (cts)
			start_cts(cts);
		return cts;
	}

	// sda1 as a partition origin: its own numbers, sectors of the disk.
	struct ct_session *sda1_cts()
	{
		return started_cts(w.dev(1), 8, 0, SDA1_START, SDA1_LEN);
	}

	// One write of size bytes at disk sector s, recorded as the write path does.
	static void write_at(struct ct_session *cts, struct block_device *bdev, sector_t s,
			     unsigned int size, int virt = 0)
	{
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		ASSERT_NE(bio, nullptr);
		bio->bi_bdev = bdev;
		bio->bi_sector = s;
		bio->bi_size = size;
		bio->bi_rw = WRITE;
		record_change(cts, bio, virt);
		bio_put(bio);
	}

	// Opens a control handle as the agent.
	int open_control()
	{
		int fd = agent_open_control(w);
		EXPECT_GE(fd, 0);
		return fd;
	}

	void close_control(int fd) { agent_close_control(w, fd); }

	collected collect(int fd, int size)
	{
		collected c;
		w.as_agent([&] { c = collect_v2(fd, size); });
		return c;
	}

	// Until t sleeps on the record queue (it cannot return without records
	// or a release, so this is a real condition, not a guess of time).
	static void wait_until_collector_sleeps(ksim::thread &t)
	{
		while (!(waitqueue_active(&record_list_wait_queue) &&
			 __atomic_load_n(&t.task()->state, __ATOMIC_SEQ_CST) == TASK_INTERRUPTIBLE))
			std::this_thread::yield();
	}
};

} // namespace cts_test
