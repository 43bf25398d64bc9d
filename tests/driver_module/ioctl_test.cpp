// The control device's command dispatch and record transfers.
#include "tests/driver_module/driver_test.h"

#include <cstring>
#include <vector>

#include "backupdriver/cow_ioctl.h"
#include "backupdriver/vlkdriver.h"
#include "kernel/mm/fault.h"

namespace {

// Drives the driver's control device with valid, invalid and failing requests, and judges them by
// the result, the bytes left in user memory and the lines added to the kernel log. The tests run
// on the loaded module and open handle of DriverLoaded, and mostly mark the log before a call so
// that only newer lines count. One table of command values feeds both the refusal test, which
// alters them, and the dispatch test, which sends them as they are. Two more tables pair a command
// with a bad address or a failed allocation and the message and result expected.
const unsigned int all_commands[] = {
	VLK_START_VK, VLK_STOP_VK, VLK_GET_VK_LIST, VLK_GET_VK_DEV,
	VLK_GET_DEV_PATH, VLK_GET_BACKING_FILE, VLK_GET_SESSION_ERROR,
	VLK_GET_CHANGED_RECORDS, VLK_UNBLOCK_CHANGE_RECORDS, VLK_LIST_LOKCS,
	VLK_GET_VERSION, VLK_GET_VK_LIST2, VLK_GET_VK_LIST_COUNT, VLK_UNLOAD,
	VLK_ERROR_CTS, VLK_SET_COW_FILE, VLK_START_VK2, VLK_RUN_IO_THREAD,
	VLK_THREAD_WAIT_TIMEOUT, VLK_NO_THREAD_SHUTDOWN, VLK_GET_CHANGED_RECORDS_V2,
};

const char not_found[] = "vlk: ERROR: ioctl command not found.";

using IoctlTest = DriverLoaded;

// A value is a command only if number, type, size and direction all match, so each real command is
// spoiled in one field at a time.
TEST_F(IoctlTest, ValuesThatAreNoCommandAreRefused)
{
	std::vector<unsigned int> values;
	for (unsigned int cmd : all_commands) {
		// Flipping the lowest bit of the size field turns size 4 into 5 and 5 into 4 and leaves
		// number, type and direction alone.
		values.push_back(cmd ^ (1u << 16));		// other size field
		// Bits 8 to 15 hold the type. This works only as long as no command uses type 0x2b itself.
		values.push_back((cmd & ~0xff00u) | 0x2b00u);	// other type
		// The top two bits hold the direction: a value starting 0x4004 becomes 0x0004. A command
		// defined without a direction would pass this mask unchanged and reach its handler, so it
		// could not simply be added to the table.
		values.push_back(cmd & 0x3fffffffu);		// no direction
	}
	values.push_back(VLK_IOC_W(24, 4));
	values.push_back(VLK_IOC_W(24, 12616));
	values.push_back(VLK_IOC_W(43, 4));
	values.push_back(0);

	std::vector<char> buf(16384);
	for (unsigned int v : values) {
		SCOPED_TRACE(testing::Message() << std::hex << "0x" << v);
		size_t mark = ksim::klog::size();
		EXPECT_EQ(vlk_cmd(fd, v, buf.data()), -1);
		// The result alone does not show a refusal, because handlers that fail return -1 too; the
		// log line tells the two apart.
		EXPECT_EQ(klog_count_from(not_found, mark), 1u);
	}
	// Called directly with neither inode nor file, so the refusal has to come before either is
	// used.
	EXPECT_EQ(cow_ioctl(nullptr, nullptr, VLK_IOC_W(24, 4), 0), -1);
}

TEST_F(IoctlTest, EveryCommandValueReachesAHandler)
{
	// the record buffer is readable and writable for every command
	std::vector<char> buf(16384);
	for (unsigned int cmd : all_commands) {
		if (cmd == VLK_UNLOAD)
			continue;	// covered by the lifecycle tests
		SCOPED_TRACE(testing::Message() << std::hex << "0x" << cmd);
		// Earlier commands may have written answers into the buffer, which the next one would take
		// as its request.
		memset(buf.data(), 0, buf.size());
		size_t mark = ksim::klog::size();
		// The result is ignored on purpose: a handler may well turn down a request of zeros, and
		// only reaching it matters here.
		vlk_cmd(fd, cmd, buf.data());
		EXPECT_EQ(klog_count_from("ioctl command not found", mark), 0u);
	}
}

TEST_F(IoctlTest, GetVersionWritesExactlyThirtyTwoBytes)
{
	// 16 bytes longer than the record, so a copy that runs over hits the 0xa5 filling, which the
	// loop checks from the end of the record up to byte 47.
	unsigned char buf[48];
	memset(buf, 0xa5, sizeof(buf));
	EXPECT_EQ(vlk_cmd(fd, VLK_GET_VERSION, buf), 0);

	version_info vi;
	memcpy(&vi, buf, sizeof(vi));
	EXPECT_EQ(vi.major, 4u);
	EXPECT_EQ(vi.minor, 6u);
	EXPECT_EQ(vi.maint, 0u);
	EXPECT_EQ(vi.build, 27u);
	for (size_t i = sizeof(vi); i < sizeof(buf); i++)
		EXPECT_EQ(buf[i], 0xa5) << "byte " << i;
}

TEST_F(IoctlTest, ObsoleteStartIsRefusedAndReadsNothing)
{
	// the record may even be unreadable: it is never touched
	bad_user_memory bad;
	snap_shot_request req;
	memset(&req, 0x5a, sizeof(req));
	snap_shot_request before = req;

	errno = 0;
	// Uses sys_ioctl and not vlk_cmd to see what a process sees: the driver's -255 becomes -1 with
	// errno 255.
	EXPECT_EQ(sys_ioctl(fd, VLK_START_VK, &req), -1);
	EXPECT_EQ(errno, 255);
	// The direct call returns the driver's own value. Its address has no access at all, so an
	// attempt to copy the record in would fail instead of giving this refusal.
	EXPECT_EQ(cow_ioctl(nullptr, nullptr, VLK_START_VK, (unsigned long)bad.none), -255);
	EXPECT_EQ(memcmp(&req, &before, sizeof(req)), 0);
	// Counted over the whole log: one line for each of the two calls above.
	EXPECT_EQ(ksim::klog::count("vlk: ERROR: The velk or mox-agent making this snapshot "
				    "request is out of date. Please update to the latest version."),
		  2u);
}

TEST_F(IoctlTest, ReadWritePollAndMmapDoNothing)
{
	char buf[64];
	memset(buf, 0x11, sizeof(buf));
	EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0);
	EXPECT_EQ(buf[0], 0x11);
	EXPECT_EQ(sys_write(fd, buf, sizeof(buf)), 0);
	EXPECT_EQ(cow_poll(nullptr, nullptr), 0u);
	EXPECT_EQ(cow_mmap(nullptr, nullptr), 0);

