/*
 * cow_worker.cpp - the I/O worker threads: agent threads that enter through
 * RunIOThread and do all cow file I/O of a session from inside the ioctl,
 * the registry of their thread ids, and the two supervision commands.
 */
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/spinlock.h"

/*
 * Worker registry.  The write path asks is_cow_thread() for every bio, so
 * the lock covers only the list walk: allocation and freeing stay outside.
 */

int add_cow_thread(void)
{
	struct cow_pid_tracker *t, *p;
	unsigned long flags;

	t = (struct cow_pid_tracker *)kmalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return 1;
	t->pid = current->pid;
	INIT_LIST_HEAD(&t->list);

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(p, &cow_pids_list, list) {
		if (p->pid == t->pid) {
			spin_unlock_irqrestore(&cow_thread_lock, flags);
			kfree(t);
			return 0;
		}
	}
	list_add_tail(&t->list, &cow_pids_list);
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return 0;
}

void remove_cow_thread(void)
{
	struct cow_pid_tracker *p, *tmp;
	pid_t pid = current->pid;
	unsigned long flags;
	LIST_HEAD(gone);

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry_safe(p, tmp, &cow_pids_list, list) {
		if (p->pid == pid)
			list_move_tail(&p->list, &gone);
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);

	list_for_each_entry_safe(p, tmp, &gone, list) {
		list_del(&p->list);
		kfree(p);
	}
}

int is_cow_thread(void)
{
	struct cow_pid_tracker *p;
	pid_t pid = current->pid;
	unsigned long flags;
	int found = 0;

	spin_lock_irqsave(&cow_thread_lock, flags);
	list_for_each_entry(p, &cow_pids_list, list) {
		if (p->pid == pid) {
			found = 1;
			break;
		}
	}
	spin_unlock_irqrestore(&cow_thread_lock, flags);
	return found;
}
