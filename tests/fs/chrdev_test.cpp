// Character devices: registration, nodes under /dev, the owner module kept
// while a handle is open, ioctl results through the system call.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/ksim.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/module/module.h"
#include "kernel/sched/sched.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"
#include "tests/fs/testmod.h"

namespace {

// Drives the character device layer through the model's system calls, using two devices: the one a
// test module registers, and "plain", whose operations count their calls in a shared global and
// move the file position. A test opens a node, acts on the descriptor, then compares return
// values, errno and the counters, so a missing or extra call into the driver shows up. Handles are
// closed before the device is unregistered or the module unloaded, except where a leftover handle
// is itself the subject.
const struct file_operations plain_fops = {};

// A character device of no module ("plain"), with counting operations.
struct plain_counts {
	// Bare ints without a lock: the test that runs two threads at once calls only ioctl there,
	// which touches no counter.
	int opens, releases, reads, writes;
} plain;

int plain_open(struct inode *, struct file *)
{
	plain.opens++;
	return 0;
}

int plain_release(struct inode *, struct file *)
{
	plain.releases++;
	return 0;
}

// Reports end of file yet moves the position by one, so a test can see the position carried back
// even when no bytes were read.
ssize_t plain_read(struct file *, char __user *, size_t, loff_t *pos)
{
	plain.reads++;
	*pos += 1;
	return 0;
}

ssize_t plain_write(struct file *, const char __user *, size_t count, loff_t *pos)
{
	plain.writes++;
	*pos += (loff_t)count;
	return (ssize_t)count;
}

// Hands arg back as its own result, which lets a test choose what the driver returns; any other
// command gets -ENOTTY.
long plain_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	return cmd == FSTEST_RETURN ? (long)arg : -ENOTTY;
}

const struct file_operations counting_fops = {
	.owner = 0,
	.read = plain_read,
	.write = plain_write,
	.unlocked_ioctl = plain_ioctl,
	.open = plain_open,
	.release = plain_release,
};

#define PLAIN_MAJOR 201
#define PLAIN_NODE "/dev/plain"

// Registers "plain" for one test.
struct plain_dev {
	plain_dev()
	{
		// Clears what an earlier test in the same process may have counted, before the device can
		// be opened.
		plain = {};
		EXPECT_EQ(register_chrdev(PLAIN_MAJOR, "plain", &counting_fops), 0);
	}
	~plain_dev() { EXPECT_EQ(unregister_chrdev(PLAIN_MAJOR, "plain"), 0); }
};

// As 2.6.18: any major may be asked for, a fixed one gives 0 and a dynamic
// one its number; the release ignores the name and never fails.
TEST(Chrdev, RegistrationOfMajors)
{
	EXPECT_EQ(register_chrdev(150, "one", &plain_fops), 0);
	EXPECT_EQ(register_chrdev(150, "two", &plain_fops), -EBUSY);
	// Major 0 asks for a free number. 150 is still held by "one" here, so the answer must differ
	// from it.
	int dyn = register_chrdev(0, "dyn", &plain_fops);
	EXPECT_GT(dyn, 0);
	EXPECT_LT(dyn, 255);
	EXPECT_NE(dyn, 150);
	EXPECT_EQ(register_chrdev(300, "high", &plain_fops), 0) << "no upper bound";
	EXPECT_EQ(register_chrdev(300, "high", &plain_fops), -EBUSY);
	EXPECT_EQ(unregister_chrdev(150, "two"), 0) << "the name is not checked";
	EXPECT_EQ(register_chrdev(150, "two", &plain_fops), 0) << "free again";
	EXPECT_EQ(unregister_chrdev(150, "two"), 0);
	EXPECT_EQ(unregister_chrdev(150, "two"), 0) << "nobody's major";
	EXPECT_EQ(unregister_chrdev(300, "high"), 0);
	EXPECT_EQ(unregister_chrdev((unsigned)dyn, "dyn"), 0);
	EXPECT_EQ(register_chrdev(300, "high", &plain_fops), 0);
	EXPECT_EQ(unregister_chrdev(300, nullptr), 0);
}

