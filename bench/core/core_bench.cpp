// Hot paths of the model's locking, waking and allocating, with the debug
// checks on.
#include <benchmark/benchmark.h>

#include "kernel/ksim.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/mutex.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/spinlock.h"
#include "bench/reports.h"

namespace {

// The locks are shared by every benchmark here and by all threads of a threaded run, so each
// iteration must release what it takes.
DEFINE_SPINLOCK(outer_lock);
DEFINE_SPINLOCK(inner_lock);
// Used with down and up, so this is a semaphore despite the macro's name; table_mutex is the
// mutex.
DECLARE_MUTEX(work_sem);
DEFINE_MUTEX(table_mutex);

void BM_SpinLockIrqsave(benchmark::State &state)
{
	for (auto _ : state) {
		unsigned long flags;
		spin_lock_irqsave(&outer_lock, flags);
		spin_unlock_irqrestore(&outer_lock, flags);
	}
}
BENCHMARK(BM_SpinLockIrqsave);

void BM_SpinLockContended(benchmark::State &state)
{
	for (auto _ : state) {
		spin_lock(&outer_lock);
		benchmark::DoNotOptimize(&outer_lock);
		spin_unlock(&outer_lock);
	}
}
BENCHMARK(BM_SpinLockContended)->Threads(4);

void BM_DownUp(benchmark::State &state)
{
	for (auto _ : state) {
		down(&work_sem);
		up(&work_sem);
	}
}
BENCHMARK(BM_DownUp);

void BM_DownUpContended(benchmark::State &state)
{
	for (auto _ : state) {
		down(&work_sem);
		up(&work_sem);
	}
}
// Same loop as BM_DownUp, so the gap between the two is the cost of four threads sharing one
// semaphore.
BENCHMARK(BM_DownUpContended)->Threads(4);

void BM_MutexLockUnlock(benchmark::State &state)
{
	for (auto _ : state) {
		mutex_lock(&table_mutex);
		mutex_unlock(&table_mutex);
	}
}
BENCHMARK(BM_MutexLockUnlock);

// A semaphore held around two nested spinlocks: the order check's cost.
void BM_NestedWithOrderCheck(benchmark::State &state)
{
	for (auto _ : state) {
		unsigned long f1, f2;
		// The semaphore comes first because down may sleep, which is not allowed under a spinlock.
		down(&work_sem);
		spin_lock_irqsave(&outer_lock, f1);
		spin_lock_irqsave(&inner_lock, f2);
		// Release runs in reverse: f2 was saved with interrupts already off, so only restoring f1
		// last brings back the state before both locks.
		spin_unlock_irqrestore(&inner_lock, f2);
		spin_unlock_irqrestore(&outer_lock, f1);
		up(&work_sem);
	}
}
BENCHMARK(BM_NestedWithOrderCheck);

// One complete and one wait across two tasks per iteration.
void BM_CompletionPingPong(benchmark::State &state)
{
	// Static, so the captureless lambda can reach them; the library may call this function several
	// times, hence the reset on each call.
	static struct completion ping, pong;
	static bool stop;
	init_completion(&ping);
	init_completion(&pong);
	stop = false;
	ksim::thread peer = ksim::thread_start(ksim::process_create("peer"), [] {
		for (;;) {
			wait_for_completion(&ping);
			if (__atomic_load_n(&stop, __ATOMIC_SEQ_CST))
				break;
			complete(&pong);
		}
	});
	for (auto _ : state) {
		complete(&ping);
		wait_for_completion(&pong);
	}
	// Set stop before the last ping: the peer then wakes, sees it and leaves. The other way round
	// it could read false, complete pong and wait for good, hanging the join.
	__atomic_store_n(&stop, true, __ATOMIC_SEQ_CST);
	complete(&ping);
	peer.join();
}
BENCHMARK(BM_CompletionPingPong);

// The allocators' own cost, kernel memory bookkeeping included.
void BM_KmallocKfree(benchmark::State &state)
{
	for (auto _ : state)
		kfree(kmalloc(256, GFP_NOIO));
}
BENCHMARK(BM_KmallocKfree)->Threads(1)->Threads(4);

void BM_AllocPageFree(benchmark::State &state)
{
	for (auto _ : state)
		__free_page(alloc_page(GFP_NOIO));
}
BENCHMARK(BM_AllocPageFree)->Threads(1)->Threads(4);

} // namespace

int main(int argc, char **argv)
{
	// The benchmarks use the model's locks, tasks and allocators, so it must be up before they run
	// and until they end.
	ksim::boot();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	ksim::shutdown();
	return vlkbench::finish("core_bench");
}
