// The change record queue: what a record carries, how collectors take,
// wait and are released, the two layouts, the flushes and their failures.
#include "backupdriver/cow.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"

#include "tests/driver_cts/cts_fixture.h"

#include <climits>
#include <set>
#include <sys/mman.h>

#include "kernel/mm/fault.h"
#include "kernel/mm/slab.h"
#include "tests/support/driver_fixture.h"

namespace cts_test {
namespace {

// Adds to the base world a second disk numbered 200:48, used for writes recorded with virt set,
// and one control handle that is kept open for the whole test. That handle matters beyond
// convenience: closing the last handle flushes the queue, so a test that closes fd itself must set
// it to -1 or TearDown closes it twice.
class Records : public CtsWorld {
protected:
	ksim::simdisk *vdisk = nullptr;		// stands in for a snapshot device
	struct block_device *vbdev = nullptr;
	int fd = -1;

	void SetUp() override
	{
		CtsWorld::SetUp();
		ksim::simdisk_options o;
		o.name = "vlkt";
		o.major = 200;
		o.first_minor = 48;
		o.sectors = 4096;
		vdisk = ksim::simdisk::create(o);
		ASSERT_NE(vdisk, nullptr);
		vbdev = open_dev(vdisk->dev(0));
		ASSERT_NE(vbdev, nullptr);
		fd = open_control();
	}

	void TearDown() override
	{
		// Each step is guarded because gtest also runs TearDown after a fatal failure in SetUp,
		// when the later members are still unset.
		if (fd >= 0)
			close_control(fd);
		if (vbdev)
			close_dev(vbdev);
		// The block device is closed first, since it was opened from this disk.
		if (vdisk)
			vdisk->destroy();
		CtsWorld::TearDown();
	}
};

TEST_F(Records, ARecordCarriesTheWrite)
{
	// An origin write is reported relative to the session's area and with the numbers of cts->dev:
	// disk sector 2148 less the start 2048 gives 100 on 8:1. A virt write keeps the numbers and
	// the sector of the device it went to, so 500 stays 500 on 200:48. Sizes round up to whole
	// sectors, so 4097 bytes make 9.
	struct row {
		const char *name;
		int virt;
		sector_t sector;
		unsigned int size;
		u64 major, minor, start, num;
	} rows[] = {
		{ "4096 bytes in sda1", 0, 2148, 4096, 8, 1, 100, 8 },
		{ "4097 bytes: the partial sector counts", 0, 2148, 4097, 8, 1, 100, 9 },
		{ "one byte at the area's start", 0, SDA1_START, 1, 8, 1, 0, 1 },
		{ "snapshot device", 1, 500, 4096, 200, 48, 500, 8 },
	};
	struct ct_session *cts = sda1_cts();
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		write_at(cts, r.virt ? vbdev : sda, r.sector, r.size, r.virt);
		// Taking the record in each row leaves the queue empty, so rec[0] belongs to this row's
		// write.
		collected c = collect(fd, 1);
		ASSERT_EQ(c.ret, 1);
		EXPECT_EQ(c.tracking, 1);
		EXPECT_EQ(c.inqueue, 0);
		EXPECT_EQ(c.rec[0].major, r.major);
		EXPECT_EQ(c.rec[0].minor, r.minor);
		EXPECT_EQ(c.rec[0].start_sector, r.start);
		EXPECT_EQ(c.rec[0].num_sectors, r.num);
	}
}

TEST_F(Records, NoSessionOrADisabledOneRecordsNothing)
{
	struct ct_session *cts = sda1_cts();
	write_at(nullptr, sda, 3000, 4096);
	cts_set_error(cts);
	write_at(cts, sda, 3000, 4096);
	// The disabled flag stops virt writes as well as origin writes.
	write_at(cts, vbdev, 3, 4096, 1);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
}

// The 16-bit layout cuts the numbers; the 64-bit one keeps them.
TEST_F(Records, OldLayoutCutsDeviceNumbersTo16Bits)
{
	// The reported numbers come from dev, not from the major 8 and first minor 0 also stored in
	// the session. Minor 70000 needs more than 16 bits, so the old layout keeps 70000 - 65536 =
	// 4464, while major 300 fits in both.
	struct ct_session *cts = started_cts(MKDEV(300, 70000), 8, 0, SDA1_START, SDA1_LEN);
	write_at(cts, sda, 2148, 4096);
	// The same write twice makes two records, one for each layout to take; equal records are not
	// merged, as the inqueue of 1 below shows.
	write_at(cts, sda, 2148, 4096);

	change_record_usr v1[2];
	// The fill makes an entry the driver never touched recognisable as 0xffff.
	memset(v1, 0xff, sizeof(v1));
	change_recrod_request crr = { 1, -1, -1, v1 };
	w.as_agent([&] { EXPECT_EQ(vlk_cmd(fd, VLK_GET_CHANGED_RECORDS, &crr), 1); });
	EXPECT_EQ(v1[0].major, 300);
	EXPECT_EQ(v1[0].minor, 4464);
	EXPECT_EQ(v1[0].start_sector, 100u);
	EXPECT_EQ(v1[0].num_sectors, 8u);
	EXPECT_EQ(v1[1].major, 0xffff) << "only size entries are written";
	EXPECT_EQ(crr.inqueue, 1);
	EXPECT_EQ(crr.tracking, 1);

	collected c = collect(fd, 1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].major, 300u);
	EXPECT_EQ(c.rec[0].minor, 70000u);
}

