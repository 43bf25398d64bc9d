// Read-write semaphores. Waiting writers hold back new readers.
#pragma once

#include "kernel/sync/wait.h"

// Holds the state of a lock shared by readers or owned by one writer, with static and run-time
// initialisers; activity and waiting_writers are changed under the lock inside wait.
struct rw_semaphore {
	int activity; // readers inside, -1 for a writer
	// Counts a writer only until it gets in; while this is above 0 no new reader enters.
	int waiting_writers;
	int waiters;
	wait_queue_head_t wait;
	ksim::lockdep_map dep;
};

#define __RWSEM_INITIALIZER(name) \
	{ 0, 0, 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait), KSIM_LOCKDEP_STATIC(name) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

namespace ksim {
void __init_rwsem(struct rw_semaphore *sem, const lock_class_key *key);
} // namespace ksim

#define init_rwsem(sem)                                                              \
	do {                                                                         \
		static const ksim::lock_class_key __key = { #sem, __FILE__, __LINE__ };  \
		ksim::__init_rwsem((sem), &__key);                                   \
	} while (0)

void down_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
// One of the class of a held rw_semaphore, at nesting level subclass.
void down_read_nested(struct rw_semaphore *sem, int subclass);
void down_write_nested(struct rw_semaphore *sem, int subclass);
// 1 when obtained, 0 when not.
int down_read_trylock(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
