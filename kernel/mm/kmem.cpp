// Kernel memory ranges, kept per 1 MiB region in shards: an allocation is in
// every shard its regions fall into, a lookup looks at the shards of its
// regions only. Live allocations never overlap, so in each shard the range
// starting last before a query's end is the only one that can reach into it.
#include "kernel/mm/kmem.h"

#include <map>

#include "kernel/host/sync.h"

namespace ksim {
namespace {

constexpr unsigned kRegionShift = 20;
constexpr unsigned kShards = 64;

struct alignas(64) shard {
	host::mutex m;
	std::map<unsigned long, unsigned long> ranges; // start -> end
};

shard *shards()
{
	static shard *s = new shard[kShards]; // outlives static destructors
	return s;
}

long live;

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

void kernel_memory_add(const void *p, size_t n)
{
	unsigned long a = (unsigned long)p, e = a + (n ? n : 1);
	for_each_shard(a, e, [&](shard &s) {
		host::lock_guard<host::mutex> g(s.m);
		s.ranges[a] = e;
	});
	__atomic_add_fetch(&live, 1, __ATOMIC_RELAXED);
}

void kernel_memory_del(const void *p, size_t n)
{
	unsigned long a = (unsigned long)p, e = a + (n ? n : 1);
	for_each_shard(a, e, [&](shard &s) {
		host::lock_guard<host::mutex> g(s.m);
		s.ranges.erase(a);
	});
	__atomic_sub_fetch(&live, 1, __ATOMIC_RELAXED);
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
		found = it->second > a;
	});
	return found;
}

long kernel_memory_ranges()
{
	return __atomic_load_n(&live, __ATOMIC_RELAXED);
}

} // namespace ksim
