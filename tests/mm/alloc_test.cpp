// kmalloc, vmalloc, pages, zone statistics and object caches.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>
#include <stdint.h>
#include <string.h>

#include "kernel/debug/debug.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/mm/vmalloc.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/spinlock.h"

namespace {

// Drives the simulated kernel's allocators (kmalloc, vmalloc, pages and object caches) and checks
// both the memory they return and the books the simulator keeps on them. The usual pattern is a
// snapshot of the mm counters, some allocations and frees, then a comparison with the snapshot.
// The misuse tests provoke a fault on purpose, consume the report with take_debug_reports and look
// for its text in the kernel log. Reports and log lines pile up until they are taken or cleared,
// so the order of those calls matters. The alignment helper masks with a - 1 and so needs a power
// of two.
bool aligned(const void *p, uintptr_t a) { return ((uintptr_t)p & (a - 1)) == 0; }

TEST(Kmalloc, AllocatesWritableAlignedMemoryAndCountsIt)
{
	ksim::mm_counts before = ksim::mm_counters();
	char *p = (char *)kmalloc(1000, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(aligned(p, 16));
	memset(p, 0xa5, 1000);
	// The model keeps the requested size: 1000 bytes stay 1000 here and in kmalloc_bytes below,
	// with no rounding up to a size class.
	EXPECT_EQ(ksize(p), 1000u);
	ksim::mm_counts during = ksim::mm_counters();
	EXPECT_EQ(during.kmalloc, before.kmalloc + 1);
	EXPECT_EQ(during.kmalloc_bytes, before.kmalloc_bytes + 1000);
	kfree(p);
	// Freeing null must be a no-op; if it were counted, the kmalloc figure below would end one
	// short of the snapshot.
	kfree(nullptr);
	ksim::mm_counts after = ksim::mm_counters();
	EXPECT_EQ(after.kmalloc, before.kmalloc);
	EXPECT_EQ(after.kmalloc_bytes, before.kmalloc_bytes);
}

TEST(Kmalloc, ZeroingVariantsZero)
{
	// Dirty the heap first so that zeroes are not there by chance.
	for (int i = 0; i < 8; i++) {
		void *d = kmalloc(512, GFP_KERNEL);
		memset(d, 0xff, 512);
		kfree(d);
	}
	unsigned char *z = (unsigned char *)kzalloc(512, GFP_NOIO);
	// 16 elements of 32 bytes make 512, the same size as the dirtied blocks and the kzalloc, so
	// one loop can check both results.
	unsigned char *c = (unsigned char *)kcalloc(16, 32, GFP_ATOMIC);
	ASSERT_NE(z, nullptr);
	ASSERT_NE(c, nullptr);
	for (int i = 0; i < 512; i++) {
		ASSERT_EQ(z[i], 0) << i;
		ASSERT_EQ(c[i], 0) << i;
	}
	// The product of these two arguments does not fit in size_t. kcalloc has to notice that and
	// return null instead of allocating a wrapped size.
	EXPECT_EQ(kcalloc((size_t)-1 / 2, 4, GFP_KERNEL), nullptr);
	char *s = kstrdup("mox_fc_cache", GFP_KERNEL);
	EXPECT_STREQ(s, "mox_fc_cache");
	kfree(s);
	kfree(z);
	kfree(c);
}

TEST(Kmalloc, FreeingSomethingElseIsReported)
{
	kmem_cache_t *c = kmem_cache_create("wrong_free", 64, 0, 0, nullptr, nullptr);
	void *obj = kmem_cache_alloc(c, GFP_KERNEL);
	// The wrong free is reported but must not release the object: it is handed to vfree next, and
	// only kmem_cache_free below really returns it. The final destroy gives 0 only if the cache
	// then has no live object.
	kfree(obj);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("is an object of cache wrong_free"));
	// A live vmalloc area exists while vfree gets the cache object, so the lookup has a real entry
	// that it must not mistake for the address passed in.
	void *v = vmalloc(100);
	vfree(obj);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	kmem_cache_free(c, obj);
	vfree(v);
	EXPECT_EQ(kmem_cache_destroy(c), 0);
}

TEST(Kmalloc, AboveTheLargestGeneralCacheGivesNull)
{
	ksim::mm_counts before = ksim::mm_counters();
	// One byte over the limit, then two sizes that break if a size is narrowed to 32 bits: 1 << 31
	// turns negative as an int, and INT32_MAX * 32 needs 36 bits. The cast to size_t makes that
	// multiplication 64 bits wide.
	for (size_t size : { KMALLOC_MAX_SIZE + 1, (size_t)1 << 31, (size_t)INT32_MAX * 32 }) {
		EXPECT_EQ(kmalloc(size, GFP_KERNEL), nullptr) << size;
		EXPECT_EQ(kzalloc(size, GFP_KERNEL), nullptr) << size;
	}
	// This product does not overflow, it is just 8 bytes over the limit: with 128 KiB, 16385 * 8 =
	// 131080. The size limit has to refuse it, not the overflow check.
	EXPECT_EQ(kcalloc(KMALLOC_MAX_SIZE / 8 + 1, 8, GFP_KERNEL), nullptr);
	EXPECT_EQ(ksim::mm_counters().kmalloc, before.kmalloc);
	EXPECT_EQ(ksim::mm_counters().kmalloc_bytes, before.kmalloc_bytes);
	EXPECT_EQ(ksim::debug_reports_pending(), 0) << "a NULL return, not a report";

	// The limit is inclusive: exactly KMALLOC_MAX_SIZE must still succeed.
	void *most = kzalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
	ASSERT_NE(most, nullptr) << "128 KiB is still there";
	kfree(most);
}

TEST(Vfree, InCompletionContextIsReported)
{
	void *p = vmalloc(PAGE_SIZE);
	ASSERT_NE(p, nullptr);
	{
		// The context lasts as long as this object, so the inner braces end it before the report
		// is read and before the second vfree, which must be silent.
		ksim::completion_context cc;
		vfree(p);
	}
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("in completion context"));
	p = vmalloc(PAGE_SIZE);
	vfree(p);
	EXPECT_EQ(ksim::debug_reports_pending(), 0);
}

