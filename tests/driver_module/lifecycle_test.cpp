// Loading and removing the module, its object caches and allocation helpers.
#include "tests/driver_module/driver_test.h"

#include <cstring>
#include <functional>
#include <sched.h>

#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_tree.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/vlkdriver.h"
#include "kernel/fs/fs.h"
#include "kernel/mm/fault.h"
#include "kernel/sched/kthread.h"

namespace {

// Loads and removes the driver module in the simulated kernel and checks what each step logs,
// allocates and leaves in the driver's globals. The tests call insmod and rmmod themselves instead
// of using DriverLoaded, because loading and removal are what they examine. Faults are armed
// before the step they should hit and dropped before a step that must succeed. The number of
// allocations still charged to the module is the main proof of cleanup and has to be zero after
// removal or a failed load. The last tests add user handles and queued records, which removal and
// the last close must deal with.
const char *const cache_names[] = {
	"mox_record_cache", "mox_saved_cache", "mox_chunk_list_cache", "mox_fc_cache", "mox_rb_cache",
};

// Looks the module up afresh on each call and is used after rmmod as well, where the answer must
// be 0.
long module_allocations()
{
	return ksim::module_allocations(ksim::module_info("vlkdriver"));
}

TEST(Lifecycle, LoadAnnouncesVersionAndStartsWatchdog)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: vlk driver loaded: 4.6.0 27, NR_CPUS: 255"));
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: vlk_watchdog: started."));
	EXPECT_EQ(atomic_read(&global_shutdown), 0);
	EXPECT_EQ(atomic_read(&shutdown_requested), 0);
	// Checked fatally, since the next line reads through the pointer.
	ASSERT_NE(lock_debug_thread_task, nullptr);
	EXPECT_STREQ(lock_debug_thread_task->comm, "vlk_watchdog");

	const struct module *m = ksim::module_info("vlkdriver");
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(m->version, "4.6.0 build 27");
	EXPECT_STREQ(m->description, "Linux Velk Driver");

	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: vlk_watchdog: stopped."));
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: vlk driver has been shutdown."));
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: driver unloaded."));
	EXPECT_EQ(module_allocations(), 0);
	// the watchdog is gone before anything else is torn down
	EXPECT_LT(ksim::klog::find("vlk_watchdog: stopped."), ksim::klog::find("has been shutdown."));
}

// Every load failure gives back what was made before it.
TEST(Lifecycle, LoadFailurePathsReleaseEverything)
{
	// Static because the registration keeps the pointer after arrange has returned, and because
	// the lambdas capture nothing.
	static const struct file_operations holder_fops = {};
	struct row {
		const char *name;
		std::function<void()> arrange;
		// Has to take back all that arrange did: the same round loads the module again and expects
		// success.
		std::function<void()> undo;
		const char *message;
	} rows[] = {
		{ "no hook table",
		  [] { ksim::fail_size(ksim::FAULT_KMALLOC, MRF_HASH_SIZE * sizeof(struct list_head)); },
		  [] { ksim::fault_clear(); }, "vlk: ERROR: Could not init mrf hash!" },
		{ "no bio-pair pool", [] { ksim::fail_kind(ksim::FAULT_MEMPOOL_CREATE); },
		  [] { ksim::fault_clear(); }, "vlk: ERROR: Could not create mox bp cache." },
		{ "no character device",
		  [] { ASSERT_EQ(register_chrdev(VLK_CTL_MAJOR, "holder", &holder_fops), 0); },
		  [] { unregister_chrdev(VLK_CTL_MAJOR, "holder"); },
		  "vlk: ERROR: Could not register char device." },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		size_t mark = ksim::klog::size();
		r.arrange();
		// The load fails as a whole with -1, whichever step broke.
		EXPECT_EQ(ksim::insmod("vlkdriver"), -1);
		EXPECT_EQ(klog_count_from(r.message, mark), 1u);
		EXPECT_EQ(klog_count_from("vlk driver loaded", mark), 0u);
		EXPECT_FALSE(ksim::module_loaded("vlkdriver"));
		EXPECT_EQ(module_allocations(), 0);
		// The globals stay readable because they outlive the module. They must be null and not
		// merely freed, or a later load or cleanup could use a stale pointer.
		EXPECT_EQ(mox_bp_cache, nullptr);
		EXPECT_EQ(mrf_hash, nullptr);
		for (kmem_cache_t *c : { record_cache, saved_cache, cl_cache, fc_cache, rb_cache })
			EXPECT_EQ(c, nullptr);
		r.undo();

		// nothing was left behind that would stop the next load
		ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
		ASSERT_EQ(ksim::rmmod("vlkdriver"), 0);
	}
}

