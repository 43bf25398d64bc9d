// The control device ABI, checked against the documented numbers and against
// the layout the C compiler gives the same header.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "backupdriver/vlkdriver.h"
#include "tests/abi/abi_c.h"

namespace {

// Compares the control device ABI in three versions: the numbers written in the tables here, what
// the C++ compiler computes from the header, and what the C side returns from abi_c_rows and
// abi_c_commands. Record rows are matched to the C rows by name, so their order is free; commands
// are matched by index, so both arrays must keep the same order. The last test pins the mode
// values, the device's major and name, and the size of a full session list.
struct layout_row {
	const char *name;
	unsigned long offset;	// 0 for a whole-record row
	unsigned long size;
	unsigned long cxx_offset;
	unsigned long cxx_size;
};

// The key is built from the two names, so FIELD(session_list, time, 8, 8) becomes
// "session_list.time", and the C table must spell it the same way. The last two values come from
// the C++ compiler, so one row holds both the written and the computed layout.
#define FIELD(rec, fld, off, sz) \
	{ #rec "." #fld, off, sz, offsetof(rec, fld), sizeof(rec::fld) }
// A record's key has no dot, so it cannot clash with a field's key.
#define RECORD(rec, sz) { #rec, 0, sz, 0, sizeof(rec) }

// The offsets also pin the padding. In snap_shot_request, backing_dev ends at 8468 + 4096 = 12564,
// yet time starts at 12568 because it is aligned to 8. A field added here needs a row in the C
// table too, or the row counts differ.
const layout_row layout[] = {
	RECORD(snap_shot_request, 12616),
	FIELD(snap_shot_request, id, 0, 4),
	FIELD(snap_shot_request, major, 4, 4),
	FIELD(snap_shot_request, minor, 8, 4),
	FIELD(snap_shot_request, mode, 12, 4),
	FIELD(snap_shot_request, active_sessions, 16, 4),
	FIELD(snap_shot_request, device_name, 20, 256),
	FIELD(snap_shot_request, device_path, 276, 4096),
	FIELD(snap_shot_request, backing_file, 4372, 4096),
	FIELD(snap_shot_request, backing_dev, 8468, 4096),
	FIELD(snap_shot_request, time, 12568, 8),
	FIELD(snap_shot_request, bfree, 12576, 8),
	FIELD(snap_shot_request, sec_get_freez, 12584, 8),
	FIELD(snap_shot_request, nsec_get_freez, 12592, 8),
	FIELD(snap_shot_request, sec_froze, 12600, 8),
	FIELD(snap_shot_request, nsec_froze, 12608, 8),
	RECORD(session_list, 72),
	FIELD(session_list, id, 0, 4),
	FIELD(session_list, time, 8, 8),
	FIELD(session_list, changed_blocks, 16, 8),
	FIELD(session_list, block_size, 24, 8),
	FIELD(session_list, sec_get_freez, 32, 8),
	FIELD(session_list, nsec_get_freez, 40, 8),
	FIELD(session_list, sec_froze, 48, 8),
	FIELD(session_list, nsec_froze, 56, 8),
	FIELD(session_list, mode, 64, 4),
	FIELD(session_list, error, 68, 4),
	RECORD(session_list_request, 16),
	FIELD(session_list_request, size, 0, 4),
	FIELD(session_list_request, sl, 8, 8),
	RECORD(get_string, 4100),
	FIELD(get_string, id, 0, 4),
	FIELD(get_string, string, 4, 4096),
	RECORD(set_cow_file, 4104),
	FIELD(set_cow_file, id, 0, 4),
	FIELD(set_cow_file, fd, 4, 4),
	FIELD(set_cow_file, backing_file, 8, 4096),
	RECORD(zq_thread_info, 24),
	FIELD(zq_thread_info, id, 0, 4),
	FIELD(zq_thread_info, session_id, 4, 4),
	FIELD(zq_thread_info, file_fd, 8, 4),
	FIELD(zq_thread_info, buffer_size, 12, 4),
	FIELD(zq_thread_info, user_addr, 16, 8),
	RECORD(change_recrod_request, 24),
	FIELD(change_recrod_request, size, 0, 4),
	FIELD(change_recrod_request, tracking, 4, 4),
	FIELD(change_recrod_request, inqueue, 8, 4),
	FIELD(change_recrod_request, cru, 16, 8),
	RECORD(change_recrod_request_v2, 24),
	FIELD(change_recrod_request_v2, size, 0, 4),
	FIELD(change_recrod_request_v2, tracking, 4, 4),
	FIELD(change_recrod_request_v2, inqueue, 8, 4),
	FIELD(change_recrod_request_v2, cru, 16, 8),
	RECORD(change_record_usr, 24),
	FIELD(change_record_usr, major, 0, 2),
	FIELD(change_record_usr, minor, 2, 2),
	FIELD(change_record_usr, start_sector, 8, 8),
	FIELD(change_record_usr, num_sectors, 16, 8),
	RECORD(change_record_usr_v2, 32),
	FIELD(change_record_usr_v2, major, 0, 8),
	FIELD(change_record_usr_v2, minor, 8, 8),
	FIELD(change_record_usr_v2, start_sector, 16, 8),
	FIELD(change_record_usr_v2, num_sectors, 24, 8),
	RECORD(version_info, 32),
	FIELD(version_info, major, 0, 8),
	FIELD(version_info, minor, 8, 8),
	FIELD(version_info, maint, 16, 8),
	FIELD(version_info, build, 24, 8),
};

TEST(Abi, RecordLayoutInCxxAndC)
{
	unsigned long n;
	const abi_c_row *c_rows = abi_c_rows(&n);
	std::map<std::string, abi_c_row> c_by_name;
	for (unsigned long i = 0; i < n; i++)
		c_by_name[c_rows[i].name] = c_rows[i];

	// The names here are unique, so equal counts and a hit for each name mean that neither table
	// has a row the other lacks. A mismatch does not stop the test, and the loop below can still
	// name the missing row.
	EXPECT_EQ(n, std::size(layout));
	for (const layout_row &r : layout) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.cxx_offset, r.offset);
		EXPECT_EQ(r.cxx_size, r.size);
		auto it = c_by_name.find(r.name);
		// This must be an ASSERT: the next lines read through the iterator, which is not valid at
		// end().
		ASSERT_NE(it, c_by_name.end()) << "missing in the C table";
		EXPECT_EQ(it->second.offset, r.offset);
		EXPECT_EQ(it->second.size, r.size);
	}
}

