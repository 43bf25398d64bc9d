// Change tracking as the agent drives it: snapshot sessions started with
// tracking, writes between backups, ErrorCTS, and the next backup.
#include "tests/driver_cts/cts_fixture.h"
#include "tests/support/start_helpers.h"

#include <sys/mman.h>

#include <cstring>

namespace cts_test {
namespace {

constexpr int TRACK = 1;

// The world opens no control handle of its own, so ctl is the only one and closing it is the
// driver's last close. Commands and collections run on an agent thread through ctl, while writes
// reach sda1 as a user; the tests compare the records with the session list.
class AgentTracking : public testing::Test {
protected:
	vlktest::world w{opts()};
	int ctl = -1;		// the agent's control handle

	static vlktest::world_options opts()
	{
		vlktest::world_options o;
		o.open_control = false;
		return o;
	}

	void SetUp() override
	{
		ctl = open_ctl();
		ASSERT_GE(ctl, 0);
	}

	void TearDown() override
	{
		if (ctl >= 0)
			close_ctl(ctl);
	}

	int open_ctl() { return agent_open_control(w); }
	void close_ctl(int fd) { agent_close_control(w, fd); }

	// The result is carried out of the lambda in r; rec may be null for a command without an
	// argument, such as VLK_ERROR_CTS.
	long command(unsigned int cmd, void *rec)
	{
		long r = 0;
		w.as_agent([&] { r = vlk_cmd(ctl, cmd, rec); });
		return r;
	}

	collected collect(int size)
	{
		collected c;
		w.as_agent([&] { c = collect_v2(ctl, size); });
		return c;
	}

	// The id comes back in the request record itself, so it is read after the command. A failed
	// start does not end the test here; callers check for an id above 0 before they look the
	// session up.
	int start_one(int mode, const std::string &name)
	{
		auto r = dstart::request(w.dev(1), mode | dstart::MODE_USER_FILE, w.cow_path(name));
		EXPECT_EQ(command(VLK_START_VK2, r.get()), 0) << name;
		return r->id;
	}

	long stop(int id)
	{
		auto r = dstart::request(0, 0, "");
		r->id = id;
		return command(VLK_STOP_VK, r.get());
	}

	// pos is a byte offset within sda1, not on the disk: 100 * 512 shows up as start_sector 100,
	// and 4096 bytes as 8 sectors.
	void write_sda1(long long pos, size_t len)
	{
		std::vector<char> buf(len, 'y');
		w.as_user([&] {
			int fd = sys_open("/dev/sda1", O_RDWR);
			ASSERT_GE(fd, 0);
			EXPECT_EQ(sys_pwrite64(fd, buf.data(), len, pos), (long)len);
			EXPECT_EQ(sys_close(fd), 0);
		});
	}

	// Takes no lock, so call it only while no other thread starts or releases sessions.
	static int listed()
	{
		int n = 0;
		struct ct_session *cts;
		list_for_each_entry(cts, &ct_list_head, list)
			n++;
		return n;
	}
};

TEST_F(AgentTracking, TrackingOutlivesTheSnapshotAndServesTheNext)
{
	int id = start_one(TRACK, "first");
	ASSERT_GT(id, 0);
	struct cow_session *cs = dstart::registered_by_id(id);
	ASSERT_NE(cs, nullptr);
	// Kept past the stop: the tracking session stays listed when the snapshot goes, and the second
	// start must find this same one.
	struct ct_session *cts = cs->cts;
	ASSERT_NE(cts, nullptr);
	EXPECT_EQ(listed(), 1);
	EXPECT_EQ(stop(id), 0);
	EXPECT_TRUE(dstart::hooked(w)) << "tracking keeps the hook";

	write_sda1(100 * 512, 4096);
	collected c = collect(1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].major, 8u);
	EXPECT_EQ(c.rec[0].minor, 1u);
	EXPECT_EQ(c.rec[0].start_sector, 100u);
	EXPECT_EQ(c.rec[0].num_sectors, 8u);
	EXPECT_EQ(c.tracking, 1);

	EXPECT_EQ(command(VLK_ERROR_CTS, nullptr), 0);
	// Size 0 asks for no records, so the collection returns the tracking flag without waiting for
	// a write.
	EXPECT_EQ(collect(0).tracking, 0);

	// the next backup of the area: same session, enabled again, listed once
	id = start_one(TRACK, "second");
	ASSERT_GT(id, 0);
	cs = dstart::registered_by_id(id);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts);
	EXPECT_EQ(listed(), 1);
	EXPECT_EQ(collect(0).tracking, 1);
	EXPECT_EQ(stop(id), 0);

	// a backup without tracking leaves the session as it is
	id = start_one(0, "plain");
	ASSERT_GT(id, 0);
	cs = dstart::registered_by_id(id);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, nullptr);
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(listed(), 1);

	write_sda1(0, 512);
	c = collect(1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].start_sector, 0u);
	EXPECT_EQ(c.rec[0].num_sectors, 1u);
	EXPECT_EQ(c.tracking, 1);
}

