/*
 * cow_watchdog.h - the "vlk_watchdog" kernel thread: after a quiet period
 * without lock activity, or on request, it reports the driver's locks it
 * cannot get.  Its state and the activity signal are in cow.h.
 */
#ifndef VLK_COW_WATCHDOG_H
#define VLK_COW_WATCHDOG_H

#include "kernel/sync/spinlock.h"
#include "kernel/sync/semaphore.h"

int lock_debug_thread(void *data);

/* lock probes: 0 when obtained (caller releases), 1 when never free */
int lock_debug_lock(spinlock_t *lock);		/* release with spin_unlock_irq */
int lock_debug_sem_lock(struct semaphore *sem);	/* release with up */
/* asks the watchdog for a full report */
int ioctl_list_locks(void);

#endif /* VLK_COW_WATCHDOG_H */