// The helpers as every other part of the driver uses them.
void exercise_typed_helpers()
{
	// A failing ASSERT leaves only this helper; the calling test carries on with its own checks.
	struct change_record *cr = alloc_change_record();
	struct saved_info *si = alloc_saved_info();
	struct chunk_list *cl = alloc_chunk_list();
	struct rb_cache *rbc = alloc_rb_cache();
	void *fc = alloc_common(fc_cache, sizeof(struct file_copy));
	struct rb_wl *rbwl = alloc_rb_wl();

	ASSERT_NE(cr, nullptr);
	ASSERT_NE(si, nullptr);
	ASSERT_NE(cl, nullptr);
	ASSERT_NE(rbc, nullptr);
	ASSERT_NE(fc, nullptr);
	ASSERT_NE(rbwl, nullptr);
	memset(cr, 0, sizeof(*cr));
	memset(cl, 0, sizeof(*cl));

	// Each object goes back through the counterpart of the call that made it. A caller can compare
	// module_allocations() before and after to see that nothing stayed behind.
	put_change_record(cr);
	put_saved_info(si);
	put_chunk_list(cl);
	put_rb_cache(rbc);
	free_common(fc_cache, fc);
	put_rbwl(rbwl);
}

TEST(Lifecycle, MissingCachesFallBackToTheGeneralAllocator)
{
	for (const char *name : cache_names)
		ksim::fail_cache_create(name);
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);

	const char *messages[] = {
		"vlk: ERROR: Could not create mox record cache.",
		"vlk: ERROR: Could not create mox saved cache.",
		"vlk: ERROR: Could not create mox cunk list cache.",
		"vlk: ERROR: Could not create mox fc cache.",
		"vlk: ERROR: Could not create mox rb cache.",
	};
	// Log positions must rise from message to message; starting at -1 lets the first one stand at
	// index 0.
	long last = -1;
	for (const char *msg : messages) {
		long at = ksim::klog::find(msg);
		EXPECT_GT(at, last) << msg << " in cache order";
		last = at;
	}
	// Losing all five caches does not stop the load.
	EXPECT_TRUE(ksim::klog::contains("vlk driver loaded"));

	// no cache can serve now, and none is asked
	int slab = ksim::fail_kind(ksim::FAULT_SLAB);
	// The loaded module already holds allocations of its own, so the helpers are measured against
	// this count and not against zero.
	long before = module_allocations();
	exercise_typed_helpers();
	// The rule matches any request to a slab cache, so zero matches means that none was tried, not
	// even before falling back.
	EXPECT_EQ(ksim::fault_matches(slab), 0u);
	EXPECT_EQ(module_allocations(), before);
	ksim::fault_clear();

	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	EXPECT_EQ(module_allocations(), 0);
}

TEST(Lifecycle, PresentCachesServeTheHelpers)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	for (kmem_cache_t *c : { record_cache, saved_cache, cl_cache, fc_cache, rb_cache })
		ASSERT_NE(c, nullptr);
	EXPECT_STREQ(kmem_cache_name(cl_cache), "mox_chunk_list_cache");
	// At least and not equal, since a cache may round its object size up.
	EXPECT_EQ(kmem_cache_size(record_cache) >= sizeof(struct change_record), true);

	// the general allocator is only asked for the read registration
	int kmalloc_rule = ksim::fail_when([](const ksim::alloc_site &s) {
		// Fails and counts general allocations made with flags other than GFP_NOIO. The helpers
		// must succeed without a single match, so their objects came from the caches.
		return s.kind == ksim::FAULT_KMALLOC && s.gfp != GFP_NOIO;
	});
	exercise_typed_helpers();
	EXPECT_EQ(ksim::fault_matches(kmalloc_rule), 0u);
	ksim::fault_clear();
	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
}

