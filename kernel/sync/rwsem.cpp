// Read-write semaphores; the state is kept under the wait queue's lock.
#include "kernel/sync/rwsem.h"

#include <optional>

#include "kernel/sync/raw_lock.h"
#include "kernel/sync/wait_internal.h"

using ksim::raw_lock;
using ksim::raw_unlock;

namespace ksim {
// Lets several readers or one writer in, with activity as the state: 3 means three readers, 0
// free, -1 a writer. rwsem_wait() is the shared slow and fast path of the blocking calls; it
// changes activity under the wait queue's raw lock. The release functions and downgrade_write()
// update activity under the same lock and wake the queue, and the woken tasks test again for
// themselves. The lockdep calls around this keep the debug record and do not decide who gets in.
void __init_rwsem(struct rw_semaphore *sem, const lock_class_key *key)
{
	sem->activity = 0;
	sem->waiting_writers = 0;
	sem->waiters = 0;
	init_waitqueue_head(&sem->wait);
	lockdep_init(&sem->dep, key, "rw_semaphore");
}
} // namespace ksim

static bool can_read(struct rw_semaphore *sem)
{
	// With two readers inside and one writer waiting, activity is 2 but a third reader is refused;
	// otherwise a steady stream of readers could keep the writer out.
	return sem->activity >= 0 && sem->waiting_writers == 0;
}

static bool can_write(struct rw_semaphore *sem)
{
	return sem->activity == 0;
}

static void rwsem_wait(struct rw_semaphore *sem, bool writer, const void *site)
{
	// The entry starts off the queue, so a caller that gets in at once never joins it.
	DEFINE_WAIT(wait);
	std::optional<ksim::wait_note> note;

	raw_lock(&sem->wait.lock);
	/* atomic: tests and the task dump watch it without the lock */
	if (writer)
		__atomic_add_fetch(&sem->waiting_writers, 1, __ATOMIC_RELAXED);
	for (;;) {
		// Tested and taken under one hold of the raw lock, so two woken writers cannot both see
		// activity 0. A writer that gets in also stops counting as waiting, which would otherwise
		// hold readers back for good.
		if (writer ? can_write(sem) : can_read(sem)) {
			if (writer) {
				__atomic_sub_fetch(&sem->waiting_writers, 1, __ATOMIC_RELAXED);
				sem->activity = -1;
			} else {
				sem->activity++;
			}
			break;
		}
		// After a wake-up the entry may or may not still be linked. Adding a linked entry a second
		// time would corrupt the list.
		if (list_empty(&wait.task_list))
			list_add_tail(&wait.task_list, &sem->wait.task_list);
		// Marked as sleeping before the raw lock is dropped, so a release that comes before
		// schedule() can still undo the sleep.
		set_current_state(TASK_UNINTERRUPTIBLE);
		raw_unlock(&sem->wait.lock);
		if (!note)
			note.emplace(writer ? ksim::WAIT_RWSEM_WRITE : ksim::WAIT_RWSEM_READ, sem, site);
		schedule();
		raw_lock(&sem->wait.lock);
	}
	if (!list_empty(&wait.task_list))
		list_del_init(&wait.task_list);
	raw_unlock(&sem->wait.lock);
	__set_current_state(TASK_RUNNING);
}

static void down_read_at(struct rw_semaphore *sem, const void *site, int sub)
{
	ksim::stack_sample();
	ksim::__might_sleep("down_read", 0);
	ksim::lock_check_order(&sem->dep, site, sub, ksim::LOCK_RWSEM_READ);
	rwsem_wait(sem, false, site);
	ksim::lock_acquired(&sem->dep, ksim::LOCK_RWSEM_READ, site, sub);
}

static void down_write_at(struct rw_semaphore *sem, const void *site, int sub)
{
	ksim::stack_sample();
	ksim::__might_sleep("down_write", 0);
	ksim::lock_check_order(&sem->dep, site, sub, ksim::LOCK_RWSEM_WRITE);
	rwsem_wait(sem, true, site);
	ksim::lock_acquired(&sem->dep, ksim::LOCK_RWSEM_WRITE, site, sub);
}

