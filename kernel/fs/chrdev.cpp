// Character device registration and opening by name.

#include <map>
#include <string>

#include "kernel/errno.h"
#include "kernel/fs/fs.h"
#include "kernel/host/host.h"
#include "kernel/fs/internal.h"
#include "kernel/host/sync.h"
#include "kernel/module/module.h"

namespace ksim {
namespace {

// Majors are limited as in this kernel's character device table.
constexpr unsigned int CHRDEV_MAJOR_MAX = 255;

struct chrdev {
	std::string name;
	const struct file_operations *fops;
};

host::mutex chrdev_lock;
std::map<unsigned int, chrdev> chrdevs;

} // namespace

bool chrdev_exists(const char *name)
{
	host::lock_guard<host::mutex> g(chrdev_lock);
	for (auto &c : chrdevs)
		if (c.second.name == name)
			return true;
	return false;
}

void chrdev_reset()
{
	host::lock_guard<host::mutex> g(chrdev_lock);
	chrdevs.clear();
}

struct file *chrdev_open_by_name(const char *name, unsigned int flags, int *err)
{
	unsigned int major = 0;
	const struct file_operations *fops = 0;
	struct module *owner = 0;
	{
		host::lock_guard<host::mutex> g(chrdev_lock);
		for (auto &c : chrdevs) {
			if (c.second.name == name) {
				major = c.first;
				fops = c.second.fops;
				break;
			}
		}
		if (!fops) {
			*err = -ENOENT;
			return 0;
		}
		// Taken under the table lock so that a module cannot unregister
		// and go away between the lookup and the reference.
		owner = fops->owner;
		if (!try_module_get(owner)) {
			*err = -ENODEV;
			return 0;
		}
	}
	struct file *f = file_alloc(FILE_CHRDEV);
	file_state *st = f->f_ksim;
	st->name = name;
	st->owner = owner;
	st->inode.i_mode = S_IFCHR;
	st->inode.i_rdev = MKDEV(major, 0);
	st->dentry.d_name = st->name.c_str();
	f->f_op = fops;
	f->f_flags = flags;
	f->f_mode = file_mode_of((int)flags);
	if (fops->open) {
		int r = fops->open(&st->inode, f);
		if (r) {
			file_free(f);
			module_put(owner);
			*err = r;
			return 0;
		}
	}
	st->opened = true;
	return f;
}

} // namespace ksim

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	if (!name || !fops || major > ksim::CHRDEV_MAJOR_MAX)
		return -EINVAL;
	ksim::host::lock_guard<ksim::host::mutex> g(ksim::chrdev_lock);
	if (!major) {
		for (unsigned int m = ksim::CHRDEV_MAJOR_MAX - 1; m > 0; m--) {
			if (!ksim::chrdevs.count(m)) {
				major = m;
				break;
			}
		}
		if (!major)
			return -EBUSY;
		ksim::chrdevs[major] = {name, fops};
		return (int)major;
	}
	if (ksim::chrdevs.count(major))
		return -EBUSY;
	ksim::chrdevs[major] = {name, fops};
	return 0;
}

int unregister_chrdev(unsigned int major, const char *name)
{
	ksim::host::lock_guard<ksim::host::mutex> g(ksim::chrdev_lock);
	auto it = ksim::chrdevs.find(major);
	if (it == ksim::chrdevs.end() || !name || it->second.name != name)
		return -EINVAL;
	ksim::chrdevs.erase(it);
	return 0;
}