// The agent's last handle goes: registered sessions' tracking is spoilt
// and nothing queued survives.
TEST_F(AgentTracking, UntrackedSnapshotOfATrackedAreaStillRecordsItsWrites)
{
	// Leaves a tracking session listed with no snapshot running. The untracked snapshot below has
	// a null cts, so its write can reach that session only through the lookup by area.
	int first = start_one(TRACK, "tracked");
	ASSERT_GT(first, 0);
	EXPECT_EQ(stop(first), 0);

	int id = start_one(0, "untracked");
	ASSERT_GT(id, 0);
	struct cow_session *cs = dstart::registered_by_id(id);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, nullptr);

	write_sda1(200 * 512, 4096);
	// release the collection at once: a missing record must fail, not hang
	EXPECT_EQ(command(VLK_UNBLOCK_CHANGE_RECORDS, nullptr), 0);
	collected c = collect(1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].minor, 1u);
	EXPECT_EQ(c.rec[0].start_sector, 200u);
	EXPECT_EQ(c.rec[0].num_sectors, 8u);
	EXPECT_EQ(c.tracking, 1);
	EXPECT_EQ(stop(id), 0);
}

TEST_F(AgentTracking, ALossIsReportedOnceEvenWhenTheNextStartReenables)
{
	int first = start_one(TRACK, "first");
	ASSERT_GT(first, 0);
	EXPECT_EQ(stop(first), 0);

	// lost between the backups and not collected before the next start
	EXPECT_EQ(command(VLK_ERROR_CTS, nullptr), 0);
	int second = start_one(TRACK, "second");
	ASSERT_GT(second, 0);
	// The second start has re-enabled the session by now, so this 0 comes from a loss remembered
	// apart from the session's own flag, and reporting it uses it up.
	EXPECT_EQ(collect(0).tracking, 0) << "the start must not hide the loss";
	EXPECT_EQ(collect(0).tracking, 1) << "reported once";

	// lost again, this time seen by a collection before the next start
	EXPECT_EQ(stop(second), 0);
	EXPECT_EQ(command(VLK_ERROR_CTS, nullptr), 0);
	EXPECT_EQ(collect(0).tracking, 0);
	// The loss was already reported, so after this start the first collection gives tracking 1.
	int third = start_one(TRACK, "third");
	ASSERT_GT(third, 0);
	EXPECT_EQ(collect(0).tracking, 1);
	EXPECT_EQ(stop(third), 0);
}

// A loss is reported only by a collection whose answer reached the caller:
// one that could not write its reply back leaves the loss to the next,
// also when a start re-enabled tracking meanwhile.
TEST_F(AgentTracking, ALossStaysUnreportedUntilACollectionDeliversIt)
{
	enum bad { REQUEST_RO, ARRAY_GONE };
	struct row {
		const char *name;
		bad kind;
		int records;	// queued before the failed collection
	} rows[] = {
		{"reply not written back, nothing taken", REQUEST_RO, 0},
		{"array not written out, nothing taken", ARRAY_GONE, 0},
		{"array not written out after records were taken", ARRAY_GONE, 2},
	};
	const size_t page = 4096;
	void *ro = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *gone = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(ro, MAP_FAILED);
	ASSERT_NE(gone, MAP_FAILED);
	int id = start_one(TRACK, "base");
	ASSERT_GT(id, 0);
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(collect(0).tracking, 1);

	int n = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// lost, then enabled again by a start before anyone collected
		EXPECT_EQ(command(VLK_ERROR_CTS, nullptr), 0);
		id = start_one(TRACK, "again" + std::to_string(n++));
		ASSERT_GT(id, 0);
		for (int i = 0; i < r.records; i++)
			write_sda1(i * 4096, 4096);
		ASSERT_EQ(atomic_read(&record_list_lenght), r.records);

		change_recrod_request_v2 crr = {2, -1, -1, (change_record_usr_v2 *)gone};
		void *arg = &crr;
		if (r.kind == REQUEST_RO) {
			crr.size = 0;
			memcpy(ro, &crr, sizeof(crr));
			mprotect(ro, page, PROT_READ);
			arg = ro;
		}
		int unblock = 0;
		EXPECT_EQ(command(VLK_UNBLOCK_CHANGE_RECORDS, &unblock), 0);
		EXPECT_EQ(command(VLK_GET_CHANGED_RECORDS_V2, arg), -1);
		mprotect(ro, page, PROT_READ | PROT_WRITE);
		EXPECT_EQ(atomic_read(&record_list_lenght), 0);

		EXPECT_EQ(collect(0).tracking, 0) << "the loss was never delivered";
		EXPECT_EQ(collect(0).tracking, r.records ? 0 : 1) << "taken records lost disable tracking until a start";
		EXPECT_EQ(stop(id), 0);
	}
	munmap(ro, page);
	munmap(gone, page);
}

TEST_F(AgentTracking, LastCloseSpoilsTrackingOfRunningSnapshots)
{
	int id = start_one(TRACK, "snap");
	ASSERT_GT(id, 0);
	struct ct_session *cts = dstart::registered_by_id(id)->cts;
	ASSERT_NE(cts, nullptr);
	EXPECT_EQ(stop(id), 0);
	write_sda1(0, 4096);
	ASSERT_EQ(atomic_read(&record_list_lenght), 1);

	// A running snapshot refers to the session again before the handles close, and the record
	// queued earlier has to outlive this start.
	id = start_one(TRACK, "again");
	ASSERT_GT(id, 0);
	int second = open_ctl();
	ASSERT_GE(second, 0);
	close_ctl(second);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0) << "another handle is open";
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);

	close_ctl(ctl);
	// Keeps TearDown from closing the same descriptor twice if a later assertion ends the test.
	ctl = -1;
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	ctl = open_ctl();
	ASSERT_GE(ctl, 0);
	EXPECT_EQ(collect(0).tracking, 0);
	EXPECT_EQ(stop(id), 0);
}

} // namespace
} // namespace cts_test
