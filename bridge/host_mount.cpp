// A host ext4 on a model partition: loop, mkfs, mount, plugged into the
// model; and the way back.

#include "bridge/host_mount.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/hostos.h"

namespace vlkbridge {

namespace {

constexpr int MKFS_MS = 300000;
constexpr int THAW_WAIT_MS = 12000; // beyond the guard's limit
constexpr int LOOP_GONE_MS = 10000;

} // namespace

struct host_mount::impl {
	host_mount_options opt;
	hostos::loop_device loop;
	int loop_rec = 0, mount_rec = 0;
	host_fs fs;
	bool plugged = false;

	// The reverse order of attach, from wherever it got to.
	int undo(std::string *err, int umount_ms = 30000)
	{
		int ret = 0;
		std::string e;
		if (plugged)
			fs.detach();
		plugged = false;
		if (mount_rec) {
			if (hostos::umount_fs(loop.path, opt.mount_dir, umount_ms, &e) != 0) {
				ret = -EBUSY;
				*err = e;
				// a mount still there keeps the loop busy: both stay recorded
				return ret;
			}
			if (!e.empty())
				*err = e; // detached lazily: the loop goes at its last close
			hostos::run_record::get().forget(mount_rec);
			mount_rec = 0;
		}
		if (loop_rec) {
			hostos::run_record::get().forget(loop_rec);
			loop_rec = 0;
			e.clear();
			if (hostos::loop_detach(loop, LOOP_GONE_MS, &e) != 0) {
				ret = -EBUSY;
				*err = e;
			}
		}
		return ret;
	}
};

host_mount::host_mount() : p_(new impl) {}

host_mount::~host_mount()
{
	std::string e;
	detach(&e);
}

bool host_mount::attached() const
{
	return p_->plugged;
}

host_fs &host_mount::fs()
{
	return p_->fs;
}

const std::string &host_mount::loop_path() const
{
	return p_->loop.path;
}

int host_mount::attach(const host_mount_options &o, std::string *err)
{
	std::string dummy;
	if (!err)
		err = &dummy;
	if (p_->loop_rec) {
		*err = "already attached";
		return -EBUSY;
	}
	impl &m = *p_;
	m.opt = o;
	std::string e;
	int r = hostos::loop_attach(o.file, false, &m.loop, &e);
	if (r) {
		*err = "loop device for " + o.device + ": " + e;
		return r;
	}
	m.loop_rec = hostos::run_record::get().add_loop(m.loop);
	if (o.mkfs) {
		std::string out;
		int st = hostos::run_tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
					 "lazy_itable_init=0,lazy_journal_init=0", m.loop.path},
					&out, MKFS_MS);
		if (st != 0) {
			while (!out.empty() && out.back() == '\n')
				out.pop_back();
			*err = "mkfs.ext4 on " + o.device + " (" + m.loop.path + ") " +
			       (st < 0 ? std::string("did not run: ") + strerror(-st) : "exited " + std::to_string(st)) +
			       (out.empty() ? "" : ": " + out);
			m.undo(&e);
			return -EIO;
		}
	}
	r = hostos::mount_fs(m.loop.path, o.mount_dir, "ext4", false, "", &e);
	if (r) {
		*err = e + (r == -EINVAL && !o.mkfs ? " (no ext4 on " + o.device + "? make one first)" : "");
		m.undo(&e);
		return r;
	}
	m.mount_rec = hostos::run_record::get().add_mount(m.loop.path, o.mount_dir);
	host_fs_options ho;
	ho.device = o.device;
	ho.mount_dir = o.mount_dir;
	ho.thaw_after_ms = o.thaw_after_ms;
	ho.on_frozen = o.on_frozen;
	ho.log = o.log;
	r = m.fs.attach(ho, &e);
	if (r) {
		*err = "the host mount as the super block of " + o.device + ": " + e;
		m.undo(&e);
		return r;
	}
	m.plugged = true;
	return 0;
}

int host_mount::stop_writes(std::string *done)
{
	impl &m = *p_;
	if (!m.mount_rec) {
		*done = "not mounted";
		return -ENOENT;
	}
	std::string e;
	int r = -EBUSY;
	// A remount of a frozen file system is refused as busy too: wait for
	// the thaw (a snapshot start may freeze it again meanwhile).
	for (int i = 0; i < 3 && r == -EBUSY; i++) {
		if (m.plugged && !m.fs.wait_thawed(THAW_WAIT_MS)) {
			*done = m.opt.mount_dir + " stayed frozen";
			return -EBUSY;
		}
		r = hostos::remount_readonly(m.opt.mount_dir, &e);
		if (r == -EBUSY && !(m.plugged && m.fs.frozen()))
			break;
	}
	if (r == 0) {
		*done = m.opt.mount_dir + " remounted read-only";
		return 0;
	}
	if (r != -EBUSY) {
		*done = e;
		return r;
	}
	int fd = hostos::open_dir(m.opt.mount_dir);
	r = fd < 0 ? fd : hostos::shutdown_fs(fd);
	if (fd >= 0)
		::close(fd);
	if (r) {
		*done = e + "; shut down: " + strerror(-r);
		return r;
	}
	*done = m.opt.mount_dir + " shut down (files on it were open for writing: their writes now fail with EIO)";
	return 0;
}

int host_mount::detach(std::string *err, int umount_ms)
{
	std::string dummy;
	return p_->undo(err ? err : &dummy, umount_ms);
}

} // namespace vlkbridge
