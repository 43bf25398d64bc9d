// Sleeping mutexes with an owner.
#pragma once

#include "kernel/sync/wait.h"

// Holds the state of a sleeping lock and the macros that set it up, statically or at run time,
// before any lock call.
struct mutex {
	int locked;
	int waiters;
	// Stored just after locked becomes 1 and cleared just before it returns to 0.
	struct task_struct *owner;
	wait_queue_head_t wait;
	ksim::lockdep_map dep;
};

#define __MUTEX_INITIALIZER(name) \
	{ 0, 0, nullptr, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait), KSIM_LOCKDEP_STATIC(name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

namespace ksim {
void __mutex_init(struct mutex *lock, const lock_class_key *key);
} // namespace ksim

// The static key belongs to the call site, so mutexes initialised by one such line share it.
#define mutex_init(lock)                                                             \
	do {                                                                         \
		static const ksim::lock_class_key __key = { #lock, __FILE__, __LINE__ }; \
		ksim::__mutex_init((lock), &__key);                                  \
	} while (0)

void mutex_lock(struct mutex *lock);
// A mutex of the class of one already held, at nesting level subclass.
void mutex_lock_nested(struct mutex *lock, unsigned int subclass);
// 0 when obtained, -EINTR when a signal is pending.
int mutex_lock_interruptible(struct mutex *lock);
// 1 when obtained, 0 when not.
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);
