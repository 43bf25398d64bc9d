// insmod / rmmod, owner references, metadata and leftover reports.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/mm/fault.h"
#include "kernel/ksim.h"
#include "kernel/mm/mempool.h"
#include "kernel/mm/slab.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "tests/module/testmod.h"

namespace {

// One kmalloc, vmalloc, page, cache, cache object, pool and 4 pool elements.
const long init_allocations = 10;

struct Modules : testing::Test {
	// testmod is a global shared by all tests here. Resetting it turns every leak knob off and
	// sets inits and exits to 0, which the tests rely on when they compare the counts.
	void SetUp() override { testmod = testmod_ctl{}; }
	void TearDown() override
	{
		// Tests may end with mmtest loaded. The knobs are cleared first so that exit frees
		// everything, and a test must have dropped its references by then, or this rmmod would
		// return -EBUSY.
		if (ksim::module_loaded("mmtest")) {
			testmod = testmod_ctl{};
			EXPECT_EQ(ksim::rmmod("mmtest"), 0);
		}
	}
};

TEST_F(Modules, MetadataIsReadable)
{
	// Nothing has been loaded at this point: metadata is available without insmod.
	const struct module *m = ksim::module_info("mmtest");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m, testmod_module());
	EXPECT_STREQ(m->name, "mmtest");
	EXPECT_STREQ(m->version, "1.2.3 build 4");
	EXPECT_STREQ(m->description, "Allocation test module");
	EXPECT_STREQ(m->license, "GPL");
	EXPECT_STREQ(m->author, "Test Author");
	// mmother declares only a license, so its version is null rather than an empty string.
	EXPECT_EQ(ksim::module_info("mmother")->version, nullptr);
	EXPECT_EQ(ksim::module_info("nosuch"), nullptr);
	EXPECT_EQ(THIS_MODULE, nullptr) << "plain code has no owner";
}