// Memory that holds a lock the freeing task still holds, for each way of freeing.
TEST(Free, OfMemoryHoldingAHeldLockIsReportedByEveryAllocator)
{
	// The pad moves the lock away from the first byte of the block, so a check that compared only
	// the start address with the held locks would miss it.
	struct rec {
		long pad;
		spinlock_t lock;
	};
	kmem_cache_t *cache = kmem_cache_create("held_rec", sizeof(rec), 0, 0, nullptr, nullptr);
	ASSERT_NE(cache, nullptr);
	// Shared by the get and put of the __free_page row: that call takes the page, not its address,
	// so put ignores its argument and uses this.
	struct page *pg = nullptr;
	struct row {
		const char *name;
		std::function<rec *()> get;
		std::function<void(rec *)> put;
	} rows[] = {
		{ "kfree", [] { return (rec *)kmalloc(sizeof(rec), GFP_KERNEL); }, [](rec *r) { kfree(r); } },
		{ "kmem_cache_free", [&] { return (rec *)kmem_cache_alloc(cache, GFP_KERNEL); },
		  [&](rec *r) { kmem_cache_free(cache, r); } },
		{ "vfree", [] { return (rec *)vmalloc(sizeof(rec)); }, [](rec *r) { vfree(r); } },
		{ "free_pages", [] { return (rec *)__get_free_pages(GFP_KERNEL, 1); },
		  [](rec *r) { free_pages((unsigned long)r, 1); } },
		{ "__free_page", [&] { return (rec *)page_address(pg = alloc_page(GFP_KERNEL)); },
		  [&](rec *) { __free_page(pg); } },
	};
	for (const row &r : rows) {
		// The first pass is the control: an initialised lock that nobody holds must not cause a
		// report when its memory goes.
		for (bool held : { false, true }) {
			rec *x = r.get();
			ASSERT_NE(x, nullptr) << r.name;
			spin_lock_init(&x->lock);
			if (held)
				spin_lock(&x->lock);
			// There is no spin_unlock after this, since the lock's memory is gone. The free itself
			// must drop the lock from the task's held ones; otherwise the task would stay atomic
			// and the GFP_KERNEL allocation of the next row would add a report of its own.
			r.put(x);
			EXPECT_EQ(ksim::take_debug_reports(), held ? 1 : 0) << r.name << (held ? " held" : "");
			if (held) {
				EXPECT_TRUE(ksim::klog::contains("memory freed while it holds a held lock")) << r.name;
				EXPECT_FALSE(in_atomic()) << r.name << ": the freed lock is forgotten";
			}
			// The same message is expected in each row, so an old copy in the log would let a
			// later row pass without having logged anything.
			ksim::klog::clear();
		}
	}
	kmem_cache_destroy(cache);
}

