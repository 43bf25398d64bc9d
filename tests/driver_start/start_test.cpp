// Session creation and start through StartVK2.

#include <sys/mman.h>

#include <atomic>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "backupdriver/session_start.h"
#include "kernel/fs/super.h"
#include "kernel/mm/fault.h"
#include "kernel/sched/sched.h"
#include "tests/support/start_helpers.h"

using namespace dstart;

namespace {

class Start : public vlktest::world_test {};

TEST_F(Start, StartedSessionIsRegisteredPublishedAndReported)
{
	// The mode sent here comes back twice: in the reply with the started bit added, and in the
	// session without it.
	auto r = request(w.dev(1), MODE_USER_FILE | 8, w.cow_path("snap"));
	// Log searches begin at this index, so lines from building the world are not counted.
	size_t from = ksim::klog::size();

	ASSERT_EQ(start(w, r.get()), 0);
	EXPECT_EQ(r->id, 1);
	EXPECT_EQ(r->active_sessions, 1);
	EXPECT_EQ(r->mode, MODE_USER_FILE | 8 | VLK_MODE_STARTED) << "reply carries the started bit";
	EXPECT_LT(r->nsec_get_freez, 1000000000ul);
	EXPECT_LT(r->nsec_froze, 1000000000ul);
	EXPECT_GE(r->sec_froze * 1000000000ul + r->nsec_froze,
		  r->sec_get_freez * 1000000000ul + r->nsec_get_freez)
		<< "freeze to thaw is never shorter than the freeze";
	EXPECT_NE(r->time, 0ul);
	EXPECT_EQ(atomic_read(&session_count), 1);

	struct cow_session *cs = registered_by_id(1);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->mode, MODE_USER_FILE | 8) << "the session's own mode lacks the started bit";
	// The mask is one less than the number of buckets, so a table of 131072 buckets has mask
	// 131071.
	EXPECT_EQ(cs->chunk_table.hash_mask + 1, 131072u);
	EXPECT_EQ(cs->if_table.hash_mask + 1, 131072u);
	EXPECT_EQ(cs->chunk_size, 65536u);
	EXPECT_EQ(cs->hw_sector_size, 512u);
	EXPECT_EQ(cs->set_mrf, 1);
	EXPECT_EQ(cs->bfree, 10u);
	// The driver appends ".cow_" and the session's name to the path in the request, and session 1
	// is named vlk1.
	EXPECT_STREQ(cs->other_info->backing_file, (w.cow_path("snap") + ".cow_vlk1").c_str());
	EXPECT_STREQ(cs->other_info->device_name, "origin");
	EXPECT_STREQ(cs->other_info->device_path, "/dev/origin");
	EXPECT_STREQ(cs->other_info->backing_device, "/dev/backing");
	// The reply and the session must carry the same snapshot time.
	EXPECT_EQ(cs->snap_info->snap_time, r->time);
	for (int i = 0; i < MAX_IO_THREADS; i++)
		ASSERT_NE(cs->thread_info->io_threads[i], nullptr) << "slot " << i;
	// The slots exist, but no worker has been started yet.
	EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
	EXPECT_EQ(cs->cts, nullptr) << "no tracking asked for";

	// find_block_node gives 0 when there is no such node.
	EXPECT_NE(ksim::find_block_node("vlk1"), 0u) << "snapshot device published";
	EXPECT_TRUE(hooked(w));
	EXPECT_GE(log_count_from("vlk: INFO: starting new session on device:(8,1).", from), 1);
	EXPECT_GE(log_count_from("vlk: INFO: session started for device:(8,1) with session id: vlk1", from), 1);
}

// Where the origin lies on its disk, for a partition and for a whole disk.
struct extent_case {
	const char *name;
	// 0 stands for the whole disk.
	int mount_part;
	bool partitioned;
	// The extent the session should record, in sectors.
	sector_t start, nr;
};

void PrintTo(const extent_case &c, std::ostream *os) { *os << c.name; }

// No world fixture here: the layout of the disk depends on the parameter, so each test builds its
// own world.
class StartExtent : public testing::TestWithParam<extent_case> {};

