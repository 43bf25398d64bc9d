// Giving freed memory back to the host. The kernel's page allocator and its
// cache reaper do it for the kernel; in the model the host keeps what it
// is not given back, so after a burst (sessions copying chunks) the process
// would stay at its peak.
#include <atomic>

#include "kernel/host/host.h"
#include "kernel/mm/mm_internal.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"

namespace ksim {

namespace {

// Below this fall a reap is not worth its walk of the host heap.
constexpr long reap_min_fall = 1l << 20;
// As often as the kernel's cache reaper runs, while memory is freed.
constexpr long long reap_period_ns = 2000000000LL;

std::atomic<long> high_mark;	// held bytes, highest since the last reap
std::atomic<long> reaped_at;	// held bytes after the last reap
std::atomic<long long> reaped_ns;
std::atomic<bool> reaping;

long held_bytes()
{
	return mm_count.pages.load(std::memory_order_relaxed) * (long)PAGE_SIZE +
	       mm_count.kmalloc_bytes.load(std::memory_order_relaxed) +
	       mm_count.cache_bytes.load(std::memory_order_relaxed);
}

void reap_now()
{
	if (reaping.exchange(true, std::memory_order_acquire))
		return;
	page_reap();
	kernel_memory_trim();
	host::ops->mem_trim();
	long now = held_bytes();
	high_mark.store(now, std::memory_order_relaxed);
	reaped_at.store(now, std::memory_order_relaxed);
	reaped_ns.store(host::monotonic_ns(), std::memory_order_relaxed);
	reaping.store(false, std::memory_order_release);
}

} // namespace

void mm_reap()
{
	reap_now();
}

// A reap once what the model holds has fallen to half of its high mark (a
// burst is over), or every period while it falls.
void mm_reap_check()
{
	long now = held_bytes();
	long high = high_mark.load(std::memory_order_relaxed);
	if (now > high)
		high_mark.compare_exchange_strong(high, now, std::memory_order_relaxed);
	if (high - now >= 4 * reap_min_fall && now <= high / 2) {
		reap_now();
		return;
	}
	if (reaped_at.load(std::memory_order_relaxed) - now >= reap_min_fall &&
	    host::monotonic_ns() - reaped_ns.load(std::memory_order_relaxed) >= reap_period_ns)
		reap_now();
}

void mm_reap_after_release(unsigned long bytes)
{
	if (bytes >= (unsigned long)reap_min_fall)
		reap_now();
}

} // namespace ksim