	// served without the big-lock entry; an open handle pins the module
	EXPECT_EQ(cow_file_opts.ioctl, nullptr);
	EXPECT_EQ(cow_file_opts.unlocked_ioctl, cow_ioctl_unlocked);
	EXPECT_EQ(cow_file_opts.owner, ksim::module_info("vlkdriver"));
	// This command needs no file, and the 64 bytes of buf have room for the version record.
	EXPECT_EQ(cow_ioctl_unlocked(nullptr, VLK_GET_VERSION, (unsigned long)buf), 0);
}

// UNREADABLE already fails when the request is copied in. READ_ONLY lets that copy succeed, so the
// failure comes when the answer is copied out.
enum bad_kind { UNREADABLE, READ_ONLY };

struct transfer_row {
	const char *name;
	unsigned int cmd;
	bad_kind kind;
	// A null here is checked too: the log must then stay empty.
	const char *message;	// null: the failure is silent
	long result;
};

// These texts are searched for letter by letter in the log, so a change to a driver message must
// be made here as well.
const char snap_in[] = "vlk: ERROR: Could not copy snapshot request from user space.";
const char snap_out[] = "vlk: ERROR: Could not copy snapshot request to user space.";
const char str_in[] = "vlk: ERROR: Could not copy string request from user space.";
const char str_out[] = "vlk: ERROR: Could not copy string erquest to user space.";

// READ_ONLY rows hand the handler a request of zeros, since an untouched anonymous mapping reads
// as zero. Two commands report a failed copy as 1 and not -1; a positive result passes through
// sys_ioctl without setting errno.
const transfer_row transfer_rows[] = {
	{ "StopVK in", VLK_STOP_VK, UNREADABLE, snap_in, -1 },
	{ "StopVK out", VLK_STOP_VK, READ_ONLY, nullptr, -1 },
	{ "StartVK2 in", VLK_START_VK2, UNREADABLE, snap_in, -1 },
	{ "GetVKDev in", VLK_GET_VK_DEV, UNREADABLE, snap_in, -1 },
	{ "ThreadWaitTimeout in", VLK_THREAD_WAIT_TIMEOUT, UNREADABLE, snap_in, -1 },
	{ "NoThreadShutdown in", VLK_NO_THREAD_SHUTDOWN, UNREADABLE, snap_in, -1 },
	{ "GetDevPath in", VLK_GET_DEV_PATH, UNREADABLE, str_in, -1 },
	{ "GetDevPath out", VLK_GET_DEV_PATH, READ_ONLY, str_out, -1 },
	{ "GetBackingFile in", VLK_GET_BACKING_FILE, UNREADABLE, str_in, -1 },
	{ "GetBackingFile out", VLK_GET_BACKING_FILE, READ_ONLY, str_out, -1 },
	{ "GetSessionError in", VLK_GET_SESSION_ERROR, UNREADABLE, str_in, -1 },
	{ "GetSessionError out", VLK_GET_SESSION_ERROR, READ_ONLY, str_out, -1 },
	{ "GetVKList in", VLK_GET_VK_LIST, UNREADABLE, nullptr, -1 },
	{ "GetVKList out", VLK_GET_VK_LIST, READ_ONLY,
	  "vlk: ERROR: Could not copy session list to user space.", -1 },
	{ "GetVKList2 in", VLK_GET_VK_LIST2, UNREADABLE,
	  "vlk: ERROR: Could not copy session list requset from user space.", -1 },
	{ "GetVersion out", VLK_GET_VERSION, READ_ONLY,
	  "vlk: ERROR: Could not copy version info to user space.", -1 },
	{ "GetVersion unmapped", VLK_GET_VERSION, UNREADABLE,
	  "vlk: ERROR: Could not copy version info to user space.", -1 },
	{ "SetCowFile in", VLK_SET_COW_FILE, UNREADABLE,
	  "vlk: ERROR: Could not copy set file requset from user space.", 1 },
	{ "RunIOThread in", VLK_RUN_IO_THREAD, UNREADABLE,
	  "vlk: ERROR: Could not get session ID from user space.", 1 },
	{ "GetChangedRecords in", VLK_GET_CHANGED_RECORDS, UNREADABLE,
	  "vlk: ERROR: Could not copy request from user space.", -1 },
	{ "GetChangedRecordsV2 in", VLK_GET_CHANGED_RECORDS_V2, UNREADABLE,
	  "vlk: ERROR: Could not copy request from user space.", -1 },
};