// alloc_common never sleeps and tries exactly once more.
TEST(Lifecycle, AllocCommonIsAtomicAndRetriesOnce)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	struct row {
		const char *name;
		bool no_cache;
		bool once;	// only the first attempt fails
		// Whether a pointer comes back. With once set, the first attempt fails and the second
		// succeeds; without it both fail and the result is null.
		bool got;
	} rows[] = {
		{ "cache, first attempt fails", false, true, true },
		{ "cache, both attempts fail", false, false, false },
		{ "no cache, first attempt fails", true, true, true },
		{ "no cache, both attempts fail", true, false, false },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		kmem_cache_t *cache = r.no_cache ? NULL : record_cache;
		gfp_t seen = 0;
		ksim::fault_rule fr;
		// The fault has to sit on the allocator that the row really uses, or it would match
		// nothing.
		fr.kinds = r.no_cache ? ksim::FAULT_KMALLOC : ksim::FAULT_SLAB;
		fr.once = r.once;
		fr.pred = [&](const ksim::alloc_site &s) {
			// A general allocation carries no cache name and is known by its size, a slab
			// allocation by the name of its cache.
			bool ours = r.no_cache ? s.size == sizeof(struct change_record)
					       : s.name && !strcmp(s.name, "mox_record_cache");
			if (ours)
				seen = s.gfp;
			return ours;
		};
		int rule = ksim::fail_alloc(fr);
		void *p = alloc_common(cache, sizeof(struct change_record));
		EXPECT_EQ(p != nullptr, r.got);
		// Matches count attempts, failed or not, so each row gives 2: the first try and a single
		// retry, even where the retry succeeds.
		EXPECT_EQ(ksim::fault_matches(rule), 2u);
		// GFP_ATOMIC keeps the allocation from sleeping and __GFP_NOWARN keeps a failure quiet.
		// The value seen is that of the last attempt, so the retry used these flags too.
		EXPECT_EQ(seen, GFP_ATOMIC | __GFP_NOWARN);
		// The predicate refers to locals of this round, so the rule must be gone before they are.
		ksim::fault_remove(rule);
		if (p)
			free_common(cache, p);
	}
	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
}

// Lock activity signals are consumed one per cycle, silently; removal ends
// the thread even while signals are still pending.
TEST(Lifecycle, WatchdogConsumesSignalsAndStopsWithSignalsPending)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	size_t mark = ksim::klog::size();
	for (int i = 0; i < 5; i++)
		lock_wait_signal();
	// Reaches zero only through the watchdog thread taking the five signals; yielding gives it the
	// chance to run.
	while (atomic_read(&lock_wait_count) != 0)
		sched_yield();
	// An unchanged log size shows that the signals were handled without a word.
	EXPECT_EQ(ksim::klog::size(), mark);

	// Far more than the thread can work off one by one before removal, so it has to notice the
	// stop request between signals and not wait for zero.
	atomic_add(100000, &lock_wait_count);
	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	EXPECT_EQ(klog_count_from("vlk: INFO: vlk_watchdog: stopped.", mark), 1u);
}

TEST(Lifecycle, RunsWithoutWatchdog)
{
	// Only the thread's creation fails; the load goes on without it.
	ksim::fail_next_kthread_create();
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	EXPECT_TRUE(ksim::klog::contains("vlk: ERROR: vlk watchdog failed to start!"));
	EXPECT_FALSE(ksim::klog::contains("vlk_watchdog: started."));
	// Without a thread the pointer stays null, and removal must neither wait for one nor log that
	// it stopped.
	EXPECT_EQ(lock_debug_thread_task, nullptr);

	int fd = sys_open("/dev/vlkdriver", O_RDWR);
	ASSERT_GE(fd, 0);
	version_info vi = {};
	EXPECT_EQ(vlk_cmd(fd, VLK_GET_VERSION, &vi), 0);
	EXPECT_EQ(vi.build, 27u);
	EXPECT_EQ(sys_close(fd), 0);

	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	EXPECT_FALSE(ksim::klog::contains("vlk_watchdog: stopped."));
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: driver unloaded."));
}