// Enough queued: the oldest, at once; size 0 takes nothing and reports.
TEST_F(Records, TakesTheOldestFirstWithoutWaiting)
{
	struct ct_session *cts = sda1_cts();
	// The five writes start at area sectors 0, 8, 16, 24 and 32, so a start sector tells which
	// write a record came from.
	for (sector_t i = 0; i < 5; i++)
		write_at(cts, sda, SDA1_START + 8 * i, 4096);

	collected c = collect(fd, 2);
	ASSERT_EQ(c.ret, 2);
	EXPECT_EQ(c.rec[0].start_sector, 0u);
	EXPECT_EQ(c.rec[1].start_sector, 8u);
	EXPECT_EQ(c.inqueue, 3);

	c = collect(fd, 0);
	EXPECT_EQ(c.ret, 0);
	EXPECT_EQ(c.tracking, 1);
	EXPECT_EQ(c.inqueue, 3);
	EXPECT_EQ(atomic_read(&record_list_lenght), 3);

	// Asking for exactly the number queued is already enough not to wait.
	c = collect(fd, 3);
	ASSERT_EQ(c.ret, 3);
	EXPECT_EQ(c.rec[0].start_sector, 16u);
	EXPECT_EQ(c.rec[2].start_sector, 32u);
}

// An array past the kernel's largest allocation cannot be had in one piece:
// the collection fails with its own line, takes nothing and allocates nothing.
TEST_F(Records, ArrayPastTheLargestAllocationFailsAndTakesNothing)
{
	struct ct_session *cts = sda1_cts();
	for (sector_t i = 0; i < 3; i++)
		write_at(cts, sda, SDA1_START + 8 * i, 4096);
	// The division gives the most entries that fit into KMALLOC_MAX_SIZE, so one more is the
	// smallest size that must fail.
	struct row {
		const char *name;
		unsigned int cmd;
		int size;
	} rows[] = {
		{ "old layout, one entry too many", VLK_GET_CHANGED_RECORDS,
		  (int)(KMALLOC_MAX_SIZE / sizeof(change_record_usr)) + 1 },
		{ "new layout, one entry too many", VLK_GET_CHANGED_RECORDS_V2,
		  (int)(KMALLOC_MAX_SIZE / sizeof(change_record_usr_v2)) + 1 },
		{ "new layout, the largest int", VLK_GET_CHANGED_RECORDS_V2, INT_MAX },
	};
	// Far fewer entries than the requests claim; this works because the call fails before anything
	// is copied out.
	change_record_usr_v2 small[4] = {};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// One request serves both commands, which relies on the two request types having their
		// fields laid out alike.
		change_recrod_request_v2 crr = { r.size, -1, -1, small };
		ksim::klog::mark_t mark = ksim::klog::mark();
		// An unchanged counter shows that the size is refused before an allocation is made, not
		// after one was tried and released.
		long kmallocs = ksim::mm_counters().kmalloc;
		long ret = 0;
		w.as_agent([&] { ret = vlk_cmd(fd, r.cmd, &crr); });
		EXPECT_EQ(ret, -1);
		EXPECT_EQ(ksim::klog::count_since("vlk: ERROR: Could not allocate cru.", mark), 1u);
		EXPECT_EQ(atomic_read(&record_list_lenght), 3) << "nothing taken";
		EXPECT_EQ(crr.tracking, -1) << "nothing written back";
		EXPECT_EQ(ksim::mm_counters().kmalloc, kmallocs);
	}
	// the largest array there is still works
	long unblocked = -1;
	// Only three records are queued for a much larger request, so without this early unblock the
	// collection would sleep with nobody to release it.
	w.as_agent([&] { unblocked = vlk_cmd(fd, VLK_UNBLOCK_CHANGE_RECORDS, nullptr); });
	ASSERT_EQ(unblocked, 0);
	collected c = collect(fd, (int)(KMALLOC_MAX_SIZE / sizeof(change_record_usr_v2)));
	EXPECT_EQ(c.ret, 3);
	EXPECT_EQ(c.inqueue, 0);
}

