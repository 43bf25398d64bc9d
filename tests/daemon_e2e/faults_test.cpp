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

#include "tests/support/host_needs.h"

#include "tests/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::ran;

constexpr unsigned long long CHUNK = 65536;
// A chunk of sda1 outside the model writer's blocks (its sectors 2048 to
// 18431): only the test writes it, so its first write after a snapshot's
// moment is a copy the test causes.
constexpr unsigned long long SPARE_CHUNK = 300;
constexpr const char *SPARE_SECTORS = "38400-38527";

// When the fault is armed.
enum arming {
	AT_START,	// vlkd --faults
	BEFORE,		// through the fault file, before the agent starts
	// through the fault file while the backup is held: vlkbackup stopped
	// (SIGSTOP) once its worker is in the driver, so that the fault meets
	// a running session, then the test's write to the spare chunk
	HELD,
};

struct fault_case {
	const char *name;
	std::string lines;
	arming when;
	bool minimal;		// the C example as the agent, not vlkbackup
	int status;		// the agent's exit
	const char *says;	// in what it says on stderr ("" when it succeeds)
	std::string klog;	// a line of the kernel log
	// HELD: the test's write of the spare chunk of the origin, and its read
	// of that chunk of the snapshot device; with EIO the read is tried
	// until it fails (a copy reaches the cow file when its worker flushes)
	int origin_write_errno;
	int snapshot_errno;
	const char *reason;	// HELD: the session's error, "" for a sound one
	int origin_read_errno = 0; // HELD: of the test's read of the chunk back
};

void PrintTo(const fault_case &c, std::ostream *os)
{
	*os << c.name;
}

const fault_case CASES[] = {
	{"freeze_fails", "freeze fail", BEFORE, false, 1, "cannot take a snapshot of sda1",
	 "could not freeze block device (8,1).", 0, 0, ""},
	{"freeze_fails_armed_at_start", "freeze fail once", AT_START, false, 1, "cannot take a snapshot of sda1",
	 "could not freeze block device (8,1).", 0, 0, ""},
	// The allocation lines count kmalloc only: the records of a tracked
	// partition come from a cache at every write of the model's writer,
	// and would otherwise take the count before the agent's call does.
	{"list_without_memory", "alloc kind=kmalloc nth=1", BEFORE, true, 1, "minimal: GetVKList2: Operation not permitted",
	 "Could not allocate session list.", 0, 0, ""},
	{"start_without_memory", "alloc kind=kmalloc nth=2", BEFORE, true, 1, "minimal: StartVK2 on 8:1 failed",
	 "Could not allocate kernel snapshot request.", 0, 0, ""},
	// vlkbackup's first call that allocates collects change records: it
	// fails, the changes count as lost, the full backup itself is sound
	{"change_records_without_memory", "alloc kind=kmalloc nth=1", BEFORE, false, 0, "", "Could not allocate cru.", 0, 0, ""},
	{"chunk_list_cache_empty", "alloc cache=mox_chunk_list_cache rate=1", HELD, false, 1, "OUT OF MEMORY",
	 "could not create affected chunks list for sector", 0, EIO, "OUT OF MEMORY"},
	{"cow_file_full", "cowfile write=enospc", HELD, false, 1, "FILE IO ERROR", "Out of space on file", 0, EIO,
	 "FILE IO ERROR"},
	{"cow_file_write_error", "cowfile write=eio", HELD, false, 1, "FILE IO ERROR",
	 "An error occurred while writing to file", 0, EIO, "FILE IO ERROR"},
	{"cow_file_writes_nothing", "cowfile write=zero", HELD, false, 1, "FILE IO ERROR",
	 "An error occurred while writing to file", 0, EIO, "FILE IO ERROR"},
	{"cow_file_writes_half", "cowfile write=short", HELD, false, 1, "FILE IO ERROR",
	 "An error occurred while writing to file", 0, EIO, "FILE IO ERROR"},
	{"cow_file_read_error", "cowfile read=eio", HELD, false, 1, "FILE IO ERROR", "ksim: fault fired: cowfile read=eio",
	 0, EIO, "FILE IO ERROR"},
	{"origin_read_error_in_a_copy", std::string("disk sda1 sectors=") + SPARE_SECTORS + " read eio", HELD, false, 1,
	 "COPY CHUNK ERROR", "could not copy chunk", 0, EIO, "COPY CHUNK ERROR", EIO},
	{"origin_write_error", std::string("disk sda1 sectors=") + SPARE_SECTORS + " write eio once", HELD, false, 0,
	 "", std::string("ksim: fault fired: disk sda1 sectors=") + SPARE_SECTORS + " write eio once (1)", EIO, 0, ""},
	{"slow_disk", "disk sda delay=300", HELD, false, 0, "", "ksim: fault fired: disk sda delay=300 (1)", 0, 0, ""},
};

