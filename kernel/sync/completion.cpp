// Completions.
#include "kernel/sync/completion.h"

#include <climits>

#include "kernel/sync/raw_lock.h"
#include "kernel/sync/wait_internal.h"

using ksim::raw_lock;
using ksim::raw_unlock;

// Counts done events and lets waiters take them off one at a time, with the wait queue's own lock
// guarding both the count and the queue. complete() and complete_all() raise the count and then
// wake sleepers. wait_common() is the core of the blocking calls: it sleeps until the count is
// non-zero, then takes one off. The public wrappers choose the task state and timeout and shape
// the result.
#define ALL_SLEEPERS (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

void init_completion(struct completion *x)
{
	__atomic_store_n(&x->done, 0u, __ATOMIC_SEQ_CST);
	init_waitqueue_head(&x->wait);
}

void complete(struct completion *x)
{
	raw_lock(&x->wait.lock);
	__atomic_add_fetch(&x->done, 1u, __ATOMIC_SEQ_CST);
	ksim::__wake_up_locked(&x->wait, ALL_SLEEPERS, 1);
	raw_unlock(&x->wait.lock);
}

void complete_all(struct completion *x)
{
	raw_lock(&x->wait.lock);
	// A large count stands for "open to everybody", since a waiter still takes one off: from 0 it
	// becomes 2147483647, and three waiters leave 2147483644. Later waits pass at once until
	// INIT_COMPLETION.
	__atomic_add_fetch(&x->done, UINT_MAX / 2, __ATOMIC_SEQ_CST);
	ksim::__wake_up_locked(&x->wait, ALL_SLEEPERS, 0);
	raw_unlock(&x->wait.lock);
}

static unsigned int done_of(struct completion *x)
{
	return __atomic_load_n(&x->done, __ATOMIC_SEQ_CST);
}

// The ticks left when a done event was consumed; 0 when the time ran out,
// then nothing is consumed even if complete() came at that moment;
// -ERESTARTSYS when a signal ended an interruptible wait. As in 2.6.18, a
// done event found at once is consumed and the timeout returned as given.
static long wait_common(struct completion *x, long timeout, int state, const void *site)
{
	raw_lock(&x->wait.lock);
	if (!done_of(x)) {
		DECLARE_WAITQUEUE(wait, current);
		ksim::wait_note note(ksim::WAIT_COMPLETION, x, site);

		// Exclusive, at the tail: complete() asks for one wake-up, so it rouses the longest waiter
		// and not the whole queue.
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		list_add_tail(&wait.task_list, &x->wait.task_list);
		do {
			// Reached only while the count is 0, so a done event wins over a pending signal.
			if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
				list_del_init(&wait.task_list);
				raw_unlock(&x->wait.lock);
				return -ERESTARTSYS;
			}
			// Set before the lock is dropped: a complete() that runs ahead of schedule_timeout()
			// then finds the task queued and marked as sleeping, and its wake-up is not lost.
			set_current_state(state);
			raw_unlock(&x->wait.lock);
			timeout = schedule_timeout(timeout);
			raw_lock(&x->wait.lock);
			if (!timeout) {
				list_del_init(&wait.task_list);
				raw_unlock(&x->wait.lock);
				return 0;
			}
		} while (!done_of(x));
		list_del_init(&wait.task_list);
	}
	__atomic_sub_fetch(&x->done, 1u, __ATOMIC_SEQ_CST);
	raw_unlock(&x->wait.lock);
	return timeout;
}

void wait_for_completion(struct completion *x)
{
	ksim::__might_sleep("wait_for_completion", 0);
	wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, __builtin_return_address(0));
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	ksim::__might_sleep("wait_for_completion_timeout", 0);
	return (unsigned long)wait_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, __builtin_return_address(0));
}

int wait_for_completion_interruptible(struct completion *x)
{
	ksim::__might_sleep("wait_for_completion_interruptible", 0);
	long t = wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, __builtin_return_address(0));
	// Ticks left are a success here and become 0; only the signal's error passes through.
	return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	ksim::__might_sleep("wait_for_completion_interruptible_timeout", 0);
	return wait_common(x, (long)timeout, TASK_INTERRUPTIBLE, __builtin_return_address(0));
}

int try_wait_for_completion(struct completion *x)
{
	int ret = 0;

	raw_lock(&x->wait.lock);
	if (done_of(x)) {
		__atomic_sub_fetch(&x->done, 1u, __ATOMIC_SEQ_CST);
		ret = 1;
	}
	raw_unlock(&x->wait.lock);
	return ret;
}

int completion_done(struct completion *x)
{
	return done_of(x) != 0;
}
