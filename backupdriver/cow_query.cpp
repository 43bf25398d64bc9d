/*
 * cow_query.cpp - the session queries of the control device and the
 * hand-over of a session's cow file.
 *
 * Every lookup walks the registry under session_list_lock, which keeps the
 * sessions from going away while they are read; the lock is dropped before
 * the command copies anything back to user space.  Values are those of the
 * moment of the lookup.
 */
#include "backupdriver/cow_query.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/session.h"

#include "kernel/fs/fs.h"
#include "kernel/lib/string.h"

/* a lookup that found nothing */
#define QUERY_NOT_FOUND		255

/*
 * Copies a name up to its NUL, at most size - 1 bytes, and terminates it;
 * bytes past the NUL stay as they were.  Never reads past size bytes of
 * src, so an unterminated name cannot run off its buffer.
 */
static void copy_name(char *dst, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);

	memcpy(dst, src, n);
	dst[n] = '\0';
}

/*
 * Lookups.
 */

/*
 * A start registers its session before it has its id and timings: until
 * then the queries pass it by, and an answer shows the registry as it was
 * before the start or after it, never half way.  Caller holds
 * session_list_lock, under which the start sets them.
 */
static int __session_published(struct cow_session *cs)
{
	return cs->clone_id > 0;
}

/* caller holds session_list_lock */
static struct cow_session *__find_published(int id)
{
	struct cow_session *cs = get_cow_session_by_id(id);

	return cs && __session_published(cs) ? cs : NULL;
}

int ioctl_get_session_list_count(void)
{
	struct cow_session *cs;
	int n = 0;

	vlk_down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (__session_published(cs))
			n++;
	}
	up(&session_list_lock);
	return n;
}

/* caller holds session_list_lock */
static void __fill_session_list(struct session_list *sl, struct cow_session *cs)
{
	unsigned long flags;

	sl->id = cs->clone_id;
	sl->time = cs->snap_info->snap_time;
	spin_lock_irqsave(&cs->pos_lock, flags);
	sl->changed_blocks = cs->pos;
	spin_unlock_irqrestore(&cs->pos_lock, flags);
	sl->block_size = cs->chunk_size;
	sl->sec_get_freez = cs->snap_info->sec_get_freez;
	sl->nsec_get_freez = cs->snap_info->nsec_get_freez;
	sl->sec_froze = cs->snap_info->sec_froze;
	sl->nsec_froze = cs->snap_info->nsec_froze;
	sl->mode = cs->mode;
	sl->error = atomic_read(&cs->error);
}

int ioctl_get_session_list(struct session_list *sl, int size)
{
	struct cow_session *cs;
	int i = 0;

	if (size <= 0)
		return 0;

	vlk_down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (i >= size)
			break;
		if (__session_published(cs))
			__fill_session_list(&sl[i++], cs);
	}
	up(&session_list_lock);
	return 0;
}

int ioctl_get_vlk_device(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	int ret = QUERY_NOT_FOUND;

	vlk_down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (__session_published(cs) &&
		    (int)MAJOR(cs->dev) == ssr->major && (int)MINOR(cs->dev) == ssr->minor) {
			ssr->id = cs->clone_id;
			ret = 0;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

int ioctl_get_real_device_path(struct get_string *gs)
{
	struct cow_session *cs;
	int ret = QUERY_NOT_FOUND;

	vlk_down(&session_list_lock);
	cs = __find_published(gs->id);
	if (cs) {
		copy_name(gs->string, cs->other_info->device_path, sizeof(gs->string));
		ret = 0;
	}
	up(&session_list_lock);
	return ret;
}

int ioctl_get_backing_file(struct get_string *gs)
{
	struct cow_session *cs;
	int ret = QUERY_NOT_FOUND;

	vlk_down(&session_list_lock);
	cs = __find_published(gs->id);
	if (cs) {
		copy_name(gs->string, cs->other_info->backing_file, sizeof(gs->string));
		ret = 0;
	}
	up(&session_list_lock);
	return ret;
}

int ioctl_get_session_error(struct get_string *gs)
{
	struct cow_session *cs;

	vlk_down(&session_list_lock);
	cs = __find_published(gs->id);
	if (cs)
		get_session_error_text(cs, gs->string, SESSION_ERROR_SIZE);
	else
		strncpy(gs->string, "NO ERROR", sizeof(gs->string));
	up(&session_list_lock);
	return 0;
}

/*
 * Check and set under one hold of the lock: a cow file is set only once,
 * and never on a session being stopped, whose stop takes the file under
 * this lock to close it and would leave a later one unreleased.
 */
int ioctl_set_session_file(struct set_cow_file *scf)
{
	struct cow_session *cs;
	struct file *file;
	int ret = 0;

	vlk_down(&session_list_lock);
	cs = __find_published(scf->id);
	if (!cs)
		goto out_unlock;

	if (atomic_read(&cs->sd)) {
		printk(VLK_ERR "could not set cow file on vlk session with id: %d, it is being stopped.\n",
		       VLK_TAG, scf->id);
		ret = 1;
		goto out_unlock;
	}

	if (cs->cow_file) {
		printk(VLK_ERR "cow file already set on vlk session with id: %d.\n",
		       VLK_TAG, scf->id);
		ret = 1;
		goto out_unlock;
	}

	file = fget(scf->fd);
	if (!file) {
		printk(VLK_ERR "could not get file for fd: %d.\n", VLK_TAG, scf->fd);
		ret = 1;
		goto out_unlock;
	}

	/* the session keeps this reference until it stops */
	cs->cow_file = file;
	copy_name(cs->other_info->backing_file, scf->backing_file,
		  sizeof(cs->other_info->backing_file));

out_unlock:
	up(&session_list_lock);
	return ret;
}
