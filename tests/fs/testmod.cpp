// Test module: a character device whose operations count their calls.

#include "kernel/errno.h"
#include "kernel/fs/fs.h"
#include "kernel/module/module.h"
#include "tests/fs/testmod.h"

// Provides the fstest character device as a loadable module whose operations count their calls in
// this global, which tests read and set directly. Loading clears it and registers the operations
// with the module as owner; unloading unregisters them. Counts can therefore be read after rmmod,
// until the next load.
fstest_counts fstest;

static int fstest_open(struct inode *inode, struct file *file)
{
	// Returned as it stands, so it must be a negative errno. A refused open is not counted.
	if (fstest.open_error)
		return fstest.open_error;
	// Atomic, so that opens from several threads are not lost.
	__atomic_add_fetch(&fstest.opens, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static int fstest_release(struct inode *inode, struct file *file)
{
	__atomic_add_fetch(&fstest.releases, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static ssize_t fstest_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	fstest.reads++;
	*pos += 1;
	return 0;
}

static ssize_t fstest_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	fstest.writes++;
	*pos += (loff_t)count;
	return (ssize_t)count;
}

static long fstest_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	__atomic_add_fetch(&fstest.ioctls, 1, __ATOMIC_SEQ_CST);
	if (cmd == FSTEST_RETURN)
		return (long)arg;
	return -ENOTTY;
}

static struct file_operations fstest_fops = {
	.owner = 0,
	.read = fstest_read,
	.write = fstest_write,
	.unlocked_ioctl = fstest_ioctl,
	.open = fstest_open,
	.release = fstest_release,
};

static int fstest_init(void)
{
	fstest = {};
	// Set before registering, so that the first open already finds the module to hold.
	fstest_fops.owner = THIS_MODULE;
	return register_chrdev(FSTEST_MAJOR, FSTEST_NAME, &fstest_fops);
}

static void fstest_exit(void)
{
	unregister_chrdev(FSTEST_MAJOR, FSTEST_NAME);
}

module_init(fstest_init);
module_exit(fstest_exit);
