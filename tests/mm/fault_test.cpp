// Allocation fault injection: each way of choosing the allocations to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kernel/block/bio.h"
#include "kernel/debug/debug.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/mempool.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/mm/vmalloc.h"

namespace {

// One allocation of each kind, so a rule's reach can be seen; frees what
// it got and tells which kinds failed, as a string like "kmalloc,page".
std::string try_each(kmem_cache_t *a, kmem_cache_t *b, mempool_t *pool)
{
	// Names are added in the fixed order of the calls below, and the callers compare the joined
	// text. An expected string must therefore follow it: kmalloc, vmalloc, page, cache_a, cache_b,
	// mempool.
	std::vector<std::string> failed;
	void *k = kmalloc(100, GFP_KERNEL);
	if (!k)
		failed.push_back("kmalloc");
	void *v = vmalloc(100);
	if (!v)
		failed.push_back("vmalloc");
	struct page *p = alloc_page(GFP_KERNEL);
	if (!p)
		failed.push_back("page");
	void *oa = kmem_cache_alloc(a, GFP_KERNEL);
	if (!oa)
		failed.push_back("cache_a");
	void *ob = kmem_cache_alloc(b, GFP_KERNEL);
	if (!ob)
		failed.push_back("cache_b");
	// GFP_ATOMIC matters here: a mempool allocation that may sleep waits for an element instead of
	// returning null. It is also the only atomic request in this function, which the predicate row
	// relies on.
	void *m = mempool_alloc(pool, GFP_ATOMIC);
	if (!m)
		failed.push_back("mempool");
	// kfree and vfree accept null, so they need no guard; the other kinds are freed only if they
	// were obtained.
	kfree(k);
	vfree(v);
	if (p)
		__free_page(p);
	if (oa)
		kmem_cache_free(a, oa);
	if (ob)
		kmem_cache_free(b, ob);
	if (m)
		mempool_free(m, pool);
	std::string s;
	for (auto &f : failed)
		s += (s.empty() ? "" : ",") + f;
	return s;
}

// The two caches and the pool are built as members before the test body runs, so no rule set in a
// test can make their creation fail. Their sizes differ (100, 200 and 300 bytes), which lets the
// size rules tell them apart.
struct FaultKinds : testing::Test {
	kmem_cache_t *a = kmem_cache_create("cache_a", 100, 0, 0, nullptr, nullptr);
	kmem_cache_t *b = kmem_cache_create("cache_b", 200, 0, 0, nullptr, nullptr);
	// Elements of 300 bytes, so a kmalloc rule on 100 bytes leaves it alone.
	mempool_t *pool = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)300);
	~FaultKinds() override
	{
		// A test that stops early may leave a rule in place, so all rules go before the pool and
		// the caches are torn down.
		ksim::fault_clear();
		mempool_destroy(pool);
		kmem_cache_destroy(a);
		kmem_cache_destroy(b);
	}
};

TEST_F(FaultKinds, EachRuleReachesOnlyWhatItNames)
{
	struct row {
		const char *what;
		std::function<int()> add;
		const char *fails;
	};
	// The fails column is the exact list of failures, so a rule that reaches too far breaks its
	// row just as one that misses. The bio row expects nothing because try_each allocates no bio.
	const row rows[] = {
		{"no rule", [] { return 0; }, ""},
		{"kmalloc", [] { return ksim::fail_kind(ksim::FAULT_KMALLOC); }, "kmalloc"},
		{"vmalloc", [] { return ksim::fail_kind(ksim::FAULT_VMALLOC); }, "vmalloc"},
		{"page", [] { return ksim::fail_kind(ksim::FAULT_PAGE); }, "page"},
		{"every cache", [] { return ksim::fail_kind(ksim::FAULT_SLAB); }, "cache_a,cache_b"},
		{"cache by name", [] { return ksim::fail_cache("cache_b"); }, "cache_b"},
		{"mempool", [] { return ksim::fail_kind(ksim::FAULT_MEMPOOL); }, "mempool"},
		{"bio", [] { return ksim::fail_kind(ksim::FAULT_BIO); }, ""},
		{"size 100 of any kind", [] { return ksim::fail_size(ksim::FAULT_ALL, 100); },
		 "kmalloc,vmalloc,cache_a"},
		{"size 200..4096",
		 [] {
			 // Both bounds are inclusive: cache_b matches the minimum with its 200 bytes and a
			 // page the maximum with its 4096, while the 100-byte requests fall below. The mempool
			 // does not appear in the result: it holds two elements in reserve for when an
			 // element's own allocation fails.
			 ksim::fault_rule r;
			 r.min_size = 200;
			 r.max_size = 4096;
			 return ksim::fail_alloc(r);
		 },
		 "page,cache_b"},
		{"predicate on the class",
		 [] {
			 return ksim::fail_when(
				 [](const ksim::alloc_site &s) { return s.gfp == GFP_ATOMIC; });
		 },
		 "mempool"},
		{"kmalloc or page", [] { return ksim::fail_kind(ksim::FAULT_KMALLOC | ksim::FAULT_PAGE); },
		 "kmalloc,page"},
	};
	for (const row &r : rows) {
		int id = r.add();
		EXPECT_EQ(try_each(a, b, pool), r.fails) << r.what;
		EXPECT_EQ(try_each(a, b, pool), r.fails) << r.what << ": stays until removed";
		// The row without a rule returns 0, which is no rule's id and must not be passed to
		// fault_remove.
		if (id)
			ksim::fault_remove(id);
		EXPECT_EQ(try_each(a, b, pool), "") << r.what << ": removed";
	}
}

