// Spinlocks.
#include "kernel/sync/spinlock.h"

#include "kernel/host/host.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/raw_lock.h"

namespace ksim {
// Implements busy-waiting locks on one atomic word, with debug checks around it. spin_lock_at()
// and spin_trylock_at() take the word, then hold back host wake-ups and record the owner;
// spin_unlock() undoes this in reverse order. The irq variants wrap the same functions, turning
// interrupts off before the lock is tried and back on after it is released.
void __spin_lock_init(spinlock_t *lock, const lock_class_key *key)
{
	__atomic_store_n(&lock->slock, 0, __ATOMIC_SEQ_CST);
	lockdep_init(&lock->dep, key, "spinlock");
}
} // namespace ksim

static void spin_acquire_slow(spinlock_t *lock, const void *site)
{
	int spins = 0;
	ksim::wait_note note(ksim::WAIT_SPIN, lock, site);

	while (__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE)) {
		// Waits on plain loads and tries the exchange again only once the word reads 0, so waiting
		// CPUs do not keep pulling the cache line from each other.
		while (__atomic_load_n(&lock->slock, __ATOMIC_RELAXED)) {
			if (++spins > 4000) { // a host yield costs a busy host milliseconds
				ksim::host::yield();
				spins = 0;
			} else {
				__builtin_ia32_pause();
			}
		}
	}
}

static void spin_lock_at(spinlock_t *lock, const void *site, int sub)
{
	ksim::stack_sample();
	// A relaxed load is enough: only this task stores itself as owner, so it cannot misread its
	// own hold.
	if (unlikely(__atomic_load_n(&lock->dep.owner, __ATOMIC_RELAXED) == current)) {
		ksim::debug_report("recursive spin_lock of %s: deadlock", ksim::lock_class_name(&lock->dep));
		BUG();
	}
	ksim::lock_check_order(&lock->dep, site, sub, ksim::LOCK_SPIN);
	if (__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE))
		spin_acquire_slow(lock, site);
	// Counted only once the lock is held, so time spent spinning does not delay this thread's
	// queued wake-ups.
	ksim::wake_hold();
	ksim::lock_acquired(&lock->dep, ksim::LOCK_SPIN, site, sub);
}

static int spin_trylock_at(spinlock_t *lock, const void *site)
{
	ksim::stack_sample();
	if (__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE))
		return 0;
	ksim::wake_hold();
	ksim::lock_acquired(&lock->dep, ksim::LOCK_SPIN, site);
	return 1;
}

void spin_lock(spinlock_t *lock)
{
	spin_lock_at(lock, __builtin_return_address(0), 0);
}

void spin_lock_nested(spinlock_t *lock, int subclass)
{
	spin_lock_at(lock, __builtin_return_address(0), subclass);
}

int spin_trylock(spinlock_t *lock)
{
	return spin_trylock_at(lock, __builtin_return_address(0));
}

void spin_unlock(spinlock_t *lock)
{
	if (unlikely(!__atomic_load_n(&lock->slock, __ATOMIC_RELAXED))) {
		ksim::debug_report("spin_unlock of %s, which is not held (task %s, pid %d)",
				   ksim::lock_class_name(&lock->dep) ? ksim::lock_class_name(&lock->dep) : "a lock",
				   current->comm, current->pid);
		// Leaves before wake_release(), as no matching wake_hold() was counted for this call.
		return;
	}
	// A spinlock is its holder's: another task's unlock breaks the
	// holder's critical section (released anyway, as the kernel does).
	task_struct *owner = __atomic_load_n(&lock->dep.owner, __ATOMIC_RELAXED);
	if (unlikely(owner && owner != current && ksim::debug_checks()))
		ksim::debug_report("spinlock wrong owner on CPU#0, %s/%d: spin_unlock of %s, held by %s/%d "
				   "(bad unlock balance)",
				   current->comm, current->pid,
				   ksim::lock_class_name(&lock->dep) ? ksim::lock_class_name(&lock->dep) : "a lock",
				   owner->comm, owner->pid);
	// The owner record goes while the word is still 1; after the store below another task may
	// already have recorded itself.
	ksim::lock_released(&lock->dep, ksim::LOCK_SPIN);
	__atomic_store_n(&lock->slock, 0, __ATOMIC_RELEASE);
	// Last, because it may run the queued host wake-ups: the woken tasks then find the lock free.
	ksim::wake_release();
}

int spin_is_locked(spinlock_t *lock)
{
	return __atomic_load_n(&lock->slock, __ATOMIC_SEQ_CST);
}

void spin_lock_irq(spinlock_t *lock)
{
	// Interrupts go off first; one arriving with the lock already held could run a handler that
	// spins on it for ever.
	ksim::irqs_disable();
	spin_lock_at(lock, __builtin_return_address(0), 0);
}

void spin_unlock_irq(spinlock_t *lock)
{
	spin_unlock(lock);
	ksim::irqs_enable(__builtin_return_address(0));
}

unsigned long __spin_lock_irqsave(spinlock_t *lock)
{
	unsigned long flags = ksim::irqs_save();

	spin_lock_at(lock, __builtin_return_address(0), 0);
	return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	// Same order as spin_unlock_irq(), but the saved state comes back, so a caller that had
	// interrupts off keeps them off.
	spin_unlock(lock);
	ksim::irqs_restore(flags, __builtin_return_address(0));
}

int __spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags)
{
	*flags = ksim::irqs_save();
	if (spin_trylock_at(lock, __builtin_return_address(0)))
		return 1;
	// A failed try leaves the interrupt state as it was, so the caller must restore flags only
	// after a 1.
	ksim::irqs_restore(*flags);
	return 0;
}
