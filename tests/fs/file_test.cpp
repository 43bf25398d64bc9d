// Host files through struct file: references, transfers at a position,
// injected faults, file system statistics.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/errno.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/mm/slab.h"
#include "kernel/uaccess/uaccess.h"
#include "tests/fs/temp_file.h"

namespace {

using fstest::temp_file;

TEST(HostFile, FgetOnClosedDescriptorGivesNone)
{
	temp_file t;
	int fd = t.fd;
	ASSERT_GE(fd, 0);
	ASSERT_EQ(close(fd), 0);
	// The destructor closes any descriptor that is not negative, and by then this number could
	// belong to another open file.
	t.fd = -1;
	EXPECT_EQ(fget(fd), nullptr);
	// A failed lookup must leave no struct file behind, so the count of live files stays at zero.
	EXPECT_EQ(ksim::files_alive(), 0);
}

TEST(HostFile, SurvivesTheUsersCloseAndMovesAtTheGivenPosition)
{
	temp_file t;
	ASSERT_EQ(pwrite(t.fd, "hello world", 11, 0), 11);
	struct file *f = fget(t.fd);
	ASSERT_NE(f, nullptr);
	ASSERT_NE(f->f_dentry, nullptr);
	EXPECT_EQ(atomic_read(&f->f_count), 1);
	// fget took its own hold on the host file, so everything below runs after the user's
	// descriptor is gone.
	close(t.fd);
	t.fd = -1;

	char buf[16] = {};
	// The file holds 11 bytes, so a read of 16 from position 6 finds only 5, returns 5 and moves
	// pos to 11.
	loff_t pos = 6;
	EXPECT_EQ(f->f_op->read(f, buf, sizeof(buf), &pos), 5);
	EXPECT_STREQ(buf, "world");
	EXPECT_EQ(pos, 11);
	// Position 20 lies past the end at 11, so the write extends the file to 24 and leaves a gap in
	// between.
	pos = 20;
	EXPECT_EQ(f->f_op->write(f, "tail", 4, &pos), 4);
	EXPECT_EQ(pos, 24);
	EXPECT_EQ(f->f_pos, 0) << "the file's own position is not used";

	pos = 20;
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(f->f_op->read(f, buf, 4, &pos), 4);
	EXPECT_STREQ(buf, "tail");
	EXPECT_EQ(ksim::files_alive(), 1);
	fput(f);
	EXPECT_EQ(ksim::files_alive(), 0);
}

TEST(HostFile, ReferencesAreCounted)
{
	temp_file t;
	struct file *f = fget(t.fd);
	ASSERT_NE(f, nullptr);
	// The count goes from 1 to 2 here: the first fput must leave the file alive and the second
	// must release it.
	atomic_inc(&f->f_count);
	fput(f);
	EXPECT_EQ(ksim::files_alive(), 1);
	fput(f);
	EXPECT_EQ(ksim::files_alive(), 0);
}

TEST(HostFile, UnmappedUserBufferFailsWithoutCrashing)
{
	temp_file t;
	ASSERT_EQ(pwrite(t.fd, "data", 4, 0), 4);
	// The page is mapped but PROT_NONE, so any access to it faults. The operations have to turn
	// that into -EFAULT and leave pos where it was.
	void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(page, MAP_FAILED);
	struct file *f = fget(t.fd);
	ASSERT_NE(f, nullptr);
	loff_t pos = 0;
	EXPECT_EQ(f->f_op->read(f, (char *)page, 4, &pos), -EFAULT);
	EXPECT_EQ(pos, 0);
	EXPECT_EQ(f->f_op->write(f, (const char *)page, 4, &pos), -EFAULT);
	fput(f);
	munmap(page, 4096);
}

// Three transfers of 4096 bytes in one direction under one rule.
struct fault_case {
	// Names the test instance as well as the failure messages, so it must be unique and hold only
	// characters gtest accepts in a test name.
	const char *name;
	ksim::hostfile_fault fault;
	bool write;
	// What each of the three transfers returns: a byte count or a negative errno.
	long results[3];
	// How many of the three the rule changed; transfers it let pass are not counted.
	int hits;
};

// gtest calls this to print a parameter; without it a failing case would be shown as raw bytes.
void PrintTo(const fault_case &c, std::ostream *os)
{
	*os << c.name;
}

// The first skip matching transfers pass, then times of them are hit, with -1 for no limit. Skip 1
// and times -1 give 4096, -ENOSPC, -ENOSPC. With error 0, max_bytes cuts the transfer short
// instead of failing it.
ksim::hostfile_fault rule(int dir, int skip, int times, long error, size_t max_bytes)
{
	ksim::hostfile_fault f;
	f.dir = dir;
	f.skip = skip;
	f.times = times;
	f.error = error;
	f.max_bytes = max_bytes;
	return f;
}

// Adds a byte mark or halving to a rule. With a mark at 6000 the first 4096 bytes pass, and the
// second transfer is hit because it would end at 8192.
ksim::hostfile_fault marked(ksim::hostfile_fault f, unsigned long long after, bool short_io)
{
	f.after_bytes = after;
	f.short_io = short_io;
	return f;
}

// A transfer that ends exactly on the mark still passes: with 8192, two go through and the third
// fails. In the short case at 6000 the second transfer gets the 1904 bytes left before the mark,
// and the third, starting past it, is halved to 2048.
const fault_case fault_cases[] = {
	{"enospc_once", rule(ksim::HOSTFILE_WRITE, 0, 1, -ENOSPC, 0), true, {-ENOSPC, 4096, 4096}, 1},
	{"eio_after_one", rule(ksim::HOSTFILE_WRITE, 1, 1, -EIO, 0), true, {4096, -EIO, 4096}, 1},
	{"short_write", rule(ksim::HOSTFILE_WRITE, 0, 1, 0, 100), true, {100, 4096, 4096}, 1},
	{"every_write_full", rule(ksim::HOSTFILE_WRITE, 1, -1, -ENOSPC, 0), true, {4096, -ENOSPC, -ENOSPC}, 2},
	{"short_reads", rule(ksim::HOSTFILE_READ, 0, 2, 0, 512), false, {512, 512, 4096}, 2},
	{"read_eio", rule(ksim::HOSTFILE_READ, 2, 1, -EIO, 0), false, {4096, 4096, -EIO}, 1},
	{"write_rule_spares_reads", rule(ksim::HOSTFILE_WRITE, 0, -1, -EIO, 0), false, {4096, 4096, 4096}, 0},
	{"rw_rule_hits_reads", rule(ksim::HOSTFILE_RW, 0, 1, -EIO, 0), false, {-EIO, 4096, 4096}, 1},
	// byte marks: transfers pass until the one that would cross the mark
	{"enospc_past_a_byte_mark", marked(rule(ksim::HOSTFILE_WRITE, 0, -1, -ENOSPC, 0), 6000, false), true,
	 {4096, -ENOSPC, -ENOSPC}, 2},
	{"mark_on_a_transfer_edge", marked(rule(ksim::HOSTFILE_WRITE, 0, 1, -EIO, 0), 8192, false), true,
	 {4096, 4096, -EIO}, 1},
	{"short_cut_at_the_mark_then_halved", marked(rule(ksim::HOSTFILE_WRITE, 0, -1, 0, 0), 6000, true), true,
	 {4096, 6000 - 4096, 2048}, 2},
	{"short_without_mark_halves", marked(rule(ksim::HOSTFILE_READ, 0, -1, 0, 0), 0, true), false,
	 {2048, 2048, 2048}, 3},
};

class HostFileFaults : public testing::TestWithParam<fault_case> {};

TEST_P(HostFileFaults, ShapeTheTransfers)
{
	const fault_case &c = GetParam();
	temp_file t;
	// Filled for all three positions, so that a short read can only come from the rule and not
	// from the end of the file.
	std::vector<char> data(3 * 4096, 'x');
	ASSERT_EQ(pwrite(t.fd, data.data(), data.size(), 0), (ssize_t)data.size());
	struct file *f = fget(t.fd);
	ASSERT_NE(f, nullptr);
	int id = ksim::hostfile_inject(c.fault);
	std::vector<char> buf(4096, 'y');
	for (int i = 0; i < 3; i++) {
		// Set anew for each transfer: a short one does not shift where the next begins.
		loff_t pos = (loff_t)i * 4096;
		ssize_t r = c.write ? f->f_op->write(f, buf.data(), 4096, &pos)
				    : f->f_op->read(f, buf.data(), 4096, &pos);
		EXPECT_EQ(r, c.results[i]) << c.name << " transfer " << i;
		// A short transfer moves pos by the bytes done, a failed one not at all.
		EXPECT_EQ(pos, (loff_t)i * 4096 + (r > 0 ? r : 0)) << c.name << " transfer " << i;
	}
	EXPECT_EQ(ksim::hostfile_fault_hits(id), c.hits) << c.name;

	// The pwrite above went straight to the host and is not logged. Each entry keeps the length
	// asked for, 4096, even where the result is shorter or an error.
	auto log = ksim::hostfile_io_log();
	ASSERT_EQ(log.size(), 3u) << c.name;
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(log[i].write, c.write) << c.name;
		EXPECT_EQ(log[i].pos, (loff_t)i * 4096) << c.name;
		EXPECT_EQ(log[i].len, 4096u) << c.name;
		EXPECT_EQ(log[i].result, c.results[i]) << c.name;
	}