TEST(Chrdev, NodeExistsFromRegisterToUnregister)
{
	// A successful call need not reset errno, so it is cleared first; otherwise an old ENOENT
	// could satisfy the check.
	errno = 0;
	EXPECT_EQ(sys_open("/dev/" FSTEST_NAME, O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
	ASSERT_EQ(ksim::insmod(FSTEST_MODULE), 0);
	int fd = sys_open("/dev/" FSTEST_NAME, O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fstest.opens, 1);
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(fstest.releases, 1);
	ASSERT_EQ(ksim::rmmod(FSTEST_MODULE), 0);
	errno = 0;
	EXPECT_EQ(sys_open("/dev/" FSTEST_NAME, O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST(Chrdev, OwnerModuleStaysWhileAHandleIsOpen)
{
	ASSERT_EQ(ksim::insmod(FSTEST_MODULE), 0);
	int a = sys_open("/dev/" FSTEST_NAME, O_RDWR);
	int b = sys_open("/dev/" FSTEST_NAME, O_RDONLY);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	EXPECT_EQ(ksim::rmmod(FSTEST_MODULE), -EBUSY);
	EXPECT_EQ(sys_close(a), 0);
	// Closing a dropped one handle only; b still pins the module.
	EXPECT_EQ(ksim::rmmod(FSTEST_MODULE), -EBUSY);

	// A reference taken with fget outlives the descriptor: release waits
	// for the last fput.
	struct file *f = fget(b);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->f_op->unlocked_ioctl(f, FSTEST_RETURN, 7), 7);
	EXPECT_EQ(sys_close(b), 0);
	// This one release is a's. b's descriptor is gone, but f still refers to its file, so the
	// module stays busy until the fput.
	EXPECT_EQ(fstest.releases, 1);
	EXPECT_EQ(ksim::rmmod(FSTEST_MODULE), -EBUSY);
	fput(f);
	EXPECT_EQ(fstest.releases, 2);
	EXPECT_EQ(ksim::rmmod(FSTEST_MODULE), 0);
}

TEST(Chrdev, FailedOpenGivesTheErrorAndKeepsNoReference)
{
	ASSERT_EQ(ksim::insmod(FSTEST_MODULE), 0);
	fstest.open_error = -EIO;
	errno = 0;
	EXPECT_EQ(sys_open("/dev/" FSTEST_NAME, O_RDWR), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(fstest.releases, 0);
	// The failed open must leave no file object behind, and the rmmod that follows shows it kept
	// no hold on the module either.
	EXPECT_EQ(ksim::files_alive(), 0);
	EXPECT_EQ(ksim::rmmod(FSTEST_MODULE), 0);
}

// What the driver's ioctl returns, then the return value and errno the caller must see.
struct ioctl_case {
	long result;
	int ret;
	int err;
};

TEST(Chrdev, IoctlResultsAsTheSystemCallReturnsThem)
{
	const ioctl_case cases[] = {
		{0, 0, 0},
		{3, 3, 0},
		{-1, -1, 1},
		{-255, -1, 255},
		{-EFAULT, -1, EFAULT},
	};
	plain_dev dev;
	int fd = sys_open(PLAIN_NODE, O_RDWR);
	ASSERT_GE(fd, 0);
	for (const ioctl_case &c : cases) {
		errno = 0;
		// For -255 the cast to unsigned long is undone in plain_ioctl, which returns -255; the
		// caller then gets -1 with errno 255. For 3 it gets 3 and errno stays 0.
		EXPECT_EQ(sys_ioctl(fd, FSTEST_RETURN, (unsigned long)c.result), c.ret) << c.result;
		EXPECT_EQ(errno, c.err) << c.result;
	}
	errno = 0;
	EXPECT_EQ(sys_ioctl(fd, 0x1234, 0), -1);
	EXPECT_EQ(errno, ENOTTY);
	EXPECT_EQ(sys_close(fd), 0);
}

TEST(Chrdev, OperationsSeeOpenReadWriteAndTheLastRelease)
{
	plain_dev dev;
	int fd = sys_open(PLAIN_NODE, O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(plain.opens, 1);
	char buf[8];
	EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0);
	EXPECT_EQ(sys_write(fd, "abc", 3), 3);
	// Reaches the same write operation, hence two writes below, but the position it advances
	// starts at 100 and is not the file's own.
	EXPECT_EQ(sys_pwrite64(fd, "abcd", 4, 100), 4);
	EXPECT_EQ(plain.reads, 1);
	EXPECT_EQ(plain.writes, 2);
	struct file *f = fget(fd);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->f_pos, 4) << "read advanced by 1, write by 3, pwrite not at all";
	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(plain.releases, 0) << "the fget reference keeps it open";
	fput(f);
	EXPECT_EQ(plain.releases, 1);

	int ro = sys_open(PLAIN_NODE, O_RDONLY);
	ASSERT_GE(ro, 0);
	errno = 0;
	// plain_write never fails, so EBADF has to come from the layer above it, which checks the mode
	// of the open.
	EXPECT_EQ(sys_write(ro, "x", 1), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(sys_close(ro), 0);
	// One release from the fput above, one from the read-only handle.
	EXPECT_EQ(plain.releases, 2);
}

TEST(Descriptors, NodeAndHostDescriptorsShareOneSpace)
{
	plain_dev dev;
	int node = sys_open(PLAIN_NODE, O_RDWR);
	ASSERT_GE(node, 0);
	int host = open("/dev/null", O_RDONLY);
	int host2 = sys_open("/dev/null", O_RDONLY);
	ASSERT_GE(host, 0);
	ASSERT_GE(host2, 0);
	EXPECT_NE(node, host);
	EXPECT_NE(node, host2);

	struct file *fn = fget(node), *fh = fget(host);
	ASSERT_TRUE(fn && fh);
	EXPECT_EQ(file_inode(fn)->i_mode & S_IFMT, (unsigned)S_IFCHR);
	// A host descriptor shows up as a regular file, even though /dev/null is a character device on
	// the host.
	EXPECT_EQ(file_inode(fh)->i_mode & S_IFMT, (unsigned)S_IFREG);
	EXPECT_EQ(file_inode(fn)->i_rdev, MKDEV(PLAIN_MAJOR, 0));
	fput(fn);
	fput(fh);
	close(host);
	EXPECT_EQ(sys_close(host2), 0);
	EXPECT_EQ(sys_close(node), 0);
}

TEST(Descriptors, NodeDescriptorsBelongToTheirProcess)
{
	plain_dev dev;
	ksim::process *agent = ksim::process_create("mox-agent");
	ksim::process *other = ksim::process_create("cat");
	int fd = -1;
	ksim::run_as(agent, [&] { fd = sys_open(PLAIN_NODE, O_RDWR); });
	ASSERT_GE(fd, 0);
	EXPECT_EQ(ksim::process_open_nodes(agent), 1);
	EXPECT_EQ(ksim::process_open_nodes(other), 0);

	// The same number means nothing in another process: each call fails, and the refused close
	// must not release the agent's handle.
	ksim::run_as(other, [&] {
		errno = 0;
		EXPECT_EQ(sys_ioctl(fd, FSTEST_RETURN, 0), -1);
		EXPECT_EQ(errno, EBADF);
		EXPECT_EQ(fget(fd), nullptr);
		EXPECT_EQ(sys_close(fd), -1);
	});
	// Another thread of the same process shares its descriptors.
	ksim::run_as(agent, [&] { EXPECT_EQ(sys_ioctl(fd, FSTEST_RETURN, 5), 5); });

	// The descriptor is still open here; closing the process's files runs its release, before dev
	// unregisters the major.
	ksim::process_close_files(agent);
	EXPECT_EQ(ksim::process_open_nodes(agent), 0);
	EXPECT_EQ(plain.releases, 1);
}

} // namespace

namespace {

// errno belongs to the calling thread: failures of one do not leak into
// another's result.
TEST(Descriptors, ErrnoIsPerThread)
{
	plain_dev dev;
	ksim::process *p = ksim::process_create("mox-agent");
	int fd = -1;
	ksim::run_as(p, [&] { fd = sys_open(PLAIN_NODE, O_RDWR); });
	ASSERT_GE(fd, 0);
	// Each thread writes only its own slot, and both are read after the joins, so no lock is
	// needed.
	int wrong[2] = {0, 0};
	auto loop = [&](int i, long result, int err) {
		for (int n = 0; n < 2000; n++) {
			errno = 0;
			if (sys_ioctl(fd, FSTEST_RETURN, (unsigned long)result) != -1 || errno != err)
				wrong[i]++;
		}
	};
	// The two threads provoke different errors, 1 and 255; with equal ones a leaked errno would go
	// unnoticed.
	ksim::thread a = ksim::thread_start(p, [&] { loop(0, -1, 1); });
	ksim::thread b = ksim::thread_start(p, [&] { loop(1, -255, 255); });
	a.join();
	b.join();
	EXPECT_EQ(wrong[0], 0);
	EXPECT_EQ(wrong[1], 0);
	ksim::run_as(p, [&] { EXPECT_EQ(sys_close(fd), 0); });
}

} // namespace

namespace {

// What a test leaves open is reported when the model shuts down.
TEST(Descriptors, LeftOpenAtShutdownIsReported)
{
	// Registered by hand because plain_dev would unregister at the end of the test, when a new
	// model is already running.
	ASSERT_EQ(register_chrdev(PLAIN_MAJOR, "plain", &counting_fops), 0);
	plain = {};
	int node = sys_open(PLAIN_NODE, O_RDWR);
	ASSERT_GE(node, 0);
	int host = open("/dev/null", O_RDONLY);
	struct file *f = fget(host);
	ASSERT_NE(f, nullptr);
	close(host);
	ksim::shutdown();
	// Two things were left: the open node, and the reference f, which outlives its closed host
	// descriptor.
	EXPECT_EQ(ksim::take_debug_reports(), 2);
	EXPECT_EQ(plain.releases, 0) << "no driver code runs at shutdown";
	// Boots a fresh model, which must start with no files and without the old registration.
	ksim::boot();
	EXPECT_EQ(ksim::files_alive(), 0);
	errno = 0;
	EXPECT_EQ(sys_open(PLAIN_NODE, O_RDWR), -1) << "devices go with the old model";
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