// How often the armed fault of this line fired; -1 when it is not armed.
long fired(const std::string &listing, const std::string &line)
{
	for (const std::string &l : vlkdtest::lines(listing))
		if (l.rfind(line + " fired=", 0) == 0)
			return std::stol(l.substr(line.size() + 7));
	return -1;
}

// Armed while a backup is to be held: every bio of the disk takes this much
// longer, so that the backup is still reading when it is stopped (the worker
// line to the stop takes milliseconds, reading the snapshot seconds).
const char *const HOLD_DELAY = "disk sda delay=300";

// pwrite and pread of a device file of the bridge: the errno, 0 when whole.
int put(const std::string &path, const std::string &data, unsigned long long at)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	ssize_t n = pwrite(fd, data.data(), data.size(), (off_t)at);
	int e = n == (ssize_t)data.size() ? 0 : (n < 0 ? errno : EIO);
	close(fd);
	return e;
}

int get(const std::string &path, std::string *data, size_t len, unsigned long long at)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	data->assign(len, '\0');
	ssize_t n = pread(fd, data->data(), len, (off_t)at);
	int e = n == (ssize_t)len ? 0 : (n < 0 ? errno : EIO);
	close(fd);
	return e;
}

// The only session, as the driver lists it.
json only_session(e2e::world &w)
{
	json ss = w.sessions();
	return ss.is_array() && ss.size() == 1 ? ss[0] : json();
}

// While the backup is held: arm, write the spare chunk of the origin, and
// see what the snapshot device and the session make of it.
void while_held(e2e::world &w, const fault_case &c)
{
	json s = only_session(w);
	ASSERT_TRUE(s.is_object()) << "one session: " << w.sessions().dump();
	ASSERT_FALSE(s.value("failed", true)) << s.dump();
	std::string vlk = w.bridge + "/" + s["device"].get<std::string>();
	std::string origin = w.bridge + "/sda1";
	std::string before, now;
	ASSERT_EQ(get(origin, &before, CHUNK, SPARE_CHUNK * CHUNK), 0);
	ASSERT_EQ(w.arm(c.lines + "\n"), 0) << w.fault_list();

	std::string data(CHUNK, '\0');
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (char)(i * 7 + 1);
	EXPECT_EQ(put(origin, data, SPARE_CHUNK * CHUNK), c.origin_write_errno);
	EXPECT_EQ(get(origin, &now, CHUNK, SPARE_CHUNK * CHUNK), c.origin_read_errno);
	if (!c.origin_read_errno) {
		EXPECT_TRUE(now == (c.origin_write_errno ? before : data))
			<< "the origin holds what was written, and only that";
	}

	if (c.snapshot_errno) {
		int e = 0;
		EXPECT_TRUE(e2e::wait_for([&] { return (e = get(vlk, &now, CHUNK, SPARE_CHUNK * CHUNK)) != 0; }))
			<< "the snapshot's chunk still reads";
		EXPECT_EQ(e, c.snapshot_errno);
		// every other chunk too, now that the session failed
		EXPECT_EQ(get(vlk, &now, CHUNK, 0), c.snapshot_errno);
	} else {
		EXPECT_EQ(get(vlk, &now, CHUNK, SPARE_CHUNK * CHUNK), 0);
		EXPECT_TRUE(now == before) << "the snapshot keeps the chunk as it was";
	}
	s = only_session(w);
	EXPECT_EQ(s.value("failed", false), *c.reason != 0) << s.dump();
	EXPECT_EQ(s.value("error", std::string("?")), c.reason) << s.dump();
}

size_t snapshot_count(e2e::world &w)
{
	ran l = w.vlkbackup({"--json", "snapshots"});
	EXPECT_EQ(l.status, 0) << l.err;
	json j = json::parse(l.out, nullptr, false);
	return j.is_object() ? j["snapshots"].size() : 0;
}

// What a run of cases did: how many sessions were seen running, and how
// many cases' faults fired.
struct tally {
	int sessions = 0;
	int fired = 0;
};

