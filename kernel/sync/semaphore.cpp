// Counting semaphores.
#include "kernel/sync/semaphore.h"

#include "kernel/errno.h"

namespace ksim {
// Keeps a count that down() and its variants lower and up() raises, with sleepers on a wait queue
// while it is 0. Callers try sem_try_take() first and fall back to sem_wait(), which queues, tries
// again and sleeps. Lockdep is told only about semaphores initialised to 1, as others have no
// single holder.
void __sema_init(struct semaphore *sem, int val, const lock_class_key *key)
{
	__atomic_store_n(&sem->count, val, __ATOMIC_SEQ_CST);
	sem->tracked = val == 1;
	__atomic_store_n(&sem->waiters, 0, __ATOMIC_SEQ_CST);
	init_waitqueue_head(&sem->wait);
	lockdep_init(&sem->dep, key, "semaphore");
}
} // namespace ksim

static bool sem_try_take(struct semaphore *sem)
{
	int c = __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST);

	while (c > 0) {
		// A failed swap reloads c, so the loop decides on the fresh value: if two tasks see 1, the
		// loser gets c = 0 and returns false. The count is never taken below 0.
		if (__atomic_compare_exchange_n(&sem->count, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return true;
	}
	return false;
}

// Sleeps until a count is taken; false when a signal ended an interruptible wait.
static bool sem_wait(struct semaphore *sem, int state)
{
	DEFINE_WAIT(wait);
	bool taken = false;

	__atomic_add_fetch(&sem->waiters, 1, __ATOMIC_SEQ_CST);
	for (;;) {
		// The waiter is counted and queued before it tries again, while up() adds to the count
		// before it reads waiters. One of the two therefore notices the other.
		prepare_to_wait_exclusive(&sem->wait, &wait, state);
		if (sem_try_take(sem)) {
			taken = true;
			break;
		}
		if (state == TASK_INTERRUPTIBLE && signal_pending(current))
			break;
		schedule();
	}
	finish_wait(&sem->wait, &wait);
	__atomic_sub_fetch(&sem->waiters, 1, __ATOMIC_SEQ_CST);
	// A wake-up meant for us must not be lost when we leave without the count.
	if (!taken && __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST) > 0 &&
	    __atomic_load_n(&sem->waiters, __ATOMIC_SEQ_CST) > 0)
		wake_up(&sem->wait);
	return taken;
}

void down(struct semaphore *sem)
{
	ksim::stack_sample();
	// Taken here, where the return address is the caller's of down(); deeper in it would name this
	// file.
	const void *site = __builtin_return_address(0);

	ksim::__might_sleep("down", 0);
	if (sem->tracked)
		ksim::lock_check_order(&sem->dep, site, 0, ksim::LOCK_SEM);
	if (!sem_try_take(sem)) {
		ksim::wait_note note(ksim::WAIT_SEM, sem, site);
		sem_wait(sem, TASK_UNINTERRUPTIBLE);
	}
	if (sem->tracked)
		ksim::lock_acquired(&sem->dep, ksim::LOCK_SEM, site);
}

int down_interruptible(struct semaphore *sem)
{
	ksim::stack_sample();
	const void *site = __builtin_return_address(0);

	ksim::__might_sleep("down_interruptible", 0);
	if (sem->tracked)
		ksim::lock_check_order(&sem->dep, site, 0, ksim::LOCK_SEM);
	if (!sem_try_take(sem)) {
		ksim::wait_note note(ksim::WAIT_SEM, sem, site);
		if (!sem_wait(sem, TASK_INTERRUPTIBLE))
			return -EINTR;
	}
	if (sem->tracked)
		ksim::lock_acquired(&sem->dep, ksim::LOCK_SEM, site);
	return 0;
}

int down_trylock(struct semaphore *sem)
{
	ksim::stack_sample();
	// Success is 0 here, the reverse of mutex_trylock() and spin_trylock().
	if (!sem_try_take(sem))
		return 1;
	if (sem->tracked)
		ksim::lock_acquired(&sem->dep, ksim::LOCK_SEM, __builtin_return_address(0));
	return 0;
}

void up(struct semaphore *sem)
{
	if (sem->tracked) {
		// A tracked semaphore reads 1 when free and 0 when held, so a positive count before the
		// add means no down() is outstanding. The count is raised even so.
		if (__atomic_load_n(&sem->count, __ATOMIC_SEQ_CST) > 0)
			ksim::debug_report("up of %s, which is not held (task %s, pid %d)",
					   ksim::lock_class_name(&sem->dep), current->comm, current->pid);
		ksim::lock_released(&sem->dep, ksim::LOCK_SEM);
	}
	__atomic_add_fetch(&sem->count, 1, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&sem->waiters, __ATOMIC_SEQ_CST) > 0)
		wake_up(&sem->wait);
}
