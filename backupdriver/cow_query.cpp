/*
 * cow_query.cpp - the session queries of the control device and the
 * hand-over of a session's cow file.
 *
 * Every lookup walks the registry under session_list_lock, which keeps the
 * sessions from going away while they are read; the lock is dropped before
 * anything is copied back to user space.  Values are those of the moment
 * of the lookup.
 */
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

#include "kernel/lib/string.h"
#include "kernel/uaccess/uaccess.h"

#define STR_NOMEM	VLK_ERR "Could not allocate string.\n"
#define STR_NOCOPY_IN	VLK_ERR "Could not copy string request from user space.\n"
#define STR_NOCOPY_OUT	VLK_ERR "Could not copy string erquest to user space.\n"
#define SL_NOMEM	VLK_ERR "Could not allocate session list.\n"
#define SL_NOCOPY_IN	VLK_ERR "Could not copy session list requset from user space.\n"
#define SL_NOCOPY_OUT	VLK_ERR "Could not copy session list to user space.\n"
#define SCF_NOMEM	VLK_ERR "Could not allocate set file request.\n"
#define SCF_NOCOPY_IN	VLK_ERR "Could not copy set file requset from user space.\n"

/* a lookup that found nothing */
#define QUERY_NOT_FOUND		255

/*
 * The largest block the general allocator of the target kernel hands out.
 * A caller's list size beyond it fails as the allocation it could not be.
 */
#define SESSION_LIST_MAX_BYTES	(128 * 1024)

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

/*
 * Command handlers.
 */

int handle_ioctlGetVKListCount(unsigned long arg)
{
	int count = ioctl_get_session_list_count();

	return put_user_record(arg, &count, sizeof(count), NULL);
}

int handle_ioctlGetVKList2(unsigned long arg)
{
	struct session_list_request slr;
	struct session_list *sl;
	size_t len;
	int ret;

	memset(&slr, 0, sizeof(slr));
	if (copy_from_user(&slr, (const void __user *)arg, sizeof(slr))) {
		printk(SL_NOCOPY_IN, VLK_TAG);
		return -1;
	}
	if (slr.size < 0 || (size_t)slr.size > SESSION_LIST_MAX_BYTES / sizeof(*sl)) {
		printk(SL_NOMEM, VLK_TAG);
		return -1;
	}
	if (slr.size == 0)
		return 0;

	len = (size_t)slr.size * sizeof(*sl);
	sl = (struct session_list *)kmalloc(len, GFP_KERNEL);
	if (!sl) {
		printk(SL_NOMEM, VLK_TAG);
		return -1;
	}
	memset(sl, 0, len);

	ioctl_get_session_list(sl, slr.size);

	/* filled entries, then zeroed ones: the caller's whole array */
	ret = put_user_record((unsigned long)slr.sl, sl, len, NULL);
	kfree(sl);
	return ret;
}

/* entries past the last session go back as the caller sent them */
int handle_ioctlGetVKList(unsigned long arg)
{
	size_t len = VLK_SESSION_LIST_MAX * sizeof(struct session_list);
	struct session_list *sl;
	int ret;

	sl = (struct session_list *)kmalloc(len, GFP_KERNEL);
	if (!sl) {
		printk(SL_NOMEM, VLK_TAG);
		return -1;
	}
	memset(sl, 0, len);
	if (copy_from_user(sl, (const void __user *)arg, len)) {
		kfree(sl);
		return -1;
	}

	ioctl_get_session_list(sl, VLK_SESSION_LIST_MAX);

	ret = put_user_record(arg, sl, len, SL_NOCOPY_OUT);
	kfree(sl);
	return ret;
}

/* nothing is written back when no session is on the device */
int handle_ioctlGetVKDev(unsigned long arg)
{
	struct snap_shot_request *req;
	int ret;

	req = get_snap_request(arg);
	if (!req)
		return -1;

	ret = -1;
	if (!ioctl_get_vlk_device(req))
		ret = put_snap_request(arg, req);
	kfree(req);
	return ret;
}

/* the record goes back in every case; unknown ids come back as sent */
static int handle_string_query(unsigned long arg, int (*query)(struct get_string *gs))
{
	struct get_string *gs;
	int found;
	int ret;

	gs = (struct get_string *)get_user_record(arg, sizeof(*gs), STR_NOMEM, STR_NOCOPY_IN);
	if (!gs)
		return -1;

	found = query(gs);
	ret = put_user_record(arg, gs, sizeof(*gs), STR_NOCOPY_OUT);
	kfree(gs);
	if (ret)
		return -1;
	return found ? -1 : 0;
}

int handle_ioctlGetDevPath(unsigned long arg)
{
	return handle_string_query(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg)
{
	return handle_string_query(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg)
{
	return handle_string_query(arg, ioctl_get_session_error);
}

int handle_SetCowFile(unsigned long arg)
{
	struct set_cow_file *scf;
	int ret;

	scf = (struct set_cow_file *)get_user_record(arg, sizeof(*scf), SCF_NOMEM, SCF_NOCOPY_IN);
	if (!scf)
		return 1;

	ret = ioctl_set_session_file(scf);
	kfree(scf);
	return ret;
}
