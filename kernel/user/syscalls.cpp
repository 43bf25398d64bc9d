// The system-call surface: device nodes under /dev, host files elsewhere.

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "kernel/block/bdev.h"
#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/fs/fs.h"
#include "kernel/host/host.h"
#include "kernel/fs/internal.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/task_host.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

#include "kernel/debug/stack.h"

namespace ksim {
namespace {

// Sends each open, close, ioctl, poll, read and write either to a model device node or to the
// host, depending on whether the path or descriptor names a node. Opening a node builds a file and
// files it in node_fds under a reserved host number, together with the opening process. Later
// calls look the number up under fd_lock, take a reference, run the file operation with the lock
// released and drop the reference. Errors travel as negative errno values and become -1 with errno
// set through fail.
struct node_fd {
	ksim::process *owner;
	struct file *file;
};

// Node descriptors by their reserved host descriptor number. The lock also
// covers reserving and giving back those numbers, so a number is never
// found here and free on the host at the same time.
host::mutex fd_lock;
std::map<int, node_fd> node_fds;

ksim::process *self()
{
	return ksim::current_process();
}

// Host device files that may be opened through /dev; every other single name
// there is a model node or nothing, never a real host device.
bool host_dev_allowed(const char *name)
{
	static const char *const allowed[] = {"null", "zero", "full", "urandom"};
	for (const char *a : allowed)
		if (!strcmp(name, a))
			return true;
	// Names with a slash go to the host, except those under block/: "shm/x" is a host path, while
	// "block/8:1" and plain "sda1" are looked up in the model.
	return strchr(name, '/') != 0 && strncmp(name, "block/", 6);
}

// "block/<major>:<minor>" names a block device by number: it reaches a
// device that is still held open after its disk was deleted, as a stale
// node would.
dev_t block_dev_by_number(const char *name)
{
	unsigned int major, minor;
	char end;
	// The trailing %c catches leftover text: "8:1" converts two fields and is accepted, "8:1x"
	// converts three and is refused. Zero tells the caller to try the string as a node name
	// instead.
	if (strncmp(name, "block/", 6) || sscanf(name + 6, "%u:%u%c", &major, &minor, &end) != 2)
		return 0;
	return MKDEV(major, minor);
}

struct file *blkdev_open_by_name(const char *name, unsigned int flags, int *err)
{
	dev_t dev = block_dev_by_number(name);
	if (!dev)
		dev = ksim::find_block_node(name);
	struct block_device *bdev = dev ? bdget(dev) : 0;
	if (!bdev) {
		*err = -ENOENT;
		return 0;
	}
	struct file *f = file_alloc(FILE_BLKDEV);
	file_state *st = f->f_ksim;
	st->name = name;
	st->bdev = bdev;
	st->inode.i_mode = S_IFBLK;
	st->inode.i_bdev = bdev;
	st->inode.i_rdev = bdev->bd_dev;
	// d_name points into st->name, so that string must not be changed while the file lives.
	st->dentry.d_name = st->name.c_str();
	f->f_op = &blkdev_node_fops;
	f->f_flags = flags;
	f->f_mode = file_mode_of((int)flags);
	int r = ksim::blkdev_get(bdev, &st->inode, f);
	if (r) {
		file_free(f);
		*err = r;
		return 0;
	}
	// Set only once blkdev_get has succeeded; the failure path above frees the file with the flag
	// still unset.
	st->opened = true;
	return f;
}

// On success the table takes over the caller's reference to f; on a negative return the caller
// still owns it and must drop it.
int install(struct file *f)
{
	ksim::process *me = self();
	host::lock_guard<host::mutex> g(fd_lock);
	int fd = host::reserve_fd();
	if (fd < 0)
		return fd;
	node_fds[fd] = {me, f};
	return fd;
}

// The node file on fd with a new reference; *is_node tells whether fd is a
// node descriptor at all (of any process).
struct file *get_node(int fd, bool *is_node)
{
	ksim::process *me = self();
	host::lock_guard<host::mutex> g(fd_lock);
	auto it = node_fds.find(fd);
	*is_node = it != node_fds.end();
	// Another process's node gives null with *is_node true, which lets callers refuse it instead
	// of passing its reserved number to the host.
	if (!*is_node || it->second.owner != me)
		return 0;
	// Taken while the lock is held, so a concurrent close cannot drop the last reference between
	// the lookup and the use.
	atomic_inc(&it->second.file->f_count);
	return it->second.file;
}

int fail(long err)
{
	host::set_errno((int)-err);
	return -1;
}

long host_result(long r)
{
	return r < 0 ? fail(r) : r;
}

// A null explicit_pos means the file's own position is used and advanced; otherwise f_pos is
// neither read nor changed.
ssize_t node_rw(int fd, void *buf, size_t count, loff_t *explicit_pos, bool write)
{
	bool is_node;
	struct file *f = get_node(fd, &is_node);
	if (!f)
		return fail(-EBADF);
	ssize_t r;
	loff_t pos = explicit_pos ? *explicit_pos : f->f_pos;
	// The open mode is tested before the operation's presence, so reading a write-only descriptor
	// gives EBADF even when the device has no read operation.
	if (write ? !(f->f_mode & FMODE_WRITE) : !(f->f_mode & FMODE_READ))
		r = -EBADF;
	else if (write ? !f->f_op->write : !f->f_op->read)
		r = -EINVAL;
	else if (write)
		r = f->f_op->write(f, (const char __user *)buf, count, &pos);
	else
		r = f->f_op->read(f, (char __user *)buf, count, &pos);
	// The operation works on a local position, so a failed transfer leaves f_pos where it was.
	if (!explicit_pos && r >= 0)
		f->f_pos = pos;
	fput(f);
	return r < 0 ? fail(r) : r;
}

bool is_node_fd(int fd)
{
	host::lock_guard<host::mutex> g(fd_lock);
	return node_fds.count(fd) != 0;
}

// A null p selects the descriptors of every process. Entries leave the table under the lock, but
// their references are dropped after it, so fput does not run with fd_lock held.
void close_all(ksim::process *p, bool report)
{
	std::vector<std::pair<int, struct file *>> files;
	{
		host::lock_guard<host::mutex> g(fd_lock);
		for (auto it = node_fds.begin(); it != node_fds.end();) {
			if (!p || it->second.owner == p) {
				files.push_back({it->first, it->second.file});
				host::close_fd(it->first);
				it = node_fds.erase(it);
			} else {
				++it;
			}
		}
	}
	for (auto &e : files) {
		if (report) {
			ksim::debug_report("descriptor %d of %s left open at shutdown",
					   e.first, e.second->f_ksim->name.c_str());
			if (atomic_dec_and_test(&e.second->f_count))
				file_discard(e.second);
		} else {
			fput(e.second);
		}
	}
}

// Left-open descriptors are closed at shutdown without calling into their
// drivers (which may be gone); the files themselves are then reaped as leaks.
struct registrar {
	registrar()
	{
		// a process whose last reference went closes what it had open
		ksim::detail::process_files_gone = [](ksim::process *p) { close_all(p, false); };
		ksim::on_boot([] { files_boot(); });
		ksim::on_shutdown([] {
			// Comes before files_shutdown so that the table's references are already gone when the
			// files are reaped.
			close_all(0, true);
			files_shutdown();
		});
	}
} registrar_instance;

// Block device nodes: transfers go through the block layer as bios.
ssize_t blk_read(struct file *f, char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t r = ksim::blkdev_transfer(I_BDEV(&f->f_ksim->inode), buf, count, *ppos, false);
	// The position moves by what was transferred, not by what was asked: 512 bytes moved from 1024
	// leave it at 1536 even if count was 4096.
	if (r > 0)
		*ppos += r;
	return r;
}

ssize_t blk_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t r = ksim::blkdev_transfer(I_BDEV(&f->f_ksim->inode), (void __user *)buf, count,
					  *ppos, true);
	if (r > 0)
		*ppos += r;
	return r;
}

long blk_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	return ksim::blkdev_ioctl(I_BDEV(&f->f_ksim->inode), &f->f_ksim->inode, f, cmd, arg);
}

} // namespace