TEST(Lifecycle, UnloadTwiceThenRemove)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	int fd = sys_open("/dev/vlkdriver", O_RDWR);
	ASSERT_GE(fd, 0);

	EXPECT_EQ(vlk_cmd(fd, VLK_UNLOAD, nullptr), 0);
	EXPECT_EQ(atomic_read(&shutdown_requested), 1);
	// The first unload has already freed the hook table, so the second has to cope with finding
	// none.
	EXPECT_EQ(mrf_hash, nullptr);
	EXPECT_EQ(vlk_cmd(fd, VLK_UNLOAD, nullptr), 0);
	EXPECT_EQ(ksim::klog::count("vlk: INFO: vlk driver has been shutdown."), 2u);

	// still loaded and answering
	EXPECT_TRUE(ksim::module_loaded("vlkdriver"));
	version_info vi = {};
	EXPECT_EQ(vlk_cmd(fd, VLK_GET_VERSION, &vi), 0);
	// The flag stays set although the module still answers commands.
	EXPECT_EQ(atomic_read(&shutdown_requested), 1);

	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	// Two unload commands and the removal log this line once each, which makes 3.
	EXPECT_EQ(ksim::klog::count("vlk: INFO: vlk driver has been shutdown."), 3u);
	EXPECT_TRUE(ksim::klog::contains("vlk: INFO: driver unloaded."));
	EXPECT_EQ(module_allocations(), 0);
}

TEST(Lifecycle, RemovalRefusedWhileHandleOpen)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	int fd = sys_open("/dev/vlkdriver", O_RDWR);
	ASSERT_GE(fd, 0);
	// Counts the open handles: 1 now, and 0 again after the close below.
	EXPECT_EQ(atomic_read(&users), 1);

	// The refusal must leave the module working, which the version command then shows through the
	// same handle.
	EXPECT_EQ(ksim::rmmod("vlkdriver"), -EBUSY);
	EXPECT_TRUE(ksim::module_loaded("vlkdriver"));
	EXPECT_FALSE(ksim::klog::contains("driver unloaded."));
	version_info vi = {};
	EXPECT_EQ(vlk_cmd(fd, VLK_GET_VERSION, &vi), 0);

	EXPECT_EQ(sys_close(fd), 0);
	EXPECT_EQ(atomic_read(&users), 0);
	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
}

TEST(Lifecycle, LoadRemoveLoadInOneProcess)
{
	// The driver's globals live in this process and outlast rmmod, so the second round starts from
	// whatever the first left in them.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
		int fd = sys_open("/dev/vlkdriver", O_RDWR);
		ASSERT_GE(fd, 0);
		version_info vi = {};
		EXPECT_EQ(vlk_cmd(fd, VLK_GET_VERSION, &vi), 0);
		EXPECT_EQ(vi.major, 4u);
		EXPECT_EQ(sys_close(fd), 0);
		EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
		EXPECT_EQ(module_allocations(), 0);
	}
	EXPECT_EQ(ksim::klog::count("vlk driver loaded"), 2u);
	EXPECT_EQ(ksim::klog::count("driver unloaded."), 2u);
}

// Closing the last handle drops what nobody is left to collect.
TEST(Lifecycle, LastCloseDropsQueuedRecords)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	// Two handles, so that an ordinary close and the last one can be told apart.
	int fd1 = sys_open("/dev/vlkdriver", O_RDWR);
	int fd2 = sys_open("/dev/vlkdriver", O_RDWR);
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd2, 0);

	unsigned long flags;
	for (int i = 0; i < 3; i++) {
		struct change_record *cr = alloc_change_record();
		ASSERT_NE(cr, nullptr);
		memset(cr, 0, sizeof(*cr));
		// List and counter are changed under one hold of the lock, so others who take it see them
		// agree.
		spin_lock_irqsave(&record_list_lock, flags);
		list_add_tail(&cr->list, &record_list);
		atomic_inc(&record_list_lenght);
		spin_unlock_irqrestore(&record_list_lock, flags);
	}

	EXPECT_EQ(sys_close(fd1), 0);
	// The first close leaves all three records, as the second handle could still collect them.
	EXPECT_EQ(atomic_read(&record_list_lenght), 3);
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);

	EXPECT_EQ(sys_close(fd2), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_TRUE(list_empty(&record_list));
	// The flag was still 0 after the first close; only the last one raises it.
	EXPECT_NE(atomic_read(&record_list_unblock), 0);

	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	EXPECT_EQ(module_allocations(), 0);
}

// Records still queued at removal are freed by the unload flush.
TEST(Lifecycle, RemovalFreesQueuedRecords)
{
	ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
	// No handle is opened in this test, so no last close can free the record and removal has to do
	// it.
	struct change_record *cr = alloc_change_record();
	ASSERT_NE(cr, nullptr);
	list_add_tail(&cr->list, &record_list);
	atomic_inc(&record_list_lenght);

	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	EXPECT_TRUE(list_empty(&record_list));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(module_allocations(), 0);
}

} // namespace