// One backup meeting the fault of c, then "clear" and a sound backup.
void meet(e2e::world &w, const fault_case &c, int serial, tally *t = nullptr)
{
	std::string cow = w.tmp + "/cow-" + std::to_string(serial);
	fs::create_directories(cow);
	if (c.when == BEFORE) {
		ASSERT_EQ(w.arm(c.lines + "\n"), 0) << w.fault_list();
	}
	if (c.when != HELD) {
		ASSERT_EQ(fired(w.fault_list(), c.lines), 0) << w.fault_list();
	} else {
		ASSERT_EQ(w.arm(std::string(HOLD_DELAY) + "\n"), 0) << w.fault_list();
	}

	size_t logged = w.klog_text().size();
	size_t before = snapshot_count(w);
	e2e::child b;
	std::vector<std::string> argv =
		c.minimal ? std::vector<std::string>{MINIMAL_PATH, w.bridge, "8", "1", cow}
			  : w.vlkbackup_argv({"--json", "full", "sda1", "--workers", "1", "--no-track"});
	ASSERT_TRUE(b.start(argv, w.tmp));
	if (c.when == HELD) {
		ASSERT_TRUE(w.wait_klog("vlk_io: Thread(", 60000, logged)) << w.klog_text();
		b.signal(SIGSTOP);
		ASSERT_TRUE(b.running()) << "the backup ended before it could be held";
		if (t && only_session(w).is_object())
			t->sessions++;
		while_held(w, c);
		b.signal(SIGCONT);
	}
	ran r = b.wait();
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	if (c.status) {
		if (!c.minimal) {
			json e = json::parse(r.err, nullptr, false);
			EXPECT_TRUE(e.is_object() && e.value("code", 0) == c.status) << r.err;
			EXPECT_NE(e.value("message", r.err).find(c.says), std::string::npos) << r.err;
			EXPECT_EQ(vlkdtest::lines(r.err).size(), 1u) << r.err;
		} else {
			EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		}
	}
	std::string made = c.minimal || c.status ? "" : json::parse(r.out, nullptr, false).value("snapshot", "");
	EXPECT_EQ(snapshot_count(w), before + (made.empty() ? 0 : 1))
		<< "a backup is in the repository when it succeeded, and only then";
	EXPECT_TRUE(w.wait_klog(c.klog, 10000, logged)) << c.klog << " in\n" << w.klog_text();
	long n = fired(w.fault_list(), c.lines);
	EXPECT_GT(n, 0) << w.fault_list();
	if (t && n > 0)
		t->fired++;
	EXPECT_EQ(w.sessions(), json::array()) << "no session is left running";

	// Disarmed, the next backup is sound: the origin is as the writer wrote
	// it all along.
	ASSERT_EQ(w.arm("clear\n"), 0);
	EXPECT_EQ(w.fault_list(), "");
	std::string now;
	if (c.origin_read_errno) {
		EXPECT_EQ(get(w.bridge + "/sda1", &now, CHUNK, SPARE_CHUNK * CHUNK), 0);
		std::string data(CHUNK, '\0');
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (char)(i * 7 + 1);
		EXPECT_TRUE(now == data) << "the write reached the origin though its copy failed";
	}
	ASSERT_EQ(put(w.bridge + "/sda1", std::string(CHUNK, '\0'), SPARE_CHUNK * CHUNK), 0);
	size_t freezes = e2e::records(w.record).size();
	ran ok = w.vlkbackup({"--json", "full", "sda1", "--no-track"});
	ASSERT_EQ(ok.status, 0) << ok.err;
	std::vector<json> recs = w.wait_records(freezes + 1);
	ASSERT_EQ(recs.size(), freezes + 1) << "the sound backup's freeze";
	if (t)
		t->sessions++;
	std::string img = w.tmp + "/restored.img";
	ran rs = w.vlkbackup({"restore", json::parse(ok.out).value("snapshot", "?"), "--to", img});
	ASSERT_EQ(rs.status, 0) << rs.err;
	EXPECT_EQ(e2e::check_writer_image(img, recs.back()), "");
	fs::remove(img);
	fs::remove_all(cow);
}

class DaemonFault : public testing::TestWithParam<fault_case> {};

TEST_P(DaemonFault, MetByAHostAgentAndGoneAfterClear)
{
	VLK_NEED_DAEMON(false);
	const fault_case &c = GetParam();
	e2e::world w;
	std::vector<std::string> more;
	if (c.when == AT_START) {
		e2e::spit(w.tmp + "/faults", "# armed at start\n" + c.lines + "\n");
		more = {"--faults", w.tmp + "/faults"};
	}
	ASSERT_TRUE(w.start_with_writer(more)) << w.d.err();
	if (c.when == AT_START) {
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
	VLK_NEED_DAEMON(false);
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer()) << w.d.err();
	int serial = 0, held = 0;
	tally t;
	for (const fault_case &c : CASES) {
		if (c.when == AT_START)
			continue;
		SCOPED_TRACE(c.name);
		held += c.when == HELD;
		meet(w, c, serial++, &t);
		if (testing::Test::HasFatalFailure())
			break;
	}
	// The run did its work: every case's fault fired, every held backup
	// was seen in its session, and every sound backup after a clear froze.
	EXPECT_GT(serial, 0);
	EXPECT_EQ(t.fired, serial);
	EXPECT_EQ(t.sessions, serial + held);
	w.stop_cleanly();
}

// A bad line is refused with its reason and arms nothing, not even the good
// lines written with it; the next backup meets no fault.
TEST(DaemonFaults, BadLinesAreRefusedAndNothingIsArmed)
{
	VLK_NEED_DAEMON(false);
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
	ran ok = w.vlkbackup({"full", "sda1", "--no-track"});
	EXPECT_EQ(ok.status, 0) << ok.err;
	EXPECT_EQ(w.klog_text().find("ksim: fault fired"), std::string::npos);
	w.stop_cleanly();
}

} // namespace
