// Faults armed through the daemon's fault file, met by a host agent
// (vlkbackup) as any agent meets them: for each kind of fault the backup's
// result and reason, the kernel log's line, EIO on the snapshot device and
// an origin that kept every write; after "clear" the next backup is sound.
// Bad lines are refused with nothing armed; a run full of faults leaves
// nothing behind.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_e2e/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::ran;

#define NEED_FUSE()                                                                      \
	do {                                                                             \
		std::string why_;                                                        \
		if (!e2e::host_ready(false, &why_)) {                                    \
			if (vlkdtest::host_required())                                   \
				FAIL() << "the daemon suite is required here: " << why_; \
			GTEST_SKIP() << "no daemon on this host: " << why_;              \
		}                                                                        \
	} while (0)

constexpr unsigned long long CHUNK = 65536;
// Outside the model writer's blocks of sda1 (its sectors 2048 to 18431).
constexpr unsigned long long SPARE_SECTOR = 40000;

struct fault_case {
	const char *name;
	const char *lines;	// armed before the backup
	bool at_start;		// through vlkd --faults instead of the fault file
	// The backup is stopped once its worker is in the driver, until the
	// fault showed (its session failed or copied chunks), so that it
	// cannot finish before the writer's next write.
	bool hold;
	int status;		// vlkbackup's exit
	const char *says;	// in its one line on stderr ("" when it succeeds)
	const char *klog;	// a line of the kernel log
	int snapshot_errno;	// of a host read of the whole snapshot while held
	// while held: a host write to the origin's spare sector fails with EIO,
	// and the origin keeps its bytes there
	bool origin_write_fails;
};

void PrintTo(const fault_case &c, std::ostream *os)
{
	*os << c.name;
}

const fault_case CASES[] = {
	{"freeze_fails", "freeze fail", false, false, 1, "cannot take a snapshot of sda1",
	 "could not freeze block device (8,1).", 0, false},
	{"start_without_memory", "alloc nth=1", false, false, 1, "cannot take a snapshot of sda1",
	 "Could not allocate kernel snapshot request.", 0, false},
	{"chunk_list_cache_empty", "alloc cache=mox_chunk_list_cache rate=1", false, true, 1, "OUT OF MEMORY",
	 "OUT OF MEMORY", EIO, false},
	{"cow_file_full", "cowfile write=enospc", false, true, 1, "FILE IO ERROR", "Out of space on file", EIO, false},
	{"cow_file_write_error", "cowfile write=eio", false, true, 1, "FILE IO ERROR",
	 "An error occurred while writing to file", EIO, false},
	{"cow_file_writes_nothing", "cowfile write=zero", false, true, 1, "FILE IO ERROR",
	 "An error occurred while writing to file", EIO, false},
	{"cow_file_writes_half", "cowfile write=short", false, true, 1, "FILE IO ERROR",
	 "An error occurred while writing to file", EIO, false},
	{"cow_file_full_armed_at_start", "cowfile write=enospc after=64K", true, true, 1, "FILE IO ERROR",
	 "Out of space on file", EIO, false},
	{"cow_file_read_error", "cowfile read=eio", false, true, 1, "FILE IO ERROR", "ksim: fault fired: cowfile read=eio",
	 EIO, false},
	{"origin_read_error_in_a_copy", "disk sda1 sectors=2048-18431 read eio", false, true, 1, "COPY CHUNK ERROR",
	 "could not copy chunk", EIO, false},
	{"origin_write_error", "disk sda1 sectors=40000-40127 write eio once", false, true, 0, "",
	 "ksim: fault fired: disk sda1 sectors=40000-40127 write eio once", 0, true},
	{"slow_disk", "disk sda delay=300", false, true, 0, "", "ksim: fault fired: disk sda delay=300 (1)", 0, false},
};

// The armed faults' firing counts from the listing.
std::vector<unsigned long> fired(const std::string &listing)
{
	std::vector<unsigned long> v;
	for (const std::string &l : vlkdtest::lines(listing)) {
		size_t at = l.rfind(" fired=");
		if (at != std::string::npos)
			v.push_back(std::stoul(l.substr(at + 7)));
	}
	return v;
}

