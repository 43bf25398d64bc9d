// The driver with a host process as the agent: its records, cow file and
// worker buffer are in that process, reached through the model's user
// copies and descriptor lookup of a host process, the same code as the
// model's own processes.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backupdriver/vlkdriver.h"
#include "kernel/time/time.h"
#include "kernel/uaccess/uaccess.h"
#include "kernel/user/host_process.h"
#include "kernel/user/syscalls.h"
#include "tests/host/host_child.h"
#include "tests/support/world.h"

namespace {

const size_t CHUNK = 65536;
// Chunks far from the file system's own blocks at the partition's start.
const long long AT = 8 << 20;

std::vector<char> pattern(char c, size_t n)
{
	std::vector<char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (char)(c + (char)(i % 61));
	return v;
}

TEST(HostAgent, AWorkerInAHostProcessKeepsTheSnapshot)
{
	ksim::set_time_scale(50); // the worker's 5000-tick batching wait in 100 ms
	vlktest::world w; // simfs on sda1: a snapshot needs a mounted origin
	ASSERT_TRUE(w.module_loaded);
	host_child c("mox-agent", "mox-agent-io");
	ASSERT_NE(c.info.tid_worker, 0);

	// Four chunks of the origin before the snapshot.
	std::vector<char> before = pattern('a', 4 * CHUNK), after = pattern('Q', 4 * CHUNK);
	w.as_user([&] {
		int fd = sys_open("/dev/sda1", O_RDWR);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(sys_pwrite64(fd, before.data(), before.size(), AT), (long)before.size());
		sys_close(fd);
	});

	// The host process starts the session: the record is in its memory.
	int ctl = -1, id = 0;
	unsigned long rec = c.info.buf;
	ASSERT_TRUE(ksim::run_as_host(c.info.tid_main, [&] {
		ctl = sys_open("/dev/vlkdriver", O_RDWR);
		ASSERT_GE(ctl, 0);
		struct snap_shot_request r;
		memset(&r, 0, sizeof(r));
		r.major = (int)MAJOR(w.dev(1));
		r.minor = (int)MINOR(w.dev(1));
		r.mode = VLK_MODE_USER_SPACE_FILE;
		strcpy(r.device_path, "/dev/sda1");
		strcpy(r.backing_file, "/tmp/host-agent");
		ASSERT_EQ(copy_to_user((void *)rec, &r, sizeof(r)), 0u);
		ASSERT_EQ(sys_ioctl(ctl, VLK_START_VK2, rec), 0);
		ASSERT_EQ(copy_from_user(&r, (const void *)rec, sizeof(r)), 0u);
		id = r.id;
		EXPECT_TRUE(r.mode & VLK_MODE_STARTED);
		// Its cow file: a descriptor of the host process, not of ours.
		struct set_cow_file scf;
		memset(&scf, 0, sizeof(scf));
		scf.id = id;
		scf.fd = c.info.file_fd;
		strcpy(scf.backing_file, "host-agent.cow");
		ASSERT_EQ(copy_to_user((void *)rec, &scf, sizeof(scf)), 0u);
		EXPECT_EQ(sys_ioctl(ctl, VLK_SET_COW_FILE, rec), 0);
	}));
	ASSERT_GT(id, 0);

	// Its worker thread serves the session with a buffer in its memory.
	unsigned long zti_at = c.info.buf + 16384, ubuf = c.info.buf + 65536;
	int worker_result = -2;
	std::thread worker([&] {
		ksim::run_as_host(c.info.tid_worker, [&] {
			struct zq_thread_info z = {};
			z.id = 7;
			z.session_id = id;
			z.file_fd = c.info.file_fd;
			z.buffer_size = (int)CHUNK;
			z.user_addr = ubuf;
			ASSERT_EQ(copy_to_user((void *)zti_at, &z, sizeof(z)), 0u);
			worker_result = sys_ioctl(ctl, VLK_RUN_IO_THREAD, zti_at);
		});
	});
	w.as_agent([&] {
		struct snap_shot_request r;
		memset(&r, 0, sizeof(r));
		r.id = id;
		EXPECT_EQ(sys_ioctl(w.control(), VLK_THREAD_WAIT_TIMEOUT, &r), 0);
	});
	EXPECT_NE(std::string(ksim::host_task(c.info.tid_worker)->comm).find("vlk_io/"), std::string::npos);

	// The origin changes; the old chunks go to the host process's cow file.
	w.as_user([&] {
		int fd = sys_open("/dev/sda1", O_RDWR);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(sys_pwrite64(fd, after.data(), after.size(), AT), (long)after.size());
		sys_close(fd);
	});
	bool written = false;
	for (int i = 0; i < 2000 && !written; i++) {
		written = c.ask('z') == 'y';
		if (!written)
			usleep(5000);
	}
	EXPECT_TRUE(written) << "four chunks in the host process's cow file";

	// The snapshot still shows the old bytes, read back from that file
	// through the worker's buffer.
	w.as_agent([&] {
		char name[32];
		snprintf(name, sizeof(name), "/dev/vlk%d", id);
		int fd = sys_open(name, O_RDONLY);
		ASSERT_GE(fd, 0);
		std::vector<char> got(before.size());
		EXPECT_EQ(sys_pread64(fd, got.data(), got.size(), AT), (long)got.size());
		EXPECT_TRUE(got == before) << "the snapshot moment's bytes";
		sys_close(fd);
		struct get_string gs;
		memset(&gs, 0, sizeof(gs));
		gs.id = id;
		EXPECT_EQ(sys_ioctl(w.control(), VLK_GET_SESSION_ERROR, &gs), 0);
		EXPECT_STREQ(gs.string, "");
	});

	// Stop from the host process; its worker leaves the driver.
	ksim::run_as_host(c.info.tid_main, [&] {
		struct snap_shot_request r;
		memset(&r, 0, sizeof(r));
		r.id = id;
		ASSERT_EQ(copy_to_user((void *)rec, &r, sizeof(r)), 0u);
		EXPECT_EQ(sys_ioctl(ctl, VLK_STOP_VK, rec), 0);
		EXPECT_EQ(sys_close(ctl), 0);
	});
	worker.join();
	EXPECT_EQ(worker_result, 0);
	ksim::run_as_host(c.info.tid_worker, [&] { sys_close(ctl); });
}

} // namespace