TEST_P(StartExtent, OriginExtentIsRecorded)
{
	const extent_case &c = GetParam();
	vlktest::world_options o;
	o.mount_part = c.mount_part;
	// A world without partitions puts the file system on the disk itself.
	if (!c.partitioned)
		o.disk.partitions.clear();
	vlktest::world w(o);
	ASSERT_NE(w.fs, nullptr);

	auto r = request(w.dev(c.mount_part), MODE_USER_FILE, w.cow_path("x"));
	ASSERT_EQ(start(w, r.get()), 0);
	struct cow_session *cs = registered_by_id(r->id);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->part.start_sect, c.start);
	EXPECT_EQ(cs->part.nr_sects, c.nr);
	EXPECT_EQ(cs->major, 8);
	// major and first_minor name the disk, so they are the same in all three rows. dev is the
	// device that was asked for.
	EXPECT_EQ(cs->first_minor, 0);
	EXPECT_EQ(cs->dev, w.dev(c.mount_part));
	EXPECT_EQ(stop(w, r->id), 0);
}

// The partitions follow each other without a gap: 2048 + 61440 = 63488, and 63488 + 67584 =
// 131072, the size of the whole disk.
INSTANTIATE_TEST_SUITE_P(Origins, StartExtent,
			 testing::Values(extent_case{"partition", 1, true, 2048, 61440},
					 extent_case{"second_partition", 2, true, 63488, 67584},
					 extent_case{"whole_disk", 0, false, 0, 131072}),
			 [](const testing::TestParamInfo<extent_case> &i) { return i.param.name; });

// Starts refused before anything is made: the record comes back, -1, nothing left.
struct refusal_case {
	const char *name;
	int major, minor;
	// Sends VLK_UNLOAD before the start, after which the driver refuses new sessions.
	bool unload_first;
	// Expected in this order; a null entry is skipped.
	const char *lines[2];
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class StartRefused : public testing::TestWithParam<refusal_case> {};

TEST_P(StartRefused, NothingIsLeft)
{
	const refusal_case &c = GetParam();
	vlktest::world w;
	if (c.unload_first) {
		ASSERT_EQ(command(w, VLK_UNLOAD, nullptr), 0);
	}
	// Taken after the unload command, so that what the unload itself changes is not counted.
	long allocs = module_allocs();
	// The device number is put together by hand from 12 bits of major above 20 bits of minor:
	// (8,2) becomes 8388610.
	auto r = request(((dev_t)c.major << 20) + c.minor, MODE_USER_FILE, w.cow_path("r"));
	// A value no start would assign here, so an id the driver has written to is noticed.
	r->id = 77;
	size_t from = ksim::klog::size();

	EXPECT_EQ(start(w, r.get()), -1);
	EXPECT_EQ(r->id, 77) << "id left as sent";
	EXPECT_EQ(r->active_sessions, 0) << "record written back";
	EXPECT_EQ(r->mode & VLK_MODE_STARTED, 0);
	EXPECT_EQ(atomic_read(&session_count), 0);
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(module_allocs(), allocs);
	// Each search starts just after the line found before it, so the messages must come in the
	// given order.
	long at = (long)from;
	for (const char *line : c.lines) {
		if (!line)
			continue;
		at = ksim::klog::find(line, at);
		EXPECT_GE(at, 0) << line;
		// A failed find gives a negative index, which is no place to start the next search from.
		if (at < 0)
			break;
		at++;
	}
	EXPECT_FALSE(hooked(w));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, StartRefused,
	testing::Values(
		refusal_case{"snapshot_device", 121, 1, false,
			     {"vlk: ERROR: Can not take snapshot of Velk Device!", nullptr}},
		refusal_case{"unmounted", 8, 2, false,
			     {"vlk: ERROR: please check that the device (8,2) is mounted!",
			      "vlk: ERROR: could not create new session for device:(8,2)."}},
		// bdget gives a device for any number: nothing is mounted on it
		refusal_case{"no_device", 8, 9, false,
			     {"vlk: ERROR: please check that the device (8,9) is mounted!",
			      "vlk: ERROR: could not create new session for device:(8,9)."}},
		refusal_case{"after_unload", 8, 1, true,
			     {"vlk: ERROR: Driver is currently not accepting new Velk sessions request.",
			      nullptr}}),
	[](const testing::TestParamInfo<refusal_case> &i) { return i.param.name; });

TEST_F(Start, SeventeenthStartIsRefused)
{
	for (int i = 1; i <= VLK_MAX_SESSIONS; i++) {
		// Each session gets its own path, since a backing file already in use is refused.
		auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("s" + std::to_string(i)));
		ASSERT_EQ(start(w, r.get()), 0) << "start " << i;
		// The count in the reply includes the session just started.
		EXPECT_EQ(r->active_sessions, i);
	}
	auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("s17"));
	size_t from = ksim::klog::size();
	// A refused start still reports the number of active sessions, and that number must not have
	// moved.
	EXPECT_EQ(start(w, r.get()), -1);
	EXPECT_EQ(r->active_sessions, 16);
	EXPECT_EQ(atomic_read(&session_count), 16);
	EXPECT_EQ(registered(), 16);
	EXPECT_EQ(log_count_from("Reached max simultaneous snapshots. Can not create new snapshots!", from), 1);

	// Frees id 5 in the middle of the range, so the next start shows whether the gap is filled.
	EXPECT_EQ(stop(w, 5), 0);
	EXPECT_EQ(atomic_read(&session_count), 15);
	EXPECT_EQ(start(w, r.get()), 0) << "room again after a stop";
	EXPECT_EQ(r->id, 5) << "the lowest free id";
}