// The first errno of a host read of the whole device file, 0 when all of
// it read.
int read_all(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	std::vector<char> buf(CHUNK);
	int e = 0;
	for (off_t pos = 0;; pos += (off_t)CHUNK) {
		ssize_t n = pread(fd, buf.data(), buf.size(), pos);
		if (n < 0) {
			e = errno;
			break;
		}
		if (n == 0)
			break;
	}
	close(fd);
	return e;
}

int pwrite_file(const std::string &path, const std::string &data, off_t at)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	ssize_t n = pwrite(fd, data.data(), data.size(), at);
	int e = n == (ssize_t)data.size() ? 0 : (n < 0 ? errno : EIO);
	close(fd);
	return e;
}

std::string pread_file(const std::string &path, size_t len, off_t at)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	std::string s(len, '\0');
	ssize_t n = fd < 0 ? -1 : pread(fd, s.data(), len, at);
	if (fd >= 0)
		close(fd);
	s.resize(n < 0 ? 0 : (size_t)n);
	return s;
}

// The one session there is, once it failed or copied chunks.
json shown_session(e2e::world &w)
{
	json found;
	e2e::wait_for([&] {
		json ss = w.sessions();
		if (!ss.is_array() || ss.size() != 1)
			return false;
		found = ss[0];
		return found.value("failed", false) || found.value("copied_chunks", 0ull) >= 2;
	});
	return found;
}

// One backup meeting the fault of c, then "clear" and a sound backup.
void meet(e2e::world &w, const fault_case &c, int serial)
{
	std::string chain = w.tmp + "/chain-" + std::to_string(serial);
	if (!c.at_start) {
		ASSERT_EQ(w.arm(std::string(c.lines) + "\n"), 0) << w.fault_list();
	}
	ASSERT_EQ(fired(w.fault_list()).size(), 1u) << w.fault_list();
	std::string spare_before = pread_file(w.bridge + "/sda1", 4096, (off_t)(SPARE_SECTOR * 512));
	ASSERT_EQ(spare_before.size(), 4096u);

	e2e::child b;
	ASSERT_TRUE(b.start(w.vlkbackup_argv({"full", "sda1", "--out", chain, "--workers", "1", "--no-track"}), w.tmp));
	if (c.hold) {
		ASSERT_TRUE(w.wait_klog("vlk_io: Thread(")) << w.klog_text();
		b.signal(SIGSTOP);
		json s = shown_session(w);
		ASSERT_TRUE(s.is_object() && s.contains("device")) << s.dump();
		EXPECT_EQ(read_all(w.bridge + "/" + s["device"].get<std::string>()), c.snapshot_errno)
			<< "a host read of " << s["device"];
		if (c.origin_write_fails) {
			EXPECT_EQ(pwrite_file(w.bridge + "/sda1", std::string(4096, 'x'), (off_t)(SPARE_SECTOR * 512)), EIO);
			EXPECT_TRUE(pread_file(w.bridge + "/sda1", 4096, (off_t)(SPARE_SECTOR * 512)) == spare_before)
				<< "the origin keeps its bytes where a write failed";
		}
		b.signal(SIGCONT);
	}
	ran r = b.wait();
	EXPECT_EQ(r.status, c.status) << r.err;
	if (c.status) {
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_EQ(r.err.rfind("vlkbackup: ", 0), 0u) << r.err;
		EXPECT_EQ(vlkdtest::lines(r.err).size(), 1u) << r.err;
		EXPECT_FALSE(fs::exists(chain + "/manifest.json")) << "a failed backup is in no chain";
	}
	EXPECT_TRUE(w.wait_klog(c.klog, 10000)) << c.klog << " in\n" << w.klog_text();
	std::vector<unsigned long> f = fired(w.fault_list());
	ASSERT_EQ(f.size(), 1u) << w.fault_list();
	EXPECT_GT(f[0], 0u) << w.fault_list();
	EXPECT_EQ(w.sessions(), json::array()) << "no session is left running";

	// Disarmed, the next backup is sound: the origin is as the writer wrote
	// it all along.
	ASSERT_EQ(w.arm("clear\n"), 0);
	EXPECT_EQ(w.fault_list(), "");
	std::string again = chain + "-after";
	size_t freezes = e2e::records(w.record).size();
	ran ok = w.vlkbackup({"full", "sda1", "--out", again, "--no-track"});
	ASSERT_EQ(ok.status, 0) << ok.err;
	std::vector<json> recs = w.wait_records(freezes + 1);
	ASSERT_EQ(recs.size(), freezes + 1) << "the sound backup's freeze";
	std::string img = w.tmp + "/restored.img";
	ran rs = w.vlkbackup({"restore", again, "--to", img});
	ASSERT_EQ(rs.status, 0) << rs.err;
	EXPECT_EQ(e2e::check_writer_image(img, recs.back()), "");
	fs::remove(img);
	fs::remove_all(chain);
	fs::remove_all(again);
}

