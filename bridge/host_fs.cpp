// The host file system as a model super block, and its thaw guard.

#include "bridge/host_fs.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bridge/fuse_dir.h"
#include "bridge/hostos.h"
#include "kernel/block/bdev.h"
#include "kernel/fs/super.h"
#include "kernel/printk/printk.h"

namespace vlkbridge {

using clock_type = std::chrono::steady_clock;

namespace {
std::function<void(const std::string &, bool)> freeze_observer;
} // namespace

void set_freeze_observer(std::function<void(const std::string &mount_dir, bool frozen)> fn)
{
	freeze_observer = std::move(fn);
}

struct host_fs::impl {
	host_fs_options opt;
	int dir_fd = -1;
	int thaw_record = 0;
	struct block_device *bdev = nullptr;
	bool opened = false;
	struct super_block *sb = nullptr;

	mutable std::mutex m;
	std::condition_variable cv;
	bool frozen = false;		// FIFREEZE done, FITHAW not yet
	bool thaw_due = false;		// the model thawed while held
	int holds = 0;
	clock_type::time_point frozen_at;
	bool quit = false;
	std::thread guard;
	host_fs_stats st;

	void log(const std::string &s)
	{
		if (opt.log)
			opt.log(s);
		else
			fprintf(stderr, "%s\n", s.c_str());
	}

	bool refuse(const char *what)
	{
		if (!detail::on_serving_thread())
			return false;
		{
			std::lock_guard<std::mutex> g(m);
			st.refused++;
		}
		log(std::string("vlkbridge: refused a ") + what + " of " + opt.mount_dir +
		    " on a thread serving FUSE requests");
		return true;
	}

	int sync()
	{
		if (refuse("sync"))
			return -EDEADLK;
		int r = hostos::syncfs_dir(dir_fd);
		std::lock_guard<std::mutex> g(m);
		st.syncs++;
		if (r)
			st.failures++;
		return r;
	}

	// The model's lockfs. A FIFREEZE that fails has frozen nothing, and the
	// model's freeze then says so (ksim::lockfs_failed): the snapshot start
	// fails rather than take the file system unfrozen. EBUSY is a freeze of
	// another program: it may end at any moment, so it is no freeze of
	// ours, and it is left to its owner.
	void freeze(struct super_block *sb)
	{
		if (refuse("freeze")) {
			not_frozen(sb, -EDEADLK);
			return;
		}
		if (freeze_observer)
			freeze_observer(opt.mount_dir, true);
		auto t0 = clock_type::now();
		int r = hostos::freeze_dir(dir_fd);
		auto t1 = clock_type::now();
		{
			std::lock_guard<std::mutex> g(m);
			st.last_freeze_s = std::chrono::duration<double>(t1 - t0).count();
			if (r) {
				st.failures++;
			} else {
				st.freezes++;
				frozen = true;
				thaw_due = false;
				frozen_at = t1;
			}
		}
		if (r) {
			if (freeze_observer)
				freeze_observer(opt.mount_dir, false);
			log("vlkbridge: FIFREEZE of " + opt.mount_dir + " failed: " + strerror(-r) +
			    (r == -EBUSY ? " (frozen by another program: left to it)" : "") +
			    "; the snapshot start fails");
			not_frozen(sb, r);
			return;
		}
		cv.notify_all();
		if (opt.on_frozen)
			opt.on_frozen();
	}

	// The reason goes to the kernel log too, where the agent of the failed
	// start reads the driver's own lines.
	void not_frozen(struct super_block *sb, int r)
	{
		printk(KERN_ERR "vlkbridge: cannot freeze %s (FIFREEZE: %s)%s\n", opt.mount_dir.c_str(),
		       r == -EDEADLK ? "refused on a thread serving FUSE requests" : strerror(-r),
		       r == -EBUSY ? ": frozen by another program" : "");
		ksim::lockfs_failed(sb);
	}

	// A freeze and thaw of the host file system; 0 when it can be frozen.
	int probe_freeze()
	{
		if (detail::on_serving_thread())
			return -EDEADLK;
		if (freeze_observer)
			freeze_observer(opt.mount_dir, true);
		int r = hostos::freeze_dir(dir_fd);
		if (r == 0)
			r = hostos::thaw_dir(dir_fd);
		else if (r == -EBUSY)
			r = 0;
		if (freeze_observer)
			freeze_observer(opt.mount_dir, false);
		return r;
	}

	// m held
	void __thaw(bool by_guard)
	{
		if (opt.before_thaw)
			opt.before_thaw();
		int r = hostos::thaw_dir(dir_fd);
		if (freeze_observer)
			freeze_observer(opt.mount_dir, false);
		frozen = false;
		thaw_due = false;
		st.last_frozen_s = std::chrono::duration<double>(clock_type::now() - frozen_at).count();
		if (r && r != -EINVAL)
			st.failures++;
		else
			st.thaws++;
		if (by_guard)
			st.guard_thaws++;
		cv.notify_all();
	}

	void thaw()
	{
		std::unique_lock<std::mutex> g(m);
		if (!frozen)
			return;
		if (holds) {
			thaw_due = true;
			return;
		}
		__thaw(false);
	}

