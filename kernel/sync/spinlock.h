// Spinlocks: real spinning on an atomic flag, tracked by the debug checks.
// The _irq/_irqsave forms also mark interrupts off for the current task, so
// a sleeping call under them is reported.
#pragma once

#include "kernel/debug/debug.h"
#include "kernel/types.h"

typedef struct {
	int slock; // 1 while held
	ksim::lockdep_map dep;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { 0, KSIM_LOCKDEP_STATIC(name) }
#define SPIN_LOCK_UNLOCKED __SPIN_LOCK_UNLOCKED(SPIN_LOCK_UNLOCKED)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

namespace ksim {
void __spin_lock_init(spinlock_t *lock, const lock_class_key *key);
} // namespace ksim

#define spin_lock_init(lock)                                                         \
	do {                                                                         \
		static const ksim::lock_class_key __key = { #lock, __FILE__, __LINE__ }; \
		ksim::__spin_lock_init((lock), &__key);                              \
	} while (0)

void spin_lock(spinlock_t *lock);
// Takes a lock of the class of one already held: subclass tells the nesting
// (SINGLE_DEPTH_NESTING for the second).
void spin_lock_nested(spinlock_t *lock, int subclass);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);
int spin_is_locked(spinlock_t *lock);

void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
unsigned long __spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
int __spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags);

#define spin_lock_irqsave(lock, flags) ((flags) = __spin_lock_irqsave(lock))
#define spin_trylock_irqsave(lock, flags) __spin_trylock_irqsave((lock), &(flags))
#define spin_trylock_irq(lock) ({ local_irq_disable(); spin_trylock(lock) ? 1 : (local_irq_enable(), 0); })

#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)

#define spin_can_lock(lock) (!spin_is_locked(lock))
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))
