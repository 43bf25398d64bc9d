// Counted files, host files and their fault injection, vfs_statfs.

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernel/block/bdev.h"
#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/fs/internal.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/mm/kmem.h"
#include "kernel/module/module.h"
#include "kernel/uaccess/uaccess.h"
#include "kernel/user/uspace.h"

namespace ksim {
namespace {

// One injected fault with its progress. The target is kept as device and inode, since transfers
// run on duplicated descriptors whose numbers differ from match_fd. seen counts matching transfers
// towards skip, hits those the rule acted on.
struct fault_rule {
	hostfile_fault f;
	int id = 0;
	unsigned long long dev = 0;
	unsigned long long ino = 0;
	int seen = 0;
	int hits = 0;
	unsigned long long passed = 0; // bytes let by towards after_bytes
};

// Guards live_files, which holds each counted file from file_alloc until its last reference goes
// or it is discarded.
host::mutex files_lock;
std::unordered_set<struct file *> live_files;

// Guards the rules and everything below up to drop_dentry_next, the transfer log included.
host::mutex fault_lock;
std::vector<fault_rule> rules;
int next_rule_id;
// The most recent transfers only, so that long runs do not grow it.
constexpr size_t IO_LOG_MAX = 1 << 16;
std::deque<hostfile_io> io_log;
long long fake_bavail = -1;
int statfs_error;
int drop_dentry_next;

// fault_lock held; *fired is the hit rule's callback.
long __apply_faults(int hostfd, bool write, size_t *len, std::function<void()> *fired)
{
	if (rules.empty())
		return 0;
	unsigned long long dev = 0, ino = 0;
	// When the identity can't be read, rules bound to one file are passed over, while rules
	// without match_fd still apply.
	bool have_id = host::file_id(hostfd, &dev, &ino) == 0;
	for (auto &r : rules) {
		if (!(r.f.dir & (write ? HOSTFILE_WRITE : HOSTFILE_READ)))
			continue;
		if (r.f.match_fd >= 0 && (!have_id || dev != r.dev || ino != r.ino))
			continue;
		// With skip = 2 the first two matching transfers see 0 and 1 and go by; the third sees 2
		// and can be hit.
		if (r.seen++ < r.f.skip)
			continue;
		// Bytes still to be let by. With after_bytes = 1000 and passed = 600, before is 400: a
		// transfer of 400 goes by whole, one of 500 is hit, and short_io cuts it to 400. Once the
		// budget is used up before is 0, and short_io halves the transfer instead.
		unsigned long long before = r.f.after_bytes > r.passed ? r.f.after_bytes - r.passed : 0;
		if (r.f.after_bytes && *len <= before) {
			r.passed += *len;
			continue;
		}
		// A negative times never runs out. A rule that is used up doesn't end the search, so a
		// later rule can still hit.
		if (r.f.times >= 0 && r.hits >= r.f.times)
			continue;
		// A hit ends the search, so the rules after this one don't count the transfer in seen or
		// passed.
		r.hits++;
		r.passed += *len;
		*fired = r.f.fired;
		// An error wins over shortening: nothing is moved, not even the bytes before the
		// threshold.
		if (r.f.error)
			return r.f.error;
		if (r.f.short_io)
			*len = before ? before : *len / 2;
		else
			*len = std::min(*len, r.f.max_bytes);
		return 0;
	}
	return 0;
}

// Applies the first armed rule matching this transfer: returns the error to
// fail with, or 0 with *len possibly shortened.
long apply_faults(int hostfd, bool write, size_t *len)
{
	std::function<void()> fired;
	long r;
	{
		host::lock_guard<host::mutex> g(fault_lock);
		r = __apply_faults(hostfd, write, len, &fired);
	}
	// Called after fault_lock is dropped, so the callback may itself add or remove rules or read
	// the log, which take that lock.
	if (fired)
		fired();
	return r;
}

// The device host files lie on, when they have a cost. Transfers hold a
// reference while they are charged, so a new cost never frees one in use.
host::mutex cost_lock;
std::shared_ptr<cost_engine> cost_dev;

std::shared_ptr<cost_engine> cost_device()
{
	host::lock_guard<host::mutex> g(cost_lock);
	return cost_dev;
}

void set_cost_device(cost_engine *e)
{
	// Declared outside the locked block so that, if this is the last reference, destroy() runs
	// after cost_lock is released.
	std::shared_ptr<cost_engine> old;
	{
		host::lock_guard<host::mutex> g(cost_lock);
		// The move leaves cost_dev empty, so a null e simply removes the device. A non-null e is
		// owned from here on.
		old = std::move(cost_dev);
		if (e)
			cost_dev = std::shared_ptr<cost_engine>(e, [](cost_engine *x) { x->destroy(); });
	}
}

// The device's time runs from when the transfer began: the host's own time
// for it is part of the device's, not added to it.
void charge(struct file *f, loff_t pos, ssize_t moved, u64 began)
{
	// Failed and empty transfers cost nothing.
	if (moved <= 0)
		return;
	std::shared_ptr<cost_engine> e = cost_device();
	if (e)
		e->charge(f->f_ksim->cost_base + (u64)pos, (u64)moved, began);
}

void log_io(int hostfd, bool write, loff_t pos, size_t len, ssize_t result)
{
	host::lock_guard<host::mutex> g(fault_lock);
	if (io_log.size() == IO_LOG_MAX)
		io_log.pop_front();
	io_log.push_back({write, pos, len, result, hostfd});
}

// A transfer between a host file and a user buffer. The model's own
// processes hand their buffer to the host as it is (the host checks it);
// another host process's memory is reached through a bounce buffer, and a
// fault there ends the transfer as it would end a pread/pwrite: short, or
// -EFAULT when nothing moved.
const size_t BOUNCE_MAX = 1 << 20;

ssize_t user_file_io(int fd, void __user *buf, size_t len, loff_t pos, bool write)
{
	user_space *us = current_user_space();
	// a kernel buffer: refused as a user one, taken as it is under KERNEL_DS;
	// in another host process's space only KERNEL_DS makes it ours
	bool kernel = len && (us->own() || segment_eq(get_fs(), KERNEL_DS)) && ksim::kernel_memory(buf, len);
	if (kernel && !segment_eq(get_fs(), KERNEL_DS))
		return -EFAULT;
	// The host gets the buffer directly and the call's result is returned unchanged, short counts
	// included.
	if (us->own() || kernel)
		return write ? host::pwrite_fd(fd, buf, len, pos) : host::pread_fd(fd, buf, len, pos);
	// The buffer is at most 1 MiB, so a transfer of 2.5 MiB takes rounds of 1, 1 and 0.5 MiB. A
	// zero len still allocates one byte, skips the loop and returns 0.
	size_t cap = len < BOUNCE_MAX ? len : BOUNCE_MAX;
	char *bounce = (char *)host::ops->mem_alloc(cap ? cap : 1, 0);
	if (!bounce)
		return -ENOMEM;
	size_t done = 0;
	ssize_t err = 0;
	while (done < len) {
		size_t take = len - done < cap ? len - done : cap;
		unsigned long at = (unsigned long)buf + done;
		long r;
		if (write) {
			// May copy less than take when the user range ends in bad memory. What did arrive is
			// still written; only a copy of nothing stops here.
			size_t in = us->copy_in(bounce, at, take);
			if (!in) {
				err = -EFAULT;
				break;
			}
			r = host::pwrite_fd(fd, bounce, in, pos + (loff_t)done);
			if (r > 0 && (size_t)r == in && in < take) {
				done += (size_t)r;
				err = -EFAULT;
				break;
			}
		} else {
			r = host::pread_fd(fd, bounce, take, pos + (loff_t)done);
			if (r > 0) {
				// Only bytes that reached the user count as done, so the file position won't move
				// past data the caller never got.
				size_t out = us->copy_out(at, bounce, (size_t)r);
				if (out < (size_t)r) {
					done += out;
					err = -EFAULT;
					break;
				}
			}
		}
		if (r < 0) {
			err = r;
			break;
		}
		done += (size_t)r;
		// A short host transfer, such as a read at end of file, ends the loop without an error.
		if ((size_t)r < take)
			break;
	}
	host::ops->mem_free(bounce);
	// Progress hides the error: if 1 MiB moved and the next round failed, the caller sees 1 MiB.
	// err is returned only when done is 0.
	return done ? (ssize_t)done : err;
}

// Faults come first and may refuse the transfer or shorten len. What is left is moved, charged to
// the cost device and logged. Only *ppos advances; f_pos is not touched here.
ssize_t host_read(struct file *f, char __user *buf, size_t count, loff_t *ppos)
{
	might_sleep();
	int fd = f->f_ksim->hostfd;
	size_t len = count;
	ssize_t r = apply_faults(fd, false, &len);
	if (!r) {
		u64 began = model_ns();
		r = user_file_io(fd, buf, len, *ppos, false);
		charge(f, *ppos, r, began);
		if (r > 0)
			*ppos += r;
	}
	// *ppos has already advanced, so r is taken off to log the start: 100 bytes read at 4096 leave
	// 4196 and are logged at 4096. The size logged is the count asked for, not the one a fault
	// shortened.
	log_io(fd, false, *ppos - (r > 0 ? r : 0), count, r);
	return r;
}

ssize_t host_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	might_sleep();
	int fd = f->f_ksim->hostfd;
	size_t len = count;
	ssize_t r = apply_faults(fd, true, &len);
	if (!r) {
		u64 began = model_ns();
		// The cast drops const for the shared helper, which with write set only reads from the
		// buffer.
		r = user_file_io(fd, (void __user *)buf, len, *ppos, true);
		charge(f, *ppos, r, began);
		if (r > 0)
			*ppos += r;
	}
	log_io(fd, true, *ppos - (r > 0 ? r : 0), count, r);
	return r;
}

// Seeking past the end is allowed. A negative result gives -EINVAL and leaves f_pos as it was.
// From the end, a size of 1000 and off = -200 give 800.
loff_t host_llseek(struct file *f, loff_t off, int whence)
{
	loff_t base;
	switch (whence) {
	case 0:
		base = 0;
		break;
	case 1:
		base = f->f_pos;
		break;
	case 2:
		base = host::size_of(f->f_ksim->hostfd);
		if (base < 0)
			return base;
		break;
	default:
		return -EINVAL;
	}
	if (base + off < 0)
		return -EINVAL;
	f->f_pos = base + off;
	return f->f_pos;
}

// Goes straight to the host: fault rules, cost and log cover reads and writes only.
int host_fsync(struct file *f, struct dentry *, int datasync)
{
	return host::fsync_fd(f->f_ksim->hostfd, datasync);
}

const struct file_operations host_fops = {
	.owner = 0,
	.llseek = host_llseek,
	.read = host_read,
	.write = host_write,
	.fsync = host_fsync,
};

unsigned int mode_of_flags(int flags)
{
	int acc = host::access_of_flags(flags);
	return (acc & host::ACC_READ ? FMODE_READ : 0) | (acc & host::ACC_WRITE ? FMODE_WRITE : 0);
}

// Gives up what the file holds but frees neither f nor its state; the callers do that afterwards.
// The part that depends on the kind runs only for files whose open succeeded.
void release_file(struct file *f)
{
	file_state *st = f->f_ksim;
	if (st->opened) {
		switch (st->kind) {
		case FILE_HOST:
			break;
		case FILE_CHRDEV:
			if (f->f_op && f->f_op->release)
				f->f_op->release(&st->inode, f);
			// Must follow the driver's release, whose code may live in the module this reference
			// keeps loaded.
			module_put(st->owner);
			break;
		case FILE_BLKDEV:
			ksim::blkdev_put(st->bdev, &st->inode, f);
			break;
		}
	}
	if (st->bdev)
		bdput(st->bdev);
	if (st->hostfd >= 0)
		host::close_fd(st->hostfd);
}

// A file around dup, a descriptor of ours for the caller's descriptor fd;
// the file owns dup.
struct file *host_file(int dup, unsigned int fd)
{
	int flags = host::open_flags(dup);
	if (flags < 0) {
		host::close_fd(dup);
		return 0;
	}
	struct file *f = file_alloc(FILE_HOST);
	file_state *st = f->f_ksim;
	st->hostfd = dup;
	unsigned long long dev, ino;
	// The low 20 bits of the inode number choose a window of 1 TiB: inode 5 starts at 5 << 40.
	// Files whose inodes agree in those bits share a window.
	if (!host::file_id(dup, &dev, &ino))
		st->cost_base = (ino & 0xfffff) << 40; // files lie apart on the device
	st->name = "host file of descriptor " + std::to_string(fd);
	st->dentry.d_name = st->name.c_str();
	st->opened = true;
	st->inode.i_mode = S_IFREG;
	// vfs_statfs finds its way from the dentry back to the host descriptor through this pointer.
	st->inode.i_private = st;
	f->f_op = &host_fops;
	f->f_flags = (unsigned int)flags;
	f->f_mode = mode_of_flags(flags);
	host::lock_guard<host::mutex> g(fault_lock);
	if (drop_dentry_next > 0) {
		drop_dentry_next--;
		f->f_dentry = 0;
	}
	return f;
}

// next_rule_id is left alone, so ids from before a reset are not handed out again.
void reset_faults()
{
	host::lock_guard<host::mutex> g(fault_lock);
	rules.clear();
	io_log.clear();
	fake_bavail = -1;
	statfs_error = 0;
	drop_dentry_next = 0;
}

// Files still referenced at shutdown are leaks of whoever took them.
void reap_files()
{
	std::vector<struct file *> left;
	{
		host::lock_guard<host::mutex> g(files_lock);
		// The set is emptied under the lock and the files are reported and freed outside it.
		// Driver release, module and block device references are not handled here, only the host
		// descriptor.
		left.assign(live_files.begin(), live_files.end());
		live_files.clear();
	}
	for (struct file *f : left) {
		ksim::debug_report("file %s still referenced at shutdown (count %d)",
				   f->f_ksim->name.c_str(), atomic_read(&f->f_count));
		if (f->f_ksim->hostfd >= 0)
			host::close_fd(f->f_ksim->hostfd);
		delete f->f_ksim;
		delete f;
	}
}

} // namespace

