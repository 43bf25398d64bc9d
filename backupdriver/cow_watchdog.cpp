/*
 * cow_watchdog.cpp - the "vlk_watchdog" kernel thread.
 *
 * It counts lock activity signals without being woken by them, and looks at
 * the count in slices of the quiet period; after a quiet period without
 * any, or on request, it reports the driver's locks it cannot get.
 * It only tries locks, never waits on them, and holds at most one at a time.
 */
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/session.h"

#include "kernel/sched/kthread.h"
#include "kernel/time/time.h"

#define LOCK_WAIT_QUIET_TICKS	60000
/* a lock is tried this often, this far apart, before it is reported */
#define LOCK_DEBUG_TRIES	600
#define LOCK_DEBUG_WAIT_MS	10

/* the lock lines carry the build number instead of the tag */
#define WD_LOCKED		KERN_ERR "vlk_watchdog[%d]"

/* the quiet period is watched in slices: a report comes one slice late at most */
#define LOCK_WAIT_SLICES	8

/* what wakes the watchdog at once: a listing request or the unload */
static int lock_wait_urgent(void)
{
	return atomic_read(&lock_print_count) || atomic_read(&global_shutdown);
}

/*
 * A lock activity signal only counts: the watchdog finds the count when it
 * looks next, so a signal wakes nobody and costs its path no more than the
 * increment and a look at the queue.  Requests and the unload wake it.
 */
