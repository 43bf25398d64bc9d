// Fault lines: what is accepted and refused, and that each armed fault makes
// the driver fail the way the agent is told it will (reason text, command
// result, EIO on the snapshot device, the origin as its writers left it),
// and that after "clear" the next backup succeeds. The agent runs in the
// model's process here; the node test drives the same through the bridge.

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "bridge/faults.h"
#include "kernel/fs/hostfile.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"
#include "kernel/time/time.h"
#include "kernel/user/syscalls.h"
#include "tests/support/world.h"

namespace {

using bytes = std::vector<unsigned char>;
constexpr unsigned long long CHUNK = vlkagent::CHUNK_SIZE;
// A chunk of sda1 that the mounted simfs leaves alone.
constexpr unsigned long long TARGET = 100;
constexpr const char *TARGET_SECTORS = "sectors=12800-12927";

bool wait_until(const std::function<bool()> &ok, int timeout_ms = 20000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!ok()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// Accepted lines, each listed as written (words single-spaced).
const char *const good_lines[] = {
	"alloc nth=3",
	"alloc nth=1 from-then-on",
	"alloc cache=mox_fc_cache rate=0.5",
	"alloc cache=mox_rb_cache rate=25% seed=9",
	"alloc kind=page nth=2",
	"alloc kind=bio rate=1",
	"cowfile write=short",
	"cowfile write=zero after=64K",
	"cowfile write=enospc after=1M once",
	"cowfile write=eio after=4096",
	"cowfile read=short after=1G",
	"cowfile read=eio",
	"disk sda sectors=0-127 read eio",
	"disk sda1 sectors=12800-12927 write enodata once",
	"disk sda2 sectors=5 eio",
	"disk /dev/sda1 sectors=0-7 read eio",
	"disk sda delay=250",
	"freeze fail",
	"freeze fail once",
};

struct bad_case {
	const char *line;
	const char *why; // part of the error text
};

const bad_case bad_lines[] = {
	{"explode now", "unknown fault \"explode\""},
	{"alloc", "give either nth=N or rate=P"},
	{"alloc nth=0", "nth wants a count of 1 or more"},
	{"alloc nth=-2", "nth wants a count"},
	{"alloc nth=3 rate=0.5", "give either nth=N or rate=P"},
	{"alloc rate=0", "rate wants a share"},
	{"alloc rate=1.5", "rate wants a share"},
	{"alloc rate=abc", "rate wants a share"},
	{"alloc rate=0.5 from-then-on", "from-then-on goes with nth=N"},
	{"alloc nth=2 kind=disk", "kind is one of"},
	{"alloc cache=mox_fc_cache kind=page nth=1", "cache=NAME counts slab allocations only"},
	{"alloc nth=2 later", "unknown word \"later\""},
	{"cowfile", "give write=... or read=..."},
	{"cowfile write=enospc read=eio", "give one of write= or read="},
	{"cowfile write=maybe", "write= is one of short, zero, enospc, eio"},
	{"cowfile read=enospc", "read= is one of short, eio"},
	{"cowfile read=zero", "read= is one of short, eio"},
	{"cowfile write=eio after=lots", "after wants a byte count"},
	{"cowfile write=eio after=3T", "after wants a byte count"},
	{"cowfile write=eio size=3", "unknown key \"size\""},
	{"disk", "disk wants a device name first"},
	{"disk sdz sectors=0-1 eio", "no disk or partition \"sdz\""},
	{"disk sda9 sectors=0-1 eio", "no disk or partition \"sda9\""},
	{"disk sda sectors=0-1", "give eio or enodata"},
	{"disk sda read eio", "give sectors=A-B or delay=US"},
	{"disk sda sectors=9-3 eio", "lie outside"},
	{"disk sda1 sectors=0-61440 eio", "lie outside sda1 (0-61439)"},
	{"disk sda sectors=x-3 eio", "sectors wants A-B or A"},
	{"disk sda sectors=0-1 eio eio", "give eio or enodata once"},
	{"disk sda sectors=0-1 read write eio", "give read or write once"},
	{"disk sda delay=0", "delay wants microseconds"},
	{"disk sda delay=100 sectors=0-1 eio", "delay=US stands alone"},
	{"freeze", "say \"freeze fail\""},
	{"freeze fail twice", "say \"freeze fail\""},
	{"clear all", "clear takes nothing more"},
	// one key twice: neither value is taken
	{"alloc nth=2 nth=3", "\"nth\" is given twice"},
	{"alloc rate=0.5 cache=a cache=b", "\"cache\" is given twice"},
	{"alloc nth=2 from-then-on from-then-on", "\"from-then-on\" is given twice"},
	{"cowfile write=eio after=4K after=8K", "\"after\" is given twice"},
	{"cowfile write=eio write=short", "\"write\" is given twice"},
	{"cowfile read=eio once once", "\"once\" is given twice"},
	{"disk sda sectors=0-1 sectors=4-5 eio", "\"sectors\" is given twice"},
	{"disk sda delay=5 delay=9", "\"delay\" is given twice"},
	{"freeze fail once once", "\"once\" is given twice"},
};

class FaultLines : public vlktest::world_test {
protected:
	vlkbridge::faults f;
};

TEST_F(FaultLines, GoodLinesAreArmedListedAndLogged)
{
	std::string want;
	for (const char *line : good_lines) {
		std::string err;
		ASSERT_EQ(f.write(std::string(line) + "\n", &err), 0) << line << ": " << err;
		EXPECT_TRUE(ksim::klog::contains(std::string("ksim: fault armed: ") + line)) << line;
		// one delay per disk and one freeze fault: later lines replace
		if (strncmp(line, "freeze", 6) && !strstr(line, "delay"))
			want += std::string(line) + " fired=0\n";
	}
	want += "disk sda delay=250 fired=0\nfreeze fail once fired=0\n";
	EXPECT_EQ(f.list(), want);
	EXPECT_EQ(f.write("  clear  \n", nullptr), 0);
	EXPECT_EQ(f.armed(), 0u);
	EXPECT_EQ(f.list(), "");
}

TEST_F(FaultLines, BadLinesAreRefusedWithTheirErrorAndArmNothing)
{
	ASSERT_EQ(f.write("freeze fail once\n", nullptr), 0);
	for (const bad_case &c : bad_lines) {
		SCOPED_TRACE(c.line);
		std::string err;
		size_t before = ksim::klog::count("ksim: fault refused: ");
		EXPECT_EQ(f.write(std::string(c.line) + "\n", &err), -EINVAL);
		EXPECT_NE(err.find(c.why), std::string::npos) << err;
		EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
		EXPECT_EQ(err.rfind(std::string("bad fault line \"") + c.line + "\"", 0), 0u) << err;
		EXPECT_EQ(f.armed(), 1u);
		EXPECT_EQ(f.list(), "freeze fail once fired=0\nerror: " + err + "\n");
		EXPECT_EQ(ksim::klog::count("ksim: fault refused: "), before + 1);
		EXPECT_TRUE(ksim::klog::contains("ksim: fault refused: " + err));
	}
	// a good write forgets the error
	ASSERT_EQ(f.write("alloc nth=5\n", nullptr), 0);
	EXPECT_EQ(f.list(), "freeze fail once fired=0\nalloc nth=5 fired=0\n");
}

TEST_F(FaultLines, AWriteIsArmedWholeOrNotAtAll)
{
	std::string err;
	EXPECT_EQ(f.write("alloc nth=3\ndisk sda delay=10\nalloc nth=oops\nfreeze fail\n", &err), -EINVAL);
	EXPECT_NE(err.find("alloc nth=oops"), std::string::npos) << err;
	EXPECT_EQ(f.armed(), 0u);
	EXPECT_FALSE(ksim::klog::contains("ksim: fault armed:"));
	// comments, blank lines and CRLF are fine; clear in the middle drops what came before
	EXPECT_EQ(f.write("# a list\n\nalloc nth=3\r\nclear\ndisk sda delay=10\n  freeze   fail\n", &err), 0) << err;
	EXPECT_EQ(f.list(), "disk sda delay=10 fired=0\nfreeze fail fired=0\n");
}

TEST_F(FaultLines, AFileOfLinesArmsLikeAWrite)
{
	std::string path = w.cow_path("list");
	FILE *fp = fopen(path.c_str(), "w");
	ASSERT_TRUE(fp);
	fputs("alloc nth=2\n# the freeze\nfreeze fail once\n", fp);
	fclose(fp);
	std::string err;
	ASSERT_EQ(f.write_file(path, &err), 0) << err;
	EXPECT_EQ(f.list(), "alloc nth=2 fired=0\nfreeze fail once fired=0\n");
	EXPECT_EQ(f.write_file(w.cow_path("missing"), &err), -ENOENT);
	EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
	EXPECT_EQ(f.armed(), 2u);
}

// The driver's reactions. One worker with a one-chunk buffer writes every
// preserved chunk to its cow file as soon as it runs.
class FaultEffects : public vlktest::world_test {
protected:
	void SetUp() override { ksim::set_time_scale(100); }

	void arm(const std::string &line)
	{
		std::string err;
		ASSERT_EQ(f.write(line + "\n", &err), 0) << err;
	}

	vlkagent::session_options opts()
	{
		vlkagent::session_options o;
		o.origin_major = 8;
		o.origin_minor = 1;
		o.origin_path = "/dev/sda1";
		o.cow_dir = w.cow_dir;
		o.workers = 1;
		o.buffer_size = (int)CHUNK;
		return o;
	}

	// A write of the user process to sda1: the bytes written, or -errno.
	long origin_write(unsigned long long chunk, unsigned char byte, size_t len = CHUNK)
	{
		bytes b(len, byte);
		long r = 0;
		w.as_user([&] {
			int fd = sys_open("/dev/sda1", O_RDWR);
			r = sys_pwrite64(fd, b.data(), b.size(), (long long)(chunk * CHUNK));
			if (r < 0)
				r = -errno;
			sys_close(fd);
		});
		return r;
	}

	bytes origin(unsigned long long chunk)
	{
		bytes b(CHUNK);
		w.disk->read((2048 + chunk * 128) * 512, b.data(), b.size());
		return b;
	}

	// fn with a started session, on a thread of the agent.
	void in_session(const std::function<void(vlkagent::snapshot &)> &fn)
	{
		w.as_agent([&] {
			vlkagent::control ctl;
			ASSERT_EQ(ctl.open(), 0) << ctl.error();
			vlkagent::snapshot s(ctl);
			ASSERT_EQ(s.start(opts()), 0) << s.error();
			fn(s);
		});
	}

	// n starts as the agent; how many were refused.
	int refused_starts(int n)
	{
		int refused = 0;
		w.as_agent([&] {
			vlkagent::control ctl;
			ASSERT_EQ(ctl.open(), 0) << ctl.error();
			for (int i = 0; i < n; i++) {
				vlkagent::snapshot s(ctl);
				if (s.start(opts()) == -1 && s.error().find("StartVK2") != std::string::npos)
					refused++;
			}
		});
		return refused;
	}

	// A whole backup while nobody writes: every chunk read equals the origin.
	void backup_succeeds(unsigned long long chunks_to_read = ~0ull)
	{
		in_session([&](vlkagent::snapshot &s) {
			bytes b(CHUNK);
			for (unsigned long long c = 0; c < s.chunks() && c < chunks_to_read; c++) {
				ASSERT_EQ(s.read(b.data(), b.size(), c * CHUNK), 0) << "chunk " << c << ": " << s.error();
				ASSERT_TRUE(b == origin(c)) << "chunk " << c;
			}
			EXPECT_EQ(s.session_error(), "");
			EXPECT_EQ(s.stop(), 0) << s.error();
		});
	}

	vlkbridge::faults f;
};

// A freeze that finds nothing: StartVK2 fails, nothing is left running.
TEST_F(FaultEffects, FreezeFailRefusesTheStart)
{
	arm("freeze fail");
	EXPECT_EQ(refused_starts(2), 2);
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		int n = -1;
		EXPECT_EQ(ctl.command(VLK_GET_VK_LIST_COUNT, &n), 0);
		EXPECT_EQ(n, 0);
	});
	EXPECT_EQ(ksim::klog::count("ERROR: could not freeze block device (8,1)."), 2u);
	EXPECT_EQ(ksim::klog::count("ksim: fault fired: freeze fail ("), 2u);
	EXPECT_EQ(f.list(), "freeze fail fired=2\n");
	arm("clear");
	backup_succeeds(4);
	arm("freeze fail once");
	EXPECT_EQ(refused_starts(1), 1);
	backup_succeeds(4); // spent
	EXPECT_EQ(f.list(), "freeze fail once fired=1\n");
}

