// Wait queues.
#include "kernel/sync/wait.h"

#include "kernel/debug/stack.h"
#include "kernel/sync/raw_lock.h"
#include "kernel/sync/wait_internal.h"

using ksim::raw_lock;
using ksim::raw_unlock;

// Keeps sleeping tasks on a list per queue head and wakes them by calling the func of entries from
// the head on, with the head's lock held around list access. A waiter queues its entry, sets its
// state, tests its condition, sleeps and at last dequeues. Newly queued entries go to the head if
// non-exclusive and to the tail if exclusive, so a wake-up reaches the former before its exclusive
// count can end the walk.
void init_waitqueue_head(wait_queue_head_t *q)
{
	q->lock = 0;
	INIT_LIST_HEAD(&q->task_list);
}

int waitqueue_active(wait_queue_head_t *q)
{
	raw_lock(&q->lock);
	int active = !list_empty(&q->task_list);
	raw_unlock(&q->lock);
	return active;
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	raw_lock(&q->lock);
	list_add(&wait->task_list, &q->task_list);
	raw_unlock(&q->lock);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	raw_lock(&q->lock);
	list_add_tail(&wait->task_list, &q->task_list);
	raw_unlock(&q->lock);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	raw_lock(&q->lock);
	// Null links mean a DECLARE_WAITQUEUE entry that was never queued; list_empty alone would take
	// it for a queued one.
	if (wait->task_list.next && !list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	raw_unlock(&q->lock);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	/* the entry may still be queued from the last round: a waker reads
	 * its flags under the queue lock */
	raw_lock(&q->lock);
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wait->task_list))
		list_add(&wait->task_list, &q->task_list);
	// Set before the caller tests its condition, so a waker that comes after the test finds both
	// entry and state.
	set_current_state(state);
	raw_unlock(&q->lock);
	ksim::wait_queue_note(q, __builtin_return_address(0));
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	raw_lock(&q->lock);
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
	set_current_state(state);
	raw_unlock(&q->lock);
	ksim::wait_queue_note(q, __builtin_return_address(0));
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	__set_current_state(TASK_RUNNING);
	// Taken even if a wake-up already dequeued the entry: the waker may still be using it, and
	// DEFINE_WAIT puts it on the caller's stack.
	raw_lock(&q->lock);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	raw_unlock(&q->lock);
	ksim::wait_queue_clear();
}

int default_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	return try_to_wake_up(wait->task, mode);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);

	// A task that was not woken stays queued for a later wake-up.
	if (ret)
		list_del_init(&wait->task_list);
	return ret;
}

static void wake_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	struct list_head *pos, *n;

	list_for_each_safe(pos, n, &q->task_list) {
		wait_queue_t *curr = list_entry(pos, wait_queue_t, task_list);
		unsigned int flags = curr->flags;

		// Only exclusive entries whose func reports a wake-up count: 1 drops to 0 at the first and
		// stops, 0 goes to -1 and the walk runs on.
		if (curr->func(curr, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	ksim::stack_sample();
	raw_lock(&q->lock);
	wake_common(q, mode, nr_exclusive, key);
	raw_unlock(&q->lock);
}

namespace ksim {
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
	wake_common(q, mode, nr_exclusive, nullptr);
}
} // namespace ksim