	// removed, the rule is gone; armed again it calls back for each hit
	ksim::hostfile_remove_fault(id);
	EXPECT_EQ(ksim::hostfile_fault_hits(id), 0) << c.name;
	int fired = 0;
	// The callback refers to the local fired, so this rule has to be removed before the function
	// returns.
	ksim::hostfile_fault counted = c.fault;
	counted.fired = [&fired] { fired++; };
	id = ksim::hostfile_inject(counted);
	// A rule injected again starts with fresh skip, times and byte counts, so the same three
	// results are expected.
	for (int i = 0; i < 3; i++) {
		loff_t pos = (loff_t)i * 4096;
		ssize_t r = c.write ? f->f_op->write(f, buf.data(), 4096, &pos)
				    : f->f_op->read(f, buf.data(), 4096, &pos);
		EXPECT_EQ(r, c.results[i]) << c.name << " again, transfer " << i;
	}
	EXPECT_EQ(fired, c.hits) << c.name;
	ksim::hostfile_remove_fault(id);
	fput(f);
}

INSTANTIATE_TEST_SUITE_P(Rules, HostFileFaults, testing::ValuesIn(fault_cases),
			 [](const testing::TestParamInfo<fault_case> &i) { return i.param.name; });

TEST(HostFile, RuleForOneFileSparesOthers)
{
	temp_file a, b;
	ksim::hostfile_fault f;
	f.match_fd = a.fd;
	// With no limit on hits, the later success on the first file shows that the rule was cleared
	// and not merely used up.
	f.times = -1;
	f.error = -ENOSPC;
	ksim::hostfile_inject(f);
	struct file *fa = fget(a.fd), *fb = fget(b.fd);
	ASSERT_TRUE(fa && fb);
	loff_t pos = 0;
	EXPECT_EQ(fa->f_op->write(fa, "abc", 3, &pos), -ENOSPC);
	pos = 0;
	EXPECT_EQ(fb->f_op->write(fb, "abc", 3, &pos), 3);
	ksim::hostfile_clear_faults();
	pos = 0;
	EXPECT_EQ(fa->f_op->write(fa, "abc", 3, &pos), 3);
	fput(fa);
	fput(fb);
}

