// The model's own short-held lock, used inside other primitives (wait queue
// heads). Not visible to the debug checks.
//
// Host wake-ups that a thread causes while it holds one of these, or a
// spinlock, wait until it lets go of the last: the woken task would only
// spin on the lock, and the waker would hold it across a host call.
#pragma once

#include "kernel/host/host.h"

namespace ksim {

extern __thread int tls_wake_hold;    // raw locks and spinlocks this thread holds
extern __thread int tls_wakes_queued; // host wake-ups waiting for their release
void flush_queued_wakes();

static inline void wake_hold()
{
	tls_wake_hold++;
}

static inline void wake_release()
{
	if (--tls_wake_hold <= 0) {
		tls_wake_hold = 0;
		if (tls_wakes_queued)
			flush_queued_wakes();
	}
}

static inline void raw_lock(int *l)
{
	int spins = 0;

	while (__atomic_exchange_n(l, 1, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(l, __ATOMIC_RELAXED)) {
			// held for a few instructions: a host yield is a last resort
			if (++spins > 4000) {
				host::yield();
				spins = 0;
			} else {
				__builtin_ia32_pause();
			}
		}
	}
	wake_hold();
}

static inline void raw_unlock(int *l)
{
	__atomic_store_n(l, 0, __ATOMIC_RELEASE);
	wake_release();
}

} // namespace ksim