TEST_F(Start, BusyBackingFileIsRefusedWithIdMinusTwo)
{
	auto a = request(w.dev(1), MODE_USER_FILE, w.cow_path("a"));
	ASSERT_EQ(start(w, a.get()), 0);

	// Names the file that session a really writes to, suffix included.
	auto b = request(w.dev(1), MODE_USER_FILE, w.cow_path("a") + ".cow_vlk1");
	size_t from = ksim::klog::size();
	EXPECT_EQ(start(w, b.get()), -1);
	// -2 tells a busy backing file apart from the other refusals, which leave the id as it was
	// sent.
	EXPECT_EQ(b->id, -2);
	EXPECT_EQ(b->active_sessions, 1);
	EXPECT_EQ(atomic_read(&session_count), 1);
	std::string line = "vlk: ERROR: Backing file `" + w.cow_path("a") +
			   ".cow_vlk1' is already in use by another active session.";
	EXPECT_EQ(log_count_from(line, from), 1);

	// The same base path as session a, but session id 2 gives it another suffix, so the two files
	// differ.
	auto c = request(w.dev(1), MODE_USER_FILE, w.cow_path("a"));
	EXPECT_EQ(start(w, c.get()), 0) << "the base name alone is not in use";
	EXPECT_EQ(c->id, 2);
}

TEST_F(Start, WithoutUserSpaceFileFreezesThawsAndLeavesNothing)
{
	// Atomic because the callback need not run on this thread.
	std::atomic<int> freezes{0};
	int h = w.fs->on_freeze([&] { freezes++; });
	long allocs = module_allocs();
	auto r = request(w.dev(1), 0, w.cow_path("n"));
	size_t from = ksim::klog::size();

	// This start fails only after the file system has been frozen, so the error path has to thaw
	// it.
	EXPECT_EQ(start(w, r.get()), -1);
	w.fs->off_freeze(h);
	EXPECT_EQ(freezes.load(), 1);
	EXPECT_EQ(w.fs->sb()->s_frozen, SB_UNFROZEN) << "thawed again";
	char buf[4096] = {1};
	// On a file system that is still frozen this write would block.
	EXPECT_EQ(w.fs->write(0, buf, sizeof(buf)), (long)sizeof(buf)) << "writers pass";
	long at = ksim::klog::find("vlk: ERROR: Error: USER_SPACE_FILE was not set!", from);
	EXPECT_GE(at, 0);
	EXPECT_GE(ksim::klog::find("vlk: ERROR: could not start new session for device:(8,1).", at), at);
	EXPECT_EQ(atomic_read(&session_count), 0);
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
	EXPECT_FALSE(hooked(w)) << "hook removed";
	EXPECT_EQ(module_allocs(), allocs);
}

