#pragma once
// Files, inodes, file operations and character devices.
//
// A struct file is counted (f_count): fget() takes a reference, fput() drops
// one, and the last fput() calls f_op->release and frees the file.
// Host files (any descriptor of the host process) are wrapped by fget() around
// a dup of the descriptor, so the file survives the user's close; their read
// and write operations move data at the position given to them (pread/pwrite)
// and return the count or a negative errno (-ENOSPC when the file system is
// full). Faults for host files are injected through kernel/fs/hostfile.h.

#include "kernel/types.h"
#include "kernel/sync/atomic.h"

struct module;
struct block_device;
struct super_block;
struct poll_table_struct;
struct vm_area_struct;
struct file;

#include <sys/stat.h> // S_IF* type bits of i_mode, the host's values

#define FMODE_READ  1
#define FMODE_WRITE 2

struct inode {
	umode_t i_mode;              // S_IFREG, S_IFCHR or S_IFBLK
	dev_t i_rdev;                // device number of a device node, else 0
	struct block_device *i_bdev; // block device behind a block node, else 0
	loff_t i_size;
	void *i_private;             // owner's data (the model keeps its host file here)
};

struct dentry {
	struct inode *d_inode;
	struct super_block *d_sb;    // not set for host files and nodes
	const char *d_name;          // last path component (or the node name)
};

// The operations table of 2.6.18, in its declaration order: designated
// initialisers must follow this order.
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, struct dentry *, int);
};

namespace ksim { struct file_state; }

struct file {
	struct dentry *f_dentry;            // 0 only for files made without one (tests)
	const struct file_operations *f_op;
	atomic_t f_count;
	unsigned int f_flags;               // O_* flags of the open
	fmode_t f_mode;                     // FMODE_READ | FMODE_WRITE
	loff_t f_pos;
	void *private_data;                 // the driver's, set by open
	ksim::file_state *f_ksim;           // model bookkeeping (host descriptor, inode)
};

// The file on descriptor fd of the calling process with a new reference, or 0
// when fd names no open file.
struct file *fget(unsigned int fd);
void fput(struct file *file);
static inline struct inode *file_inode(struct file *f)
{
	return f->f_dentry ? f->f_dentry->d_inode : 0;
}

static inline struct block_device *I_BDEV(struct inode *inode)
{
	return inode->i_bdev;
}

struct kstatfs {
	long f_type;
	long f_bsize;   // block size of the counts below
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;   // blocks available to unprivileged users
	u64 f_files;
	u64 f_ffree;
	long f_namelen;
	long f_frsize;
};

// Statistics of the file system holding the dentry's file: 0 or -errno.
int vfs_statfs(struct dentry *dentry, struct kstatfs *buf);

// Character devices. A fixed major returns 0 or -EBUSY when the major is
// taken; major 0 picks a free one and returns it. The device appears as
// "/dev/<name>" for sys_open until unregister_chrdev().
// An open takes a reference on fops->owner (refused with -ENODEV when the
// module is going away); the last release of that file drops it.
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
int unregister_chrdev(unsigned int major, const char *name);
