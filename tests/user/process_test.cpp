// Processes and threads as system-call callers; host files through the
// system calls.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/drivers/simdisk.h"
#include "kernel/fs/fs.h"
#include "kernel/sched/sched.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

namespace {

// Checks how system calls behave when several simulated processes and their threads make them:
// task identity, parallel disk reads, and a descriptor that one process opens and another uses.
// Threads report through variables of the test body, which are read only after the joins. Missing
// paths and closed descriptors must give exact errno values.
TEST(Process, ThreadsRunAsTasksOfTheirProcess)
{
	ksim::process *agent = ksim::process_create("mox-agent");
	ksim::process *user = ksim::process_create("dd");
	ASSERT_TRUE(agent && user);
	pid_t pids[2] = {0, 0}, tgids[2] = {0, 0};
	std::string comms[2];
	ksim::thread t1 = ksim::thread_start(agent, [&] {
		pids[0] = current->pid;
		tgids[0] = current->tgid;
		comms[0] = current->comm;
	});
	ksim::thread t2 = ksim::thread_start(agent, [&] {
		pids[1] = current->pid;
		tgids[1] = current->tgid;
		comms[1] = current->comm;
	});
	t1.join();
	t2.join();
	EXPECT_NE(pids[0], pids[1]);
	EXPECT_EQ(tgids[0], agent->pid);
	EXPECT_EQ(tgids[1], agent->pid);
	EXPECT_EQ(comms[0], "mox-agent");
	ksim::run_as(user, [&] {
		EXPECT_STREQ(current->comm, "dd");
		EXPECT_EQ(current->tgid, user->pid);
		EXPECT_EQ(ksim::current_process(), user);
	});
}

TEST(Process, ParallelReadersOfOneDiskFromTwoProcesses)
{
	ksim::simdisk_options o;
	o.sectors = 8192;
	o.threaded = true;
	// A limit of 8 sectors, or 4096 bytes, cuts each 65536-byte read into at least 16 bios, so the
	// readers' transfers can interleave.
	o.limits.max_sectors = 8;
	ksim::simdisk *d = ksim::simdisk::create(o);
	ASSERT_NE(d, nullptr);
	std::vector<unsigned char> img(o.sectors * 512);
	// Adding the sector number makes neighbouring sectors differ: byte 0 is 0, while byte 512 is
	// 513, stored as 1.
	for (size_t i = 0; i < img.size(); i++)
		img[i] = (unsigned char)(i / 512 + i);
	d->write(0, img.data(), img.size());

	ksim::process *procs[2] = {ksim::process_create("mox-agent"), ksim::process_create("cat")};
	std::vector<ksim::thread> threads;
	// One slot per reader, so no lock is needed: -1 means the open failed, a positive value counts
	// the bad rounds.
	int bad[4] = {0, 0, 0, 0};
	for (int i = 0; i < 4; i++) {
		threads.push_back(ksim::thread_start(procs[i % 2], [&, i] {
			int fd = sys_open("/dev/sda", O_RDONLY);
			if (fd < 0) {
				bad[i] = -1;
				return;
			}
			std::vector<unsigned char> buf(65536);
			for (int round = 0; round < 8; round++) {
				// Reader i takes windows i * 8 to i * 8 + 7: reader 3 ends with window 31, at byte
				// 2031616, well inside the 4 MiB image.
				long long pos = (long long)((i * 8 + round) % 64) * 65536;
				if (sys_pread64(fd, buf.data(), buf.size(), pos) != 65536 ||
				    memcmp(buf.data(), img.data() + pos, buf.size()))
					bad[i]++;
			}
			sys_close(fd);
		}));
	}
	for (auto &t : threads)
		t.join();
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(bad[i], 0) << "reader " << i;
	EXPECT_EQ(ksim::process_open_nodes(procs[0]), 0);
	EXPECT_EQ(ksim::process_open_nodes(procs[1]), 0);
	d->destroy();
}

TEST(Process, HostFilesAreSharedByAllProcesses)
{
	char tmpl[] = "/tmp/vlk_user_XXXXXX";
	int made = mkstemp(tmpl);
	ASSERT_GE(made, 0);
	close(made);
	ksim::process *agent = ksim::process_create("mox-agent");
	ksim::process *user = ksim::process_create("vi");
	int fd = -1;
	ksim::run_as(user, [&] {
		fd = sys_open(tmpl, O_RDWR);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(sys_write(fd, "abcdef", 6), 6);
		EXPECT_EQ(sys_pwrite64(fd, "XY", 2, 1), 2);
	});
	// Another process uses and closes the same descriptor number. The file now holds "aXYdef",
	// since the positioned write replaced bytes 1 and 2; the zeroed buffers terminate the strings
	// for the comparisons.
	ksim::run_as(agent, [&] {
		struct file *f = fget(fd);
		ASSERT_NE(f, nullptr);
		char buf[8] = {};
		loff_t pos = 0;
		EXPECT_EQ(f->f_op->read(f, buf, 6, &pos), 6);
		EXPECT_STREQ(buf, "aXYdef");
		fput(f);
		char b2[4] = {};
		EXPECT_EQ(sys_pread64(fd, b2, 3, 3), 3);
		EXPECT_STREQ(b2, "def");
		EXPECT_EQ(sys_close(fd), 0);
	});
	unlink(tmpl);
}

TEST(Process, PathsThatNameNothing)
{
	struct row {
		const char *path;
		int err;
	} rows[] = {
		{"/tmp/vlk_no_such_dir/file", ENOENT},
		{"/dev/vlk7", ENOENT},
		{"/dev/sda", ENOENT},
		{"/dev/vlkdriver", ENOENT},
	};
	// The /dev/sda row holds only if no earlier test left a disk of that name behind.
	for (const row &r : rows) {
		errno = 0;
		EXPECT_EQ(sys_open(r.path, O_RDONLY), -1) << r.path;
		EXPECT_EQ(errno, r.err) << r.path;
	}
	int fd = sys_open("/dev/null", O_RDONLY);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(sys_close(fd), 0);
	errno = 0;
	EXPECT_EQ(sys_close(fd), -1);
	EXPECT_EQ(errno, EBADF);
	errno = 0;
	EXPECT_EQ(sys_ioctl(fd, 0, 0), -1);
	EXPECT_EQ(errno, EBADF);
}

} // namespace
