// Counting semaphores. One initialised to 1 is a sleeping lock for the debug
// checks (held from down to up); others are gates and are not tracked.
#pragma once

#include "kernel/sync/wait.h"

struct semaphore {
	int count;
	int tracked; // initialised to 1
	int waiters;
	wait_queue_head_t wait;
	ksim::lockdep_map dep;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{ (n), (n) == 1, 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait), KSIM_LOCKDEP_STATIC(name) }
#define __DECLARE_SEMAPHORE_GENERIC(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)
#define DECLARE_MUTEX(name) __DECLARE_SEMAPHORE_GENERIC(name, 1)
#define DECLARE_MUTEX_LOCKED(name) __DECLARE_SEMAPHORE_GENERIC(name, 0)

namespace ksim {
void __sema_init(struct semaphore *sem, int val, const lock_class_key *key);
} // namespace ksim

#define sema_init(sem, val)                                                          \
	do {                                                                         \
		static const ksim::lock_class_key __key = { #sem, __FILE__, __LINE__ };  \
		ksim::__sema_init((sem), (val), &__key);                             \
	} while (0)
#define init_MUTEX(sem) sema_init(sem, 1)
#define init_MUTEX_LOCKED(sem) sema_init(sem, 0)

void down(struct semaphore *sem);
// 0 when obtained, -EINTR when a signal is pending.
int down_interruptible(struct semaphore *sem);
// 0 when obtained, 1 when not.
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
