#pragma once
// Bookkeeping shared by the files, character devices and the system calls.

#include <string>

#include "kernel/fs/fs.h"

namespace ksim {

enum file_kind { FILE_HOST, FILE_CHRDEV, FILE_BLKDEV };

struct file_state {
	file_kind kind;
	int hostfd = -1;              // host files: our own dup of the descriptor
	struct inode inode = {};
	struct dentry dentry = {};
	std::string name;             // node name or host path (for the dentry)
	struct module *owner = 0;     // chrdev: the module reference this file holds
	struct block_device *bdev = 0;
	bool opened = false;          // open succeeded: the last fput releases it
	unsigned long long cost_base = 0; // host files: where the file lies on the cost device
};

// A new file of this kind with one reference, its dentry and inode set up.
struct file *file_alloc(file_kind kind);
// Frees a file at shutdown without calling into its driver.
void file_discard(struct file *f);
// FMODE_* of open flags.
unsigned int file_mode_of(int flags);
// Frees a file whose open failed, without releasing it.
void file_free(struct file *f);

// Opens the character device registered as name; 0 with *err set when there
// is none or its open fails.
struct file *chrdev_open_by_name(const char *name, unsigned int flags, int *err);
bool chrdev_exists(const char *name);
void chrdev_reset();

// Boot and shutdown of the file side: faults, devices, leaked files (reported).
void files_boot();
void files_shutdown();

// The operations of block device nodes.
extern const struct file_operations blkdev_node_fops;

} // namespace ksim
