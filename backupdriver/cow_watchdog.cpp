/*
 * cow_watchdog.cpp - the "vlk_watchdog" kernel thread.
 *
 * It wakes for every lock activity signal and consumes one per cycle; after
 * a quiet period, or on request, it reports the driver's locks it cannot get.
 */
#include "backupdriver/cow.h"

#include "kernel/sched/kthread.h"
#include "kernel/time/time.h"

#define LOCK_WAIT_QUIET_TICKS	60000

static int lock_wait_pending(void)
{
	return atomic_read(&lock_wait_count) || atomic_read(&lock_print_count) ||
	       atomic_read(&global_shutdown) || kthread_should_stop();
}

int lock_debug_thread(void *data)
{
	long left;

	current->flags |= PF_NOFREEZE;
	set_user_nice(current, -20);
	printk(VLK_INFO "vlk_watchdog: started.\n", VLK_TAG);
	complete(&lock_wait_done);

	for (;;) {
		left = 1;
		if (!lock_wait_pending())
			left = wait_event_interruptible_timeout(lock_wait, lock_wait_pending(),
								LOCK_WAIT_QUIET_TICKS);

		if (kthread_should_stop()) {
			printk(VLK_INFO "vlk_watchdog: stopped.\n", VLK_TAG);
			return 0;
		}

		if (left && !atomic_read(&lock_print_count)) {
			/* one signal consumed: someone got a lock, all is moving */
			atomic_add_unless(&lock_wait_count, -1, 0);
			continue;
		}

		/* the lock report after a quiet period or on request: to come */
		atomic_add_unless(&lock_print_count, -1, 0);
	}
}