// The driver's first allocation from now is the start's own: the start fails.
TEST_F(FaultEffects, AllocNthFailsTheNthAllocationOfTheDriverOnly)
{
	arm("alloc nth=1");
	void *mine = kmalloc(64, GFP_KERNEL); // not the driver's: not counted
	ASSERT_TRUE(mine);
	kfree(mine);
	EXPECT_EQ(refused_starts(1), 1);
	EXPECT_EQ(f.fired(0), 1u);
	EXPECT_TRUE(ksim::klog::contains("ksim: fault fired: alloc nth=1 (1)"));
	backup_succeeds(4); // once only
	arm("clear");
	arm("alloc nth=1 from-then-on");
	EXPECT_EQ(refused_starts(3), 3);
	EXPECT_GE(f.fired(0), 3u);
	arm("clear");
	backup_succeeds(4);
}

// A session whose origin write finds no memory for its bookkeeping fails
// with "OUT OF MEMORY"; the write itself reaches the origin.
TEST_F(FaultEffects, AllocCacheFailsTheSessionWithOutOfMemory)
{
	bytes before = origin(TARGET + 1);
	in_session([&](vlkagent::snapshot &s) {
		arm("alloc cache=mox_chunk_list_cache rate=1");
		EXPECT_EQ(origin_write(TARGET, 0x5a), (long)CHUNK);
		EXPECT_EQ(s.session_error(), "OUT OF MEMORY");
		EXPECT_EQ(s.failed(), 1);
		bytes b(CHUNK);
		EXPECT_EQ(s.read(b.data(), b.size(), TARGET * CHUNK), -1);
		EXPECT_EQ(s.read(b.data(), b.size(), 0), -1);
		EXPECT_EQ(s.stop(), -1);
		EXPECT_NE(s.error().find("OUT OF MEMORY"), std::string::npos) << s.error();
	});
	EXPECT_TRUE(origin(TARGET) == bytes(CHUNK, 0x5a));
	EXPECT_TRUE(origin(TARGET + 1) == before);
	EXPECT_GE(f.fired(0), 1u);
	EXPECT_TRUE(ksim::klog::contains("ksim: fault fired: alloc cache=mox_chunk_list_cache rate=1 (1)"));
	arm("clear");
	backup_succeeds(TARGET + 2);
}