TEST(Vmalloc, IsPageAlignedAndCounted)
{
	ksim::mm_counts before = ksim::mm_counters();
	// 2 MiB, or 512 pages, far above what kmalloc serves.
	size_t size = 131072 * 16;
	char *t = (char *)vmalloc(size);
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(aligned(t, PAGE_SIZE));
	memset(t, 0, size);
	EXPECT_EQ(ksim::mm_counters().vmalloc_bytes, before.vmalloc_bytes + (long)size);
	vfree(t);
	vfree(nullptr);
	EXPECT_EQ(ksim::mm_counters().vmalloc, before.vmalloc);
}

TEST(Pages, PageHasItsOwnAlignedBytesAndPrivateWord)
{
	ksim::mm_counts before = ksim::mm_counters();
	struct page *p = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT);
	struct page *q = alloc_page(GFP_ATOMIC | __GFP_ZERO);
	ASSERT_NE(p, nullptr);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(PAGE_SIZE, 4096u);
	EXPECT_EQ(1UL << PAGE_SHIFT, PAGE_SIZE);
	EXPECT_TRUE(aligned(page_address(p), PAGE_SIZE));
	EXPECT_NE(page_address(p), page_address(q));
	// Filling p and then reading q checks two things at once: __GFP_ZERO cleared q, and the two
	// pages share no bytes.
	memset(page_address(p), 0x5a, PAGE_SIZE);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(((unsigned char *)page_address(q))[i], 0) << i;
	EXPECT_EQ(page_private(p), 0u);
	// The private word can hold a pointer; it reads back as an unsigned long, hence the cast in
	// the comparison.
	set_page_private(p, p);
	EXPECT_EQ(page_private(p), (unsigned long)p);
	EXPECT_EQ(kmap(p), page_address(p));
	EXPECT_EQ(ksim::mm_counters().pages, before.pages + 2);
	__free_page(p);
	__free_page(q);
	EXPECT_EQ(ksim::mm_counters().pages, before.pages);
}

TEST(Pages, HigherOrderBlockIsContiguous)
{
	// Order 2 means 1 << 2 = 4 pages. Their page structs are adjacent as well, so b + i names the
	// page i * 4096 bytes into the block.
	struct page *b = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(b, nullptr);
	for (int i = 1; i < 4; i++)
		EXPECT_EQ((char *)page_address(b + i), (char *)page_address(b) + i * PAGE_SIZE);
	memset(page_address(b), 1, 4 * PAGE_SIZE);
	// Order 1 stands for two pages while the block has four. The mismatch gives one report; the
	// free after it passes the order used at allocation.
	__free_pages(b, 1);
	EXPECT_EQ(ksim::take_debug_reports(), 1) << "freeing with the wrong order";
	__free_pages(b, 2);
	// Orders run from 0 to MAX_ORDER - 1, so MAX_ORDER itself is the first one refused.
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
}

TEST(Pages, ReferencesKeepThePage)
{
	long base = ksim::mm_counters().pages;
	struct page *p = alloc_page(GFP_KERNEL);
	// The count goes from 1 to 2 and back to 1. put_page must not free while a reference remains,
	// which the unchanged page counter shows; __free_page then drops the last one.
	get_page(p);
	EXPECT_EQ(page_count(p), 2);
	put_page(p);
	EXPECT_EQ(page_count(p), 1);
	EXPECT_EQ(ksim::mm_counters().pages, base + 1);
	__free_page(p);
	EXPECT_EQ(ksim::mm_counters().pages, base);

	// This pair works on the address as an unsigned long, with 0 for failure, so the page has to
	// be found again from the address alone when it is freed.
	unsigned long a = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(a, 0u);
	EXPECT_EQ(((char *)a)[100], 0);
	free_page(a);
	EXPECT_EQ(ksim::mm_counters().pages, base);
}