// The origin is unmounted after the session was created and before the
// freeze: the freeze finds nothing but still holds bd_mount_sem, which the
// start must give back, or every later mount and freeze of the device hangs.
struct vanishing_fs {
	// Counts calls of sync_fs; the third is where the unmount is started.
	std::atomic<int> syncs{0};
	ksim::thread unmounter;
	struct super_block *sb = nullptr;
};

// The sync_fs callback receives no context of its own, so the test passes its state through this
// global. It must be set before the file system is mounted.
vanishing_fs *vanishing;

int vanishing_sync_fs(struct super_block *sb, int)
{
	// the third of the start's flushes: unmount as soon as this one ends
	if (++vanishing->syncs == 3) {
		vanishing->unmounter = ksim::thread_start(ksim::process_create("umount"),
							  [sb] { ksim::unmount_super(sb); });
		// Holds the third flush open until the unmounter is queued as a writer on s_umount. It
		// then gets in as soon as the flush lets go, ahead of the freeze that follows.
		while (!__atomic_load_n(&sb->s_umount.waiting_writers, __ATOMIC_SEQ_CST))
			cond_resched();
	}
	return 0;
}

TEST(StartUnmounted, FreezeThatFindsNothingIsThawedWithNone)
{
	vlktest::world_options o;
	// The world leaves the partition unmounted so that the test can mount it with its own sync_fs.
	o.mount = false;
	vlktest::world w(o);
	static const struct super_operations ops = { .sync_fs = vanishing_sync_fs };
	vanishing_fs v;
	vanishing = &v;
	struct block_device *bdev = bdget(w.dev(1));
	ASSERT_NE(bdev, nullptr);
	ASSERT_EQ(ksim::blkdev_get(bdev, nullptr, nullptr), 0);
	v.sb = ksim::mount_super(bdev, &ops, nullptr);
	ASSERT_NE(v.sb, nullptr);

	auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("gone"));
	size_t from = ksim::klog::size();
	EXPECT_EQ(start(w, r.get()), -1);
	// The unmount does a flush of its own, so the count is final only after this join.
	v.unmounter.join();
	EXPECT_EQ(v.syncs.load(), 4) << "three flushes and the unmount";
	EXPECT_GE(log_count_from("vlk: ERROR: could not freeze block device (8,1).", from), 1);
	EXPECT_EQ(atomic_read(&session_count), 0);
	EXPECT_FALSE(hooked(w));

	// down_trylock returns 0 when it gets the semaphore. A plain down would hang the test if the
	// start had kept it.
	ASSERT_EQ(down_trylock(&bdev->bd_mount_sem), 0) << "the start kept bd_mount_sem";
	// Mounting below needs the semaphore, so it has to be given back first.
	up(&bdev->bd_mount_sem);
	struct super_block *again = ksim::mount_super(bdev, &ops, nullptr);
	EXPECT_NE(again, nullptr) << "the device can be mounted again";
	ksim::unmount_super(again);
	ksim::blkdev_put(bdev, nullptr, nullptr);
	bdput(bdev);
}