void down_read(struct rw_semaphore *sem)
{
	down_read_at(sem, __builtin_return_address(0), 0);
}

void down_read_nested(struct rw_semaphore *sem, int subclass)
{
	down_read_at(sem, __builtin_return_address(0), subclass);
}

void down_write(struct rw_semaphore *sem)
{
	down_write_at(sem, __builtin_return_address(0), 0);
}

void down_write_nested(struct rw_semaphore *sem, int subclass)
{
	down_write_at(sem, __builtin_return_address(0), subclass);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	ksim::stack_sample();
	raw_lock(&sem->wait.lock);
	// The same test as for a blocking reader, so a waiting writer makes this fail even when only
	// readers are inside.
	bool ok = can_read(sem);
	if (ok)
		sem->activity++;
	raw_unlock(&sem->wait.lock);
	if (ok)
		ksim::lock_acquired(&sem->dep, ksim::LOCK_RWSEM_READ, __builtin_return_address(0));
	return ok;
}

int down_write_trylock(struct rw_semaphore *sem)
{
	ksim::stack_sample();
	raw_lock(&sem->wait.lock);
	// Looks at activity alone: when the semaphore is free this can get in ahead of writers already
	// queued.
	bool ok = can_write(sem);
	if (ok)
		sem->activity = -1;
	raw_unlock(&sem->wait.lock);
	if (ok)
		ksim::lock_acquired(&sem->dep, ksim::LOCK_RWSEM_WRITE, __builtin_return_address(0));
	return ok;
}

void up_read(struct rw_semaphore *sem)
{
	raw_lock(&sem->wait.lock);
	bool held = sem->activity > 0;
	// Only the last reader out wakes the queue: going from 2 to 1 still leaves no room for a
	// writer. Without a hold the short-circuit leaves activity alone.
	if (held && --sem->activity == 0)
		ksim::__wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0);
	raw_unlock(&sem->wait.lock);
	if (!held) {
		ksim::debug_report("up_read of %s, which is not held for reading (task %s, pid %d)",
				   ksim::lock_class_name(&sem->dep), current->comm, current->pid);
		return;
	}
	ksim::lock_released(&sem->dep, ksim::LOCK_RWSEM_READ);
}

void up_write(struct rw_semaphore *sem)
{
	bool held;
	task_struct *owner = __atomic_load_n(&sem->dep.owner, __ATOMIC_SEQ_CST);

	// The writer's hold is its own, as with a mutex.
	if (owner && owner != current && ksim::debug_checks())
		ksim::debug_report("bad unlock balance: up_write of %s by task %s (pid %d), which does not hold "
				   "it; task %s (pid %d) does",
				   ksim::lock_class_name(&sem->dep), current->comm, current->pid, owner->comm,
				   owner->pid);
	// The debug record is dropped before activity, since the next writer may get in, and be
	// recorded as owner, as soon as the raw lock is released.
	if (owner)
		ksim::lock_released(&sem->dep, ksim::LOCK_RWSEM_WRITE);
	raw_lock(&sem->wait.lock);
	held = sem->activity == -1;
	if (held) {
		sem->activity = 0;
		ksim::__wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0);
	}
	raw_unlock(&sem->wait.lock);
	if (!held)
		ksim::debug_report("up_write of %s, which is not held for writing (task %s, pid %d)",
				   ksim::lock_class_name(&sem->dep), current->comm, current->pid);
}

void downgrade_write(struct rw_semaphore *sem)
{
	ksim::lock_released(&sem->dep, ksim::LOCK_RWSEM_WRITE);
	raw_lock(&sem->wait.lock);
	// Goes from writer to reader in one step, with no moment at 0 in which another writer could
	// get in. The caller must hold it for writing. Woken readers join only if no writer waits.
	sem->activity = 1;
	ksim::__wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0);
	raw_unlock(&sem->wait.lock);
	ksim::lock_acquired(&sem->dep, ksim::LOCK_RWSEM_READ, __builtin_return_address(0));
}
