// Host files with a device cost: each transfer through their operations
// takes the device's time, and the device serves them by its queue depth.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/sched/sched.h"
#include "kernel/time/time.h"
#include "tests/fs/temp_file.h"

namespace {

constexpr u64 MS = 1000000; // model ns

using fstest::temp_file;

// n writes of 4 KiB by each of threads at once; the model time they took.
// The threads begin each write together, so that a host that holds one
// of them back for a while still lets them overlap in some round.
u64 write_from(int threads, int n)
{
	std::vector<temp_file> files((size_t)threads);
	std::vector<ksim::thread> th;
	ksim::process *p = ksim::process_create("writer");
	std::atomic<int> arrived{0};
	u64 t0 = ksim::model_ns();
	for (int i = 0; i < threads; i++) {
		int fd = files[(size_t)i].fd;
		th.push_back(ksim::thread_start(p, [fd, n, threads, &arrived] {
			struct file *f = fget(fd);
			std::vector<char> buf(4096, 'x');
			for (int k = 0; k < n; k++) {
				arrived++;
				while (arrived < threads * (k + 1))
					sched_yield();
				loff_t pos = (loff_t)k * 4096;
				EXPECT_EQ(f->f_op->write(f, buf.data(), buf.size(), &pos), 4096);
			}
			fput(f);
		}));
	}
	for (auto &t : th)
		t.join();
	return ksim::model_ns() - t0;
}

} // namespace

TEST(HostFileCost, TransfersTakeTheDevicesTime)
{
	ksim::set_time_scale(2);
	ksim::io_cost c;
	c.io_ns = c.seq_io_ns = 2 * MS;
	c.depth = 1;
	ASSERT_EQ(ksim::hostfile_set_cost(c), 0);
	u64 one = write_from(1, 10);
	EXPECT_EQ(ksim::hostfile_cost_stats().ops, 10u);
	EXPECT_GE(one, 10 * 2 * MS); // real waiting: never less, more on a busy host

	// Two writers share the device: at depth 1 one waits for the other.
	u64 two = write_from(2, 10);
	EXPECT_EQ(ksim::hostfile_cost_stats().ops, 30u);
	EXPECT_GE(two, 20 * 2 * MS);
	EXPECT_GE(ksim::hostfile_cost_stats().busy_ns, 30 * 2 * MS);

	// At depth 2 they are served side by side: the device is busy for
	// less than the sum of the ops once two of them met in any round.
	c.depth = 2;
	ASSERT_EQ(ksim::hostfile_set_cost(c), 0);
	u64 side = write_from(2, 10);
	EXPECT_GE(side, 10 * 2 * MS);
	EXPECT_GE(ksim::hostfile_cost_stats().busy_ns, 10 * 2 * MS);
	EXPECT_LT(ksim::hostfile_cost_stats().busy_ns, 20 * 2 * MS);

	ASSERT_EQ(ksim::hostfile_set_cost(ksim::io_cost()), 0);
	write_from(1, 4);
	EXPECT_EQ(ksim::hostfile_cost_stats().ops, 0u) << "no cost, no device";
}