// Fewer queued than asked for: the collector waits until released, by the
// command or by a signal, and gets what is there; the rest of its array is zero.
TEST_F(Records, AWaitingCollectorIsReleased)
{
	enum how { UNBLOCK, SIGNAL };
	struct row {
		const char *name;
		how by;
	} rows[] = { { "UnblockChangeRecords", UNBLOCK }, { "signal", SIGNAL } };

	struct ct_session *cts = sda1_cts();
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (sector_t i = 0; i < 3; i++)
			write_at(cts, sda, SDA1_START + i, 512);

		std::atomic<bool> returned{false};
		collected c;
		ksim::thread t = w.agent_thread([&] {
			c = collect_v2(fd, 10);
			returned = true;
		});
		// Releasing before the collector sleeps would exercise the early unblock instead of the
		// wake-up.
		wait_until_collector_sleeps(t);
		EXPECT_FALSE(returned);
		if (r.by == UNBLOCK)
			w.as_agent([&] { EXPECT_EQ(vlk_cmd(fd, VLK_UNBLOCK_CHANGE_RECORDS, nullptr), 0); });
		else
			ksim::send_signal(t.task(), SIGUSR1);
		t.join();

		ASSERT_EQ(c.ret, 3);
		EXPECT_EQ(c.inqueue, 0);
		EXPECT_EQ(c.tracking, 1);
		EXPECT_EQ(c.rec[2].start_sector, 2u);
		// collect_v2 fills the array with all ones beforehand, so zeros here were written by the
		// driver.
		for (int i = 3; i < 10; i++) {
			EXPECT_EQ(c.rec[i].major, 0u) << i;
			EXPECT_EQ(c.rec[i].num_sectors, 0u) << i;
		}
		// The release must be used up. A flag left set would let the next row's collector return
		// without sleeping, and the wait for its sleep would never end.
		EXPECT_EQ(atomic_read(&record_list_unblock), 0);
	}
}

// An unblock nobody waited for lets the next collection return at once,
// and only that one.
TEST_F(Records, AnEarlyUnblockServesTheNextCollectionOnly)
{
	w.as_agent([&] { EXPECT_EQ(vlk_cmd(fd, VLK_UNBLOCK_CHANGE_RECORDS, nullptr), 0); });
	collected c = collect(fd, 4);
	EXPECT_EQ(c.ret, 0);
	EXPECT_EQ(c.inqueue, 0);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);

	// Nothing is queued and the unblock is spent, so this collection has to sleep until the write
	// below queues its one record.
	ksim::thread t = w.agent_thread([&] { c = collect_v2(fd, 1); });
	wait_until_collector_sleeps(t);
	write_at(sda1_cts(), sda, 5000, 4096);
	t.join();
	EXPECT_EQ(c.ret, 1);
}

