// Character device registration and opening by name.

#include "kernel/debug/debug.h"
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

// Any major may be asked for (the table hashes them); a dynamic one is the
// highest free below 255. Names are kept to 63 characters.
constexpr unsigned int CHRDEV_DYNAMIC_TOP = 254;
constexpr size_t CHRDEV_NAME_MAX = 63;

// Keeps a table of character devices keyed by major number and turns a device name into an open
// file. Registering fills a slot and unregistering empties it, both under one lock. Opening
// searches by name and pins the owning module under that lock, then builds the file and calls the
// driver's open with the lock released. The table copies the name but keeps only a pointer to the
// operations, so these must outlive the entry.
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
	ksim::__might_sleep("register_chrdev", 0);
	if (!name || !fops)
		return -EINVAL;
	ksim::host::lock_guard<ksim::host::mutex> g(ksim::chrdev_lock);
	bool dynamic = major == 0;
	if (dynamic) {
		for (unsigned int m = ksim::CHRDEV_DYNAMIC_TOP; m > 0; m--) {
			if (!ksim::chrdevs.count(m)) {
				major = m;
				break;
			}
		}
		if (!major)
			return -EBUSY;
	}
	if (ksim::chrdevs.count(major))
		return -EBUSY;
	ksim::chrdevs[major] = {std::string(name).substr(0, ksim::CHRDEV_NAME_MAX), fops};
	return dynamic ? (int)major : 0;
}

// The name is not checked, and a major nobody holds is no error.
int unregister_chrdev(unsigned int major, const char *)
{
	ksim::__might_sleep("unregister_chrdev", 0);
	ksim::host::lock_guard<ksim::host::mutex> g(ksim::chrdev_lock);
	ksim::chrdevs.erase(major);
	return 0;
}