void files_boot()
{
	reset_faults();
	chrdev_reset();
}

int hostfile_set_cost(const io_cost &c)
{
	// The new engine is built before the old one is dropped, so -ENOMEM leaves the current cost in
	// force. A free cost removes the device.
	cost_engine *e = nullptr;
	if (!c.free()) {
		e = cost_engine::create(c, "hostfile_io");
		if (!e)
			return -ENOMEM;
	}
	set_cost_device(e);
	return 0;
}

cost_stats hostfile_cost_stats()
{
	std::shared_ptr<cost_engine> e = cost_device();
	return e ? e->stats() : cost_stats{};
}

void files_shutdown()
{
	set_cost_device(nullptr);
	reap_files();
	reset_faults();
}

unsigned int file_mode_of(int flags)
{
	return mode_of_flags(flags);
}

// The file starts with one reference, owned by the caller. Its dentry and inode are embedded in
// file_state and die with it.
struct file *file_alloc(file_kind kind)
{
	struct file *f = new struct file();
	file_state *st = new file_state();
	st->kind = kind;
	st->dentry.d_inode = &st->inode;
	f->f_ksim = st;
	f->f_dentry = &st->dentry;
	atomic_set(&f->f_count, 1);
	host::lock_guard<host::mutex> g(files_lock);
	live_files.insert(f);
	return f;
}