TEST(Fault, NthOnceFailsExactlyThatOne)
{
	// Counting starts at 1, so a count of 3 fails the call at i = 2 and no other. The rule goes on
	// counting after it has fired: six matches, one hit.
	int id = ksim::fail_nth(ksim::FAULT_KMALLOC, 3, true);
	std::vector<bool> ok;
	for (int i = 0; i < 6; i++) {
		void *p = kmalloc(8, GFP_KERNEL);
		ok.push_back(p != nullptr);
		kfree(p);
	}
	EXPECT_EQ(ok, (std::vector<bool>{true, true, false, true, true, true}));
	EXPECT_EQ(ksim::fault_hits(id), 1u);
	EXPECT_EQ(ksim::fault_matches(id), 6u);
}

TEST(Fault, NthFromThenOnFailsThatOneAndEveryLater)
{
	// With once set to false the rule keeps firing from its count onwards: of four pages the
	// second, third and fourth fail, which makes three hits.
	int id = ksim::fail_nth(ksim::FAULT_PAGE, 2, false);
	std::vector<bool> ok;
	for (int i = 0; i < 4; i++) {
		struct page *p = alloc_page(GFP_NOFS | __GFP_NOWARN);
		ok.push_back(p != nullptr);
		if (p)
			__free_page(p);
	}
	EXPECT_EQ(ok, (std::vector<bool>{true, false, false, false}));
	EXPECT_EQ(ksim::fault_hits(id), 3u);
}

TEST(Fault, OnceWithoutCountFailsTheNextOnly)
{
	// The second argument makes the rule fire once, and without a count that is the very next
	// vmalloc.
	ksim::fail_kind(ksim::FAULT_VMALLOC, true);
	EXPECT_EQ(vmalloc(10), nullptr);
	void *p = vmalloc(10);
	EXPECT_NE(p, nullptr);
	vfree(p);
}

