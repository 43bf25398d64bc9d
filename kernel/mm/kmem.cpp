// Kernel memory ranges, kept per 1 MiB region in shards: an allocation is in
// every shard its regions fall into, a lookup looks at the shards of its
// regions only. Live allocations never overlap, so in each shard the range
// starting last before a query's end is the only one that can reach into it.
#include "kernel/mm/kmem.h"

#include <map>

#include "kernel/host/sync.h"
#include "kernel/mm/mm_internal.h"

namespace ksim {
namespace {

constexpr unsigned kRegionShift = 20;
constexpr unsigned kShards = 64;

// Map nodes of a shard come from its own free list, under the shard's lock:
// the host heap would make a thread freeing what another allocated wait for
// that thread's arena. The list is bounded: nodes kept past a burst would
// each hold a page of the host heap that is otherwise free.
constexpr unsigned kPoolMax = 256;

struct node_pool {
	void *free = nullptr;
	unsigned n = 0;
};

template <class T> struct pool_alloc {
	using value_type = T;
	node_pool *pool;
	explicit pool_alloc(node_pool *p) : pool(p) {}
	template <class U> pool_alloc(const pool_alloc<U> &o) : pool(o.pool) {}
	T *allocate(size_t n)
	{
		if (n == 1 && pool->free) {
			void *p = pool->free;
			pool->free = *(void **)p;
			pool->n--;
			return (T *)p;
		}
		return (T *)::operator new(n * sizeof(T));
	}
	void deallocate(T *p, size_t n)
	{
		if (n != 1 || pool->n >= kPoolMax) {
			::operator delete(p);
			return;
		}
		static_assert(sizeof(T) >= sizeof(void *));
		*(void **)p = pool->free;
		pool->free = p;
		pool->n++;
	}
	template <class U> bool operator==(const pool_alloc<U> &o) const { return pool == o.pool; }
	template <class U> bool operator!=(const pool_alloc<U> &o) const { return pool != o.pool; }
};

struct range_end {
	unsigned long end;
	unsigned int tag;
};

using range_map = std::map<unsigned long, range_end, std::less<unsigned long>,
			   pool_alloc<std::pair<const unsigned long, range_end>>>;

struct alignas(64) shard {
	host::mutex m;
	node_pool pool;
	range_map ranges{pool_alloc<std::pair<const unsigned long, range_end>>(&pool)}; // start -> end
};

shard *shards()
{
	static shard *s = new shard[kShards]; // outlives static destructors
	return s;
}

long live;

// Starts of recent frees, one per slot: enough to name most double frees.
constexpr unsigned kFreedSlots = 1u << 14;
unsigned long freed[kFreedSlots];

unsigned long &freed_slot(unsigned long a)
{
	return freed[(a >> 4) % kFreedSlots];
}

template <class F> void for_each_shard(unsigned long a, unsigned long e, F fn)
{
	unsigned long first = a >> kRegionShift, last = (e - 1) >> kRegionShift;
	// a range over more regions than shards has every shard
	if (last - first >= kShards)
		last = first + kShards - 1;
	for (unsigned long r = first; r <= last; r++)
		fn(shards()[r % kShards]);
}

} // namespace

void kernel_memory_add(const void *p, size_t n, unsigned int tag)
{
	unsigned long a = (unsigned long)p, e = a + (n ? n : 1);
	for_each_shard(a, e, [&](shard &s) {
		host::lock_guard<host::mutex> g(s.m);
		s.ranges[a] = range_end{ e, tag };
	});
	unsigned long was = a;
	__atomic_compare_exchange_n(&freed_slot(a), &was, 0UL, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
	__atomic_add_fetch(&live, 1, __ATOMIC_RELAXED);
}

void kernel_memory_del(const void *p, size_t n)
{
	unsigned long a = (unsigned long)p, e = a + (n ? n : 1);
	for_each_shard(a, e, [&](shard &s) {
		host::lock_guard<host::mutex> g(s.m);
		s.ranges.erase(a);
	});
	__atomic_store_n(&freed_slot(a), a, __ATOMIC_RELAXED);
	__atomic_sub_fetch(&live, 1, __ATOMIC_RELAXED);
}

unsigned int kernel_memory_tag(const void *p)
{
	unsigned long a = (unsigned long)p;
	shard &s = shards()[(a >> kRegionShift) % kShards];
	host::lock_guard<host::mutex> g(s.m);
	auto it = s.ranges.find(a);
	return it == s.ranges.end() ? 0 : it->second.tag;
}

bool kernel_memory_freed(const void *p)
{
	unsigned long a = (unsigned long)p;
	return a && __atomic_load_n(&freed_slot(a), __ATOMIC_RELAXED) == a;
}

bool kernel_memory(const void *p, size_t n)
{
	unsigned long a = (unsigned long)p, e = a + (n ? n : 1);
	bool found = false;

	if (e < a)
		e = ~0UL;
	for_each_shard(a, e, [&](shard &s) {
		if (found)
			return;
		host::lock_guard<host::mutex> g(s.m);
		auto it = s.ranges.lower_bound(e);
		if (it == s.ranges.begin())
			return;
		--it;
		found = it->second.end > a;
	});
	return found;
}

void kernel_memory_trim()
{
	for (unsigned i = 0; i < kShards; i++) {
		shard &s = shards()[i];
		void *list;
		{
			host::lock_guard<host::mutex> g(s.m);
			list = s.pool.free;
			s.pool.free = nullptr;
			s.pool.n = 0;
		}
		while (list) {
			void *next = *(void **)list;
			::operator delete(list);
			list = next;
		}
	}
}

long kernel_memory_ranges()
{
	return __atomic_load_n(&live, __ATOMIC_RELAXED);
}

} // namespace ksim