// Frees the file whatever its count, without release_file: no driver release, no module_put, no
// bdput.
void file_discard(struct file *f)
{
	{
		host::lock_guard<host::mutex> g(files_lock);
		live_files.erase(f);
	}
	if (f->f_ksim->hostfd >= 0)
		host::close_fd(f->f_ksim->hostfd);
	delete f->f_ksim;
	delete f;
}

void file_free(struct file *f)
{
	{
		host::lock_guard<host::mutex> g(files_lock);
		live_files.erase(f);
	}
	// Makes release_file skip the driver's release and module_put, for a file whose open failed.
	// The opener puts the module itself, as chrdev_open_by_name does.
	f->f_ksim->opened = false;
	release_file(f);
	delete f->f_ksim;
	delete f;
}

int hostfile_inject(const hostfile_fault &fault)
{
	fault_rule r;
	r.f = fault;
	if (fault.match_fd >= 0) {
		// Resolved once, here: the rule then follows the file through any descriptor, even after
		// match_fd is closed.
		if (host::file_id(fault.match_fd, &r.dev, &r.ino))
			return -1;
	}
	host::lock_guard<host::mutex> g(fault_lock);
	r.id = next_rule_id++;
	rules.push_back(r);
	return r.id;
}

// An unknown or removed id also gives 0, so read the hits before removing the rule.
int hostfile_fault_hits(int id)
{
	host::lock_guard<host::mutex> g(fault_lock);
	for (const fault_rule &r : rules)
		if (r.id == id)
			return r.hits;
	return 0;
}