TEST(Fault, CacheCreationAndPoolCreationCanFail)
{
	ksim::fail_cache_create("mox_saved_cache", true);
	EXPECT_EQ(kmem_cache_create("mox_saved_cache", 64, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr), nullptr);
	// The same name must work at once. If the failed creation had left it registered, this call
	// would be refused as a duplicate.
	kmem_cache_t *c = kmem_cache_create("mox_saved_cache", 64, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
	EXPECT_NE(c, nullptr);
	kmem_cache_destroy(c);

	// Creating a pool is a fault kind of its own, apart from FAULT_MEMPOOL, which fails
	// allocations from an existing pool.
	ksim::fail_kind(ksim::FAULT_MEMPOOL_CREATE, true);
	EXPECT_EQ(mempool_create(256, mempool_kmalloc, mempool_kfree, (void *)248), nullptr);
	mempool_t *pool = mempool_create(256, mempool_kmalloc, mempool_kfree, (void *)248);
	EXPECT_NE(pool, nullptr);
	mempool_destroy(pool);
}

TEST(Fault, BioKindIsForTheBlockLayer)
{
	ksim::fail_nth(ksim::FAULT_BIO, 2, true);
	// fault_check is asked directly, with true meaning that the allocation has to fail. A count of
	// 2 used once gives no, yes, no; the last query is of another kind, which the bio rule does
	// not match.
	EXPECT_FALSE(ksim::fault_check(ksim::FAULT_BIO, 0, nullptr, GFP_NOIO, nullptr));
	EXPECT_TRUE(ksim::fault_check(ksim::FAULT_BIO, 0, nullptr, GFP_NOIO, nullptr));
	EXPECT_FALSE(ksim::fault_check(ksim::FAULT_BIO, 0, nullptr, GFP_NOIO, nullptr));
	EXPECT_FALSE(ksim::fault_check(ksim::FAULT_KMALLOC, 0, nullptr, GFP_NOIO, nullptr));
}

TEST(Fault, TwoRulesCountIndependently)
{
	// Despite the name, this rule fires just once, at the second kmalloc. The other has its own
	// count and hit figure, so five calls see two failures, one from each.
	int every_second = ksim::fail_nth(ksim::FAULT_KMALLOC, 2, true);
	int fourth = ksim::fail_nth(ksim::FAULT_KMALLOC, 4, true);
	int failed = 0;
	for (int i = 0; i < 5; i++) {
		void *p = kmalloc(8, GFP_ATOMIC);
		failed += p == nullptr;
		kfree(p);
	}
	EXPECT_EQ(failed, 2);
	EXPECT_EQ(ksim::fault_hits(every_second), 1u);
	EXPECT_EQ(ksim::fault_hits(fourth), 1u);
}

// Rules do not outlive the test that set them: the next boot starts clean.
TEST(Fault, ShutdownClearsRules)
{
	ksim::fail_kind(ksim::FAULT_ALL);
	// Shows that the rule really was in force; without this, the success after the boot would
	// prove nothing.
	EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
	ksim::shutdown();
	ksim::boot();
	EXPECT_EQ(__atomic_load_n(&ksim::fault_rules_active, __ATOMIC_RELAXED), 0);
	void *p = kmalloc(8, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	kfree(p);
}

} // namespace

namespace {

// What fails under pressure: the allocations that may not start I/O.
TEST(MemoryPressure, FailsAtomicAndNoioAllocationsOnly)
{
	kmem_cache_t *cache = kmem_cache_create("pressed", 64, 0, 0, nullptr, nullptr);
	ASSERT_NE(cache, nullptr);
	struct row {
		const char *name;
		std::function<bool(gfp_t)> alloc; // true when it got memory (and freed it)
	} kinds[] = {
		{ "kmalloc", [](gfp_t g) { void *p = kmalloc(64, g); kfree(p); return p != nullptr; } },
		{ "cache", [&](gfp_t g) { void *p = kmem_cache_alloc(cache, g); kmem_cache_free(cache, p); return p != nullptr; } },
		{ "page", [](gfp_t g) { struct page *p = alloc_page(g | __GFP_NOWARN); __free_page(p); return p != nullptr; } },
	};
	// A rate of 1.0 fails every request that pressure applies to, so the results below do not
	// depend on chance.
	ksim::set_memory_pressure(1.0);
	for (const row &k : kinds) {
		EXPECT_FALSE(k.alloc(GFP_ATOMIC)) << k.name;
		EXPECT_FALSE(k.alloc(GFP_NOIO)) << k.name;
		EXPECT_TRUE(k.alloc(GFP_NOFS)) << k.name;
		EXPECT_TRUE(k.alloc(GFP_KERNEL)) << k.name;
	}
	// Three kinds times two classes, GFP_ATOMIC and GFP_NOIO, make 6; the NOFS and KERNEL requests
	// that got through must not be counted.
	EXPECT_EQ(ksim::memory_pressure_failures(), 6u);
	void *v = vmalloc(PAGE_SIZE);
	EXPECT_NE(v, nullptr) << "vmalloc sleeps";
	vfree(v);

	ksim::set_memory_pressure(0);
	for (const row &k : kinds) {
		EXPECT_TRUE(k.alloc(GFP_ATOMIC)) << k.name;
		EXPECT_TRUE(k.alloc(GFP_NOIO)) << k.name;
	}
	kmem_cache_destroy(cache);
}

// A rate fails about that share, and one seed fails the same ones again.
TEST(MemoryPressure, FailsAtTheRateInAnOrderTheSeedFixes)
{
	// Each run sets the rate and seed afresh, records 2000 outcomes and switches pressure off
	// again, so runs differ only by their arguments.
	auto run = [](double rate, unsigned long seed) {
		std::vector<bool> got;
		ksim::set_memory_pressure(rate, seed);
		for (int i = 0; i < 2000; i++) {
			void *p = kmalloc(32, GFP_ATOMIC);
			got.push_back(p != nullptr);
			kfree(p);
		}
		ksim::set_memory_pressure(0);
		return got;
	};
	std::vector<bool> a = run(0.25, 7), b = run(0.25, 7), c = run(0.25, 8);
	long failed = std::count(a.begin(), a.end(), false);
	// A quarter of 2000 is 500. Independent draws would spread by about 19, so the limits of 400
	// and 600 leave room for whatever order a seed gives.
	EXPECT_GT(failed, 400);
	EXPECT_LT(failed, 600);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	// The failure count adds up over the runs; setting a new rate or 0 does not reset it. Runs a
	// and b are equal, hence failed * 2, plus the failures of c.
	EXPECT_EQ(ksim::memory_pressure_failures(), (unsigned long)(failed * 2 + std::count(c.begin(), c.end(), false)));
}

TEST(MemoryPressure, BiosFailOnlyWithoutWaiting)
{
	ksim::set_memory_pressure(1.0);
	// GFP_NOIO may wait, so even at full pressure this bio comes from the pool. The GFP_ATOMIC
	// request below cannot wait and gets null.
	struct bio *b = bio_alloc(GFP_NOIO, 1);
	EXPECT_NE(b, nullptr) << "the bio pool waits for an element";
	bio_put(b);
	EXPECT_EQ(bio_alloc(GFP_ATOMIC, 1), nullptr);
	ksim::set_memory_pressure(0);
}

TEST(MemoryPressure, EndsAtBoot)
{
	ksim::set_memory_pressure(1.0);
	// Booting without a shutdown first must still switch the pressure off and leave the failure
	// count at 0.
	ksim::boot();
	void *p = kmalloc(32, GFP_ATOMIC);
	EXPECT_NE(p, nullptr);
	kfree(p);
	EXPECT_EQ(ksim::memory_pressure_failures(), 0u);
}

} // namespace
