/*
 * cow_ioctl.cpp - the control device: file operations, the command
 * dispatcher and the command handlers.
 *
 * The handlers alone copy the control records in and out of user memory;
 * what they call below works on kernel copies.  Every record is taken into
 * a zeroed kernel copy as a whole; nothing is done with a partial copy.
 * Records that go back to user space go back whole, also when the work
 * failed.
 */
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_main.h"
#include "backupdriver/cow_query.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_worker.h"
#include "backupdriver/session_cts.h"
#include "backupdriver/session_start.h"
#include "backupdriver/vlkdriver.h"

#include "kernel/fs/fs.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/uaccess/uaccess.h"

#define STR_NOMEM	VLK_ERR "Could not allocate string.\n"
#define STR_NOCOPY_IN	VLK_ERR "Could not copy string request from user space.\n"
#define STR_NOCOPY_OUT	VLK_ERR "Could not copy string erquest to user space.\n"
#define SL_NOMEM	VLK_ERR "Could not allocate session list.\n"
#define SL_NOCOPY_IN	VLK_ERR "Could not copy session list requset from user space.\n"
#define SL_NOCOPY_OUT	VLK_ERR "Could not copy session list to user space.\n"
#define SCF_NOMEM	VLK_ERR "Could not allocate set file request.\n"
#define SCF_NOCOPY_IN	VLK_ERR "Could not copy set file requset from user space.\n"
#define CRR_NOMEM	VLK_ERR "Could not allocate cru.\n"
#define CRR_NOCOPY_IN	VLK_ERR "Could not copy request from user space."
#define CRR_NOCOPY_OUT	VLK_ERR "Failed to copy crr to user space, change tracking is now being disabled.\n"
#define CRU_NOCOPY_OUT	VLK_ERR "failed to copy cru to user space, change tracking is now being disabled.\n"

/*
 * The largest block the general allocator of the target kernel hands out.
 * A caller's list size beyond it fails as the allocation it could not be.
 */
#define SESSION_LIST_MAX_BYTES	(128 * 1024)

/*
 * File operations.  The device keeps no per-handle state.
 */

int cow_open(struct inode *inode, struct file *file)
{
	atomic_inc(&users);
	return 0;
}

/* the last close drops what nobody is left to collect */
int cow_release(struct inode *inode, struct file *file)
{
	if (atomic_dec_and_test(&users)) {
		clear_all_cts();
		safe_flush_changed_records();
	}
	return 0;
}

ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return 0;
}

ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return 0;
}

unsigned int cow_poll(struct file *file, struct poll_table_struct *wait)
{
	return 0;
}

int cow_mmap(struct file *file, struct vm_area_struct *vma)
{
	return 0;
}

struct file_operations cow_file_opts = {
	.owner = NULL,		/* set at load, before registration */
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.unlocked_ioctl = cow_ioctl_unlocked,
	.mmap = cow_mmap,
	.open = cow_open,
	.release = cow_release,
};

long cow_ioctl_unlocked(struct file *file, unsigned int command, unsigned long arg)
{
	return cow_ioctl(NULL, file, command, arg);
}

/* whole values: a right number with another size field is no command */
int cow_ioctl(struct inode *inode, struct file *file, unsigned int command, unsigned long arg)
{
	switch (command) {
	case VLK_START_VK:
		return handle_ioctlStartVK(arg);
	case VLK_STOP_VK:
		return handle_ioctlStopVK(arg);
	case VLK_GET_VK_LIST:
		return handle_ioctlGetVKList(arg);
	case VLK_GET_VK_DEV:
		return handle_ioctlGetVKDev(arg);
	case VLK_GET_DEV_PATH:
		return handle_ioctlGetDevPath(arg);
	case VLK_GET_BACKING_FILE:
		return handle_ioctlGetBackingFile(arg);
	case VLK_GET_SESSION_ERROR:
		return handle_ioctlGetSessionError(arg);
	case VLK_GET_CHANGED_RECORDS:
		return handle_ioctlGetChangedRecords(arg);
	case VLK_UNBLOCK_CHANGE_RECORDS:
		return handle_ioctlUnblockChangeRecords(arg);
	case VLK_LIST_LOKCS:
		return handle_ioctlListLokcs(arg);
	case VLK_GET_VERSION:
		return handle_ioctlGetVersion(arg);
	case VLK_GET_VK_LIST2:
		return handle_ioctlGetVKList2(arg);
	case VLK_GET_VK_LIST_COUNT:
		return handle_ioctlGetVKListCount(arg);
	case VLK_UNLOAD:
		return handle_ioctlUnload(arg);
	case VLK_ERROR_CTS:
		return handle_ioctlErrorCTS(arg);
	case VLK_SET_COW_FILE:
		return handle_SetCowFile(arg);
	case VLK_START_VK2:
		return handle_ioctlStartVK2(arg);
	case VLK_RUN_IO_THREAD:
		return handel_RunIOThread(arg);
	case VLK_THREAD_WAIT_TIMEOUT:
		return handle_ioctlThreadWaitTimeout(arg);
	case VLK_NO_THREAD_SHUTDOWN:
		return handle_ioctlNoThreadShutdown(arg);
	case VLK_GET_CHANGED_RECORDS_V2:
		return handle_ioctlGetChangedRecordsV2(arg);
	}
	printk(VLK_ERR "ioctl command not found.\n", VLK_TAG);
	return -1;
}