void hostfile_remove_fault(int id)
{
	host::lock_guard<host::mutex> g(fault_lock);
	std::erase_if(rules, [id](const fault_rule &r) { return r.id == id; });
}

// Unlike reset_faults, keeps the transfer log and the pending dentry drops.
void hostfile_clear_faults()
{
	host::lock_guard<host::mutex> g(fault_lock);
	rules.clear();
	fake_bavail = -1;
	statfs_error = 0;
}

// A negative value brings back the host's own figure; 0 is a real value and reports a full disk.
void hostfile_set_bavail(long long bavail)
{
	host::lock_guard<host::mutex> g(fault_lock);
	fake_bavail = bavail;
}

void hostfile_set_statfs_error(int err)
{
	host::lock_guard<host::mutex> g(fault_lock);
	statfs_error = err;
}

std::vector<hostfile_io> hostfile_io_log()
{
	host::lock_guard<host::mutex> g(fault_lock);
	return std::vector<hostfile_io>(io_log.begin(), io_log.end());
}

void hostfile_io_log_clear()
{
	host::lock_guard<host::mutex> g(fault_lock);
	io_log.clear();
}

struct file *fget_without_dentry(unsigned int fd)
{
	struct file *f = fget(fd);
	if (f)
		f->f_dentry = 0;
	return f;
}