	void guard_loop()
	{
		std::unique_lock<std::mutex> g(m);
		while (!quit) {
			if (!frozen) {
				cv.wait(g);
				continue;
			}
			auto limit = frozen_at + std::chrono::milliseconds(opt.thaw_after_ms);
			if (clock_type::now() < limit) {
				cv.wait_until(g, limit);
				continue;
			}
			double held = std::chrono::duration<double>(clock_type::now() - frozen_at).count();
			__thaw(true);
			g.unlock();
			char buf[256];
			snprintf(buf, sizeof(buf), "vlkbridge: %s stayed frozen for %.1f s: thawed by the guard",
				 opt.mount_dir.c_str(), held);
			log(buf);
			g.lock();
		}
	}
};

namespace {

host_fs::impl *of(struct super_block *sb)
{
	return (host_fs::impl *)sb->s_fs_info;
}

int hostfs_sync_fs(struct super_block *sb, int)
{
	return of(sb)->sync();
}

void hostfs_write_super_lockfs(struct super_block *sb)
{
	of(sb)->freeze(sb);
}

void hostfs_unlockfs(struct super_block *sb)
{
	of(sb)->thaw();
}

const struct super_operations hostfs_sops = {
	.sync_fs = hostfs_sync_fs,
	.write_super_lockfs = hostfs_write_super_lockfs,
	.unlockfs = hostfs_unlockfs,
};

} // namespace

host_fs::host_fs() : p_(new impl) {}

host_fs::~host_fs()
{
	detach();
}

int host_fs::attach(const host_fs_options &o, std::string *err)
{
	std::string dummy;
	if (!err)
		err = &dummy;
	if (p_->sb) {
		*err = "already attached";
		return -EBUSY;
	}
	p_->opt = o;
	dev_t dev = ksim::find_block_node(o.device.c_str());
	if (!dev) {
		*err = "no model block device " + o.device;
		return -ENODEV;
	}
	int fd = hostos::open_dir(o.mount_dir);
	if (fd < 0) {
		*err = "cannot open " + o.mount_dir + ": " + strerror(-fd);
		return fd;
	}
	p_->dir_fd = fd;
	// A host file system that refuses FIFREEZE is refused here: every
	// snapshot start on it would fail. EBUSY: frozen by another program
	// just now; a start fails only while that freeze lasts.
	int r = p_->probe_freeze();
	if (r) {
		*err = "cannot freeze " + o.mount_dir + " (FIFREEZE: " + strerror(-r) +
		       "): a snapshot of it would not be consistent";
		goto out_close;
	}
	p_->bdev = bdget(dev);
	r = p_->bdev ? ksim::blkdev_get(p_->bdev, nullptr, nullptr) : -ENODEV;
	if (r) {
		*err = "cannot open model device " + o.device;
		goto out_close;
	}
	p_->opened = true;
	p_->sb = ksim::mount_super(p_->bdev, &hostfs_sops, p_.get());
	if (!p_->sb) {
		*err = "something is mounted on model device " + o.device + " already";
		r = -EBUSY;
		goto out_close;
	}
	p_->quit = false;
	p_->guard = std::thread([this] { p_->guard_loop(); });
	p_->thaw_record = hostos::run_record::get().add_thaw(o.mount_dir);
	return 0;

out_close:
	if (p_->opened)
		ksim::blkdev_put(p_->bdev, nullptr, nullptr);
	p_->opened = false;
	if (p_->bdev)
		bdput(p_->bdev);
	p_->bdev = nullptr;
	::close(p_->dir_fd);
	p_->dir_fd = -1;
	return r;
}

void host_fs::detach()
{
	if (!p_->sb)
		return;
	// Waits for a model freeze to end; the unmount's sync is a syncfs.
	ksim::unmount_super(p_->sb);
	p_->sb = nullptr;
	{
		std::lock_guard<std::mutex> g(p_->m);
		p_->holds = 0;
		if (p_->frozen)
			p_->__thaw(false);
		p_->quit = true;
	}
	p_->cv.notify_all();
	p_->guard.join();
	hostos::run_record::get().forget(p_->thaw_record);
	p_->thaw_record = 0;
	ksim::blkdev_put(p_->bdev, nullptr, nullptr);
	bdput(p_->bdev);
	p_->bdev = nullptr;
	p_->opened = false;
	::close(p_->dir_fd);
	p_->dir_fd = -1;
}

void host_fs::hold_thaw()
{
	std::lock_guard<std::mutex> g(p_->m);
	p_->holds++;
}

void host_fs::release_thaw()
{
	std::lock_guard<std::mutex> g(p_->m);
	if (p_->holds > 0 && --p_->holds == 0 && p_->thaw_due && p_->frozen)
		p_->__thaw(false);
}

bool host_fs::frozen() const
{
	std::lock_guard<std::mutex> g(p_->m);
	return p_->frozen;
}

bool host_fs::wait_thawed(int ms) const
{
	std::unique_lock<std::mutex> g(p_->m);
	return p_->cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return !p_->frozen; });
}

host_fs_stats host_fs::counters() const
{
	std::lock_guard<std::mutex> g(p_->m);
	return p_->st;
}

} // namespace vlkbridge
