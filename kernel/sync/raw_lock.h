// The model's own short-held lock, used inside other primitives (wait queue
// heads). Not visible to the debug checks.
#pragma once

#include "kernel/host/host.h"

namespace ksim {

static inline void raw_lock(int *l)
{
	int spins = 0;

	while (__atomic_exchange_n(l, 1, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(l, __ATOMIC_RELAXED)) {
			if (++spins > 100) {
				host::yield();
				spins = 0;
			} else {
				__builtin_ia32_pause();
			}
		}
	}
}

static inline void raw_unlock(int *l)
{
	__atomic_store_n(l, 0, __ATOMIC_RELEASE);
}

} // namespace ksim