// Replaces any count still pending. Only files made by host_file use it up.
void fget_without_dentry_next(int n)
{
	host::lock_guard<host::mutex> g(fault_lock);
	drop_dentry_next = n;
}

long files_alive()
{
	host::lock_guard<host::mutex> g(files_lock);
	return (long)live_files.size();
}

// Descriptors of device nodes are looked up by the system-call layer first.
struct file *node_fget(int fd, bool *is_node);

} // namespace ksim

struct file *fget(unsigned int fd)
{
	ksim::user_space *us = ksim::current_user_space();
	if (us->own()) {
		bool is_node = false;
		struct file *f = ksim::node_fget((int)fd, &is_node);
		// A node's answer is final even when f is null; the descriptor must not be retried as a
		// host file.
		if (is_node)
			return f;
	}
	int dup = us->get_fd((int)fd);
	// Each call on a host descriptor builds a new file with its own count and position, so two
	// fgets of one fd give different pointers.
	return dup < 0 ? 0 : ksim::host_file(dup, fd);
}

void fput(struct file *f)
{
	might_sleep();
	if (!f || !atomic_dec_and_test(&f->f_count))
		return;
	{
		ksim::host::lock_guard<ksim::host::mutex> g(ksim::files_lock);
		// Taken out of the set before it is torn down, so that reap_files can't find and free it a
		// second time.
		ksim::live_files.erase(f);
	}
	ksim::release_file(f);
	delete f->f_ksim;
	delete f;
}

int vfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	might_sleep();
	if (!dentry || !dentry->d_inode || !buf)
		return -EINVAL;
	auto *st = static_cast<ksim::file_state *>(dentry->d_inode->i_private);
	if (!st || st->kind != ksim::FILE_HOST)
		return -ENOSYS;
	long long bavail;
	{
		ksim::host::lock_guard<ksim::host::mutex> g(ksim::fault_lock);
		if (ksim::statfs_error)
			return ksim::statfs_error;
		// Copied out so that the host call below runs without fault_lock.
		bavail = ksim::fake_bavail;
	}
	ksim::host::statfs_result s;
	int r = ksim::host::statfs_fd(st->hostfd, &s);
	if (r)
		return r;
	*buf = {};
	buf->f_type = s.type;
	buf->f_bsize = s.bsize;
	buf->f_blocks = s.blocks;
	buf->f_bfree = s.bfree;
	// Only the available count is faked; f_bfree and the rest stay the host's.
	buf->f_bavail = bavail >= 0 ? (u64)bavail : s.bavail;
	buf->f_files = s.files;
	buf->f_ffree = s.ffree;
	buf->f_namelen = s.namelen;
	buf->f_frsize = s.frsize;
	return 0;
}