// Only the last close flushes: the queue is emptied, sessions that lost
// records and those of registered snapshots are disabled, a collector
// waiting in the driver returns.
TEST_F(Records, LastCloseDropsRecordsAndReleasesACollector)
{
	// Three started sessions with different fates: lost has records in the queue, snap belongs to
	// a registered snapshot, and quiet has neither. Although quiet covers the whole disk, write_at
	// records for the session it is given, so the writes below leave no record for it.
	struct ct_session *lost = sda1_cts();
	struct ct_session *snap = started_cts(w.dev(2), 8, 0, 63488, 67584);
	struct ct_session *quiet = started_cts(w.dev(0), 8, 0, 0, SDA_LEN);
	struct cow_session *cs = dsess::make_session(0);
	ASSERT_NE(cs, nullptr);
	cs->cts = snap;
	dsess::register_session(cs);
	write_at(lost, sda, 3000, 4096);
	write_at(lost, sda, 3008, 4096);

	int other = open_control();
	close_control(other);
	EXPECT_EQ(atomic_read(&record_list_lenght), 2) << "not the last handle";

	// a collector inside the driver holds no handle of its own here
	collected c;
	c.rec.assign(10, change_record_usr_v2{});
	change_recrod_request_v2 crr = { 10, -1, -1, c.rec.data() };
	ksim::thread t = w.agent_thread([&] {
		// Calling the handler directly keeps the collector independent of fd, so the close below
		// really is the last one while it sleeps.
		c.ret = handle_ioctlGetChangedRecordsV2((unsigned long)&crr);
	});
	wait_until_collector_sleeps(t);
	close_control(fd);
	// Keeps TearDown from closing the handle again if the test ends before the reopen.
	fd = -1;
	t.join();

	// The two queued records were dropped, not handed to the woken collector.
	EXPECT_EQ(c.ret, 0);
	EXPECT_EQ(crr.inqueue, 0);
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&lost->missed_write), 1);
	EXPECT_EQ(atomic_read(&snap->missed_write), 1);
	EXPECT_EQ(atomic_read(&quiet->missed_write), 0);

	// The disabled flags outlive the close, so a fresh handle still reads tracking 0.
	fd = open_control();
	EXPECT_EQ(collect(fd, 0).tracking, 0);

	dsess::unregister_session(cs);
	// The session may only be put once no user holds it any more.
	EXPECT_TRUE(dsess::wait_no_users(cs));
	put_cow_session(cs);
}

TEST_F(Records, TransferFailures)
{
	// Says what is out of reach: ARRAY_RO and REQUEST_RO put the array or the request on a
	// read-only page, NO_ARRAY_MEMORY fails the driver's allocation, and NONE passes a request
	// that lies on a page without any access.
	enum bad { NONE, ARRAY_RO, REQUEST_RO, NO_ARRAY_MEMORY };
	struct row {
		const char *name;
		bad kind;
		int size;
		const char *message;
		bool disables;		// records were taken and lost
	} rows[] = {
		{ "request unreadable", NONE, 2, "vlk: ERROR: Could not copy request from user space.", false },
		{ "no memory for the array", NO_ARRAY_MEMORY, 2, "vlk: ERROR: Could not allocate cru.", false },
		{ "request not written back", REQUEST_RO, 2,
		  "vlk: ERROR: Failed to copy crr to user space, change tracking is now being disabled.", true },
		{ "array not written out", ARRAY_RO, 2,
		  "vlk: ERROR: failed to copy cru to user space, change tracking is now being disabled.", true },
		{ "request not written back, nothing taken", REQUEST_RO, 0,
		  "vlk: ERROR: Failed to copy crr to user space, change tracking is now being disabled.", false },
	};
	const size_t page = 4096;
	void *ro = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *none = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(ro, MAP_FAILED);
	ASSERT_NE(none, MAP_FAILED);

	struct ct_session *cts = sda1_cts();
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// A row that disabled the session would otherwise leave the next one without records, and
		// its collection would wait.
		cts_clear_error(cts);
		for (sector_t i = 0; i < 3; i++)
			write_at(cts, sda, SDA1_START + i, 512);

		change_record_usr_v2 arr[2];
		change_recrod_request_v2 good = { r.size, -1, -1, arr };
		void *arg = &good;
		if (r.kind == ARRAY_RO)
			good.cru = (change_record_usr_v2 *)ro;
		// The request has to be copied in while the page is still writable; afterwards the driver
		// can read it but not write its results back.
		if (r.kind == REQUEST_RO)
			memcpy(ro, &good, sizeof(good));
		if (r.kind == REQUEST_RO)
			arg = ro;
		if (r.kind == NONE)
			arg = none;
		mprotect(ro, page, PROT_READ);
		// The rule matches by size, that of a two-entry array, which is what this row's request
		// needs.
		int rule = r.kind == NO_ARRAY_MEMORY
				   ? ksim::fail_size(ksim::FAULT_KMALLOC, 2 * sizeof(change_record_usr_v2))
				   : 0;

		ksim::klog::mark_t mark = ksim::klog::mark(); // a row's message may continue an open line
		long ret = 0;
		w.as_agent([&] { ret = vlk_cmd(fd, VLK_GET_CHANGED_RECORDS_V2, arg); });
		if (rule)
			ksim::fault_remove(rule);
		mprotect(ro, page, PROT_READ | PROT_WRITE);

		EXPECT_EQ(ret, -1);
		EXPECT_EQ(ksim::klog::count_since(r.message, mark), 1u);
		// Only failures while copying out come after records were taken: 3 - 2 = 1 is left then.
		// An unreadable request or a failed allocation leaves all 3, and so does the row of size
		// 0.
		int left = 3 - (r.kind == ARRAY_RO || r.kind == REQUEST_RO ? r.size : 0);
		EXPECT_EQ(atomic_read(&record_list_lenght), left) << "taken records are gone";
		// The log line for the request is no proof of disabling: with size 0 it appears too, yet
		// no record was lost and the session stays enabled.
		EXPECT_EQ(atomic_read(&cts->missed_write), r.disables ? 1 : 0);
		EXPECT_EQ(ksim::klog::count_since("CTS has been disabled", mark), r.disables ? 1u : 0u);

		// empty the queue for the next row
		collected c = collect(fd, left);
		EXPECT_EQ(c.ret, left);
	}
	munmap(ro, page);
	munmap(none, page);
}