TEST_F(Modules, LoadRemoveLoadInOneProcess)
{
	// Taken before the first load, so the comparison at the end covers all that two full load and
	// remove cycles allocated.
	ksim::mm_counts before = ksim::mm_counters();
	for (int round = 1; round <= 2; round++) {
		ASSERT_EQ(ksim::insmod("mmtest"), 0) << round;
		EXPECT_TRUE(ksim::module_loaded("mmtest"));
		EXPECT_EQ(ksim::module_allocations(testmod_module()), init_allocations) << round;
		EXPECT_EQ(ksim::rmmod("mmtest"), 0) << round;
		EXPECT_FALSE(ksim::module_loaded("mmtest"));
		EXPECT_EQ(ksim::module_allocations(testmod_module()), 0) << round;
		// The counters are reset per test, not per round, so after round 2 both must be 2: init
		// and exit ran once in each cycle.
		EXPECT_EQ(testmod.inits, round);
		EXPECT_EQ(testmod.exits, round);
	}
	ksim::mm_counts after = ksim::mm_counters();
	EXPECT_EQ(after.kmalloc, before.kmalloc);
	EXPECT_EQ(after.vmalloc, before.vmalloc);
	EXPECT_EQ(after.pages, before.pages);
	EXPECT_EQ(after.caches, before.caches);
	EXPECT_EQ(after.mempools, before.mempools);
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

TEST_F(Modules, InsmodAndRmmodRefuseWhatMakesNoSense)
{
	EXPECT_EQ(ksim::insmod("nosuch"), -ENOENT);
	EXPECT_EQ(ksim::rmmod("nosuch"), -ENOENT);
	EXPECT_EQ(ksim::rmmod("mmtest"), -ENOENT) << "not loaded";
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	// A second insmod is refused before init runs, which is why inits stays at 1.
	EXPECT_EQ(ksim::insmod("mmtest"), -EEXIST);
	EXPECT_EQ(testmod.inits, 1);
}

TEST_F(Modules, RmmodIsRefusedWhileReferenced)
{
	struct module *m = testmod_module();
	EXPECT_FALSE(try_module_get(m)) << "not loaded yet";
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	// References add up: two gets need two puts, and rmmod returns -EBUSY until the second one.
	// exits staying 0 shows that a refused rmmod does not run the module's exit.
	ASSERT_TRUE(try_module_get(m));
	ASSERT_TRUE(try_module_get(m));
	EXPECT_EQ(module_refcount(m), 2u);
	EXPECT_EQ(ksim::rmmod("mmtest"), -EBUSY);
	module_put(m);
	EXPECT_EQ(ksim::rmmod("mmtest"), -EBUSY);
	EXPECT_EQ(testmod.exits, 0);
	module_put(m);
	EXPECT_EQ(module_refcount(m), 0u);
	EXPECT_EQ(ksim::rmmod("mmtest"), 0);
	EXPECT_EQ(testmod.exits, 1);
	EXPECT_FALSE(try_module_get(m)) << "gone";
	EXPECT_TRUE(try_module_get(nullptr)) << "built-in code is always there";
	module_put(nullptr);
}

TEST_F(Modules, DroppingAReferenceNotHeldIsReported)
{
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	// No reference was taken since the load, so this put has nothing to drop. It must not leave
	// the count nonzero either, because TearDown expects its rmmod to succeed.
	module_put(testmod_module());
	EXPECT_EQ(ksim::take_debug_reports(), 1);
}

TEST_F(Modules, FailedInitLeavesTheModuleUnloaded)
{
	// init returns this value after it has allocated, and insmod passes it on unchanged.
	testmod.init_result = -ENOMEM;
	EXPECT_EQ(ksim::insmod("mmtest"), -ENOMEM);
	EXPECT_FALSE(ksim::module_loaded("mmtest"));
	EXPECT_FALSE(try_module_get(testmod_module()));
	EXPECT_EQ(ksim::rmmod("mmtest"), -ENOENT);
	// exit does not run for a module whose init failed, so init has to release its own
	// allocations.
	EXPECT_EQ(testmod.exits, 0);
	EXPECT_EQ(ksim::debug_reports_pending(), 0) << "it released what it had";
	// A failed load must not block a later one.
	testmod.init_result = 0;
	EXPECT_EQ(ksim::insmod("mmtest"), 0);
}

TEST_F(Modules, FailedInitThatLeaksIsReported)
{
	testmod.init_result = -1;
	// With this knob the failing init keeps all it allocated, which gives one report for each of
	// the ten allocations.
	testmod.leak_on_failure = true;
	EXPECT_EQ(ksim::insmod("mmtest"), -1);
	EXPECT_EQ(ksim::take_debug_reports(), init_allocations);
	EXPECT_TRUE(ksim::klog::contains("module mmtest failed init: leaked kmalloc of 123 bytes"));
	// Reporting does not free anything and exit never ran, so the test has to release the memory
	// itself.
	testmod_free_leftovers();
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

TEST_F(Modules, RmmodReportsEachLeftover)
{
	struct row {
		const char *what;
		// A pointer to member lets one loop body switch on a different knob for each row.
		bool testmod_ctl::*flag;
		int reports;
		const char *line;
	};
	// reports counts every allocation left behind, not every knob: a leaked object also keeps its
	// cache, which makes 2, and a leaked pool is 1 for the pool plus 4 for its elements, which
	// makes 5. line is just one of the messages expected.
	const row rows[] = {
		{"kmalloc", &testmod_ctl::leak_kmalloc, 1, "module mmtest removed: leaked kmalloc of 123 bytes"},
		{"vmalloc", &testmod_ctl::leak_vmalloc, 1, "leaked vmalloc of 10000 bytes"},
		{"page", &testmod_ctl::leak_page, 1, "leaked page of 4096 bytes"},
		// The object keeps its cache alive.
		{"object", &testmod_ctl::leak_object, 2, "leaked slab mmtest_cache of 56 bytes"},
		{"cache", &testmod_ctl::leak_cache, 1, "leaked kmem_cache mmtest_cache of 56 bytes"},
		// The pool and the four elements of its reserve.
		{"pool", &testmod_ctl::leak_pool, 5, "leaked kmalloc of 248 bytes"},
	};
	for (const row &r : rows) {
		// Clears the previous row's knob, so each round leaks one kind only.
		testmod = testmod_ctl{};
		ASSERT_EQ(ksim::insmod("mmtest"), 0) << r.what;
		testmod.*r.flag = true;
		// The log keeps lines from earlier rows, so the search starts at its length before this
		// rmmod.
		size_t from = ksim::klog::size();
		EXPECT_EQ(ksim::rmmod("mmtest"), 0) << r.what;
		EXPECT_EQ(ksim::take_debug_reports(), r.reports) << r.what;
		EXPECT_GE(ksim::klog::find(r.line, from), 0) << r.what << "\n" << ksim::klog::dump();
		// Once reported, the leftovers no longer count for the module, though their memory still
		// exists.
		EXPECT_EQ(ksim::module_allocations(testmod_module()), 0) << r.what;
		// Reported, not freed: the memory is still there to be freed.
		testmod_free_leftovers();
	}
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

// A kernel thread of a module that outlives the module's exit runs code
// that is gone: reported; one stopped by exit is not.
TEST_F(Modules, ExitLeavingItsKernelThreadRunningIsReported)
{
	// The order matters: contains searches the log without a starting point, so the round that
	// expects no message has to come before the one that writes it.
	for (bool leave : { false, true }) {
		othermod = othermod_ctl{};
		othermod.thread_at_load = true;
		othermod.leave_thread = leave;
		ASSERT_EQ(ksim::insmod("mmother"), 0);
		ASSERT_NE(othermod.thread, nullptr);
		EXPECT_EQ(ksim::rmmod("mmother"), 0);
		EXPECT_EQ(ksim::take_debug_reports(), leave ? 1 : 0) << leave;
		EXPECT_EQ(ksim::klog::contains("module mmother removed while its kernel thread mmother_thread"), leave);
		// rmmod only reports the thread. It is still running and must be stopped here; exit kept
		// the pointer for that.
		if (leave)
			kthread_stop(othermod.thread);
	}
	// a thread of no module (the model's own) is nobody's to report
	othermod = othermod_ctl{};
	// The reset knobs start no thread this time, so the removal must stay silent.
	ASSERT_EQ(ksim::insmod("mmother"), 0);
	EXPECT_EQ(ksim::rmmod("mmother"), 0);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

TEST_F(Modules, AllocationsAreAttributedToTheirModule)
{
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	ASSERT_EQ(ksim::insmod("mmother"), 0);
	struct module *mine = testmod_module(), *other = othermod_module();
	// The two helpers are module code, so their allocations are charged to their modules, while
	// the kmalloc made here raises neither count.
	void *a = testmod_kmalloc(10);
	void *b = othermod_kmalloc(20);
	void *plain = kmalloc(30, GFP_KERNEL);
	EXPECT_EQ(ksim::module_allocations(mine), init_allocations + 1);
	EXPECT_EQ(ksim::module_allocations(other), 1);
	// Who frees does not matter; the object's owner does.
	kfree(a);
	EXPECT_EQ(ksim::module_allocations(mine), init_allocations);
	// b is still allocated, which makes one report. It stays valid after the removal and is freed
	// below.
	EXPECT_EQ(ksim::rmmod("mmother"), 0);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("module mmother removed: leaked kmalloc of 20 bytes"));
	kfree(b);
	kfree(plain);
	EXPECT_EQ(ksim::module_allocations(mine), init_allocations);
}

TEST_F(Modules, ModuleLeftLoadedAtShutdownIsReported)
{
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	// A reference is held on purpose: shutdown gives one report for the loaded module, not further
	// ones for the reference or the ten allocations.
	ASSERT_TRUE(try_module_get(testmod_module()));
	ksim::shutdown();
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	ksim::boot();
	EXPECT_FALSE(ksim::module_loaded("mmtest"));
	// Booting starts the books afresh, so neither the old reference nor the old allocations may
	// show up in them.
	EXPECT_EQ(module_refcount(testmod_module()), 0u);
	EXPECT_EQ(ksim::module_allocations(testmod_module()), 0);
	testmod_free_leftovers();
	EXPECT_EQ(ksim::insmod("mmtest"), 0) << "loads again after a reboot";
}

TEST_F(Modules, ModuleCodeLeakingWhileUnloadedIsReportedAtShutdown)
{
	// mmother is never loaded here; the allocation is charged to it all the same, because its code
	// made it.
	void *p = othermod_kmalloc(77);
	ksim::shutdown();
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("module mmother at shutdown: leaked kmalloc of 77 bytes"));
	ksim::boot();
	kfree(p);
}

// Pool and cache objects belong to the module that made the pool or cache,
// whoever asks for them.
TEST_F(Modules, PoolAndCacheObjectsBelongToTheirMaker)
{
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	struct module *m = testmod_module();
	// The forced failure hits the first mempool_alloc, which falls back to the reserve. The second
	// one gets a new element.
	ksim::fail_kind(ksim::FAULT_KMALLOC, true);
	void *from_reserve = mempool_alloc(testmod_pool(), GFP_NOIO);
	void *fresh = mempool_alloc(testmod_pool(), GFP_NOIO);
	void *obj = kmem_cache_alloc(testmod_cache(), GFP_KERNEL);
	EXPECT_EQ(ksim::module_allocations(m), init_allocations + 2)
		<< "the fresh element and the object; the reserve one was counted";
	// The first element returned refills the reserve from 3 to 4 and the second is really freed,
	// so the count falls from 12 back to 10 once the object is freed too.
	mempool_free(fresh, testmod_pool());
	mempool_free(from_reserve, testmod_pool());
	kmem_cache_free(testmod_cache(), obj);
	EXPECT_EQ(ksim::module_allocations(m), init_allocations);
}

TEST_F(Modules, ConcurrentModuleAllocationsKeepTheBooksStraight)
{
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	// Taken after insmod, so init's own allocations are in both snapshots and cancel out.
	ksim::mm_counts before = ksim::mm_counters();
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([] { testmod_churn(2000); });
	// Plain code frees module objects meanwhile too.
	for (int i = 0; i < 2000; i++)
		kfree(testmod_kmalloc(32));
	// The counts are exact only when all eight threads have finished, so the joins come before any
	// check.
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(ksim::module_allocations(testmod_module()), init_allocations);
	ksim::mm_counts after = ksim::mm_counters();
	EXPECT_EQ(after.kmalloc, before.kmalloc);
	EXPECT_EQ(after.pages, before.pages);
	EXPECT_EQ(after.cache_objects, before.cache_objects);
	EXPECT_EQ(ksim::mempool_reserve(testmod_pool()), 4);
}

// A rule can single out one module's allocations.
TEST_F(Modules, FaultRuleCanPickTheOwner)
{
	ASSERT_EQ(ksim::insmod("mmtest"), 0);
	struct module *m = testmod_module();
	// The rule sees the owner of each allocation, so only mmtest's fail; mmother's and plain ones
	// go through.
	ksim::fail_when([m](const ksim::alloc_site &s) { return s.owner == m; });
	EXPECT_EQ(testmod_kmalloc(10), nullptr);
	void *other = othermod_kmalloc(10);
	EXPECT_NE(other, nullptr);
	kfree(other);
	void *plain = kmalloc(10, GFP_KERNEL);
	EXPECT_NE(plain, nullptr);
	kfree(plain);
	// The rule is not part of the fixture and would go on failing mmtest's allocations in later
	// tests.
	ksim::fault_clear();
}

} // namespace