TEST(HostFile, StatfsReportsTheHostFileSystemOrTheInjectedValues)
{
	temp_file t;
	struct file *f = fget(t.fd);
	ASSERT_NE(f, nullptr);
	struct kstatfs st = {};
	ASSERT_EQ(vfs_statfs(f->f_dentry, &st), 0);
	EXPECT_GT(st.f_bsize, 0);
	EXPECT_GT(st.f_blocks, 0u);
	EXPECT_LE(st.f_bavail, st.f_blocks);

	// Only the available blocks are replaced; the block size still has to be a usable value.
	ksim::hostfile_set_bavail(3);
	ASSERT_EQ(vfs_statfs(f->f_dentry, &st), 0);
	EXPECT_EQ(st.f_bavail, 3u);
	EXPECT_GT(st.f_bsize, 0);

	ksim::hostfile_set_statfs_error(-EIO);
	EXPECT_EQ(vfs_statfs(f->f_dentry, &st), -EIO);
	// Taken back first, so that the -EINVAL below comes from the null dentry and not from the
	// injected error.
	ksim::hostfile_set_statfs_error(0);
	EXPECT_EQ(vfs_statfs(nullptr, &st), -EINVAL);
	fput(f);
}

TEST(HostFile, FileWithoutDentryIsStillReleasedByFput)
{
	temp_file t;
	// Transfers go through f_op and need no dentry, and fput must still drop the file when there
	// is none to release.
	struct file *f = ksim::fget_without_dentry(t.fd);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->f_dentry, nullptr);
	EXPECT_EQ(file_inode(f), nullptr);
	loff_t pos = 0;
	EXPECT_EQ(f->f_op->write(f, "ok", 2, &pos), 2);
	fput(f);
	EXPECT_EQ(ksim::files_alive(), 0);
}

} // namespace