static int lock_wait_wake(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	if (!lock_wait_urgent())
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

/* sleeps up to timeout ticks, or until something urgent comes */
static void lock_wait_sleep(long timeout)
{
	DEFINE_WAIT(wait);

	wait.func = lock_wait_wake;
	prepare_to_wait(&lock_wait, &wait, TASK_INTERRUPTIBLE);
	if (!lock_wait_urgent() && !kthread_should_stop())
		schedule_timeout(timeout);
	finish_wait(&lock_wait, &wait);
}

/* held with interrupts off, as every other user takes these locks */
int lock_debug_lock(spinlock_t *lock)
{
	int i;

	for (i = 0; i < LOCK_DEBUG_TRIES; i++) {
		if (spin_trylock_irq(lock))
			return 0;
		msleep(LOCK_DEBUG_WAIT_MS);
	}
	return 1;
}

int lock_debug_sem_lock(struct semaphore *sem)
{
	int i;

	for (i = 0; i < LOCK_DEBUG_TRIES; i++) {
		if (!down_trylock(sem))
			return 0;
		msleep(LOCK_DEBUG_WAIT_MS);
	}
	return 1;
}

int ioctl_list_locks(void)
{
	atomic_inc(&lock_print_count);
	wake_up(&lock_wait);
	return 0;
}

/* read tracking and the in-flight locks of one chunk */
static void lock_debug_chunk(struct cow_session *cs, sector_t c)
{
	struct if_chunk *ic;
	struct rb_wl *rbwl;

	ic = get_and_inc_if(cs, c);

	if (lock_debug_lock(&cs->write_list_lock)) {
		printk(VLK_ERR "could not get write_list_lock for chunk: %llu on session: %d\n",
		       VLK_TAG, (unsigned long long)c, cs->clone_id);
	} else {
		rbwl = rb_serach_wl(&cs->write_locks, c);
		if (rbwl)
			printk(VLK_ERR "found rbwl in locks on session %d for chunk %llu: "
			       "writes(%llu) reads(%llu)\n", VLK_TAG, cs->clone_id,
			       (unsigned long long)c, (unsigned long long)rbwl->writes,
			       (unsigned long long)rbwl->reads);
		rbwl = rb_serach_wl(&cs->write_locked, c);
		if (rbwl)
			printk(VLK_ERR "found rbwl in locked on session %d for chunk %llu: "
			       "writes(%llu) reads(%llu)\n", VLK_TAG, cs->clone_id,
			       (unsigned long long)c, (unsigned long long)rbwl->writes,
			       (unsigned long long)rbwl->reads);
		spin_unlock_irq(&cs->write_list_lock);
	}

	if (!ic)
		return;
	if (lock_debug_sem_lock(&ic->real_lock))
		printk(WD_LOCKED ": LOCKED(ic->real_lock) id(%d), chunk(%llu)\n",
		       VLK_VERSION_BUILD, cs->clone_id, (unsigned long long)c);
	else
		up(&ic->real_lock);
	if (lock_debug_sem_lock(&ic->virt_lock))
		printk(WD_LOCKED ": LOCKED(ic->virt_lock) id(%d), chunk(%llu)\n",
		       VLK_VERSION_BUILD, cs->clone_id, (unsigned long long)c);
	else
		up(&ic->virt_lock);
	put_and_dec_if(cs, ic);
}

static void lock_debug_session(struct cow_session *cs, int full)
{
	struct io_thread_info *ti = cs->thread_info;
	struct io_thread *iot;
	sector_t c;
	int i;

	if (full) {
		for (i = 0; i < MAX_IO_THREADS; i++) {
			iot = ti->io_threads[i];
			if (i && atomic_read(&iot->started) <= 0)
				continue;
			printk(VLK_ERR "vlk_watchdog: io_thread[%d]->pendign_io: %d\n",
			       VLK_TAG, i, atomic_read(&iot->pending_io));
			printk(VLK_ERR "vlk_watchdog: io_thread[%d]->pending_anon_io: %d\n",
			       VLK_TAG, i, atomic_read(&iot->pending_anon_io));
		}
	}

	if (lock_debug_lock(&cs->chunk_lock))
		printk(WD_LOCKED " LOCKED(cs->chunk_lock) id(%d)\n", VLK_VERSION_BUILD, cs->clone_id);
	else
		spin_unlock_irq(&cs->chunk_lock);
	if (lock_debug_lock(&cs->write_list_lock))
		printk(WD_LOCKED " LOCKED(cs->write_list_lock) id(%d)\n", VLK_VERSION_BUILD,
		       cs->clone_id);
	else
		spin_unlock_irq(&cs->write_list_lock);
	if (lock_debug_lock(&ti->io_threads_lock))
		printk(WD_LOCKED " LOCKED(cs->thread_info->io_threads_lock) id(%d)\n",
		       VLK_VERSION_BUILD, cs->clone_id);
	else
		spin_unlock_irq(&ti->io_threads_lock);

	/* a stop must not wait for the rest of a scan held up by a stuck lock */
	for (c = 0; c <= cs->chunk_table.hash_mask && !kthread_should_stop(); c++)
		lock_debug_chunk(cs, c);
}

/*
 * One report.  A full one (on request) starts with its header and prints
 * the worker counters; a quiet one (after the quiet period) prints only
 * the locks it could not get.
 */
static void lock_debug_report(int full)
{
	struct session_node *node;
	LIST_HEAD(sessions);

	if (full) {
		printk(VLK_ERR "-- listing vlk debug info --\n", VLK_TAG);
		printk(VLK_ERR "vlk_watchdog: total_cow_pages: %d\n", VLK_TAG,
		       atomic_read(&total_cow_pages));
		atomic_dec(&lock_print_count);
	}

	if (lock_debug_sem_lock(&session_list_lock)) {
		printk(VLK_ERR "vlk_watchdog: could not get session_list_lock!\n", VLK_TAG);
		return;
	}
	get_all_sessions(&sessions);
	up(&session_list_lock);
	if (list_empty(&sessions))
		return;

	/* the references keep the sessions alive, not the registry lock */
	if (lock_debug_sem_lock(&session_work_lock))
		printk(WD_LOCKED ": LOCKED(session_work_lock) \n", VLK_VERSION_BUILD);
	else
		up(&session_work_lock);
	if (lock_debug_sem_lock(&workLock))
		printk(WD_LOCKED ": LOCKED(workLock) \n", VLK_VERSION_BUILD);
	else
		up(&workLock);
	if (lock_debug_lock(&record_list_lock))
		printk(WD_LOCKED " LOCKED(record_list_lock) \n", VLK_VERSION_BUILD);
	else
		spin_unlock_irq(&record_list_lock);

	list_for_each_entry(node, &sessions, list) {
		if (kthread_should_stop())
			break;
		lock_debug_session(node->cs, full);
	}
	put_cow_sessions(&sessions);
}

int lock_debug_thread(void *data)
{
	int quiet;

	current->flags |= PF_NOFREEZE;
	set_user_nice(current, -20);
	printk(VLK_INFO "vlk_watchdog: started.\n", VLK_TAG);
	complete(&lock_wait_done);

	quiet = 0;
	for (;;) {
		if (!lock_wait_urgent())
			lock_wait_sleep(LOCK_WAIT_QUIET_TICKS / LOCK_WAIT_SLICES);

		if (kthread_should_stop()) {
			printk(VLK_INFO "vlk_watchdog: stopped.\n", VLK_TAG);
			return 0;
		}

		if (atomic_read(&lock_print_count)) {
			lock_debug_report(1);
			continue;
		}
		/* signals came: someone got a lock, all is moving */
		if (atomic_xchg(&lock_wait_count, 0)) {
			quiet = 0;
			continue;
		}
		if (++quiet < LOCK_WAIT_SLICES)
			continue;
		quiet = 0;
		lock_debug_report(0);
	}
}