// With no poll operation here, sys_poll_events reports block nodes as ready for both directions,
// 0x001 | 0x004 = 0x005.
const struct file_operations blkdev_node_fops = {
	.owner = 0,
	.read = blk_read,
	.write = blk_write,
	.unlocked_ioctl = blk_ioctl,
};

// A non-null result carries a reference that the caller must drop with fput.
struct file *node_fget(int fd, bool *is_node)
{
	return get_node(fd, is_node);
}

int process_open_nodes(ksim::process *p)
{
	host::lock_guard<host::mutex> g(fd_lock);
	int n = 0;
	for (auto &e : node_fds)
		n += e.second.owner == p;
	return n;
}

std::vector<std::string> process_open_node_names(ksim::process *p)
{
	host::lock_guard<host::mutex> g(fd_lock);
	std::vector<std::string> names;
	for (auto &e : node_fds)
		if (e.second.owner == p) {
			struct file *f = e.second.file;
			names.push_back(f->f_dentry && f->f_dentry->d_name ? f->f_dentry->d_name : "(unnamed)");
		}
	return names;
}

void process_close_files(ksim::process *p)
{
	// The null check matters because close_all would take null to mean all processes.
	if (p)
		close_all(p, false);
}

int process_close_node(ksim::process *p, int fd)
{
	struct file *f = 0;
	{
		host::lock_guard<host::mutex> g(fd_lock);
		auto it = node_fds.find(fd);
		// Ownership is judged against p, not the calling task's process, so one task can close a
		// descriptor on behalf of another process.
		if (it == node_fds.end() || it->second.owner != p)
			return -EBADF;
		f = it->second.file;
		host::close_fd(fd);
		node_fds.erase(it);
	}
	fput(f);
	return 0;
}

} // namespace ksim