// Cow-file write faults: the worker's transfer fails, the session fails
// with "FILE IO ERROR" after the driver's own line for that failure.
struct cowfile_case {
	const char *name;
	const char *line;
	const char *logged;
};

const cowfile_case cowfile_cases[] = {
	{"enospc", "cowfile write=enospc", "ERROR: Out of space on file: offset 0, length 65536"},
	{"eio", "cowfile write=eio", "ERROR: An error occurred while writing to file: offset 0, length 65536, got -5"},
	{"zero", "cowfile write=zero", "ERROR: An error occurred while writing to file: offset 0, length 65536, got 0"},
	{"short", "cowfile write=short", "ERROR: An error occurred while writing to file: offset 32768, length 65536, got 32768"},
	{"short_after", "cowfile write=short after=65536",
	 "ERROR: An error occurred while writing to file: offset 98304, length 65536, got 32768"},
	{"enospc_after", "cowfile write=enospc after=64K", "ERROR: Out of space on file: offset 65536, length 65536"},
};

class CowfileWrite : public FaultEffects, public testing::WithParamInterface<cowfile_case> {};

TEST_P(CowfileWrite, FailsTheSessionWithFileIoError)
{
	const cowfile_case &c = GetParam();
	arm(c.line);
	in_session([&](vlkagent::snapshot &s) {
		bytes old = origin(TARGET);
		EXPECT_EQ(origin_write(TARGET, 0x11), (long)CHUNK);
		EXPECT_EQ(origin_write(TARGET + 1, 0x22), (long)CHUNK);
		ASSERT_TRUE(wait_until([&] { return s.failed() == 1; })) << s.session_error();
		EXPECT_EQ(s.session_error(), "FILE IO ERROR");
		bytes b(CHUNK);
		EXPECT_EQ(s.read(b.data(), b.size(), TARGET * CHUNK), -1);
		// writes go on passing to the origin
		EXPECT_EQ(origin_write(TARGET + 2, 0x33), (long)CHUNK);
		EXPECT_EQ(s.stop(), -1);
		EXPECT_NE(s.error().find("FILE IO ERROR"), std::string::npos) << s.error();
	});
	EXPECT_TRUE(ksim::klog::contains(c.logged)) << ksim::klog::dump();
	EXPECT_TRUE(ksim::klog::contains(std::string("ksim: fault fired: ") + c.line + " (1)"));
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(origin(TARGET + i) == bytes(CHUNK, (unsigned char)(0x11 * (i + 1)))) << i;
	arm("clear");
	backup_succeeds(TARGET + 4);
}