// Pages one thread took and another freed go back to the host once both
// threads are gone, as freed pages go back to the kernel's page allocator:
// nothing stays mapped for them.
TEST(Pages, FreedPagesGoBackToTheHost)
{
	long regions = ksim::page_regions_mapped();
	std::vector<struct page *> pages(4096);
	std::thread taker([&] {
		for (auto &p : pages) {
			p = alloc_page(GFP_KERNEL);
			// A failed ASSERT leaves only this lambda, not the test. The entries not reached stay
			// null, as the vector initialised them.
			ASSERT_NE(p, nullptr);
			memset(page_address(p), 0x33, PAGE_SIZE);
		}
	});
	taker.join();
	EXPECT_GE(ksim::page_regions_mapped(), regions + 8) << "4096 pages in regions of 512";
	std::thread freer([&] {
		for (auto *p : pages)
			__free_page(p);
	});
	// The join comes before the count is read because the regions are expected back only once the
	// thread is gone. The check is one-sided: ending with fewer regions than at the start also
	// passes.
	freer.join();
	EXPECT_LE(ksim::page_regions_mapped(), regions);
}

TEST(Pages, FailureWarnsUnlessAskedNotTo)
{
	// Without the once argument the rule stays in force, so both allocations below fail. The
	// silent one has to come first: the log accumulates, and after the order 1 warning the check
	// for no message could not hold.
	ksim::fail_kind(ksim::FAULT_PAGE);
	EXPECT_EQ(alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT), nullptr);
	EXPECT_FALSE(ksim::klog::contains("page allocation failure"));
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 1), nullptr);
	EXPECT_TRUE(ksim::klog::contains("page allocation failure. order:1"));
}

TEST(ZoneStats, UnstableItemCountsWhatTheDriverRaises)
{
	EXPECT_EQ(NR_UNSTABLE_NFS, 7);
	struct page *p = alloc_page(GFP_NOFS);
	unsigned long base = global_page_state(NR_UNSTABLE_NFS);
	for (int i = 0; i < 3; i++)
		inc_zone_page_state(p, NR_UNSTABLE_NFS);
	EXPECT_EQ(global_page_state(NR_UNSTABLE_NFS), base + 3);
	for (int i = 0; i < 3; i++)
		dec_zone_page_state(p, NR_UNSTABLE_NFS);
	EXPECT_EQ(global_page_state(NR_UNSTABLE_NFS), base);
	// An unbalanced decrement shows as 0, the raw sum tells.
	dec_zone_page_state(p, NR_UNSTABLE_NFS);
	// Starting from a base of 0, the extra decrement makes the raw sum -1. The public reader
	// clamps that to 0, while the raw one shows the imbalance.
	EXPECT_EQ(global_page_state(NR_UNSTABLE_NFS), 0u);
	EXPECT_EQ(ksim::zone_page_state_raw(NR_UNSTABLE_NFS), (long)base - 1);
	// Undoes the extra decrement, so the statistic is balanced again when the page goes.
	inc_zone_page_state(p, NR_UNSTABLE_NFS);
	__free_page(p);
}

// A cache constructor is a plain function pointer and can capture nothing, so the count lives
// here. Tests that share it set it to 0 before they allocate.
int ctor_calls;
// Counts real constructions only, by the flag, and stamps the first 8 bytes with 0x11. The stamp
// lets a test tell constructed bytes from the rest; it also means a cache using this needs objects
// of at least 8 bytes.
void count_ctor(void *obj, kmem_cache_t *, unsigned long flags)
{
	if (flags & SLAB_CTOR_CONSTRUCTOR)
		ctor_calls++;
	memset(obj, 0x11, 8);
}

TEST(Caches, ObjectsAreAlignedConstructedAndCounted)
{
	ctor_calls = 0;
	ksim::mm_counts before = ksim::mm_counters();
	kmem_cache_t *c = kmem_cache_create("mox_fc_cache", 120, 0, SLAB_HWCACHE_ALIGN, count_ctor, nullptr);
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(kmem_cache_name(c), "mox_fc_cache");
	void *objs[8];
	for (auto &o : objs) {
		o = kmem_cache_alloc(c, GFP_ATOMIC | __GFP_NOWARN);
		ASSERT_NE(o, nullptr);
		EXPECT_TRUE(aligned(o, L1_CACHE_BYTES));
		EXPECT_EQ(((unsigned char *)o)[0], 0x11);
		// Wiping all 120 bytes uses the object to its full size and removes the stamp, so a stamp
		// found in a later object cannot come from an overlap with this one.
		memset(o, 0, 120);
	}
	// The constructor runs once for each object handed out: eight live objects, eight calls.
	EXPECT_EQ(ctor_calls, 8);
	EXPECT_EQ(ksim::mm_counters().cache_objects, before.cache_objects + 8);
	for (auto o : objs)
		kmem_cache_free(c, o);
	EXPECT_EQ(ksim::mm_counters().cache_objects, before.cache_objects);
	EXPECT_EQ(kmem_cache_destroy(c), 0);
	EXPECT_EQ(ksim::mm_counters().caches, before.caches);
}

