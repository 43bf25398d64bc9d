// Giving freed memory back to the host. The kernel's page allocator and its
// cache reaper do it for the kernel; in the model the host keeps what it
// is not given back, so after a burst (sessions copying chunks) the process
// would stay at its peak. Reaps come from the free paths (mm_reap_check)
// and, once the model has held a fair amount, from a reaper of its own every
// period as the kernel's runs: what is freed after the last free path's
// look (threads ending, the last objects of a stopped session) goes too.
#include <atomic>

#include "kernel/host/host.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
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

// Held bytes that start the reaper: few tests come near, so their processes
// keep no thread of ours (a threaded process forks badly under the
// sanitizers).
constexpr long reaper_start_bytes = 32l << 20;

struct reaper_state {
	host::mutex m;
	host::cond cv;
	host::thread *t = nullptr;
	bool stop = false;
	std::atomic<bool> running{false};
};

reaper_state &reaper()
{
	static auto *s = new reaper_state; // outlives static destructors
	return *s;
}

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

void reaper_main()
{
	reaper_state &r = reaper();
	host::unique_lock<host::mutex> g(r.m);
	while (!r.stop) {
		if (r.cv.wait_for_ns(g, reap_period_ns, [&] { return r.stop; }))
			break;
		g.unlock();
		reap_now();
		g.lock();
	}
}

void reaper_start()
{
	reaper_state &r = reaper();
	host::lock_guard<host::mutex> g(r.m);
	if (r.t || r.stop || !booted())
		return;
	r.running.store(true, std::memory_order_relaxed);
	try {
		r.t = new host::thread(reaper_main);
	} catch (...) {
		// no thread: the free paths still reap
	}
}

void reaper_stop()
{
	reaper_state &r = reaper();
	host::thread *t;
	{
		host::lock_guard<host::mutex> g(r.m);
		r.stop = true;
		r.cv.notify_all();
		t = r.t;
		r.t = nullptr;
	}
	if (t) {
		t->join();
		delete t;
	}
	host::lock_guard<host::mutex> g(r.m);
	r.stop = false;
	r.running.store(false, std::memory_order_relaxed);
}

int reaper_registrar = (on_shutdown(reaper_stop), 0);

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
	if (now >= reaper_start_bytes && !reaper().running.load(std::memory_order_relaxed))
		reaper_start();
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