int sys_open(const char *path, int flags, unsigned int mode)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	if (!path)
		return ksim::fail(-EFAULT);
	if (strncmp(path, "/dev/", 5) || ksim::host_dev_allowed(path + 5)) {
		return (int)ksim::host_result(ksim::host::open_path(path, flags, mode));
	}
	const char *name = path + 5;
	int err = 0;
	// Character devices are tried first, so one hides a block device of the same name. An unknown
	// name ends in ENOENT and is not retried on the host.
	struct file *f = ksim::chrdev_exists(name)
		? ksim::chrdev_open_by_name(name, (unsigned int)flags, &err)
		: ksim::blkdev_open_by_name(name, (unsigned int)flags, &err);
	if (!f)
		return ksim::fail(err);
	int fd = ksim::install(f);
	if (fd < 0) {
		fput(f);
		return ksim::fail(fd);
	}
	return fd;
}

int sys_close(int fd)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	struct file *f = 0;
	ksim::process *me = ksim::self();
	{
		ksim::host::lock_guard<ksim::host::mutex> g(ksim::fd_lock);
		auto it = ksim::node_fds.find(fd);
		if (it != ksim::node_fds.end()) {
			// Falling through to the host close would free the reserved number while the other
			// process's entry still used it.
			if (it->second.owner != me)
				return ksim::fail(-EBADF);
			f = it->second.file;
			ksim::host::close_fd(fd);
			ksim::node_fds.erase(it);
		}
	}
	if (f) {
		fput(f);
		return 0;
	}
	return (int)ksim::host_result(ksim::host::close_fd(fd));
}

int sys_ioctl(int fd, unsigned long cmd, unsigned long arg)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	bool is_node;
	struct file *f = ksim::get_node(fd, &is_node);
	// Must be tested before f, which is null both for a host descriptor and for another process's
	// node.
	if (!is_node)
		return (int)ksim::host_result(ksim::host::ioctl_fd(fd, cmd, arg));
	if (!f)
		return ksim::fail(-EBADF);
	long r;
	// unlocked_ioctl wins when a device has both; the older form also receives the inode. Either
	// way cmd is cut to an unsigned int.
	if (f->f_op->unlocked_ioctl)
		r = f->f_op->unlocked_ioctl(f, (unsigned int)cmd, arg);
	else if (f->f_op->ioctl)
		r = f->f_op->ioctl(&f->f_ksim->inode, f, (unsigned int)cmd, arg);
	else
		r = -ENOTTY;
	fput(f);
	if (r < 0)
		return ksim::fail(r);
	return (int)r;
}

int sys_poll_events(int fd)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	bool is_node;
	struct file *f = ksim::get_node(fd, &is_node);
	if (!f)
		return ksim::fail(-EBADF);
	const unsigned int pollin = 0x001, pollout = 0x004; // the ABI's values
	unsigned int ev = f->f_op->poll ? f->f_op->poll(f, 0) : pollin | pollout;
	fput(f);
	return (int)ev;
}

long sys_read(int fd, void *buf, size_t count)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	// Counts nodes of any process, so a foreign one reaches node_rw and gets EBADF there rather
	// than a read on its reserved host number.
	if (!ksim::is_node_fd(fd))
		return ksim::host_result(ksim::host::read_fd(fd, buf, count));
	return ksim::node_rw(fd, buf, count, 0, false);
}

long sys_write(int fd, const void *buf, size_t count)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	if (!ksim::is_node_fd(fd))
		return ksim::host_result(ksim::host::write_fd(fd, buf, count));
	return ksim::node_rw(fd, (void *)buf, count, 0, true);
}

long sys_pread64(int fd, void *buf, size_t count, long long pos)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	if (!ksim::is_node_fd(fd))
		return ksim::host_result(ksim::host::pread_fd(fd, buf, count, pos));
	if (pos < 0)
		return ksim::fail(-EINVAL);
	// node_rw advances this local copy, which is then dropped, so positioned reads leave the file
	// position alone.
	loff_t p = pos;
	return ksim::node_rw(fd, buf, count, &p, false);
}

long sys_pwrite64(int fd, const void *buf, size_t count, long long pos)
{
	ksim::kernel_entry entry(ksim::STACK_SYSCALL);
	if (!ksim::is_node_fd(fd))
		return ksim::host_result(ksim::host::pwrite_fd(fd, buf, count, pos));
	if (pos < 0)
		return ksim::fail(-EINVAL);
	loff_t p = pos;
	return ksim::node_rw(fd, (void *)buf, count, &p, true);
}