// Request names need not be terminated; the session's copies always are.
TEST_F(Start, LongBackingFileIsCutAndTerminated)
{
	// 4095 characters leave room for a terminator at index 4095, while 4096 fill the field and
	// leave none.
	for (size_t len : {size_t(4095), size_t(4096)}) {
		auto r = request(w.dev(1), MODE_USER_FILE, "");
		memset(r->backing_file, 'b', len);
		if (len < sizeof(r->backing_file))
			r->backing_file[len] = '\0';
		// Filled to the last byte, so the request's name has no terminator in either pass.
		memset(r->device_name, 'n', sizeof(r->device_name));
		ASSERT_EQ(start(w, r.get()), 0) << len;
		struct cow_session *cs = registered_by_id(r->id);
		ASSERT_NE(cs, nullptr);
		// Both lengths give the same 4095 characters, which also means there is no room left for
		// the usual suffix.
		EXPECT_EQ(strlen(cs->other_info->backing_file), 4095u) << len;
		EXPECT_EQ(std::string(cs->other_info->backing_file), std::string(4095, 'b')) << len;
		EXPECT_EQ(std::string(cs->other_info->device_name), std::string(255, 'n')) << len;

		// The reply to the stop is built from the session's copy, so its name is terminated even
		// when the request's was not.
		snap_shot_request out;
		EXPECT_EQ(stop(w, r->id, &out), 0);
		EXPECT_EQ(std::string(out.backing_file), std::string(4095, 'b')) << len;
	}
}

TEST_F(Start, TenthWorkerQueueFailureFreesTheNine)
{
	long allocs = module_allocs();
	ksim::fault_rule rule;
	rule.kinds = ksim::FAULT_KMALLOC;
	// Equal limits select only allocations of exactly this size. The tenth belongs to slot index
	// 9, matching the message below.
	rule.min_size = rule.max_size = sizeof(struct io_thread);
	rule.nth = 10;
	// The fault is spent after one hit, so the same request can succeed at the end of the test.
	rule.once = true;
	int id = ksim::fail_alloc(rule);
	auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("q"));
	size_t from = ksim::klog::size();

	EXPECT_EQ(start(w, r.get()), -1);
	EXPECT_EQ(ksim::fault_hits(id), 1u);
	long at = ksim::klog::find("vlk: ERROR: Failed to alloc 9th iothread", from);
	EXPECT_GE(at, 0);
	// Searching on from the previous match fixes the order: the slot, then the thread info, then
	// the session.
	at = ksim::klog::find("vlk: ERROR: could not allocate io thread info for (8,1).", at);
	EXPECT_GE(at, 0);
	EXPECT_GE(ksim::klog::find("vlk: ERROR: could not create new session for device:(8,1).", at), 0);
	EXPECT_EQ(module_allocs(), allocs) << "queues and session freed, once each";
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(atomic_read(&session_count), 0);
	ksim::fault_remove(id);

	EXPECT_EQ(start(w, r.get()), 0) << "the next start works";
}

// Every allocation of creation, failed in turn: nothing is left each time.
TEST_F(Start, EveryCreationAllocationFailureIsUnwound)
{
	long allocs = module_allocs();
	int failures = 0;
	// There is no limit in the loop header: once nth is larger than the number of allocations a
	// start makes, the fault no longer fires, the start succeeds and the loop ends.
	for (unsigned long nth = 1;; nth++) {
		ksim::fault_rule rule;
		rule.kinds = ksim::FAULT_KMALLOC | ksim::FAULT_VMALLOC;
		rule.nth = nth;
		rule.once = true;
		const struct module *mod = ksim::module_info("vlkdriver");
		// Only allocations made by the driver module count, so nth steps through those and skips
		// the simulated kernel's own.
		rule.pred = [mod](const ksim::alloc_site &s) { return s.owner == mod; };
		int fid = 0;
		auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("f"));
		int ret = 0;
		// The ioctl is issued directly here so that the rule is armed for that one call and for
		// nothing around it.
		w.as_agent([&] {
			fid = ksim::fail_alloc(rule);
			ret = sys_ioctl(w.control(), VLK_START_VK2, (unsigned long)r.get());
			// On the last pass the rule has not fired, and left in place it could hit the stop
			// below.
			ksim::fault_remove(fid);
		});
		if (ret == 0) {
			ASSERT_EQ(stop(w, r->id), 0);
			break;
		}
		failures++;
		EXPECT_EQ(registered(), 0) << nth;
		EXPECT_EQ(atomic_read(&session_count), 0) << nth;
		EXPECT_EQ(module_allocs(), allocs) << "allocation " << nth;
		// Ends the test if no start ever succeeds.
		ASSERT_LT(nth, 200u);
	}
	// Guards against a rule that never matched, which would end the loop at once and check
	// nothing.
	EXPECT_GE(failures, 8) << "request, session, members, tables and queues";
	EXPECT_EQ(module_allocs(), allocs);
}