/*
 * Record transfer.
 */

/* a zeroed kernel copy of the whole record, or none (messages may be null) */
static void *get_user_record(unsigned long arg, size_t size, const char *nomem_msg,
			     const char *nocopy_msg)
{
	void *rec;

	rec = kmalloc(size, GFP_KERNEL);
	if (!rec) {
		if (nomem_msg)
			printk(nomem_msg, VLK_TAG);
		return NULL;
	}
	memset(rec, 0, size);
	if (copy_from_user(rec, (const void __user *)arg, size)) {
		if (nocopy_msg)
			printk(nocopy_msg, VLK_TAG);
		kfree(rec);
		return NULL;
	}
	return rec;
}

/* 0, or -1 when the whole record could not be copied out */
static int put_user_record(unsigned long arg, const void *rec, size_t size, const char *msg)
{
	if (copy_to_user((void __user *)arg, rec, size)) {
		if (msg)
			printk(msg, VLK_TAG);
		return -1;
	}
	return 0;
}

/* the snapshot request every session command takes, by the same rules */
static struct snap_shot_request *get_snap_request(unsigned long arg)
{
	return (struct snap_shot_request *)get_user_record(arg, sizeof(struct snap_shot_request),
		VLK_ERR "Could not allocate kernel snapshot request.\n",
		VLK_ERR "Could not copy snapshot request from user space.\n");
}

static int put_snap_request(unsigned long arg, const struct snap_shot_request *req)
{
	return put_user_record(arg, req, sizeof(*req),
			       VLK_ERR "Could not copy snapshot request to user space.\n");
}

/*
 * Module and sessions.
 */

void ioctl_get_version(struct version_info *vi)
{
	vi->major = VLK_VERSION_MAJOR;
	vi->minor = VLK_VERSION_MINOR;
	vi->maint = VLK_VERSION_MAINT;
	vi->build = VLK_VERSION_BUILD;
}

int handle_ioctlGetVersion(unsigned long arg)
{
	struct version_info vi;

	memset(&vi, 0, sizeof(vi));
	ioctl_get_version(&vi);
	return put_user_record(arg, &vi, sizeof(vi),
			       VLK_ERR "Could not copy version info to user space.\n");
}

/* the record is not even read: old tools must not start anything */
int handle_ioctlStartVK(unsigned long arg)
{
	printk(VLK_ERR "The velk or mox-agent making this snapshot request is out of date. "
	       "Please update to the latest version.\n", VLK_TAG);
	return VLK_OBSOLETE_START;
}

/* the module stays loaded, refusing new sessions */
int handle_ioctlUnload(unsigned long arg)
{
	return vlk_unload() ? -1 : 0;
}

int handle_ioctlStartVK2(unsigned long arg)
{
	struct snap_shot_request *ssr;
	struct cow_session *cs;
	int ret;

	ssr = get_snap_request(arg);
	if (!ssr)
		return -1;

	cs = ioctl_start_vlk_session(ssr);
	ssr->active_sessions = atomic_read(&session_count);

	if (put_snap_request(arg, ssr)) {
		/* nobody learnt the id: take the session down again */
		if (cs)
			ioctl_stop_vlk_session(ssr);
		kfree(ssr);
		return -1;
	}
	ret = cs ? 0 : -1;
	kfree(ssr);
	return ret;
}

int handle_ioctlStopVK(unsigned long arg)
{
	struct snap_shot_request *ssr;
	int result;

	ssr = get_snap_request(arg);
	if (!ssr)
		return -1;

	result = ioctl_stop_vlk_session(ssr);
	ssr->active_sessions = atomic_read(&session_count);

	if (put_user_record(arg, ssr, sizeof(*ssr), NULL)) {
		kfree(ssr);
		return -1;
	}
	kfree(ssr);
	return result ? -1 : 0;
}

