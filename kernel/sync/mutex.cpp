// Sleeping mutexes.
#include "kernel/sync/mutex.h"

#include "kernel/errno.h"

namespace ksim {
// Provides an owned sleeping lock built from an atomic flag, a waiter count and a wait queue.
// mutex_common() does the work for the blocking calls: it checks for recursion and lock order,
// tries the flag, and queues only if that fails. mutex_unlock() clears the flag and wakes a
// sleeper if the waiter count shows one. The owner is recorded after the flag is won and erased
// before it is given up.
void __mutex_init(struct mutex *lock, const lock_class_key *key)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_SEQ_CST);
	__atomic_store_n(&lock->waiters, 0, __ATOMIC_SEQ_CST);
	__atomic_store_n(&lock->owner, (task_struct *)nullptr, __ATOMIC_SEQ_CST);
	init_waitqueue_head(&lock->wait);
	lockdep_init(&lock->dep, key, "mutex");
}
} // namespace ksim

static bool mutex_try(struct mutex *lock)
{
	int expected = 0;

	// Strong compare-and-swap from 0 to 1: of several tasks that find the mutex free, one wins and
	// the others leave it untouched.
	return __atomic_compare_exchange_n(&lock->locked, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void mutex_took(struct mutex *lock, const void *site, int sub)
{
	__atomic_store_n(&lock->owner, current, __ATOMIC_SEQ_CST);
	ksim::lock_acquired(&lock->dep, ksim::LOCK_MUTEX, site, sub);
}

static int mutex_common(struct mutex *lock, int state, const void *site, int sub)
{
	ksim::stack_sample();
	ksim::__might_sleep(state == TASK_INTERRUPTIBLE ? "mutex_lock_interruptible" : "mutex_lock", 0);
	// Only the running task can have stored itself here, so a match means it already holds the
	// mutex and would wait for itself.
	if (unlikely(__atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST) == current)) {
		ksim::debug_report("recursive locking of mutex %s: deadlock", ksim::lock_class_name(&lock->dep));
		BUG();
	}
	ksim::lock_check_order(&lock->dep, site, sub, ksim::LOCK_MUTEX);
	if (mutex_try(lock)) {
		mutex_took(lock, site, sub);
		return 0;
	}

	DEFINE_WAIT(wait);
	bool taken = false;
	ksim::wait_note note(ksim::WAIT_MUTEX, lock, site);
	// Counted before the next try. mutex_unlock() clears locked first and reads waiters second, so
	// either this task sees the mutex free or the unlocker sees a waiter to wake.
	__atomic_add_fetch(&lock->waiters, 1, __ATOMIC_SEQ_CST);
	for (;;) {
		// Queue and set the state before trying again; in the other order an unlock between the
		// try and the queueing would wake nobody.
		prepare_to_wait_exclusive(&lock->wait, &wait, state);
		if (mutex_try(lock)) {
			taken = true;
			break;
		}
		if (state == TASK_INTERRUPTIBLE && signal_pending(current))
			break;
		schedule();
	}
	finish_wait(&lock->wait, &wait);
	__atomic_sub_fetch(&lock->waiters, 1, __ATOMIC_SEQ_CST);
	if (!taken) {
		// This task may have used up the single exclusive wake-up of an unlock. If the mutex is
		// free and others wait, pass it on, or they could sleep beside a free mutex.
		if (!__atomic_load_n(&lock->locked, __ATOMIC_SEQ_CST) && __atomic_load_n(&lock->waiters, __ATOMIC_SEQ_CST))
			wake_up(&lock->wait);
		return -EINTR;
	}
	mutex_took(lock, site, sub);
	return 0;
}

void mutex_lock(struct mutex *lock)
{
	mutex_common(lock, TASK_UNINTERRUPTIBLE, __builtin_return_address(0), 0);
}

void mutex_lock_nested(struct mutex *lock, unsigned int subclass)
{
	mutex_common(lock, TASK_UNINTERRUPTIBLE, __builtin_return_address(0), (int)subclass);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	return mutex_common(lock, TASK_INTERRUPTIBLE, __builtin_return_address(0), 0);
}

int mutex_trylock(struct mutex *lock)
{
	ksim::stack_sample();
	if (!mutex_try(lock))
		return 0;
	mutex_took(lock, __builtin_return_address(0), 0);
	return 1;
}

void mutex_unlock(struct mutex *lock)
{
	task_struct *owner = __atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST);

	if (!__atomic_load_n(&lock->locked, __ATOMIC_SEQ_CST)) {
		ksim::debug_report("mutex_unlock of %s, which is not locked (task %s, pid %d)",
				   ksim::lock_class_name(&lock->dep), current->comm, current->pid);
		return;
	}
	// Reported, but the mutex is released all the same.
	if (owner != current)
		ksim::debug_report("mutex_unlock of %s by task %s (pid %d), which does not own it",
				   ksim::lock_class_name(&lock->dep), current->comm, current->pid);
	ksim::lock_released(&lock->dep, ksim::LOCK_MUTEX);
	// The owner goes before the flag: once locked is 0 another task may take the mutex, and a late
	// store would wipe out its name.
	__atomic_store_n(&lock->owner, (task_struct *)nullptr, __ATOMIC_SEQ_CST);
	__atomic_store_n(&lock->locked, 0, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&lock->waiters, __ATOMIC_SEQ_CST) > 0)
		wake_up(&lock->wait);
}

int mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_SEQ_CST);
}