// The freeze keeps file-system writers out until the hook is in place.
TEST_F(Start, FreezeHoldsWritersWhileTheHookGoesIn)
{
	std::atomic<bool> committed{false}, hooked{false}, listed{false};
	ksim::thread writer;
	// Called while the start holds the file system frozen. The writer is launched from here so
	// that its write is bound to run into the freeze.
	int h = w.fs->on_freeze([&] {
		writer = w.user_thread([&] {
			char buf[4096] = {7};
			w.fs->write(8192, buf, sizeof(buf), [&] {
				// The local flag hides the helper of the same name, hence the qualified call. It
				// is sampled when the write is let in; a look after the start has returned would
				// not show the order.
				hooked = dstart::hooked(w);
				listed = !list_empty(&session_list_head);
				committed = true;
			});
		});
		// Without waiting for the writer to block, the check below could pass simply because the
		// writer had not run yet.
		while (ksim::sb_frozen_waiters(w.fs->sb()) == 0)
			yield();
		EXPECT_FALSE(committed.load()) << "writer held by the freeze";
	});
	auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("h"));
	EXPECT_EQ(start(w, r.get()), 0);
	// The callback refers to locals of this test, so it is removed before they go.
	w.fs->off_freeze(h);
	writer.join();
	EXPECT_TRUE(committed.load());
	EXPECT_TRUE(hooked.load()) << "the write came after the hook";
	EXPECT_TRUE(listed.load()) << "and found the session registered";
}

// A reply that cannot be written back takes the new session down again.
TEST_F(Start, FailedReplyCopyStopsTheNewSession)
{
	// Rounded up to whole pages, as mprotect works on pages: 4097 bytes would become 8192.
	size_t len = (sizeof(snap_shot_request) + 4095) & ~size_t(4095);
	void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(mem, MAP_FAILED);
	auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("ro"));
	// The request has to be filled in while the mapping can still be written.
	memcpy(mem, r.get(), sizeof(*r));
	// The driver can still read the request, but it cannot write the reply.
	ASSERT_EQ(mprotect(mem, len, PROT_READ), 0);
	long allocs = module_allocs();
	size_t from = ksim::klog::size();

	// By the time the copy fails the session is running, so it has to be stopped like any other.
	// The log lines below show the failed copy first and the stop after it.
	EXPECT_EQ(start(w, mem), -1);
	long at = ksim::klog::find("vlk: ERROR: Could not copy snapshot request to user space.", from);
	EXPECT_GE(at, 0);
	EXPECT_GE(ksim::klog::find("vlk: INFO: vlk session vlk1 stopped.", at), 0);
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(atomic_read(&session_count), 0);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
	EXPECT_FALSE(hooked(w));
	EXPECT_EQ(module_allocs(), allocs);
	munmap(mem, len);
}

// Tracking asked for without a user-space file: tracking stays armed.
TEST_F(Start, FailedStartAfterArmingKeepsTracking)
{
	// Tracking is requested without MODE_USER_FILE, so the start fails, but only after tracking
	// has been armed.
	auto r = request(w.dev(1), VLK_MODE_CHANGE_TRACKING, w.cow_path("t"));
	EXPECT_EQ(start(w, r.get()), -1);
	EXPECT_EQ(registered(), 0);
	ASSERT_FALSE(list_empty(&ct_list_head));
	struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
	// Tracking keeps its own claim on the hook, apart from any session's.
	EXPECT_EQ(atomic_read(&cts->mapped), 1);
	EXPECT_TRUE(hooked(w)) << "the tracking claim keeps the hook";

	auto s = request(w.dev(1), VLK_MODE_CHANGE_TRACKING | MODE_USER_FILE, w.cow_path("t"));
	ASSERT_EQ(start(w, s.get()), 0);
	struct cow_session *cs = registered_by_id(s->id);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts) << "the next session shares it";
	EXPECT_EQ(cts->smrf, cs->smrf);
	// Stopping gives up the session's claim only, so the hook must still be there afterwards.
	EXPECT_EQ(stop(w, s->id), 0);
	EXPECT_TRUE(hooked(w));
}

} // namespace