/*
 * Queries.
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

/*
 * Change records.
 */

/* one piece for the whole array; none for size 0 */
static void *alloc_cru(int size, size_t entry_size, int *failed)
{
	void *cru;

	*failed = 0;
	if (size == 0)
		return NULL;
	if (size < 0) {
		*failed = 1;
		return NULL;
	}
	cru = kmalloc((size_t)size * entry_size, GFP_KERNEL);
	if (!cru) {
		*failed = 1;
		return NULL;
	}
	memset(cru, 0, (size_t)size * entry_size);
	return cru;
}

/*
 * The records taken are gone once the copy-out fails: the changes user
 * space holds are incomplete, so tracking is disabled as the message says.
 * Only an answer that arrived reports the losses it carried.
 */
static int put_changed_records(unsigned long arg, const void *crr, size_t crr_size,
			       void __user *ucru, const void *cru, size_t cru_size, int taken,
			       int losses)
{
	if (copy_to_user((void __user *)arg, crr, crr_size)) {
		printk(CRR_NOCOPY_OUT, VLK_TAG);
		goto out_lost;
	}
	if (cru_size && copy_to_user(ucru, cru, cru_size)) {
		printk(CRU_NOCOPY_OUT, VLK_TAG);
		goto out_lost;
	}
	cts_losses_reported(losses);
	return taken;

out_lost:
	if (taken > 0)
		error_all_cts();
	return -1;
}

/*
 * Both versions: the two requests are one layout but for the type of cru
 * (vlkdriver.h checks it), so one copy serves either; the records handed
 * out differ in size.
 */
static int get_changed_records(unsigned long arg, int v2)
{
	struct change_recrod_request_v2 crr;
	size_t entry = v2 ? sizeof(struct change_record_usr_v2) : sizeof(struct change_record_usr);
	void *cru;
	int failed, n, losses;

	memset(&crr, 0, sizeof(crr));
	if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
		printk(CRR_NOCOPY_IN, VLK_TAG);
		return -1;
	}
	cru = alloc_cru(crr.size, entry, &failed);
	if (failed) {
		printk(CRR_NOMEM, VLK_TAG);
		return -1;
	}

	n = take_changed_records(crr.size, &crr.tracking, &crr.inqueue,
				 v2 ? NULL : (struct change_record_usr *)cru,
				 v2 ? (struct change_record_usr_v2 *)cru : NULL, &losses);
	n = put_changed_records(arg, &crr, sizeof(crr), crr.cru, cru,
				crr.size > 0 ? (size_t)crr.size * entry : 0, n, losses);
	kfree(cru);
	return n;
}

int handle_ioctlGetChangedRecords(unsigned long arg)
{
	return get_changed_records(arg, 0);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
	return get_changed_records(arg, 1);
}

int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
	release_record_readers();
	return 0;
}

/*
 * Workers, watchdog, change tracking.
 */

int handel_RunIOThread(unsigned long arg)
{
	struct zq_thread_info zti;

	memset(&zti, 0, sizeof(zti));
	if (copy_from_user(&zti, (const void __user *)arg, sizeof(zti))) {
		printk(VLK_ERR "Could not get session ID from user space.\n", VLK_TAG);
		return 1;
	}
	if (zti.buffer_size < COW_MIN_BUFFER_SIZE) {
		printk(VLK_ERR "COW Thread (%d) buffer of %d bytes is smaller than %d bytes, thread exiting.\n",
		       VLK_TAG, zti.id, zti.buffer_size, COW_MIN_BUFFER_SIZE);
		return 1;
	}

	runIOThread(zti);
	return 0;
}

int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
	struct snap_shot_request *req;
	int ret;

	req = get_snap_request(arg);
	if (!req)
		return -1;

	ret = ioctl_thread_wait_timeout(req->id);
	kfree(req);
	return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg)
{
	struct snap_shot_request *req;

	req = get_snap_request(arg);
	if (!req)
		return -1;

	if (ioctl_no_thread_shutdown(req->id)) {
		/* a worker arriving meanwhile finds the session failed and leaves */
		ioctl_stop_vlk_session(req);
		kfree(req);
		return -1;
	}
	kfree(req);
	return 0;
}

int handle_ioctlListLokcs(unsigned long arg)
{
	return ioctl_list_locks();
}

int handle_ioctlErrorCTS(unsigned long arg)
{
	error_all_cts();
	return 0;
}
