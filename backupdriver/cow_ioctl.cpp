/*
 * cow_ioctl.cpp - the control device: file operations, the command
 * dispatcher and the command handlers with their record transfers.
 *
 * Every record is taken into a zeroed kernel copy as a whole; nothing is
 * done with a partial copy.  Records that go back to user space go back
 * whole, also when the work failed.
 */
#include "backupdriver/cow.h"
#include "backupdriver/mrf.h"

#include "kernel/lib/string.h"
#include "kernel/uaccess/uaccess.h"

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

void *get_user_record(unsigned long arg, size_t size, const char *nomem_msg,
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

int put_user_record(unsigned long arg, const void *rec, size_t size, const char *msg)
{
	if (copy_to_user((void __user *)arg, rec, size)) {
		if (msg)
			printk(msg, VLK_TAG);
		return -1;
	}
	return 0;
}

struct snap_shot_request *get_snap_request(unsigned long arg)
{
	return (struct snap_shot_request *)get_user_record(arg, sizeof(struct snap_shot_request),
		VLK_ERR "Could not allocate kernel snapshot request.\n",
		VLK_ERR "Could not copy snapshot request from user space.\n");
}

int put_snap_request(unsigned long arg, const struct snap_shot_request *req)
{
	return put_user_record(arg, req, sizeof(*req),
			       VLK_ERR "Could not copy snapshot request to user space.\n");
}

/*
 * Commands of this file's own concern.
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