namespace {

// A tracking session left on an older hook record moves to the new one,
// marked as having missed writes, and is re-armed by the start.
TEST_F(Start, StaleTrackingHookIsReplaced)
{
	// Starting and stopping once leaves a tracking session on the list with no snapshot session
	// beside it.
	auto r = request(w.dev(1), VLK_MODE_CHANGE_TRACKING | MODE_USER_FILE, w.cow_path("a"));
	ASSERT_EQ(start(w, r.get()), 0);
	ASSERT_EQ(stop(w, r->id), 0);
	ASSERT_FALSE(list_empty(&ct_list_head));
	struct ct_session *cts = list_first_entry(&ct_list_head, struct ct_session, list);
	struct saved_mrf *old = cts->smrf;

	// the tracking claim given up behind the session's back: the hook goes
	ASSERT_EQ(unset_mrf(old), 0);
	// unset_mrf is given the hook record alone, so the tracking session's own flag is cleared by
	// hand. It then looks like one without a claim.
	atomic_set(&cts->mapped, 0);
	ASSERT_FALSE(hooked(w));

	size_t from = ksim::klog::size();
	auto s = request(w.dev(1), VLK_MODE_CHANGE_TRACKING | MODE_USER_FILE, w.cow_path("b"));
	ASSERT_EQ(start(w, s.get()), 0);
	struct cow_session *cs = registered_by_id(s->id);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts);
	EXPECT_NE(cs->smrf, old) << "a new hook record";
	// Both must share one record, which accounts for the two references and two claims checked
	// below.
	EXPECT_EQ(cts->smrf, cs->smrf);
	EXPECT_EQ(atomic_read(&cts->mapped), 1) << "claimed again at start";
	// The tracking session is first marked as having missed writes, and the start clears the mark
	// when it enables tracking again.
	EXPECT_EQ(atomic_read(&cts->missed_write), 0) << "re-enabled at start";
	EXPECT_EQ(atomic_read(&cs->smrf->count), 2);
	EXPECT_EQ(atomic_read(&cs->smrf->mapped), 2) << "the session's claim and the tracking claim";
	// The three searches are chained, so the stale record is found, then unmapped, then tracking
	// is disabled.
	long at = ksim::klog::find("vlk: INFO: Found old chage tracking with stale smrf!", from);
	EXPECT_GE(at, 0);
	at = ksim::klog::find("vlk: INFO: Attempting to unmapp stale smrf!", at);
	EXPECT_GE(at, 0);
	// The text names the disk as major.first_minor, then start and length in sectors: the extent
	// of partition 1.
	EXPECT_GE(ksim::klog::find("vlk: INFO: CTS has been disabled 8.0[2048+61440]", at), 0);
	EXPECT_EQ(log_count_from("Stopping mapping", from), 0) << "no claim of its own to give up";
	EXPECT_TRUE(hooked(w));
}

} // namespace

namespace {

// Waits until the writer has done n more writes than now.
void more_writes(ksim::simfs_writer &wr, u64 n)
{
	u64 target = wr.writes() + n;
	// Gives up on a writer error instead of waiting forever; the test looks at the error after
	// stopping the writer.
	while (wr.writes() < target && !wr.error())
		yield();
}

// Starts and stops while the file system keeps writing and writing out.
TEST_F(Start, StartAndStopUnderALiveWriter)
{
	ksim::simfs_writer writer(w.fs, 0, 256, 2, 8);
	writer.start();
	// Makes sure the writer is really under way before the allocation baseline is taken.
	more_writes(writer, 64);
	long allocs = module_allocs();

	auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("live"));
	ASSERT_EQ(start(w, r.get()), 0);
	// The start froze the file system under the writer exactly once.
	EXPECT_EQ(writer.freezes(), 1u);
	// These writes arrive with the hook in place, so there may be copies queued when the session
	// stops.
	more_writes(writer, 64);
	EXPECT_EQ(stop(w, r->id), 0);
	EXPECT_EQ(module_allocs(), allocs) << "copies no worker ever took are freed with the session";
	// The writer has to get through after the hook has gone, too.
	more_writes(writer, 64);
	writer.stop();
	EXPECT_EQ(writer.error(), 0);
	EXPECT_EQ(registered(), 0);
}

} // namespace

