/*
 * cow_ioctl.h - the control device: its file operations and the command
 * handlers, one per command value of vlkdriver.h.  A handler takes the
 * command's record from user memory and gives it back; nothing under it
 * touches user memory for a control record.
 */
#ifndef VLK_COW_IOCTL_H
#define VLK_COW_IOCTL_H

#include "kernel/types.h"
#include "kernel/fs/fs.h"

#include "backupdriver/vlkdriver.h"

struct poll_table_struct;
struct vm_area_struct;

/* result of the obsolete start command */
#define VLK_OBSOLETE_START	-255

extern struct file_operations cow_file_opts;

int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
int cow_ioctl(struct inode *inode, struct file *file, unsigned int command, unsigned long arg);
long cow_ioctl_unlocked(struct file *file, unsigned int command, unsigned long arg);

int handle_ioctlStartVK(unsigned long arg);
int handle_ioctlStopVK(unsigned long arg);
int handle_ioctlGetVKList(unsigned long arg);
int handle_ioctlGetVKDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlGetVKList2(unsigned long arg);
int handle_ioctlGetVKListCount(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int handle_ioctlStartVK2(unsigned long arg);
int handel_RunIOThread(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);

void ioctl_get_version(struct version_info *vi);

#endif /* VLK_COW_IOCTL_H */
