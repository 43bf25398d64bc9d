// Buffered transfer through a worker's user buffer, against a host file
// whose transfers are counted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "backupdriver/kfc.h"
#include "kernel/block/bio.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/uaccess/uaccess.h"

namespace {

// One transfer through the file's operations, as the host-file log records it.
struct xfer {
	// The operations of both the driver and the host go through one log, so this flag is what
	// separates a flush from a refill.
	bool write;
	loff_t pos;
	size_t len;
	// Bytes moved, or a negative errno such as -ENOSPC. A short transfer shows up as a result
	// below len.
	ssize_t result;
};

// EXPECT_EQ on two vectors of transfers needs this. The result takes part in the comparison, so a
// transfer over the right range that came up short is still a mismatch.
bool operator==(const xfer &a, const xfer &b)
{
	return a.write == b.write && a.pos == b.pos && a.len == b.len && a.result == b.result;
}

// Used by gtest in failure messages, for example "write(pos 0, len 16384) = 16384". The
// conditional needs its parentheses because << binds tighter than ?:.
std::ostream &operator<<(std::ostream &os, const xfer &x)
{
	return os << (x.write ? "write" : "read") << "(pos " << x.pos << ", len " << x.len
		  << ") = " << x.result;
}

// The first three values go unchanged to bvec_to_file_f_op as its direction argument, so they must
// agree with the codes the driver takes. OP_FLUSH is not passed on: Steps turns it into a call of
// flush_ub.
enum { OP_READ = 0, OP_WRITE = 1, OP_BAD = 2, OP_FLUSH = 3 };

// The steps of a row share one file and one user buffer, so the transfers expected of a step
// depend on the steps before it.
struct step {
	int op;
	loff_t pos;
	// Becomes the length of a vector on a single page at offset 0, so it must not exceed
	// PAGE_SIZE. A flush ignores both pos and len.
	unsigned len;
	ssize_t ret;			// of bvec_to_file_f_op (flush_ub for OP_FLUSH)
	std::vector<xfer> io;		// file transfers this step makes
};

struct scenario {
	const char *name;
	int buf_size;
	size_t file_len;		// the file starts with this many pattern bytes
	ksim::hostfile_fault fault;	// dir 0: none
	std::vector<step> steps;
	// The number of valid bytes in the buffer. The window covers the file from win_file_pos -
	// win_pos up to, but not including, win_file_pos: 4096 and 20480 stand for bytes 16384 to
	// 20479.
	int win_pos;			// window afterwards
	loff_t win_file_pos;
	int win_dirty;
	// An empty list also marks the run as clean, which turns on the comparison of the whole file
	// with the model at the end of Steps.
	std::vector<std::string> log;	// error lines, in order, after "vlk: ERROR: "
};

void PrintTo(const scenario &sc, std::ostream *os)
{
	*os << sc.name;
}

// A buffer of K16 holds four full-page vectors of K4, so the fourth write in a row fills it.
constexpr size_t K4 = 4096, K16 = 16384;

// Steps looks at dir first and injects nothing when it is 0, so the other members do not matter
// here.
ksim::hostfile_fault no_fault()
{
	ksim::hostfile_fault f;
	f.dir = 0;
	return f;
}

// With an error the transfer fails outright. With error 0 and a byte limit it succeeds short:
// write_fault(0, 1000) makes a 4096-byte write return 1000.
ksim::hostfile_fault write_fault(long error, size_t max_bytes = 0)
{
	ksim::hostfile_fault f;
	f.dir = ksim::HOSTFILE_WRITE;
	f.error = error;
	f.max_bytes = max_bytes;
	return f;
}

// Each row ends with the window's pos, file_pos and dirty flag, then the error lines. In the first
// row the write at 12288 brings the window to 16384 bytes, so a single write of that size is
// expected. The read at 4096 is served from the window. The write at 16384 then starts a new
// window, which leaves pos 4096, file_pos 20480 and dirty 1.
const scenario scenarios[] = {
	{"four writes fill the buffer, the window stays for reads", K16, 0, no_fault(),
	 {{OP_WRITE, 0, K4, K4, {}},
	  {OP_WRITE, 4096, K4, K4, {}},
	  {OP_WRITE, 8192, K4, K4, {}},
	  {OP_WRITE, 12288, K4, K4, {{true, 0, K16, K16}}},
	  {OP_READ, 4096, K4, K4, {}},
	  // the full window was clean: restart without I/O
	  {OP_WRITE, 16384, K4, K4, {}}},
	 4096, 20480, 1, {}},
	{"rewrite inside a dirty window", K16, 0, no_fault(),
	 {{OP_WRITE, 0, K4, K4, {}},
	  {OP_WRITE, 4096, K4, K4, {}},
	  {OP_WRITE, 0, K4, K4, {}},
	  {OP_WRITE, 2048, 1024, 1024, {}},
	  {OP_FLUSH, 0, 0, 8192, {{true, 0, 8192, 8192}}}},
	 0, 0, 0, {}},
	{"write straddling the capacity flushes and restarts", K16, 0, no_fault(),
	 {{OP_WRITE, 0, K4, K4, {}},
	  {OP_WRITE, 4096, K4, K4, {}},
	  {OP_WRITE, 8192, K4, K4, {}},
	  {OP_WRITE, 12288, 2048, 2048, {}},
	  {OP_WRITE, 14336, K4, K4, {{true, 0, 14336, 14336}}}},
	 4096, 18432, 1, {}},
	{"write outside a dirty window flushes it", K16, 0, no_fault(),
	 {{OP_WRITE, 65536, K4, K4, {}},
	  {OP_WRITE, 0, K4, K4, {{true, 65536, K4, K4}}}},
	 4096, 4096, 1, {}},
	{"read hits bytes of a dirty window", K16, 65536, no_fault(),
	 {{OP_WRITE, 8192, K4, K4, {}},
	  {OP_WRITE, 12288, K4, K4, {}},
	  {OP_READ, 8192, K4, K4, {}},
	  {OP_READ, 10240, K4, K4, {}},
	  {OP_READ, 12288, K4, K4, {}}},
	 8192, 16384, 1, {}},
	{"read miss after a dirty window: flush, then refill", K16, 65536, no_fault(),
	 {{OP_WRITE, 0, K4, K4, {}},
	  {OP_READ, 32768, K4, K4, {{true, 0, K4, K4}, {false, 32768, K16, K16}}},
	  {OP_READ, 45056, K4, K4, {}},
	  {OP_READ, 0, K4, K4, {{false, 0, K16, K16}}}},
	 16384, 16384, 0, {}},
	// readers taking turns on places far apart: once two refills in a row
	// served only their own read, a refill takes the page, not the window
	{"readers taking turns refill only the page they read", K16, 65536, no_fault(),
	 {{OP_READ, 0, K4, K4, {{false, 0, K16, K16}}},
	  {OP_READ, 32768, K4, K4, {{false, 32768, K16, K16}}},
	  {OP_READ, 4096, K4, K4, {{false, 4096, K4, K4}}},
	  {OP_READ, 36864, K4, K4, {{false, 36864, K4, K4}}},
	  {OP_READ, 8192, K4, K4, {{false, 8192, K4, K4}}},
	  // going on in order from the window: the whole window again
	  {OP_READ, 12288, K4, K4, {{false, 12288, K16, K16}}},
	  {OP_READ, 16384, K4, K4, {}},
	  {OP_READ, 40960, K4, K4, {{false, 40960, K16, K16}}}},
	 16384, 57344, 0, {}},
	{"a window that served a second read keeps refills whole", K16, 65536, no_fault(),
	 {{OP_READ, 0, K4, K4, {{false, 0, K16, K16}}},
	  {OP_READ, 32768, K4, K4, {{false, 32768, K16, K16}}},
	  {OP_READ, 36864, K4, K4, {}},
	  {OP_READ, 8192, K4, K4, {{false, 8192, K16, K16}}},
	  {OP_READ, 49152, K4, K4, {{false, 49152, K16, K16}}}},
	 16384, 65536, 0, {}},
	{"short read covering the vector is accepted", K16, 20480, no_fault(),
	 {{OP_READ, 16384, K4, K4, {{false, 16384, K16, 4096}}}},
	 4096, 20480, 0, {}},
	{"short read at the end of the file", K16, 18432, no_fault(),
	 {{OP_READ, 16384, K4, 0, {{false, 16384, K16, 2048}}}},
	 0, 0, 0,
	 {"An error occurred while reading from file: offset 18432, length 16384, got 2048, needed 4096",
	  "An error occurred while reading from backing buffer!"}},
	// the failed refill overwrote the start of the old window
	{"failed refill drops the clean window", K16, 17408, no_fault(),
	 {{OP_READ, 0, K4, K4, {{false, 0, K16, K16}}},
	  {OP_READ, 16384, K4, 0, {{false, 16384, K16, 1024}}},
	  {OP_READ, 0, K4, K4, {{false, 0, K16, K16}}}},
	 16384, 16384, 0,
	 {"An error occurred while reading from file: offset 17408, length 16384, got 1024, needed 4096",
	  "An error occurred while reading from backing buffer!"}},
	{"out of space on the flush", K16, 0, write_fault(-ENOSPC),
	 {{OP_WRITE, 0, K4, K4, {}},
	  {OP_WRITE, 4096, K4, K4, {}},
	  {OP_WRITE, 8192, K4, K4, {}},
	  {OP_WRITE, 12288, K4, 0, {{true, 0, K16, -ENOSPC}}}},
	 16384, 16384, 0,
	 {"Out of space on file: offset 0, length 16384",
	  "An error occurred while writing to backing buffer!"}},
	{"I/O error on a resetting flush", K16, 0, write_fault(-EIO),
	 {{OP_WRITE, 4096, K4, K4, {}},
	  {OP_WRITE, 32768, K4, 0, {{true, 4096, K4, -EIO}}}},
	 0, 0, 0,
	 {"An error occurred while writing to file: offset 4096, length 4096, got -5",
	  "An error occurred while writing to backing buffer!"}},
	{"short write names the offset it reached", K16, 0, write_fault(0, 1000),
	 {{OP_WRITE, 8192, K4, K4, {}},
	  {OP_FLUSH, 0, 0, -1, {{true, 8192, K4, 1000}}}},
	 0, 0, 0,
	 {"An error occurred while writing to file: offset 9192, length 4096, got 1000"}},
	{"direction code 2 moves nothing", K16, 65536, no_fault(),
	 {{OP_BAD, 0, K4, 0, {}}},
	 0, 0, 0,
	 {"I/O on file was not a READ or a WRITE!"}},
};

// The TEST_F cases below share this fixture with Steps but run without a parameter, so they must
// not call GetParam().
class BufferedWindow : public ::testing::TestWithParam<scenario> {
protected:
	// A failed assertion here skips the test body but not TearDown.
	void SetUp() override
	{
		// mkstemp replaces the X characters in place, so the name has to be a writable array.
		char name[] = "/tmp/vlk_kfc_XXXXXX";
		fd_ = mkstemp(name);
		ASSERT_GE(fd_, 0);
		// The open descriptor keeps the file alive without a name, so nothing stays behind in /tmp
		// even if the test aborts.
		unlink(name);
		// Takes a reference of its own for the driver calls. The tests go on using fd_ to fill and
		// read the same file from the host side.
		file_ = fget(fd_);
		ASSERT_NE(file_, nullptr);
		page_ = alloc_page(GFP_KERNEL);
		ASSERT_NE(page_, nullptr);
	}
	// SetUp may have stopped at any of its assertions, so each resource is released only if it was
	// obtained.
	void TearDown() override
	{
		if (page_)
			__free_page(page_);
		if (file_)
			fput(file_);
		if (fd_ >= 0)
			close(fd_);
	}
	// 0 is a valid descriptor, so -1 stands for none.
	int fd_ = -1;
	struct file *file_ = nullptr;
	struct page *page_ = nullptr;
};

// Empties the log as it reads it, so each call returns the transfers made since the last call or
// clear. A second call for the same step would return nothing.
std::vector<xfer> file_calls()
{
	std::vector<xfer> v;
	for (const ksim::hostfile_io &io : ksim::hostfile_io_log())
		v.push_back({io.write, io.pos, io.len, io.result});
	ksim::hostfile_io_log_clear();
	return v;
}

// Replays one row and keeps a model of the newest data beside it. Return values, file transfers
// and read data are checked after each step; the window, the error lines and the file's contents
// are checked once at the end.
TEST_P(BufferedWindow, Steps)
{
	const scenario &sc = GetParam();
	// The user buffer below holds just the address of this memory, so the vector must not be
	// resized while the steps run.
	std::vector<char> ubuf(sc.buf_size);
	struct user_buffer ub = {(unsigned long)ubuf.data(), sc.buf_size, 0, 0, 0, 0};
	// newest bytes at every offset: what a read must return
	std::vector<char> truth(1 << 17, 0);

	// One value for each 512 bytes, from 0x40 to 0x71, so data taken from the wrong sector is
	// noticed. Offset 4096 gets 0x48.
	for (size_t i = 0; i < sc.file_len; i++)
		truth[i] = char(0x40 + (i / 512) % 50);
	ASSERT_EQ(pwrite(fd_, truth.data(), sc.file_len, 0), (ssize_t)sc.file_len);
	// Armed after the pattern has been written, so that the fault is left for the steps.
	if (sc.fault.dir)
		ksim::hostfile_inject(sc.fault);
	ksim::hostfile_io_log_clear();
	ksim::klog::clear();

	// The same page the vector points to: writes take their data from here and reads deliver into
	// it.
	char *data = (char *)page_address(page_);
	for (size_t i = 0; i < sc.steps.size(); i++) {
		const step &st = sc.steps[i];
		SCOPED_TRACE(testing::Message() << sc.name << ", step " << i);
		struct bio_vec bv = {page_, st.len, 0};
		ssize_t ret;

		// The fill byte carries the step number, so a rewrite differs from what it replaces: in
		// the second row offset 0 holds 0xa0 and then 0xa2. Other steps start from 0x11, which
		// neither the pattern nor a write uses, so a read that copies nothing cannot pass.
		if (st.op == OP_WRITE)
			memset(data, 0xa0 + int(i), st.len);
		else
			memset(data, 0x11, PAGE_SIZE);
		// The rows that end in this flush expect pos and file_pos to be 0 afterwards.
		if (st.op == OP_FLUSH)
			ret = flush_ub(file_, &ub, 1);
		else
			ret = bvec_to_file_f_op(st.op, file_, &ub, &bv, st.pos);
		EXPECT_EQ(ret, st.ret);
		// An empty list is an expectation too: the step must be served from the window alone.
		EXPECT_EQ(file_calls(), st.io);

		// A failed write returns 0 and leaves the model as it was.
		if (st.op == OP_WRITE && ret == (ssize_t)st.len)
			memset(&truth[st.pos], 0xa0 + int(i), st.len);
		// The model includes bytes still waiting in the window. In the dirty-window row the read
		// at 10240 must return 2048 bytes of 0xa0 followed by 2048 bytes of 0xa1.
		if (st.op == OP_READ && ret == (ssize_t)st.len) {
			EXPECT_EQ(memcmp(data, &truth[st.pos], st.len), 0);
		}
		if (st.op == OP_BAD) {
			EXPECT_EQ((unsigned char)data[0], 0x11);
		}
	}
	EXPECT_EQ(ub.pos, sc.win_pos);
	EXPECT_EQ(ub.file_pos, sc.win_file_pos);
	EXPECT_EQ(ub.dirty, sc.win_dirty);

	std::vector<std::string> errors;
	for (const ksim::log_line &l : ksim::klog::lines()) {
		// rfind with position 0 matches at the start of the text or not at all, so a line of
		// another kind fails here.
		ASSERT_EQ(l.text.rfind("vlk: ERROR: ", 0), 0u) << l.text;
		// Level 3 is KERN_ERR.
		EXPECT_EQ(l.level, 3);
		// 12 is the length of the prefix "vlk: ERROR: ".
		errors.push_back(l.text.substr(12));
	}
	EXPECT_EQ(errors, sc.log);

	// what a clean run wrote is what the file holds
	if (sc.log.empty()) {
		std::vector<char> back(truth.size());
		// The file may be shorter than the model, so the comparison covers the n bytes that came
		// back. With pos 8192, file_pos 16384 and a dirty window, offsets 8192 to 16383 are
		// skipped.
		ssize_t n = pread(fd_, back.data(), back.size(), 0);
		ASSERT_GE(n, 0);
		for (ssize_t i = 0; i < n; i++) {
			// bytes still only in a dirty window
			if (ub.dirty && i >= ub.file_pos - ub.pos && i < ub.file_pos)
				continue;
			ASSERT_EQ(back[i], truth[i]) << "file byte " << i;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Table, BufferedWindow, ::testing::ValuesIn(scenarios),
			 [](const testing::TestParamInfo<scenario> &info) {
				 std::string name;
				 // gtest accepts only letters, digits and underscores in parameter names, and they
				 // must be unique, so scenario names must still differ after this replacement.
				 for (const char *c = info.param.name; *c; c++)
					 name += isalnum((unsigned char)*c) ? *c : '_';
				 return name;
			 });

// Formats the address as %p does on the host, to compare with the address in the driver's message.
std::string ptr_text(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

// A user buffer that cannot be written: the copy fails cleanly.
TEST_F(BufferedWindow, WriteToFaultingUserAddress)
{
	void *bad = ksim::user_fault_page();
	struct user_buffer ub = {(unsigned long)bad, (int)K16, 0, 0, 0, 0};
	struct bio_vec bv = {page_, K4, 0};

	ksim::klog::clear();
	ksim::hostfile_io_log_clear();
	// Failure is reported as 0 bytes, not as a negative errno.
	EXPECT_EQ(bvec_to_file_f_op(1, file_, &ub, &bv, 0), 0);
	EXPECT_TRUE(file_calls().empty());
	// find returns the index of the line, so the expected values 0 and 1 also fix the order: the
	// cause first, then the general message.
	EXPECT_EQ(ksim::klog::find("vlk: ERROR: Error copying 4096 bytes to user space at address " +
				   ptr_text(bad) + "!"),
		  0);
	EXPECT_EQ(ksim::klog::find("vlk: ERROR: An error occurred while writing to backing buffer!"), 1);
	// A window marked dirty here would later flush bytes that were never copied in.
	EXPECT_EQ(ub.dirty, 0);
}

TEST_F(BufferedWindow, ReadFromFaultingUserAddress)
{
	char *bad = (char *)ksim::user_fault_page();
	// a window claimed over memory that cannot be read
	struct user_buffer ub = {(unsigned long)bad, (int)K16, (int)K4, 0, 0, (loff_t)K4};
	struct bio_vec bv = {page_, K4, 0};

	ksim::klog::clear();
	ksim::hostfile_io_log_clear();
	// The claimed window covers file bytes 0 to 4095, so this read is a hit and goes straight to
	// the copy that fails, without touching the file.
	EXPECT_EQ(bvec_to_file_f_op(0, file_, &ub, &bv, 0), 0);
	EXPECT_TRUE(file_calls().empty());
	EXPECT_EQ(ksim::klog::find("vlk: ERROR: Error copying 4096 bytes from user space at address " +
				   ptr_text(bad) + "!"),
		  0);
	EXPECT_EQ(ksim::klog::find("vlk: ERROR: An error occurred while reading from backing buffer!"), 1);
}

// The refill reads into the user buffer through the file: a bad address
// there is the file operation's fault.
TEST_F(BufferedWindow, RefillIntoFaultingUserAddress)
{
	void *bad = ksim::user_fault_page();
	struct user_buffer ub = {(unsigned long)bad, (int)K16, 0, 0, 0, 0};
	struct bio_vec bv = {page_, K4, 0};
	// Enough data for a whole refill, so the failure cannot come from the end of the file.
	std::vector<char> content(K16, 'z');

	ASSERT_EQ(pwrite(fd_, content.data(), content.size(), 0), (ssize_t)content.size());
	ksim::klog::clear();
	EXPECT_EQ(bvec_to_file_f_op(0, file_, &ub, &bv, 0), 0);
	// -14 is -EFAULT. The length is that of the refill, while "needed" is that of the vector.
	EXPECT_EQ(ksim::klog::find("vlk: ERROR: An error occurred while reading from file: offset 0, length 16384, got -14, needed 4096"),
		  0);
	EXPECT_EQ(ub.pos, 0);
}

TEST_F(BufferedWindow, NoFile)
{
	std::vector<char> ubuf(K16);
	struct user_buffer ub = {(unsigned long)ubuf.data(), (int)K16, 0, 0, 0, 0};
	struct bio_vec bv = {page_, K4, 0};

	ksim::klog::clear();
	EXPECT_EQ(bvec_to_file_f_op(0, nullptr, &ub, &bv, 0), 0);
	// the first message has no line end: the second continues its line
	auto lines = ksim::klog::lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, 3);
	// The <3> is the level prefix of the second message, kept as text because it does not stand at
	// the start of a line.
	EXPECT_EQ(lines[0].text, "vlk: ERROR: An IO error occurred: file no longer exisist."
				 "<3>vlk: ERROR: An error occurred while reading from backing buffer!");
}

TEST_F(BufferedWindow, CloseFile)
{
	// The fixture's own file_ is already part of this count.
	long alive = ksim::files_alive();

	kernel_close_file(nullptr);
	EXPECT_EQ(ksim::files_alive(), alive);

	struct file *nodentry = ksim::fget_without_dentry(fd_);
	ASSERT_NE(nodentry, nullptr);
	ksim::klog::clear();
	// Without a dentry the file is reported and its reference kept, so the count stays one higher
	// until the test drops it.
	kernel_close_file(nodentry);
	EXPECT_EQ(ksim::files_alive(), alive + 1);
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: File had no dentry!"));
	fput(nodentry);

	struct file *f = fget(fd_);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(ksim::files_alive(), alive + 1);
	kernel_close_file(f);
	EXPECT_EQ(ksim::files_alive(), alive);
}

} // namespace