namespace {

// Starts that fail after the hook leave a running session and the count alone.
struct late_failure_case {
	const char *name;
	int mode;
	const char *fault;	// allocation failed once, or none
	// The message that names the cause; the general "could not start" line must come at or after
	// it.
	const char *line;
};

void PrintTo(const late_failure_case &c, std::ostream *os) { *os << c.name; }

// world_test is already a fixture, so the parameter comes from the interface class. TestWithParam
// would bring in a second testing::Test base.
class StartLateFailure : public vlktest::world_test,
			 public testing::WithParamInterface<late_failure_case> {};

TEST_P(StartLateFailure, CountAndOtherSessionUnchanged)
{
	const late_failure_case &c = GetParam();
	auto first = request(w.dev(1), MODE_USER_FILE, w.cow_path("first"));
	ASSERT_EQ(start(w, first.get()), 0);
	// Taken with the first session running, so the failed start must return to exactly this
	// number.
	long allocs = module_allocs();
	int fid = 0;
	if (c.fault) {
		ksim::fault_rule rule;
		rule.kinds = ksim::FAULT_KMALLOC;
		rule.name = c.fault;
		rule.once = true;
		fid = ksim::fail_alloc(rule);
	}
	size_t from = ksim::klog::size();
	auto r = request(w.dev(1), c.mode, w.cow_path("second"));

	EXPECT_EQ(start(w, r.get()), -1);
	// Shows that the start failed on the chosen allocation; the row without a fault has nothing to
	// check.
	if (fid) {
		EXPECT_EQ(ksim::fault_hits(fid), 1u);
	}
	long at = ksim::klog::find(c.line, from);
	EXPECT_GE(at, 0) << c.line;
	EXPECT_GE(ksim::klog::find("vlk: ERROR: could not start new session for device:(8,1).", at), at);
	EXPECT_EQ(r->active_sessions, 1);
	// The count must not be lowered for a session that was never counted, or it would fall out of
	// step with the one still running.
	EXPECT_EQ(atomic_read(&session_count), 1) << "a failed start lowers nothing";
	EXPECT_EQ(registered(), 1);
	EXPECT_NE(registered_by_id(first->id), nullptr);
	EXPECT_TRUE(hooked(w)) << "the first session's claim stays";
	// Only the first session's claim is left: the one taken for the second has been given back.
	EXPECT_EQ(atomic_read(&registered_by_id(first->id)->smrf->mapped), 1);
	EXPECT_EQ(module_allocs(), allocs);
	EXPECT_EQ(stop(w, first->id), 0);
	// That was the last claim, so the hook goes with it.
	EXPECT_FALSE(hooked(w));
}

// The first row fails on the missing mode bit. The other two fail one allocation each, picked by
// name, while the snapshot device is being set up.
INSTANTIATE_TEST_SUITE_P(
	Cases, StartLateFailure,
	testing::Values(late_failure_case{"no_user_space_file", 0, nullptr,
					  "vlk: ERROR: Error: USER_SPACE_FILE was not set!"},
			late_failure_case{"no_snapshot_disk", MODE_USER_FILE, "gendisk",
					  "vlk: ERROR: could not set up clone device for device (8,1)"},
			late_failure_case{"no_snapshot_queue", MODE_USER_FILE, "request_queue",
					  "vlk: ERROR: could not set up clone device for device (8,1)"}),
	[](const testing::TestParamInfo<late_failure_case> &i) { return i.param.name; });

} // namespace