class DaemonFault : public testing::TestWithParam<fault_case> {};

TEST_P(DaemonFault, MetByAHostAgentAndGoneAfterClear)
{
	NEED_FUSE();
	const fault_case &c = GetParam();
	e2e::world w;
	std::vector<std::string> more;
	if (c.at_start) {
		e2e::spit(w.tmp + "/faults", std::string("# armed at start\n") + c.lines + "\n");
		more = {"--faults", w.tmp + "/faults"};
	}
	ASSERT_TRUE(w.start_with_writer(more)) << w.d.err();
	if (c.at_start) {
		EXPECT_NE(w.d.err().find("vlkd: faults armed from " + w.tmp + "/faults: 1\n"), std::string::npos)
			<< w.d.err();
	}
	meet(w, c, 0);
	w.stop_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonFault, testing::ValuesIn(CASES),
			 [](const testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

// One daemon through every fault in turn stops as cleanly as one that met
// none: no leak at unload, nothing mounted or bound.
TEST(DaemonFaults, ARunFullOfFaultsLeavesNothingBehind)
{
	NEED_FUSE();
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer()) << w.d.err();
	int serial = 0;
	for (const fault_case &c : CASES) {
		if (c.at_start)
			continue;
		SCOPED_TRACE(c.name);
		meet(w, c, serial++);
		if (testing::Test::HasFatalFailure())
			break;
	}
	w.stop_cleanly();
}

// A bad line is refused with its reason and arms nothing, not even the good
// lines written with it; the next backup meets no fault.
TEST(DaemonFaults, BadLinesAreRefusedAndNothingIsArmed)
{
	NEED_FUSE();
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer()) << w.d.err();
	struct bad {
		const char *text, *error;
	};
	const bad lines[] = {
		{"freeze fail\ndisk sdq sectors=1-2 eio\n", "bad fault line \"disk sdq sectors=1-2 eio\": no disk or partition \"sdq\""},
		{"alloc nth=0\n", "bad fault line \"alloc nth=0\": nth wants a count of 1 or more"},
		{"alloc nth=2 rate=0.5\n", "give either nth=N or rate=P"},
		{"cowfile write=sometimes\n", "write= is one of short, zero, enospc, eio"},
		{"cowfile read=zero\n", "read= is one of short, eio"},
		{"disk sda1 sectors=9-2 eio\n", "sectors 9-2 lie outside sda1"},
		{"disk sda1 sectors=1-2\n", "give eio or enodata"},
		{"disk sda delay=0\n", "delay wants microseconds from 1 to 10000000"},
		{"freeze thaw\n", "say \"freeze fail\" or \"freeze fail once\""},
		{"melt sda\n", "unknown fault \"melt\""},
		{"clear now\n", "clear takes nothing more"},
	};
	for (const bad &b : lines) {
		SCOPED_TRACE(b.text);
		EXPECT_EQ(w.arm(b.text), EINVAL);
		std::string list = w.fault_list();
		EXPECT_EQ(list.rfind("error: ", 0), 0u) << "nothing armed: " << list;
		EXPECT_NE(list.find(b.error), std::string::npos) << list;
		EXPECT_EQ(vlkdtest::lines(list).size(), 1u) << list;
	}
	EXPECT_TRUE(w.wait_klog("ksim: fault refused: bad fault line \"melt sda\"")) << w.klog_text();
	EXPECT_EQ(w.klog_text().find("ksim: fault armed"), std::string::npos);
	ran ok = w.vlkbackup({"full", "sda1", "--out", w.tmp + "/chain", "--no-track"});
	EXPECT_EQ(ok.status, 0) << ok.err;
	EXPECT_EQ(w.klog_text().find("ksim: fault fired"), std::string::npos);
	w.stop_cleanly();
}

} // namespace