// A destroy that cannot free every object leaves the cache as it was:
// listed under its name, objects valid, a later destroy possible.
TEST(Caches, DestroyWithLiveObjectsLeavesTheCacheAlive)
{
	long caches = ksim::mm_counters().caches;
	kmem_cache_t *c = kmem_cache_create("mox_record_cache", 40, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	void *b = kmem_cache_alloc(c, GFP_KERNEL);
	// A nonzero result means the cache was not destroyed, and c stays usable. Two live objects
	// still give a single report.
	EXPECT_EQ(kmem_cache_destroy(c), 1);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains(
		"slab error in kmem_cache_destroy(): cache `mox_record_cache': Can't free all objects"));
	EXPECT_EQ(ksim::mm_counters().caches, caches + 1) << "still there";
	// its name is still taken
	EXPECT_EQ(kmem_cache_create("mox_record_cache", 40, 0, 0, nullptr, nullptr), nullptr);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("kmem_cache_create: duplicate cache mox_record_cache"));
	// and it still serves
	memset(a, 0, 40);
	// A fresh allocation shows that the failed destroy did not leave the cache half closed. All
	// three objects must go back before the next destroy can return 0.
	void *more = kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_NE(more, nullptr);
	kmem_cache_free(c, more);
	kmem_cache_free(c, a);
	kmem_cache_free(c, b);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
	EXPECT_EQ(kmem_cache_destroy(c), 0) << "the later destroy";
	EXPECT_EQ(ksim::mm_counters().caches, caches);
	kmem_cache_t *again = kmem_cache_create("mox_record_cache", 40, 0, 0, nullptr, nullptr);
	ASSERT_NE(again, nullptr) << "the name is free once the cache is gone";
	EXPECT_EQ(kmem_cache_destroy(again), 0);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