namespace {

TEST(HostFile, FullHostFileSystemGivesEnospc)
{
	// On Linux each write to this device fails with ENOSPC, so here the error comes from the host
	// and not from a rule.
	int fd = open("/dev/full", O_WRONLY);
	if (fd < 0)
		GTEST_SKIP() << "no /dev/full on this host";
	struct file *f = fget(fd);
	close(fd);
	ASSERT_NE(f, nullptr);
	loff_t pos = 0;
	EXPECT_EQ(f->f_op->write(f, "x", 1, &pos), -ENOSPC);
	EXPECT_EQ(pos, 0);
	fput(f);
}

TEST(HostFile, NextFgetsCanComeWithoutDentry)
{
	temp_file t;
	// The count of 1 is used up by the first fget. Both calls use the same descriptor, so nothing
	// else can explain the difference.
	ksim::fget_without_dentry_next(1);
	struct file *a = fget(t.fd), *b = fget(t.fd);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->f_dentry, nullptr);
	EXPECT_NE(b->f_dentry, nullptr);
	fput(a);
	fput(b);
}

} // namespace

namespace {

// A file's read and write take a user buffer: a kernel one is refused as a
// bad user address is, unless the caller switched to KERNEL_DS.
TEST(HostFile, TransfersRefuseAKernelBufferUnlessKernelDs)
{
	temp_file t;
	ASSERT_EQ(pwrite(t.fd, "0123456789", 10, 0), 10);
	struct file *f = fget(t.fd);
	ASSERT_NE(f, nullptr);
	char *k = (char *)kmalloc(16, GFP_KERNEL);
	ASSERT_NE(k, nullptr);
	memset(k, 'k', 16);
	loff_t pos = 0;
	EXPECT_EQ(f->f_op->read(f, k, 10, &pos), -EFAULT);
	EXPECT_EQ(pos, 0);
	// The refusal must come before any byte is copied.
	EXPECT_EQ(k[0], 'k');
	EXPECT_EQ(f->f_op->write(f, k, 4, &pos), -EFAULT);

	// The setting outlives this block unless it is put back, and later transfers would then accept
	// kernel buffers too.
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	EXPECT_EQ(f->f_op->read(f, k, 10, &pos), 10);
	EXPECT_EQ(memcmp(k, "0123456789", 10), 0);
	// The read above left the digits in k, so this write must put "0123" at 20, which the host's
	// own pread confirms.
	pos = 20;
	EXPECT_EQ(f->f_op->write(f, k, 4, &pos), 4);
	set_fs(old);
	char back[4];
	EXPECT_EQ(pread(t.fd, back, 4, 20), 4);
	EXPECT_EQ(memcmp(back, "0123", 4), 0);
	kfree(k);
	fput(f);
}

} // namespace
