/*
 * cow_worker.cpp - the I/O worker threads: agent threads that enter through
 * RunIOThread and do all cow file I/O of a session from inside the ioctl,
 * the registry of their thread ids, and what the two supervision commands
 * do.
 */
#include "backupdriver/cow_worker.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"

#include "kernel/fs/fs.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/wait.h"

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

/*
 * Thread properties of a worker.  The signal table belongs to the whole
 * agent process: from here on none of its threads can be interrupted out
 * of the driver by a stray signal.  SIGKILL keeps its default: the kernel
 * drops a signal whose handler says ignore, SIGKILL too, and an agent that
 * could not be killed would keep its sessions forever.
 */
void adjust_thread_properites(int id, int thread_id)
{
	struct task_struct *tsk = current;
	struct sighand_struct *sh = tsk->sighand;
	unsigned long flags;
	int i;

	tsk->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;

	task_lock(tsk);
	snprintf(tsk->comm, sizeof(tsk->comm), "vlk_io/%d/%d", id, thread_id);
	task_unlock(tsk);

	set_user_nice(tsk, 0);

	if (sh) {
		spin_lock_irqsave(&sh->siglock, flags);
		for (i = 0; i < _NSIG; i++) {
			if (i + 1 != SIGKILL)
				sh->action[i].sa.sa_handler = SIG_IGN;
		}
		spin_unlock_irqrestore(&sh->siglock, flags);
	}
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

int statfs(struct file *file, struct kstatfs *st)
{
	if (!file || !file->f_dentry)
		return 1;
	return vfs_statfs(file->f_dentry, st) ? 1 : 0;
}

void do_ic_io(struct cow_session *cs, struct if_chunk *ic,
	      struct user_buffer *ub, struct file *file)
{
	list_del_init(&ic->submit_list);

	vlk_down(&ic->virt_lock);
	do_file_io(cs, ub, ic, file);
	/* snapshot reads now find the data in the cow file */
	atomic_inc(&ic->processed);
	up(&ic->virt_lock);

	put_and_dec_if(cs, ic);
}

static long max_long(long a, long b)
{
	return a > b ? a : b;
}

/* wake test: a batch is due, snapshot io waits, or the session winds down */
static int worker_has_work(struct cow_session *cs, struct io_thread *t)
{
	struct io_thread_info *info = cs->thread_info;

	return worker_batch_due(info, t) ||
	       atomic_read(&t->pending_anon_io) > 0 ||
	       atomic_read(&info->io_threads_stop) > 0 ||
	       atomic_read(&cs->error) != 0 ||
	       atomic_read(&cs->close_files) != 0;
}

static void worker_wait(struct cow_session *cs, struct io_thread *t)
{
	long timeout = COW_IO_IDLE_TIMEOUT;
	DEFINE_WAIT(wait);

	/* re-arm only off the queue: prepare_to_wait writes the entry unlocked */
	for (;;) {
		prepare_to_wait(&t->io_wait, &wait, TASK_INTERRUPTIBLE);
		if (worker_has_work(cs, t) || signal_pending(current) || !timeout)
			break;
		timeout = schedule_timeout(timeout);
		finish_wait(&t->io_wait, &wait);
	}
	finish_wait(&t->io_wait, &wait);
}

/* the file system holding the cow file must keep bfree blocks available */
static void worker_check_quota(struct cow_session *cs, struct io_thread *t,
			       struct file *file, struct kstatfs *st)
{
	if (atomic_read(&t->pending_io) <= (long)zq_max_chunk_buffer || !file)
		return;
	if (statfs(file, st))
		return;
	if ((unsigned long long)st->f_bavail < cs->bfree) {
		printk(VLK_ERR "user specified quota reached, velk session vlk%d ending.\n",
		       VLK_TAG, cs->clone_id);
		invalidate_session(cs, "USER QUOTA REACHED");
	}
}

/*
 * Ordinary chunks first, but give way to waiting snapshot io once the
 * backlog is below the share; then snapshot io, but not for long while
 * preserved pages pile up in memory.
 */
static void worker_passes(struct cow_session *cs, struct io_thread *t,
			  struct list_head *local, struct user_buffer *ub,
			  struct file *file)
{
	struct io_thread_info *info = cs->thread_info;
	struct if_chunk *ic, *tmp;
	long share, done;

	done = 0;
	list_for_each_entry_safe(ic, tmp, local, submit_list) {
		if (ic->anon == 1)
			continue;
		share = worker_share(info);
		if (atomic_read(&t->pending_anon_io) > 0 && done >= 1 &&
		    atomic_read(&t->pending_io) < share)
			break;
		if (atomic_read(&t->pending_anon_io) > 100 &&
		    done >= max_long(share / 10, 1))
			break;
		do_ic_io(cs, ic, ub, file);
		atomic_dec(&t->pending_io);
		done++;
	}

	done = 0;
	list_for_each_entry_safe(ic, tmp, local, submit_list) {
		if (ic->anon == 0)
			continue;
		share = worker_share(info);
		if (atomic_read(&t->pending_io) > max_long(share / 2, 1) && done > 15)
			break;
		if (atomic_read(&t->pending_io) > max_long(share, 1) && done > 1)
			break;
		do_ic_io(cs, ic, ub, file);
		atomic_dec(&t->pending_anon_io);
		done++;
	}
}

/*
 * session_work_lock keeps the request paths from making new in-flight
 * chunks while we decide that nothing of the session is left.
 */
static int worker_may_end(struct cow_session *cs, struct io_thread *t)
{
	int end;

	cond_resched();
	down(&session_work_lock);
	end = atomic_read(&t->pending_io) == 0 &&
	      atomic_read(&t->pending_anon_io) == 0 &&
	      atomic_read(&cs->fc_count) == 0 &&
	      atomic_read(&cs->copies_pending) == 0;
	up(&session_work_lock);
	return end;
}

void runIOThread(struct zq_thread_info zti)
{
	struct cow_session *cs;
	struct io_thread_info *info;
	struct io_thread *t;
	struct file *file;
	struct user_buffer ub;
	struct kstatfs st;
	unsigned long flags;
	int thread_id;
	LIST_HEAD(local_copy_list);

	if (add_cow_thread()) {
		printk(VLK_ERR "could not add threaad!\n", VLK_TAG);
		remove_cow_thread();
		return;
	}

	vlk_down(&workLock);
	cs = get_cow_session_by_id(zti.session_id);
	if (!cs) {
		up(&workLock);
		printk(VLK_ERR "started new thread without a session, thread exiting.\n",
		       VLK_TAG);
		remove_cow_thread();
		return;
	}
	/* stop waits for this reference, so it waits for us to end */
	inc_users(cs);
	up(&workLock);

	info = cs->thread_info;
	spin_lock_irqsave(&info->io_threads_lock, flags);
	if (atomic_read(&info->io_threads_started) > MAX_IO_THREADS - 1) {
		spin_unlock_irqrestore(&info->io_threads_lock, flags);
		/* the caller still learns that it arrived */
		complete(&info->io_thread_done);
		dec_users(cs);
		remove_cow_thread();
		return;
	}
	thread_id = atomic_inc_return(&info->io_threads_started) - 1;
	t = info->io_threads[thread_id];
	atomic_set(&t->started, 1);
	spin_unlock_irqrestore(&info->io_threads_lock, flags);

	memset(&ub, 0, sizeof(ub));
	ub.addr = zti.user_addr;
	ub.size = zti.buffer_size;

	file = fget((unsigned int)zti.file_fd);
	if (!file) {
		printk(VLK_ERR "COW Thread (%d) could not get file handel.\n",
		       VLK_TAG, zti.id);
		printk(VLK_ERR "Didsabling vlk session (%d) due to file error.\n",
		       VLK_TAG, cs->clone_id);
		/* we stay to fail our queue, and end once the session is empty */
		invalidate_session(cs, "FILE ERROR");
	}

	adjust_thread_properites(cs->clone_id, thread_id);
	complete(&info->io_thread_done);
	printk(VLK_INFO "vlk_io: Thread(%d) with user space address %p + %d\n",
	       VLK_TAG, thread_id, (void *)zti.user_addr, zti.buffer_size);

	for (;;) {
		worker_wait(cs, t);
		/*
		 * Only SIGKILL still reaches the process: its agent is going
		 * and nobody will serve this slot; fail the session, then end
		 * as a failed session's worker does.
		 */
		if (signal_pending(current) && !is_error(cs)) {
			printk(VLK_ERR "COW Thread (%d) killed, velk session vlk%d ending.\n",
			       VLK_TAG, zti.id, cs->clone_id);
			invalidate_session(cs, "THREAD KILLED");
		}
		worker_check_quota(cs, t, file, &st);

		spin_lock_irqsave(&info->io_threads_lock, flags);
		list_splice_tail_init(&t->io_list, &local_copy_list);
		spin_unlock_irqrestore(&info->io_threads_lock, flags);

		worker_passes(cs, t, &local_copy_list, &ub, file);

		/* still runnable: only lets others in */
		schedule_timeout(1000);

		if (!atomic_read(&info->io_threads_stop) && !is_error(cs))
			continue;
		if (worker_may_end(cs, t))
			break;
		schedule_timeout(100);
	}

	/* a dirty user buffer is not written back */
	if (file)
		kernel_close_file(file);
	dec_users(cs);
	remove_cow_thread();
}

int ioctl_thread_wait_timeout(int id)
{
	struct cow_session *cs;
	unsigned long left;

	vlk_down(&workLock);
	cs = get_cow_session_by_id(id);
	if (cs)
		inc_users(cs);
	up(&workLock);
	if (!cs)
		return -1;

	left = wait_for_completion_timeout(&cs->thread_info->io_thread_done,
					   COW_THREAD_WAIT_TIMEOUT);
	if (!left)
		printk(VLK_ERR "Backing thread for session %d did not start after %d msecs!\n",
		       VLK_TAG, id, COW_THREAD_WAIT_TIMEOUT);
	dec_users(cs);
	return left ? 0 : -1;
}

void runIOCleanup(struct cow_session *cs)
{
	struct io_thread_info *info = cs->thread_info;
	struct if_chunk *ic, *tmp;
	unsigned long flags;
	int i;

	for (i = 0; i < MAX_IO_THREADS; i++) {
		struct io_thread *t = info->io_threads[i];
		LIST_HEAD(detached);

		spin_lock_irqsave(&info->io_threads_lock, flags);
		list_splice_tail_init(&t->io_list, &detached);
		spin_unlock_irqrestore(&info->io_threads_lock, flags);

		list_for_each_entry_safe(ic, tmp, &detached, submit_list) {
			list_del_init(&ic->submit_list);
			vlk_down(&ic->virt_lock);
			cleanup_ic(ic, cs);
			up(&ic->virt_lock);
			put_and_dec_if(cs, ic);
		}
	}
}

int ioctl_no_thread_shutdown(int id)
{
	struct cow_session *cs;
	int shut = 0;

	vlk_down(&workLock);
	cs = get_cow_session_by_id(id);
	if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
		invalidate_session(cs, "NO THREADS");
		printk(VLK_ERR "velk session vlk%d had no threads running, shutting down!\n",
		       VLK_TAG, cs->clone_id);
		runIOCleanup(cs);
		shut = 1;
	}
	up(&workLock);
	return shut;
}