TEST(Caches, DuplicateNameGivesNoCacheAndTheNameIsTheCallers)
{
	// The cache keeps the caller's pointer, so the name must live as long as the cache does;
	// static storage ensures that.
	static char name[] = "mox_rb_cache";
	kmem_cache_t *a = kmem_cache_create(name, 40, 0, 0, nullptr, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(kmem_cache_name(a), name) << "not a copy";
	// The literal has another address than the array but the same text, so the duplicate check has
	// to compare characters and not pointers.
	EXPECT_EQ(kmem_cache_create("mox_rb_cache", 40, 0, 0, nullptr, nullptr), nullptr);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
	EXPECT_TRUE(ksim::klog::contains("duplicate cache mox_rb_cache"));
	EXPECT_EQ(kmem_cache_destroy(a), 0);
}

// Constructors and destructors have the same signature, so this one empty function serves as
// either.
void no_ctor(void *, kmem_cache_t *, unsigned long) {}

// What 2.6.18 stops at with a BUG.
TEST(Caches, CreateOrDestroyAgainstTheRulesIsABug)
{
	struct row {
		const char *name;
		std::function<void()> call;
	} rows[] = {
		{ "no name", [] { kmem_cache_create(nullptr, 40, 0, 0, nullptr, nullptr); } },
		{ "below a word", [] { kmem_cache_create("tiny_cache", sizeof(void *) - 1, 0, 0, nullptr, nullptr); } },
		{ "destructor without constructor", [] { kmem_cache_create("dtor_cache", 40, 0, 0, nullptr, no_ctor); } },
		{ "create in interrupt context", [] {
			 ksim::completion_context cc;
			 kmem_cache_create("irq_cache", 40, 0, 0, nullptr, nullptr);
		 } },
		{ "destroy of no cache", [] { kmem_cache_destroy(nullptr); } },
	};
	// EXPECT_DEATH runs the call in a child process, so whatever a row creates before the BUG does
	// not reach this process.
	for (const row &r : rows)
		EXPECT_DEATH(r.call(), "kernel BUG at") << r.name;
	// The accepted side of two rules above: exactly one word is large enough, where one byte less
	// is a BUG, and a destructor is fine once a constructor is given too.
	kmem_cache_t *ok = kmem_cache_create("word_cache", sizeof(void *), 0, 0, no_ctor, no_ctor);
	ASSERT_NE(ok, nullptr) << "a word, and a destructor with its constructor";
	EXPECT_EQ(kmem_cache_destroy(ok), 0);
}

// New objects carry the poison: only zeroing or a constructor gives
// defined contents; freed ones carry the free poison.
TEST(Poison, NewObjectsAreFilledWithThePoisonByte)
{
	ctor_calls = 0;
	kmem_cache_t *plain = kmem_cache_create("plain_cache", 96, 0, 0, nullptr, nullptr);
	kmem_cache_t *built = kmem_cache_create("built_cache", 96, 0, 0, count_ctor, nullptr);
	ASSERT_TRUE(plain && built);
	struct row {
		const char *name;
		std::function<unsigned char *()> get;
		std::function<void(void *)> put;
		// With head_len 0 the whole block must equal rest. The constructor row has 8, so bytes 0
		// to 7 must be 0x11 and bytes 8 to 95 must still be poison.
		int head_len, head, rest; // the first head_len bytes are head, the others rest
	} rows[] = {
		{ "kmalloc", [] { return (unsigned char *)kmalloc(96, GFP_KERNEL); }, [](void *p) { kfree(p); }, 0, 0, 0x5a },
		{ "kmalloc atomic", [] { return (unsigned char *)kmalloc(96, GFP_ATOMIC); }, [](void *p) { kfree(p); }, 0, 0, 0x5a },
		{ "kzalloc", [] { return (unsigned char *)kzalloc(96, GFP_KERNEL); }, [](void *p) { kfree(p); }, 0, 0, 0 },
		{ "kmem_cache_alloc", [&] { return (unsigned char *)kmem_cache_alloc(plain, GFP_NOIO); },
		  [&](void *p) { kmem_cache_free(plain, p); }, 0, 0, 0x5a },
		{ "kmem_cache_alloc with a constructor", [&] { return (unsigned char *)kmem_cache_alloc(built, GFP_NOIO); },
		  [&](void *p) { kmem_cache_free(built, p); }, 8, 0x11, 0x5a },
	};
	for (const row &r : rows) {
		for (int round = 0; round < 2; round++) { // a reused block too
			unsigned char *p = r.get();
			ASSERT_NE(p, nullptr) << r.name;
			for (int i = 0; i < 96; i++)
				ASSERT_EQ(p[i], i < r.head_len ? r.head : r.rest) << r.name << " byte " << i;
			// Zeroing before the free makes reuse visible. If the allocator skipped the new poison
			// or the constructor on a recycled block, the second round would find zeroes.
			memset(p, 0, 96);
			r.put(p);
		}
	}
	EXPECT_EQ(kmem_cache_destroy(plain), 0);
	EXPECT_EQ(kmem_cache_destroy(built), 0);
}

// The checks of a free look the address up; they never read memory that
// is not an object (ASan would stop at the read instead).
TEST(Free, OfWhatIsNoLiveObjectIsReportedWithoutTouchingIt)
{
	kmem_cache_t *c = kmem_cache_create("misfree_cache", 64, 0, 0, nullptr, nullptr);
	struct row {
		const char *name;
		std::function<void()> call;
		const char *report;
	} rows[] = {
		{ "double kfree", [] {
			 void *p = kmalloc(64, GFP_KERNEL);
			 kfree(p);
			 kfree(p);
		 }, "freed twice" },
		{ "kfree of a page", [] {
			 struct page *pg = alloc_page(GFP_KERNEL);
			 kfree(page_address(pg));
			 __free_page(pg);
		 }, "a page's address" },
		{ "kfree inside an object", [] {
			 char *p = (char *)kmalloc(64, GFP_KERNEL);
			 // The address is 16 bytes into a 64-byte block. That free must release nothing, since
			 // the correct one follows and the row allows only one report in all.
			 kfree(p + 16);
			 kfree(p);
		 }, "an address inside an allocation" },
		{ "double kmem_cache_free", [c] {
			 void *o = kmem_cache_alloc(c, GFP_KERNEL);
			 kmem_cache_free(c, o);
			 kmem_cache_free(c, o);
		 }, "freed twice" },
		{ "kmem_cache_free of a page", [c] {
			 struct page *pg = alloc_page(GFP_KERNEL);
			 kmem_cache_free(c, page_address(pg));
			 __free_page(pg);
		 }, "a page's address" },
		{ "double vfree", [] {
			 void *v = vmalloc(8192);
			 vfree(v);
			 vfree(v);
		 }, "freed twice" },
	};
	for (const row &r : rows) {
		// Several rows expect the same text, such as "freed twice", so each must start with an
		// empty log.
		ksim::klog::clear();
		r.call();
		EXPECT_EQ(ksim::take_debug_reports(), 1) << r.name;
		EXPECT_TRUE(ksim::klog::contains(r.report)) << r.name;
	}
	// Destroy returns 0 only with no live objects, so the reported bad frees must not have upset
	// the cache's own account.
	EXPECT_EQ(kmem_cache_destroy(c), 0);
}

// What test or model code leaves allocated at shutdown is reported by kind,
// once; what a removed module left is its removal's report, not this one.
TEST(Leftovers, TestAllocationsLeftAtShutdownAreReported)
{
	// One leftover of each kind. The four reports below are one per kind, each with its count, and
	// not one per allocation.
	void *k = kmalloc(100, GFP_KERNEL);
	struct page *p = alloc_page(GFP_KERNEL);
	kmem_cache_t *c = kmem_cache_create("left_cache", 40, 0, 0, nullptr, nullptr);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_TRUE(k && p && c && o);
	ksim::shutdown();
	EXPECT_EQ(ksim::take_debug_reports(), 4);
	EXPECT_TRUE(ksim::klog::contains("shutdown: test or model code left 1 kmalloc allocations (100 bytes)"));
	EXPECT_TRUE(ksim::klog::contains("shutdown: test or model code left 1 pages (4096 bytes)"));
	EXPECT_TRUE(ksim::klog::contains("shutdown: test or model code left 1 cache objects"));
	EXPECT_TRUE(ksim::klog::contains("shutdown: test or model code left 1 object caches"));
	ksim::boot();
	// The same four leftovers are still allocated at this second shutdown, which must say nothing
	// about them.
	ksim::shutdown();
	EXPECT_EQ(ksim::take_debug_reports(), 0) << "reported once";
	// The allocations outlive both shutdowns and can still be freed. The object goes before its
	// cache, because a cache with live objects cannot be destroyed.
	ksim::boot();
	kmem_cache_free(c, o);
	kmem_cache_destroy(c);
	__free_page(p);
	kfree(k);
}

// Sleeping classes check their context; GFP_ATOMIC never sleeps.
TEST(SleepCheck, SleepingAllocationUnderSpinlockIsReported)
{
	struct row {
		const char *what;
		gfp_t gfp;
		int reports;
	};
	const row rows[] = {
		{"GFP_KERNEL", GFP_KERNEL, 1},
		{"GFP_NOIO", GFP_NOIO, 1},
		{"GFP_NOFS", GFP_NOFS, 1},
		{"GFP_ATOMIC", GFP_ATOMIC, 0},
		{"GFP_ATOMIC|__GFP_NOWARN", GFP_ATOMIC | __GFP_NOWARN, 0},
	};
	kmem_cache_t *c = kmem_cache_create("sleep_check", 32, 0, 0, nullptr, nullptr);
	DEFINE_SPINLOCK(lock);
	for (const row &r : rows) {
		spin_lock(&lock);
		void *k = kmalloc(64, r.gfp);
		// The reports are taken after each allocation, which ties a count to one allocator; a
		// single total could hide one that reports twice and another that stays silent.
		int after_kmalloc = ksim::take_debug_reports();
		struct page *p = alloc_page(r.gfp);
		int after_page = ksim::take_debug_reports();
		void *o = kmem_cache_alloc(c, r.gfp);
		int after_cache = ksim::take_debug_reports();
		spin_unlock(&lock);
		EXPECT_EQ(after_kmalloc, r.reports) << r.what;
		EXPECT_EQ(after_page, r.reports) << r.what;
		EXPECT_EQ(after_cache, r.reports) << r.what;
		// A report does not make the allocation fail: the memory was still handed out and has to
		// be freed, now outside the lock.
		kfree(k);
		__free_page(p);
		kmem_cache_free(c, o);
	}
	spin_lock(&lock);
	// vmalloc takes no gfp flags, so a caller has no way to ask for a variant that does not sleep.
	void *v = vmalloc(10);
	spin_unlock(&lock);
	EXPECT_EQ(ksim::take_debug_reports(), 1) << "vmalloc always may sleep";
	vfree(v);
	kmem_cache_destroy(c);
}

} // namespace
