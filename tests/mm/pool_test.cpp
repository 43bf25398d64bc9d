// Memory pools: reserve, fallback and waiting for a free element.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>

#include "kernel/debug/debug.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/mempool.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"
#include "kernel/sync/spinlock.h"

namespace {

// Passed to the pool as its data pointer, which mempool_kmalloc takes as the element size.
const size_t bp_size = 248;

TEST(Mempool, PreallocatesItsMinimum)
{
	// Checks compare with this snapshot, so allocations already alive do not disturb them. The
	// pool must add 256 elements of 248 bytes, 63488 bytes in all.
	ksim::mm_counts before = ksim::mm_counters();
	mempool_t *pool = mempool_create(256, mempool_kmalloc, mempool_kfree, (void *)bp_size);
	ASSERT_NE(pool, nullptr);
	ksim::mm_counts during = ksim::mm_counters();
	EXPECT_EQ(during.kmalloc, before.kmalloc + 256);
	EXPECT_EQ(during.kmalloc_bytes, before.kmalloc_bytes + 256 * (long)bp_size);
	EXPECT_EQ(during.mempools, before.mempools + 1);
	EXPECT_EQ(ksim::mempool_reserve(pool), 256);
	mempool_destroy(pool);
	EXPECT_EQ(ksim::mm_counters().kmalloc, before.kmalloc);
	EXPECT_EQ(ksim::mm_counters().mempools, before.mempools);
}

TEST(Mempool, CreationFailsWhenTheReserveCannotBeHad)
{
	ksim::mm_counts before = ksim::mm_counters();
	// Nine elements are allocated before the tenth fails, and creation has to give those nine
	// back.
	ksim::fail_nth(ksim::FAULT_KMALLOC, 10);
	EXPECT_EQ(mempool_create(256, mempool_kmalloc, mempool_kfree, (void *)bp_size), nullptr);
	EXPECT_EQ(ksim::mm_counters().kmalloc, before.kmalloc) << "the nine made are freed";
	EXPECT_EQ(ksim::mm_counters().mempools, before.mempools);
}

TEST(Mempool, FallsBackOnTheReserveThenFailsWithoutSleeping)
{
	mempool_t *pool = mempool_create(4, mempool_kmalloc, mempool_kfree, (void *)bp_size);
	// Set only after the pool exists, since creation fills the reserve through kmalloc and would
	// fail too.
	ksim::fail_kind(ksim::FAULT_KMALLOC);
	void *e[4];
	for (auto &x : e) {
		x = mempool_alloc(pool, GFP_ATOMIC);
		ASSERT_NE(x, nullptr);
		memset(x, 0, bp_size);
	}
	EXPECT_EQ(ksim::mempool_reserve(pool), 0);
	// The reserve is empty and GFP_ATOMIC may not wait, so null is the only possible answer.
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
	ksim::fault_clear();
	// With memory back, the pool's allocator serves first.
	void *fresh = mempool_alloc(pool, GFP_ATOMIC);
	ASSERT_NE(fresh, nullptr);
	mempool_free(fresh, pool);	// refills the reserve
	EXPECT_EQ(ksim::mempool_reserve(pool), 1);
	// The reserve already holds one, so three of these four frees fill it up to 4 and the last
	// element goes back to kmalloc.
	for (auto x : e)
		mempool_free(x, pool);
	EXPECT_EQ(ksim::mempool_reserve(pool), 4) << "only the minimum is kept";
	mempool_destroy(pool);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

TEST(Mempool, SleepingAllocationWaitsForAFreedElement)
{
	mempool_t *pool = mempool_create(1, mempool_kmalloc, mempool_kfree, (void *)bp_size);
	// With kmalloc failing and the single element held below, the second allocation has nothing to
	// take and must wait.
	ksim::fail_kind(ksim::FAULT_KMALLOC);
	void *held = mempool_alloc(pool, GFP_NOIO);
	ASSERT_NE(held, nullptr);
	std::atomic<void *> got{nullptr};
	std::thread waiter([&] { got = mempool_alloc(pool, GFP_NOIO); });
	// Without this wait the free could come before the other thread asks, and it would take the
	// element without ever sleeping.
	while (ksim::mempool_waiters(pool) == 0)
		std::this_thread::yield();
	EXPECT_EQ(got.load(), nullptr) << "asleep, not failed";
	mempool_free(held, pool);
	waiter.join();
	// kmalloc still fails at this point, so the pointer can only be the element just freed.
	EXPECT_EQ(got, held) << "the waiter gets the element that came back";
	ksim::fault_clear();
	mempool_free(got.load(), pool);
	mempool_destroy(pool);
}

TEST(Mempool, DestroyWithElementsOutIsReported)
{
	mempool_t *pool = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)bp_size);
	// Forces the element out of the reserve, leaving 1 of 2 there. A fresh element would leave the
	// reserve full and nothing to report.
	ksim::fail_kind(ksim::FAULT_KMALLOC);
	void *e = mempool_alloc(pool, GFP_ATOMIC);
	ksim::fault_clear();
	mempool_destroy(pool);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("mempool_destroy: 1 of 2 elements still in use"));
	// The pool is gone, so the element is freed straight to kmalloc, where it came from.
	kfree(e);
}

TEST(Mempool, SlabPoolUsesTheCache)
{
	kmem_cache_t *c = kmem_cache_create("pool_cache", 96, 0, 0, nullptr, nullptr);
	long objs = ksim::mm_counters().cache_objects;
	mempool_t *pool = mempool_create(3, mempool_alloc_slab, mempool_free_slab, c);
	EXPECT_EQ(ksim::mm_counters().cache_objects, objs + 3);
	void *x = mempool_alloc(pool, GFP_KERNEL);
	mempool_free(x, pool);
	mempool_destroy(pool);
	// Zero means no object was left in the cache, so the pool has to be destroyed before it.
	EXPECT_EQ(kmem_cache_destroy(c), 0);
}

TEST(Mempool, SleepingClassIsCheckedAtomicIsNot)
{
	mempool_t *pool = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)bp_size);
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	void *a = mempool_alloc(pool, GFP_ATOMIC);
	// Taking the reports also resets them, so each of the two counts covers one allocation only.
	int atomic_reports = ksim::take_debug_reports();
	void *b = mempool_alloc(pool, GFP_NOIO);
	int noio_reports = ksim::take_debug_reports();
	spin_unlock(&lock);
	EXPECT_EQ(atomic_reports, 0);
	EXPECT_EQ(noio_reports, 1);
	mempool_free(a, pool);
	mempool_free(b, pool);
	mempool_destroy(pool);
}

} // namespace
