// Wait queues and the wait_event family.
#pragma once

#include "kernel/lib/list.h"
#include "kernel/sched/sched.h"
#include "kernel/errno.h"

// Lets a task sleep until a condition holds, and lets others wake it. A queue head holds a locked
// list; each waiter links in its own entry, which names its task and the function a waker calls
// for it. The wait_event macros test the condition, queue the entry and set the state, test again,
// and only then sleep. The waking side must make the condition true before it calls a wake_up
// macro, or the waiter may test too early and sleep on.
struct __wait_queue;
typedef struct __wait_queue wait_queue_t;
// Runs with the queue's lock held, so it must neither sleep nor take that lock. A nonzero result
// means the task was woken, and only then does an exclusive entry use up one of nr_exclusive.
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned int mode, int sync, void *key);

// Set or cleared by the queueing functions themselves, so a value put in flags beforehand does not
// decide it.
#define WQ_FLAG_EXCLUSIVE 0x01

struct __wait_queue {
	unsigned int flags;
	struct task_struct *task;
	wait_queue_func_t func;
	// Linked to itself when off the queue, which is how prepare_to_wait and finish_wait tell
	// whether there is anything to do.
	struct list_head task_list;
};

typedef struct {
	int lock; // the model's short lock
	struct list_head task_list;
} wait_queue_head_t;

int default_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key);

// The null links suit add_wait_queue, which overwrites them. Do not pass such an entry to
// prepare_to_wait before that: null links do not look empty, so it would be taken as queued and
// never linked.
#define __WAITQUEUE_INITIALIZER(name, tsk) { 0, tsk, default_wake_function, { nullptr, nullptr } }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)
// Starts self-linked, as prepare_to_wait needs. A successful wake-up dequeues the entry, so a loop
// that has to sleep again must call prepare_to_wait each round to requeue it and set the state
// anew.
#define DEFINE_WAIT(name) \
	wait_queue_t name = { 0, current, autoremove_wake_function, LIST_HEAD_INIT((name).task_list) }

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { 0, LIST_HEAD_INIT((name).task_list) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void init_waitqueue_head(wait_queue_head_t *q);
// Leaves task_list untouched, so queue the entry with add_wait_queue before anything reads its
// links. With default_wake_function it stays queued after a wake-up until remove_wait_queue.
static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	q->flags = 0;
	q->task = p;
	q->func = default_wake_function;
}

// The answer can be out of date once the lock is dropped; treat it as a hint.
int waitqueue_active(wait_queue_head_t *q);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);

// Queues wait (if not queued) and sets the task's state, under the queue lock.
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
// An entry that is still queued gets the exclusive flag but keeps its place in the list.
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
// Sets TASK_RUNNING and dequeues wait if a wake-up did not already.
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);

// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
// (0: all) whose state is in mode.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);

#define wake_up(q) __wake_up(q, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1, nullptr)
// With nr 2 and the queue A (non-exclusive), X, Y, Z (exclusive), A, X and Y are woken and Z
// sleeps on. A computed nr of 0 wakes all of them, not none.
#define wake_up_nr(q, nr) __wake_up(q, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, nr, nullptr)
#define wake_up_all(q) __wake_up(q, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0, nullptr)
// Passes over tasks in TASK_UNINTERRUPTIBLE, so it does not end a wait_event or
// wait_event_timeout; those need wake_up.
#define wake_up_interruptible(q) __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(q, nr) __wake_up(q, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(q) __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr)

// The condition is evaluated at least once and again in each round, so it should have no side
// effects. The first test spares the queueing when it already holds. The second comes after the
// state is set, so a wake-up between it and schedule() makes the task runnable again instead of
// being lost. Signals do not end this wait.
#define wait_event(wq, condition)                                               \
	do {                                                                    \
		ksim::__might_sleep("wait_event", 0);                           \
		if (condition)                                                  \
			break;                                                  \
		DEFINE_WAIT(__wait);                                            \
		for (;;) {                                                      \
			prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE);  \
			if (condition)                                          \
				break;                                          \
			schedule();                                             \
		}                                                               \
		finish_wait(&(wq), &__wait);                                    \
	} while (0)

// Ticks left when condition became true, 0 when the time ran out, also if
// condition became true at that moment (it is not tested again), and when
// timeout was 0 to begin with.
#define wait_event_timeout(wq, condition, timeout)                              \
	({                                                                      \
		long __ret = (timeout);                                         \
		ksim::__might_sleep("wait_event_timeout", 0);                   \
		if (!(condition)) {                                             \
			DEFINE_WAIT(__wait);                                    \
			for (;;) {                                              \
				prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
				if (condition)                                  \
					break;                                  \
				__ret = schedule_timeout(__ret);                \
				if (!__ret)                                     \
					break;                                  \
			}                                                       \
			finish_wait(&(wq), &__wait);                            \
		}                                                               \
		__ret;                                                          \
	})

// 0 when condition became true, -ERESTARTSYS on a pending signal.
#define wait_event_interruptible(wq, condition)                                 \
	({                                                                      \
		int __ret = 0;                                                  \
		ksim::__might_sleep("wait_event_interruptible", 0);             \
		if (!(condition)) {                                             \
			DEFINE_WAIT(__wait);                                    \
			for (;;) {                                              \
				prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE); \
				if (condition)                                  \
					break;                                  \
				if (signal_pending(current)) {                  \
					__ret = -ERESTARTSYS;                   \
					break;                                  \
				}                                               \
				schedule();                                     \
			}                                                       \
			finish_wait(&(wq), &__wait);                            \
		}                                                               \
		__ret;                                                          \
	})

// As wait_event_timeout, and -ERESTARTSYS on a pending signal.
#define wait_event_interruptible_timeout(wq, condition, timeout)                \
	({                                                                      \
		long __ret = (timeout);                                         \
		ksim::__might_sleep("wait_event_interruptible_timeout", 0);     \
		if (!(condition)) {                                             \
			DEFINE_WAIT(__wait);                                    \
			for (;;) {                                              \
				prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE); \
				if (condition)                                  \
					break;                                  \
				if (signal_pending(current)) {                  \
					__ret = -ERESTARTSYS;                   \
					break;                                  \
				}                                               \
				__ret = schedule_timeout(__ret);                \
				if (!__ret)                                     \
					break;                                  \
			}                                                       \
			finish_wait(&(wq), &__wait);                            \
		}                                                               \
		__ret;                                                          \
	})