// Writers on many threads, two collectors: every record delivered once,
// each writer's records in its own order.
TEST_F(Records, ParallelWritersAndCollectorsLoseNothing)
{
	constexpr int writers = 4, per_writer = 1500;
	constexpr int total = writers * per_writer;
	struct ct_session *cts = sda1_cts();

	std::atomic<int> claims{total};
	// One list per collector, so the threads need no lock and each list keeps the order in which
	// its collector received records.
	std::vector<std::vector<change_record_usr_v2>> got(2);
	std::vector<ksim::thread> collectors;
	for (int k = 0; k < 2; k++) {
		collectors.push_back(w.agent_thread([&, k] {
			// as many claims as records: each is met once the writers are
			// done; both collectors may wake for one record, one gets none
			while (claims.fetch_sub(1) > 0) {
				collected c;
				do
					c = collect_v2(fd, 1);
				while (c.ret == 0);
				ASSERT_EQ(c.ret, 1);
				got[k].push_back(c.rec[0]);
			}
		}));
	}
	std::vector<ksim::thread> producers;
	for (int p = 0; p < writers; p++) {
		producers.push_back(w.user_thread([&, p] {
			for (int i = 0; i < per_writer; i++)
				write_at(cts, vbdev, (sector_t)p * 1000000 + i, 512, 1);
		}));
	}
	for (auto &t : producers)
		t.join();
	for (auto &t : collectors)
		t.join();

	std::set<u64> seen;
	for (const auto &list : got) {
		// Order is checked within one collector's list only, because nothing tells how the two
		// collectors' calls interleaved. Gaps are expected there, as the other collector took the
		// records between.
		std::vector<long> last(writers, -1);
		for (const change_record_usr_v2 &r : list) {
			int p = (int)(r.start_sector / 1000000);
			long i = (long)(r.start_sector % 1000000);
			ASSERT_LT(p, writers);
			EXPECT_GT(i, last[p]) << "writer " << p << " out of order";
			last[p] = i;
			EXPECT_TRUE(seen.insert(r.start_sector).second);
		}
	}
	// Together with the failed insert on a repeated sector, the full count shows that each record
	// arrived exactly once.
	EXPECT_EQ(seen.size(), (size_t)total);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

} // namespace
} // namespace cts_test