TEST_F(IoctlTest, RecordTransferWithBadUserAddress)
{
	bad_user_memory bad;
	// MAP_FAILED is an address that fails as well, so without these checks the rows could pass
	// without testing the mappings.
	ASSERT_NE(bad.none, MAP_FAILED);
	ASSERT_NE(bad.ro, MAP_FAILED);

	for (const transfer_row &r : transfer_rows) {
		SCOPED_TRACE(r.name);
		void *arg = r.kind == UNREADABLE ? bad.none : bad.ro;
		// some messages have no line end: the next one continues their line
		ksim::klog::mark_t mark = ksim::klog::mark();
		EXPECT_EQ(vlk_cmd(fd, r.cmd, arg), r.result);
		std::string logged = ksim::klog::since(mark);
		if (r.message) {
			EXPECT_EQ(ksim::klog::count_since(r.message, mark), 1u);
			std::string rest = logged;
			rest.erase(rest.find(r.message), strlen(r.message));
			// Once the message is cut out, only <3>, the KERN_ERR prefix, may be left; other text
			// means a second message was logged.
			EXPECT_TRUE(rest.empty() || rest == "<3>") << "exactly the one message: " << logged;
		} else {
			EXPECT_EQ(logged, "") << "nothing logged";
		}
	}
}

TEST_F(IoctlTest, RecordAllocationFailures)
{
	struct row {
		const char *name;
		unsigned int cmd;
		// The fault is chosen by size alone, so the size has to be exactly what the handler asks
		// for.
		size_t size;		// of the kernel copy that fails
		const char *message;
		long result;
	} rows[] = {
		{ "snapshot request", VLK_STOP_VK, sizeof(snap_shot_request),
		  "vlk: ERROR: Could not allocate kernel snapshot request.", -1 },
		{ "string", VLK_GET_DEV_PATH, sizeof(get_string),
		  "vlk: ERROR: Could not allocate string.", -1 },
		{ "session list", VLK_GET_VK_LIST, VLK_SESSION_LIST_MAX * sizeof(session_list),
		  "vlk: ERROR: Could not allocate session list.", -1 },
		{ "set file request", VLK_SET_COW_FILE, sizeof(set_cow_file),
		  "vlk: ERROR: Could not allocate set file request.", 1 },
	};
	std::vector<char> buf(16384);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		int rule = ksim::fail_size(ksim::FAULT_KMALLOC, r.size);
		size_t mark = ksim::klog::size();
		EXPECT_EQ(vlk_cmd(fd, r.cmd, buf.data()), r.result);
		EXPECT_EQ(klog_count_from(r.message, mark), 1u);
		// One hit proves that the handler made an allocation of this size and that the failure
		// came from there.
		EXPECT_EQ(ksim::fault_hits(rule), 1u);
		// Removed before the next row, whose command could otherwise run into the old rule.
		ksim::fault_remove(rule);
	}
}

// A negative count cannot be allocated for.
TEST_F(IoctlTest, NegativeListAndRecordCountsFailAsAllocations)
{
	session_list_request slr = { -1, nullptr };
	change_recrod_request crr = { -3, 0, 0, nullptr };

	// One mark serves both calls, as their messages differ.
	size_t mark = ksim::klog::size();
	EXPECT_EQ(vlk_cmd(fd, VLK_GET_VK_LIST2, &slr), -1);
	EXPECT_EQ(klog_count_from("vlk: ERROR: Could not allocate session list.", mark), 1u);
	EXPECT_EQ(vlk_cmd(fd, VLK_GET_CHANGED_RECORDS, &crr), -1);
	EXPECT_EQ(klog_count_from("vlk: ERROR: Could not allocate cru.", mark), 1u);
}

} // namespace