INSTANTIATE_TEST_SUITE_P(Faults, CowfileWrite, testing::ValuesIn(cowfile_cases),
			 [](const testing::TestParamInfo<cowfile_case> &i) { return std::string(i.param.name); });

// A snapshot read served from the cow file meets a read fault. A short read
// that still covers the piece read is taken as it is; one that does not,
// or an error, fails the read and the session.
struct cowread_case {
	const char *line;
	bool fails;
	const char *logged;
};

TEST_F(FaultEffects, CowfileReadFaultsMeetTheSnapshotRead)
{
	const cowread_case cases[] = {
		{"cowfile read=eio", true, "ERROR: An error occurred while reading from file: offset 0, length 65536, got -5, needed 4096"},
		{"cowfile read=short after=1", true, "ERROR: An error occurred while reading from file: offset 1, length 65536, got 1, needed 4096"},
		{"cowfile read=short", false, nullptr},
	};
	for (const cowread_case &c : cases) {
		SCOPED_TRACE(c.line);
		in_session([&](vlkagent::snapshot &s) {
			bytes old = origin(TARGET);
			ksim::hostfile_io_log_clear();
			auto written = [] {
				long long n = 0;
				for (const ksim::hostfile_io &io : ksim::hostfile_io_log())
					n += io.write && io.result == (long)CHUNK;
				return n;
			};
			// TARGET is the first chunk in the cow file; once later ones
			// are written, the worker's buffer no longer holds it
			EXPECT_EQ(origin_write(TARGET, 0x44), (long)CHUNK);
			ASSERT_TRUE(wait_until([&] { return written() >= 1 && written() == s.preserved_chunks(); }));
			long long before = written();
			EXPECT_EQ(origin_write(TARGET + 2, 0x66), (long)CHUNK);
			ASSERT_TRUE(wait_until([&] { return written() > before && written() == s.preserved_chunks(); }));
			arm(c.line);
			bytes b(CHUNK);
			if (c.fails) {
				EXPECT_EQ(s.read(b.data(), b.size(), TARGET * CHUNK), -1);
				EXPECT_EQ(s.session_error(), "FILE IO ERROR");
				EXPECT_EQ(s.stop(), -1);
			} else {
				ASSERT_EQ(s.read(b.data(), b.size(), TARGET * CHUNK), 0) << s.error();
				EXPECT_TRUE(b == old);
				EXPECT_EQ(s.session_error(), "");
				EXPECT_EQ(s.stop(), 0) << s.error();
			}
		});
		EXPECT_GE(f.fired(0), 1u);
		EXPECT_TRUE(ksim::klog::contains(std::string("ksim: fault fired: ") + c.line + " (1)"));
		if (c.fails) {
			EXPECT_TRUE(ksim::klog::contains(c.logged)) << ksim::klog::dump();
			EXPECT_TRUE(ksim::klog::contains("ERROR: An error occurred while reading from backing buffer!"));
		}
		arm("clear");
		backup_succeeds(TARGET + 4);
		origin_write(TARGET, 0);
		origin_write(TARGET + 2, 0);
		ksim::klog::clear();
	}
}