// nr and size_field repeat parts of expected in readable form, so a failure shows which part of
// the number moved.
struct command_row {
	const char *name;
	unsigned int value;	// as the header defines it
	unsigned int expected;	// as documented
	unsigned int nr;
	unsigned int size_field;
};

// Worked example for StartVK, 0x71482a15: the top two bits are 1, the next 14 bits are 0x3148 =
// 12616, the next byte is 0x2a and the low byte is 0x15 = 21. The order of the rows must follow
// the C array.
const command_row commands[] = {
	{ "StartVK", VLK_START_VK, 0x71482a15, 21, 12616 },
	{ "StopVK", VLK_STOP_VK, 0x71482a16, 22, 12616 },
	{ "GetVKList", VLK_GET_VK_LIST, 0x40482a17, 23, 72 },
	{ "GetVKDev", VLK_GET_VK_DEV, 0x71482a19, 25, 12616 },
	{ "GetDevPath", VLK_GET_DEV_PATH, 0x50042a1a, 26, 4100 },
	{ "GetBackingFile", VLK_GET_BACKING_FILE, 0x50042a1b, 27, 4100 },
	{ "GetSessionError", VLK_GET_SESSION_ERROR, 0x50042a1c, 28, 4100 },
	{ "GetChangedRecords", VLK_GET_CHANGED_RECORDS, 0x40182a1d, 29, 24 },
	{ "UnblockChangeRecords", VLK_UNBLOCK_CHANGE_RECORDS, 0x40042a1e, 30, 4 },
	{ "ListLokcs", VLK_LIST_LOKCS, 0x40042a1f, 31, 4 },
	{ "GetVersion", VLK_GET_VERSION, 0x40082a20, 32, 8 },
	{ "GetVKList2", VLK_GET_VK_LIST2, 0x40102a21, 33, 16 },
	{ "GetVKListCount", VLK_GET_VK_LIST_COUNT, 0x40042a22, 34, 4 },
	{ "Unload", VLK_UNLOAD, 0x40042a23, 35, 4 },
	{ "ErrorCTS", VLK_ERROR_CTS, 0x40042a24, 36, 4 },
	{ "SetCowFile", VLK_SET_COW_FILE, 0x50082a25, 37, 4104 },
	{ "StartVK2", VLK_START_VK2, 0x71482a26, 38, 12616 },
	{ "RunIOThread", VLK_RUN_IO_THREAD, 0x40182a27, 39, 24 },
	{ "ThreadWaitTimeout", VLK_THREAD_WAIT_TIMEOUT, 0x71482a28, 40, 12616 },
	{ "NoThreadShutdown", VLK_NO_THREAD_SHUTDOWN, 0x71482a29, 41, 12616 },
	{ "GetChangedRecordsV2", VLK_GET_CHANGED_RECORDS_V2, 0x40182a2a, 42, 24 },
};

TEST(Abi, CommandValues)
{
	unsigned long n;
	const unsigned int *c_values = abi_c_commands(&n);
	// The loop indexes both arrays with the same i, so unequal lengths have to end the test here.
	ASSERT_EQ(n, std::size(commands));

	std::set<unsigned int> numbers;
	for (unsigned long i = 0; i < n; i++) {
		const command_row &c = commands[i];
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.value, c.expected);
		EXPECT_EQ(c_values[i], c.expected);
		EXPECT_EQ(c.value >> 30, 1u) << "write direction";
		EXPECT_EQ((c.value >> 16) & 0x3fff, c.size_field);
		EXPECT_EQ((c.value >> 8) & 0xff, 0x2au);
		EXPECT_EQ(c.value & 0xff, c.nr);
		// Building the number again from its parts checks the macro itself, not only the constants
		// made with it.
		EXPECT_EQ(c.value, VLK_IOC_W(c.nr, c.size_field));
		numbers.insert(c.nr);
	}
	// The set drops duplicates, so 21 entries from 21 rows means no number is used twice. With 21
	// as the lowest, 42 as the highest and 24 absent, the numbers must be exactly 21 to 42 without
	// 24.
	EXPECT_EQ(numbers.size(), 21u);
	EXPECT_EQ(numbers.count(24), 0u);
	EXPECT_EQ(*numbers.begin(), 21u);
	EXPECT_EQ(*numbers.rbegin(), 42u);
}

// The three mode values are separate single bits, so they can be combined in one integer without
// overlapping.
TEST(Abi, ModeBitsAndDevice)
{
	EXPECT_EQ(VLK_MODE_CHANGE_TRACKING, 1);
	EXPECT_EQ(VLK_MODE_STARTED, 2);
	EXPECT_EQ(VLK_MODE_USER_SPACE_FILE, 4);
	EXPECT_EQ(VLK_CTL_MAJOR, 120);
	EXPECT_STREQ(VLK_CTL_NAME, "vlkdriver");
	// GetVKList moves 16 entries although its size field says 72
	EXPECT_EQ(VLK_SESSION_LIST_MAX * sizeof(session_list), 1152u);
}

} // namespace
