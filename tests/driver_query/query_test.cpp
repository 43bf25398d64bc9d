// Session queries and the cow file hand-over, through the control device.
#include "tests/driver_query/fixture.h"

#include <climits>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "backupdriver/vlkdriver.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "kernel/user/syscalls.h"

namespace dquery {
namespace {

using Query = QueryTest;

const char nomem_list[] = "vlk: ERROR: Could not allocate session list.";

TEST_F(Query, ListCountCountsTheRegistry)
{
	// Starts at -7 so that a count of 0 must have been written by the driver.
	int count = -7;
	EXPECT_EQ(cmd(VLK_GET_VK_LIST_COUNT, &count), 0);
	EXPECT_EQ(count, 0);

	add_session(1);
	add_session(2);
	add_session(3);
	EXPECT_EQ(cmd(VLK_GET_VK_LIST_COUNT, &count), 0);
	EXPECT_EQ(count, 3);
}

TEST_F(Query, ListCountCopyFailureIsSilent)
{
	// The page can be read but not written, so the driver's copy to the caller fails.
	void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(ro, MAP_FAILED);
	size_t mark = ksim::klog::size();
	EXPECT_EQ(cmd(VLK_GET_VK_LIST_COUNT, ro), -1);
	EXPECT_EQ(ksim::klog::size(), mark);
	munmap(ro, 4096);
}

// Every field of an entry comes from its session.
TEST_F(Query, EntryFieldsFromTheSession)
{
	struct cow_session *cs = add_session(9);
	// Each value is different, so two fields mixed up in the copy would show.
	cs->pos = 10;
	cs->mode = 5;
	cs->snap_info->snap_time = 1700000000;
	cs->snap_info->sec_get_freez = 1;
	cs->snap_info->nsec_get_freez = 2;
	cs->snap_info->sec_froze = 3;
	cs->snap_info->nsec_froze = 4;
	invalidate_session(cs, "NO COPY");

	session_list sl[1];
	session_list_request slr = { 1, sl };
	EXPECT_EQ(cmd(VLK_GET_VK_LIST2, &slr), 0);
	EXPECT_EQ(sl[0].id, 9);
	EXPECT_EQ(sl[0].time, 1700000000ul);
	EXPECT_EQ(sl[0].changed_blocks, 10ull);
	EXPECT_EQ(sl[0].block_size, 65536ul);
	EXPECT_EQ(sl[0].sec_get_freez, 1ul);
	EXPECT_EQ(sl[0].nsec_get_freez, 2ul);
	EXPECT_EQ(sl[0].sec_froze, 3ul);
	EXPECT_EQ(sl[0].nsec_froze, 4ul);
	EXPECT_EQ(sl[0].mode, 5);
	EXPECT_NE(sl[0].error, 0);
}

// Entries in start order, the whole array written: filled, then zeroed.
TEST_F(Query, List2FillsInStartOrderAndZeroesTheRest)
{
	struct row {
		const char *name;
		std::vector<int> ids;	// registered, in start order
		int size;
	} rows[] = {
		{ "size 3, five sessions", { 5, 3, 9, 1, 7 }, 3 },
		{ "size 8, two sessions", { 4, 2 }, 8 },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<struct cow_session *> made;
		for (int id : r.ids)
			made.push_back(add_session(id));

		// one entry of guard past the caller's array
		std::vector<session_list> sl(r.size + 1);
		// The 0xa5 fill tells three outcomes apart: filled entries get ids, unused ones must
		// become zero, and the guard must keep its 0xa5 bytes.
		memset(sl.data(), 0xa5, sl.size() * sizeof(session_list));
		session_list_request slr = { r.size, sl.data() };
		EXPECT_EQ(cmd(VLK_GET_VK_LIST2, &slr), 0);

		// Size 3 with five sessions fills 3 entries and leaves none to zero; size 8 with two
		// sessions fills 2 and zeroes entries 2 to 7.
		size_t filled = std::min<size_t>(r.size, r.ids.size());
		for (size_t i = 0; i < filled; i++)
			EXPECT_EQ(sl[i].id, r.ids[i]) << "entry " << i;
		session_list zero;
		memset(&zero, 0, sizeof(zero));
		for (size_t i = filled; i < (size_t)r.size; i++)
			EXPECT_EQ(memcmp(&sl[i], &zero, sizeof(zero)), 0) << "entry " << i;
		const unsigned char *guard = (const unsigned char *)&sl[r.size];
		for (size_t b = 0; b < sizeof(session_list); b++)
			ASSERT_EQ(guard[b], 0xa5) << "past the array, byte " << b;

		// Empties the registry, or the next row would find this row's sessions ahead of its own.
		for (struct cow_session *cs : made)
			remove_session(cs);
	}
}

TEST_F(Query, List2SizeZeroWritesNothing)
{
	add_session(1);
	session_list sl;
	memset(&sl, 0xa5, sizeof(sl));
	session_list_request slr = { 0, &sl };
	EXPECT_EQ(cmd(VLK_GET_VK_LIST2, &slr), 0);
	EXPECT_EQ(((unsigned char *)&sl)[0], 0xa5);
	EXPECT_EQ(((unsigned char *)&sl)[sizeof(sl) - 1], 0xa5);
}

// Sizes no allocation can serve fail as allocations and touch nothing.
TEST_F(Query, List2HugeSizeFailsAsAllocation)
{
	add_session(1);
	session_list sl;
	memset(&sl, 0xa5, sizeof(sl));
	// INT_MAX / 72 + 1 is 29826162, and 72 times that is 2147483664, 17 more than INT_MAX, so a
	// byte count kept in an int would overflow. -1 becomes a huge number once converted to an
	// unsigned size. All three must end in the allocation error, not in a short buffer.
	for (int size : { INT_MAX, INT_MAX / 72 + 1, -1 }) {
		SCOPED_TRACE(size);
		session_list_request slr = { size, &sl };
		size_t mark = ksim::klog::size();
		EXPECT_EQ(cmd(VLK_GET_VK_LIST2, &slr), -1);
		EXPECT_EQ(klog_count_from(nomem_list, mark), 1u);
		EXPECT_EQ(((unsigned char *)&sl)[0], 0xa5);
	}
}

// The caller's size decides the kernel buffer: the largest array the kernel
// gives in one piece is served whole, one entry more fails with the
// allocation's line and writes nothing.
TEST_F(Query, List2AtTheLargestAllocationServesAndOneMoreFails)
{
	add_session(4);
	const int most = (int)(KMALLOC_MAX_SIZE / sizeof(session_list));
	struct row {
		const char *name;
		int size;
		int result;
	} rows[] = {
		{ "largest array", most, 0 },
		{ "one entry more", most + 1, -1 },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<session_list> sl(r.size);
		memset(sl.data(), 0xa5, sl.size() * sizeof(session_list));
		session_list_request slr = { r.size, sl.data() };
		size_t mark = ksim::klog::size();
		long kmallocs = ksim::mm_counters().kmalloc;
		EXPECT_EQ(cmd(VLK_GET_VK_LIST2, &slr), r.result);
		EXPECT_EQ(ksim::mm_counters().kmalloc, kmallocs) << "the buffer is given back";
		if (r.result == 0) {
			EXPECT_EQ(sl[0].id, 4);
			EXPECT_EQ(sl[r.size - 1].id, 0) << "the rest zeroed, to the array's end";
			EXPECT_EQ(ksim::klog::size(), mark);
		} else {
			EXPECT_EQ(klog_count_from(nomem_list, mark), 1u);
			EXPECT_EQ(((unsigned char *)sl.data())[0], 0xa5) << "nothing written";
		}
	}
}

TEST_F(Query, List2CopyOutFailureIsSilent)
{
	add_session(1);
	void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(ro, MAP_FAILED);
	// Asks for two entries with one session, so the copy would carry both a filled and a zeroed
	// entry into the read-only page.
	session_list_request slr = { 2, (session_list *)ro };
	size_t mark = ksim::klog::size();
	EXPECT_EQ(cmd(VLK_GET_VK_LIST2, &slr), -1);
	EXPECT_EQ(ksim::klog::size(), mark);
	munmap(ro, 4096);
}

// The fixed list: at most 16; entries past the sessions come back as sent.
TEST_F(Query, ListReportsSixteenAndKeepsTheRest)
{
	struct row {
		const char *name;
		int sessions;
	} rows[] = { { "twenty sessions", 20 }, { "two sessions", 2 } };
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<struct cow_session *> made;
		for (int i = 0; i < r.sessions; i++)
			made.push_back(add_session(100 + i));

		session_list sl[VLK_SESSION_LIST_MAX + 1];
		for (size_t i = 0; i <= VLK_SESSION_LIST_MAX; i++) {
			// Entry i is filled with the byte 0x30 + i, from 0x30 to 0x40, so an entry written
			// back to the wrong place would differ from its copy in sent.
			memset(&sl[i], 0x30 + (int)i, sizeof(sl[i]));
		}
		session_list sent[VLK_SESSION_LIST_MAX + 1];
		memcpy(sent, sl, sizeof(sl));

		EXPECT_EQ(cmd(VLK_GET_VK_LIST, sl), 0);
		int filled = std::min(r.sessions, (int)VLK_SESSION_LIST_MAX);
		for (int i = 0; i < filled; i++)
			EXPECT_EQ(sl[i].id, 100 + i) << "entry " << i;
		// The bound includes the extra entry past the list. With twenty sessions filled is 16 and
		// only that entry is left to compare; with two, entries 2 to 16 are.
		for (int i = filled; i <= (int)VLK_SESSION_LIST_MAX; i++)
			EXPECT_EQ(memcmp(&sl[i], &sent[i], sizeof(sl[i])), 0) << "entry " << i;

		for (struct cow_session *cs : made)
			remove_session(cs);
	}
}

TEST_F(Query, DeviceLookupByMajorAndMinor)
{
	add_session(4, w.dev(1));
	add_session(6, w.dev(2));
	add_session(8, w.dev(2));	// later in start order: not the one found

	snap_shot_request req;
	// The fill pattern lets the whole-struct comparison below catch a write to any byte besides
	// id. sent is copied after major and minor are set and then gets the expected id.
	memset(&req, 0x5a, sizeof(req));
	req.major = MAJOR(w.dev(2));
	req.minor = MINOR(w.dev(2));
	snap_shot_request sent = req;
	EXPECT_EQ(cmd(VLK_GET_VK_DEV, &req), 0);
	EXPECT_EQ(req.id, 6);
	sent.id = 6;
	EXPECT_EQ(memcmp(&req, &sent, sizeof(req)), 0) << "only the id changes";

	// the disk itself carries no session: nothing is written back
	memset(&req, 0x5a, sizeof(req));
	req.major = MAJOR(w.dev(0));
	req.minor = MINOR(w.dev(0));
	sent = req;
	size_t mark = ksim::klog::size();
	// There is no fallback from the disk to the sessions on its partitions: only an exact match of
	// major and minor counts.
	EXPECT_EQ(cmd(VLK_GET_VK_DEV, &req), -1);
	EXPECT_EQ(memcmp(&req, &sent, sizeof(req)), 0);
	EXPECT_EQ(ksim::klog::size(), mark);
}

TEST_F(Query, NameQueriesFoundAndNot)
{
	add_session(3);
	struct row {
		const char *name;
		unsigned int cmd;
		int id;
		long result;
		const char *text;	// null: string comes back as sent
	} rows[] = {
		{ "device path", VLK_GET_DEV_PATH, 3, 0, "/dev/origin3" },
		{ "backing file", VLK_GET_BACKING_FILE, 3, 0, "/cow/base.cow_vlk3" },
		{ "device path, no session", VLK_GET_DEV_PATH, 8, -1, nullptr },
		{ "backing file, no session", VLK_GET_BACKING_FILE, 8, -1, nullptr },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		get_string gs;
		gs.id = r.id;
		// Filling with x leaves the field without a terminator, so the string comparison passes
		// only if the driver writes its own NUL.
		memset(gs.string, 'x', sizeof(gs.string));
		get_string sent = gs;
		size_t mark = ksim::klog::size();
		EXPECT_EQ(cmd(r.cmd, &gs), r.result);
		EXPECT_EQ(ksim::klog::size(), mark);
		if (r.text)
			EXPECT_STREQ(gs.string, r.text);
		else
			EXPECT_EQ(memcmp(&gs, &sent, sizeof(gs)), 0);
	}
}

TEST_F(Query, SessionErrorTexts)
{
	struct cow_session *sound = add_session(1);
	struct cow_session *failed = add_session(2);
	invalidate_session(failed, "NO COPY");
	invalidate_session(failed, "FILE ERROR");	// the first reason stays
	(void)sound;

	struct row {
		const char *name;
		int id;
		const char *text;
		size_t bound;	// bytes NUL-padded; the rest stays as sent
	} rows[] = {
		{ "sound session", 1, "", 256 },
		{ "failed session", 2, "NO COPY", 256 },
		{ "no session", 5, "NO ERROR", VLK_PATH_LEN },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		get_string gs;
		gs.id = r.id;
		memset(gs.string, 'x', sizeof(gs.string));
		// Returns 0 even for an id without a session and answers with a text, where the name
		// queries return -1.
		EXPECT_EQ(cmd(VLK_GET_SESSION_ERROR, &gs), 0);
		EXPECT_STREQ(gs.string, r.text);
		// Starts at the terminator itself: for "NO COPY" bytes 7 to 255 must be zero, and any
		// bytes from 256 on must still hold the x fill.
		for (size_t i = strlen(r.text); i < r.bound; i++)
			ASSERT_EQ(gs.string[i], '\0') << "byte " << i;
		for (size_t i = r.bound; i < sizeof(gs.string); i++)
			ASSERT_EQ(gs.string[i], 'x') << "byte " << i;
	}
}

// The zeroed struct and a copy limit of one byte less than the field keep the last byte zero, so
// the name is terminated however long it is. CowFileNameWithoutTerminator fills the field itself
// to avoid that.
set_cow_file cow_request(int id, int fd, const char *name)
{
	set_cow_file scf;
	memset(&scf, 0, sizeof(scf));
	scf.id = id;
	scf.fd = fd;
	strncpy(scf.backing_file, name, sizeof(scf.backing_file) - 1);
	return scf;
}

// Asks the driver rather than reading the session, so tests see the name an agent would get.
// strnlen keeps the string within the field should the answer hold no terminator.
std::string backing_file_of(QueryTest *t, int id)
{
	get_string gs;
	memset(&gs, 0, sizeof(gs));
	gs.id = id;
	EXPECT_EQ(t->cmd(VLK_GET_BACKING_FILE, &gs), 0);
	return std::string(gs.string, strnlen(gs.string, sizeof(gs.string)));
}

// Set once: a second file is refused and the first one stays.
TEST_F(Query, CowFileSetOnce)
{
	struct cow_session *cs = add_session(2);
	int first = w.create_cow_file("first");
	int second = w.create_cow_file("second");

	set_cow_file scf = cow_request(2, first, "/cow/first");
	EXPECT_EQ(cmd(VLK_SET_COW_FILE, &scf), 0);
	ASSERT_NE(cs->cow_file, nullptr);
	struct file *kept = cs->cow_file;
	EXPECT_EQ(backing_file_of(this, 2), "/cow/first");

	scf = cow_request(2, second, "/cow/second");
	size_t mark = ksim::klog::size();
	// A refused hand-over returns 1, not the -1 of a failed query, and must leave both the file
	// and the name from the first call.
	EXPECT_EQ(cmd(VLK_SET_COW_FILE, &scf), 1);
	EXPECT_EQ(klog_count_from("vlk: ERROR: cow file already set on vlk session with id: 2.", mark), 1u);
	EXPECT_EQ(cs->cow_file, kept);
	EXPECT_EQ(backing_file_of(this, 2), "/cow/first");
}

TEST_F(Query, CowFileForNoSessionChangesNothing)
{
	struct cow_session *cs = add_session(2);
	int fd = w.create_cow_file("cow");
	// Only id 2 is registered. A hand-over to id 3 returns 0 without a log line, so a result of 0
	// alone does not mean that a file was taken.
	set_cow_file scf = cow_request(3, fd, "/cow/other");
	size_t mark = ksim::klog::size();
	EXPECT_EQ(cmd(VLK_SET_COW_FILE, &scf), 0);
	EXPECT_EQ(ksim::klog::size(), mark);
	EXPECT_EQ(cs->cow_file, nullptr);
	EXPECT_EQ(backing_file_of(this, 2), "/cow/base.cow_vlk2");
}

TEST_F(Query, CowFileWithBadDescriptor)
{
	struct cow_session *cs = add_session(2);
	int fd = w.create_cow_file("gone");
	// Duplicating and closing yields a number that is known to be unused, better than a guessed
	// one.
	int bad = dup(fd);
	ASSERT_GE(bad, 0);
	close(bad);

	set_cow_file scf = cow_request(2, bad, "/cow/gone");
	size_t mark = ksim::klog::size();
	EXPECT_EQ(cmd(VLK_SET_COW_FILE, &scf), 1);
	EXPECT_EQ(klog_count_from("vlk: ERROR: could not get file for fd: " + std::to_string(bad) + ".",
				  mark), 1u);
	EXPECT_EQ(cs->cow_file, nullptr);
	EXPECT_EQ(backing_file_of(this, 2), "/cow/base.cow_vlk2");
}

// A name that fills its field without a NUL is cut to stay terminated.
TEST_F(Query, CowFileNameWithoutTerminator)
{
	add_session(2);
	int fd = w.create_cow_file("long");
	set_cow_file scf = cow_request(2, fd, "");
	memset(scf.backing_file, 'n', sizeof(scf.backing_file));
	EXPECT_EQ(cmd(VLK_SET_COW_FILE, &scf), 0);
	// The last of the VLK_PATH_LEN bytes is given up for the NUL, so one n is lost.
	EXPECT_EQ(backing_file_of(this, 2), std::string(VLK_PATH_LEN - 1, 'n'));
}

// Concurrent hand-overs to one session: exactly one file is taken.
TEST_F(Query, CowFileRaceHasOneWinner)
{
	struct cow_session *cs = add_session(2);
	constexpr int racers = 8;
	int fds[racers];
	// Each thread writes only its own slot and the slots are read after the joins, so the array
	// needs no lock.
	long results[racers];
	for (int i = 0; i < racers; i++)
		fds[i] = w.create_cow_file("race" + std::to_string(i));

	std::vector<ksim::thread> threads;
	for (int i = 0; i < racers; i++) {
		// i is captured by value because the loop changes it while threads run; everything else
		// outlives the joins and can be captured by reference.
		threads.push_back(w.agent_thread([&, i] {
			set_cow_file scf = cow_request(2, fds[i], ("/cow/race" + std::to_string(i)).c_str());
			int r = sys_ioctl(w.control(), VLK_SET_COW_FILE, &scf);
			results[i] = r;
		}));
	}
	for (ksim::thread &t : threads)
		t.join();

	int winners = 0, winner = -1;
	for (int i = 0; i < racers; i++) {
		EXPECT_TRUE(results[i] == 0 || results[i] == 1) << "racer " << i;
		if (results[i] == 0) {
			winners++;
			winner = i;
		}
	}
	ASSERT_EQ(winners, 1);
	EXPECT_NE(cs->cow_file, nullptr);
	// Name and file must come from the same call: the name has to be the winner's, not one left by
	// a racer that lost.
	EXPECT_EQ(backing_file_of(this, 2), "/cow/race" + std::to_string(winner));
	EXPECT_EQ(ksim::klog::count("vlk: ERROR: cow file already set on vlk session with id: 2."),
		  (size_t)racers - 1);
}

// Every lookup takes the registry lock uninterruptibly and says so.
TEST_F(Query, LookupsGiveTheLockActivitySignal)
{
	add_session(2, w.dev(1));
	// without the watchdog nothing consumes the signals
	struct task_struct *t = lock_debug_thread_task;
	lock_debug_thread_task = nullptr;
	kthread_stop(t);

	int count;
	session_list sl[VLK_SESSION_LIST_MAX];
	session_list_request slr = { 2, sl };
	snap_shot_request req;
	memset(&req, 0, sizeof(req));
	req.major = MAJOR(w.dev(1));
	req.minor = MINOR(w.dev(1));
	get_string gs;
	memset(&gs, 0, sizeof(gs));
	gs.id = 2;
	// No session has id 9, so the hand-over returns 0 like the other rows and the descriptor of -1
	// causes no error.
	set_cow_file scf = cow_request(9, -1, "/cow/none");

	struct row {
		const char *name;
		unsigned int cmd;
		const void *arg;
	} rows[] = {
		{ "GetVKListCount", VLK_GET_VK_LIST_COUNT, &count },
		{ "GetVKList2", VLK_GET_VK_LIST2, &slr },
		{ "GetVKList", VLK_GET_VK_LIST, sl },
		{ "GetVKDev", VLK_GET_VK_DEV, &req },
		{ "GetDevPath", VLK_GET_DEV_PATH, &gs },
		{ "GetBackingFile", VLK_GET_BACKING_FILE, &gs },
		{ "GetSessionError", VLK_GET_SESSION_ERROR, &gs },
		{ "SetCowFile", VLK_SET_COW_FILE, &scf },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Reset for each command, so the 1 expected below is that command's own signal: 0 would
		// mean a lock taken silently, 2 a second signal from the same command.
		atomic_set(&lock_wait_count, 0);
		EXPECT_EQ(cmd(r.cmd, r.arg), 0);
		EXPECT_EQ(atomic_read(&lock_wait_count), 1);
	}
}

} // namespace
} // namespace dquery