// The origin disk fails the copy's read: "COPY CHUNK ERROR"; the write
// that needed the copy still reaches the origin.
TEST_F(FaultEffects, DiskReadErrorFailsTheCopy)
{
	for (const char *err : {"eio", "enodata"}) {
		SCOPED_TRACE(err);
		std::string line = std::string("disk sda1 ") + TARGET_SECTORS + " read " + err;
		in_session([&](vlkagent::snapshot &s) {
			arm(line);
			EXPECT_EQ(origin_write(TARGET, 0x77, 4096), 4096);
			EXPECT_EQ(s.session_error(), "COPY CHUNK ERROR");
			bytes b(CHUNK);
			EXPECT_EQ(s.read(b.data(), b.size(), 0), -1);
			EXPECT_EQ(s.stop(), -1);
			EXPECT_NE(s.error().find("COPY CHUNK ERROR"), std::string::npos) << s.error();
		});
		bytes b = origin(TARGET);
		EXPECT_TRUE(bytes(b.begin(), b.begin() + 4096) == bytes(4096, 0x77));
		EXPECT_TRUE(ksim::klog::contains("ERROR: could not copy chunk 100."));
		EXPECT_TRUE(ksim::klog::contains("ksim: fault fired: " + line + " (1)"));
		arm("clear");
		backup_succeeds(TARGET + 2);
		origin_write(TARGET, 0, CHUNK);
	}
}

// The origin disk refuses a write: the writer gets EIO, the origin keeps its
// bytes, the session is sound (its copy was made first) and still reads the
// snapshot's bytes. With once, only the first write fails.
TEST_F(FaultEffects, DiskWriteErrorFailsTheWriterNotTheSession)
{
	EXPECT_EQ(origin_write(TARGET, 0x10), (long)CHUNK);
	in_session([&](vlkagent::snapshot &s) {
		arm(std::string("disk sda1 ") + TARGET_SECTORS + " write eio once");
		EXPECT_EQ(origin_write(TARGET, 0x20), -EIO);
		EXPECT_TRUE(origin(TARGET) == bytes(CHUNK, 0x10));
		EXPECT_EQ(origin_write(TARGET, 0x30), (long)CHUNK);
		EXPECT_TRUE(origin(TARGET) == bytes(CHUNK, 0x30));
		EXPECT_EQ(s.session_error(), "");
		bytes b(CHUNK);
		ASSERT_EQ(s.read(b.data(), b.size(), TARGET * CHUNK), 0) << s.error();
		EXPECT_TRUE(b == bytes(CHUNK, 0x10));
		EXPECT_EQ(s.stop(), 0) << s.error();
	});
	EXPECT_EQ(f.list(), std::string("disk sda1 ") + TARGET_SECTORS + " write eio once fired=1\n");
	arm("clear");
	backup_succeeds(TARGET + 2);
}

// A slow disk: the backup takes longer and is still right; the listing
// counts every bio delayed.
TEST_F(FaultEffects, DiskDelaySlowsEveryBio)
{
	arm("disk sda delay=200");
	auto t0 = std::chrono::steady_clock::now();
	backup_succeeds(8);
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_GE(f.fired(0), 8u * 16);
	EXPECT_GE(s, 8 * 16 * 200e-6);
	EXPECT_TRUE(ksim::klog::contains("ksim: fault fired: disk sda delay=200 (1)"));
	EXPECT_GE(ksim::klog::count("ksim: fault fired: disk sda delay=200"), 1u);
	arm("clear");
	EXPECT_EQ(f.armed(), 0u);
}

// Sessions started, written and read under random allocation failures of
// every kind, over and over: whatever fails, stopping takes everything down
// (the world's unload reports anything left), and after clear a backup works.
TEST_F(FaultEffects, ARunFullOfFaultsLeavesNothingBehind)
{
	ksim::simfs_writer writer(w.fs, 0, 2048, 2, 16);
	writer.start();
	const char *lists[] = {
		"alloc rate=0.005 seed=1",
		"alloc kind=page rate=0.05 seed=2\ncowfile write=short after=256K",
		"alloc cache=mox_fc_cache rate=0.1 seed=3\ndisk sda delay=20",
		"alloc kind=kmalloc rate=0.005 seed=4\ncowfile read=eio after=64K",
		"alloc cache=mox_saved_cache rate=0.3 seed=5\nalloc cache=mox_chunk_list_cache rate=0.01 seed=6",
	};
	for (const char *list : lists) {
		SCOPED_TRACE(list);
		arm(list);
		int started = 0;
		w.as_agent([&] {
			vlkagent::control ctl;
			ASSERT_EQ(ctl.open(), 0) << ctl.error();
			// a start makes some 80 allocations: the rates let about half
			// of the starts through, and three sessions must have run
			for (int round = 0; round < 16 && started < 3; round++) {
				vlkagent::snapshot s(ctl);
				if (s.start(opts()) != 0)
					continue;
				started++;
				bytes b(CHUNK);
				for (unsigned long long c = 0; c < 64 && c < s.chunks(); c++)
					if (s.read(b.data(), b.size(), c * CHUNK) != 0)
						break;
				s.stop();
			}
		});
		// the run did its work, and met its faults
		EXPECT_EQ(started, 3);
		unsigned long fired = 0;
		for (size_t i = 0; i < f.armed(); i++)
			fired += f.fired(i);
		EXPECT_GT(fired, 0u) << f.list();
		arm("clear");
	}
	writer.stop();
	EXPECT_EQ(writer.error(), 0);
	backup_succeeds(8);
}

} // namespace
