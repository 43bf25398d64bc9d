// The FUSE side's operations: each request of the host on the flat
// directory, answered from the node table or passed to the node's
// operations. Nothing here knows the model; node operations do.

#include <linux/fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "bridge/fuse_dir_state.h"

namespace vlkbridge::detail {

namespace {

// The error a reply can carry to the host: the host's FUSE takes 1..511
// only. The kernel's own codes for a call cut short by a signal reach the
// caller as EINTR, as a real system call's would; a command nobody handles
// as ENOTTY; anything else out of range as EIO.
int host_errno(long e)
{
	if (e > 0 && e < 512)
		return (int)e;
	switch (e) {
	case 512: // ERESTARTSYS
	case 513: // ERESTARTNOINTR
	case 514: // ERESTARTNOHAND
	case 516: // ERESTART_RESTARTBLOCK
		return EINTR;
	case 515: // ENOIOCTLCMD
		return ENOTTY;
	}
	return EIO;
}

// One host poll() waiter.
class fuse_waker : public poll_waker {
public:
	explicit fuse_waker(struct fuse_pollhandle *ph) : ph_(ph) {}
	~fuse_waker() override { fuse_pollhandle_destroy(ph_); }
	void wake() override
	{
		if (!woken_.exchange(true))
			fuse_lowlevel_notify_poll(ph_);
	}

private:
	struct fuse_pollhandle *ph_;
	std::atomic<bool> woken_{false};
};

fuse_dir::state *st_of(fuse_req_t req)
{
	return (fuse_dir::state *)fuse_req_userdata(req);
}

caller caller_of(fuse_req_t req)
{
	const struct fuse_ctx *ctx = fuse_req_ctx(req);
	caller c;
	c.pid = ctx->pid;
	c.uid = ctx->uid;
	c.gid = ctx->gid;
	return c;
}

void fill_attr(const node &n, struct stat *a)
{
	memset(a, 0, sizeof(*a));
	a->st_ino = n.ino;
	a->st_mode = S_IFREG | (n.spec.mode & 07777);
	a->st_nlink = 1;
	a->st_uid = n.spec.uid;
	a->st_gid = n.spec.gid;
	unsigned long long size = n.spec.size_now ? n.spec.size_now() : n.spec.size;
	a->st_size = (off_t)size;
	a->st_blksize = 4096;
	a->st_blocks = (blkcnt_t)((size + 511) / 512);
}

void root_attr(const fuse_dir::state &st, struct stat *a)
{
	memset(a, 0, sizeof(*a));
	a->st_ino = ROOT;
	a->st_mode = S_IFDIR | (st.root_mode & 07777);
	a->st_gid = st.root_gid;
	a->st_nlink = 2;
}

void op_init(void *userdata, struct fuse_conn_info *conn)
{
	auto *st = (fuse_dir::state *)userdata;
	// Plain copies only: a splice path would bypass nothing we need and
	// makes every thread keep pipes.
	conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
	conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
	conn->max_write = st->max_io;
	conn->max_read = st->max_io;
	conn->max_background = 64;
	conn->congestion_threshold = 48;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	if (parent != ROOT) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	std::shared_ptr<node> n;
	{
		std::lock_guard<std::mutex> g(st->m);
		auto it = st->by_name.find(name);
		if (it != st->by_name.end())
			n = it->second;
	}
	if (!n) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	// Nothing cached by the host: nodes come and go with the model's disks.
	struct fuse_entry_param e;
	memset(&e, 0, sizeof(e));
	e.ino = n->ino;
	e.generation = 1;
	fill_attr(*n, &e.attr);
	fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	struct stat a;
	if (ino == ROOT) {
		root_attr(*st, &a);
		fuse_reply_attr(req, &a, 0);
		return;
	}
	std::shared_ptr<node> n = st->find(ino);
	if (!n) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	fill_attr(*n, &a);
	fuse_reply_attr(req, &a, 0);
}

// A value (or the list of names) for a getxattr/listxattr of size bytes.
void reply_xattr(fuse_req_t req, const std::string &v, size_t size)
{
	if (!size)
		fuse_reply_xattr(req, v.size());
	else if (size < v.size())
		fuse_reply_err(req, ERANGE);
	else
		fuse_reply_buf(req, v.data(), v.size());
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	std::shared_ptr<node> n = ino == ROOT ? nullptr : st->find(ino);
	if (n)
		for (const auto &x : n->spec.xattrs)
			if (x.first == name) {
				reply_xattr(req, x.second, size);
				return;
			}
	fuse_reply_err(req, ino == ROOT || n ? ENODATA : ENOENT);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	std::shared_ptr<node> n = ino == ROOT ? nullptr : st->find(ino);
	if (!n && ino != ROOT) {
		fuse_reply_err(req, ENOENT);
		return;
	}
	std::string names;
	if (n)
		for (const auto &x : n->spec.xattrs)
			names += x.first + '\0';
	reply_xattr(req, names, size);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, struct fuse_file_info *)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	std::shared_ptr<node> n = ino == ROOT ? nullptr : st->find(ino);
	if (!n) {
		fuse_reply_err(req, ino == ROOT ? EPERM : ENOENT);
		return;
	}
	// A device has the size it has; times are not kept.
	if ((to_set & FUSE_SET_ATTR_SIZE) && (unsigned long long)attr->st_size != n->spec.size) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
		fuse_reply_err(req, EPERM);
		return;
	}
	struct stat a;
	fill_attr(*n, &a);
	fuse_reply_attr(req, &a, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	st->opens++;
	std::shared_ptr<node> n = st->find(ino);
	if (!n) {
		fuse_reply_err(req, ino == ROOT ? EISDIR : ENOENT);
		return;
	}
	// Root passes the host's mode check: the node's write bit is the rule.
	int acc = fi->flags & O_ACCMODE;
	if (acc != O_RDONLY && !(n->spec.mode & 0222)) {
		fuse_reply_err(req, EROFS);
		return;
	}
	if (acc != O_WRONLY && !(n->spec.mode & 0444)) {
		fuse_reply_err(req, EACCES);
		return;
	}
	uint64_t h = 0;
	int r = n->spec.ops ? n->spec.ops->open(caller_of(req), fi->flags, &h) : 0;
	if (r < 0) {
		fuse_reply_err(req, host_errno(-(long)r));
		return;
	}
	auto *of = new open_file{n, h};
	{
		std::lock_guard<std::mutex> g(st->m);
		n->opens++;
		st->files.insert(of);
	}
	fi->fh = (uint64_t)of;
	fi->direct_io = n->spec.direct_io;
	fi->keep_cache = 0;
	fi->nonseekable = n->spec.nonseekable;
	if (fuse_reply_open(req, fi) != 0) {
		// The opener is gone (interrupted): nobody will release it.
		if (n->spec.ops)
			n->spec.ops->release(caller_of(req), h);
		std::lock_guard<std::mutex> g(st->m);
		n->opens--;
		st->files.erase(of);
		st->cv.notify_all();
		delete of;
	}
}

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	auto *of = (open_file *)fi->fh;
	if (of->n->spec.ops)
		of->n->spec.ops->release(caller_of(req), of->handle);
	{
		std::lock_guard<std::mutex> g(st->m);
		of->n->opens--;
		st->files.erase(of);
	}
	st->cv.notify_all();
	delete of;
	fuse_reply_err(req, 0);
}

// One buffer per serving thread for reads.
thread_local std::unique_ptr<char[]> read_buf;
thread_local size_t read_buf_size;

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	auto *of = (open_file *)fi->fh;
	if (!of->n->spec.ops) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	if (size > st->max_io)
		size = st->max_io;
	if (read_buf_size < size) {
		read_buf.reset(new char[size]);
		read_buf_size = size;
	}
	long r = of->n->spec.ops->read(caller_of(req), of->handle, read_buf.get(), size, off);
	if (r < 0) {
		fuse_reply_err(req, host_errno(-r));
		return;
	}
	st->reads++;
	st->read_bytes += (unsigned long long)r;
	fuse_reply_buf(req, read_buf.get(), (size_t)r);
}

void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	auto *of = (open_file *)fi->fh;
	if (!of->n->spec.ops) {
		fuse_reply_err(req, EINVAL);
		return;
	}
	long r = of->n->spec.ops->write(caller_of(req), of->handle, buf, size, off);
	if (r < 0) {
		fuse_reply_err(req, host_errno(-r));
		return;
	}
	st->writes++;
	st->write_bytes += (unsigned long long)r;
	fuse_reply_write(req, (size_t)r);
}

void op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
	st_of(req)->requests++;
	fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *fi)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	auto *of = (open_file *)fi->fh;
	int r = of->n->spec.ops ? of->n->spec.ops->fsync(caller_of(req), of->handle) : 0;
	fuse_reply_err(req, r < 0 ? host_errno(-(long)r) : 0);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	if (ino != ROOT) {
		fuse_reply_err(req, ENOTDIR);
		return;
	}
	// The listing as it is at opendir: offsets stay stable while nodes
	// come and go.
	auto *l = new dir_listing;
	l->entries.push_back({".", ROOT});
	l->entries.push_back({"..", ROOT});
	{
		std::lock_guard<std::mutex> g(st->m);
		for (auto &e : st->by_name)
			l->entries.push_back({e.first, e.second->ino});
		st->listings.insert(l);
	}
	fi->fh = (uint64_t)l;
	if (fuse_reply_open(req, fi) != 0) {
		std::lock_guard<std::mutex> g(st->m);
		st->listings.erase(l);
		delete l;
	}
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info *fi)
{
	st_of(req)->requests++;
	auto *l = (dir_listing *)fi->fh;
	std::string out(size, '\0');
	size_t used = 0;
	for (size_t i = (size_t)off; i < l->entries.size(); i++) {
		struct stat a;
		memset(&a, 0, sizeof(a));
		a.st_ino = l->entries[i].second;
		a.st_mode = l->entries[i].second == ROOT ? S_IFDIR : S_IFREG;
		size_t need = fuse_add_direntry(req, &out[used], size - used, l->entries[i].first.c_str(), &a,
						(off_t)(i + 1));
		if (need > size - used)
			break;
		used += need;
	}
	fuse_reply_buf(req, out.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	auto *l = (dir_listing *)fi->fh;
	{
		std::lock_guard<std::mutex> g(st->m);
		st->listings.erase(l);
	}
	delete l;
	fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
	st_of(req)->requests++;
	struct statvfs s;
	memset(&s, 0, sizeof(s));
	s.f_bsize = 4096;
	s.f_frsize = 4096;
	s.f_namemax = 255;
	fuse_reply_statfs(req, &s);
}

void op_refuse(fuse_req_t req)
{
	st_of(req)->requests++;
	fuse_reply_err(req, EPERM);
}

void op_mknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) { op_refuse(req); }
void op_mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) { op_refuse(req); }
void op_unlink(fuse_req_t req, fuse_ino_t, const char *) { op_refuse(req); }
void op_rmdir(fuse_req_t req, fuse_ino_t, const char *) { op_refuse(req); }
void op_rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned int)
{
	op_refuse(req);
}
void op_create(fuse_req_t req, fuse_ino_t, const char *, mode_t, struct fuse_file_info *) { op_refuse(req); }

// An ioctl of the node: its result goes back as the ioctl's value, a
// negative one as its errno; out bytes only when the node does not move
// the caller's bytes itself.
struct ioctl_reply {
	long r = 0;
	std::string out;
};

ioctl_reply run_ioctl(const node &n, uint64_t handle, const caller &c, const ioctl_request &rq)
{
	ioctl_reply rp;
	rp.out.assign(n.spec.ioctl_direct ? 0 : rq.out_size, '\0');
	rp.r = n.spec.ops->ioctl(c, handle, rq, rp.out.empty() ? nullptr : &rp.out[0]);
	return rp;
}

void send_ioctl_reply(fuse_req_t req, const ioctl_reply &rp)
{
	if (rp.r < 0)
		fuse_reply_err(req, host_errno(-rp.r));
	else
		fuse_reply_ioctl(req, (int)rp.r, rp.out.empty() ? nullptr : rp.out.data(), rp.out.size());
}

// The host interrupted a request (a signal to its caller): when it is one
// of our ioctl threads' calls, its node hears of it. libfuse holds the
// request here; the call may have ended already.
void on_interrupt(fuse_req_t req, void *data)
{
	auto *st = (fuse_dir::state *)data;
	std::lock_guard<std::mutex> g(st->calls_m);
	auto it = st->calls.find(req);
	if (it != st->calls.end())
		it->second.n->spec.ops->interrupt(it->second.c, it->second.handle, false);
}

void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *arg, struct fuse_file_info *fi, unsigned flags,
	      const void *in_buf, size_t in_bufsz, size_t out_bufsz)
{
	fuse_dir::state *st = st_of(req);
	st->requests++;
	if (flags & FUSE_IOCTL_COMPAT) {
		fuse_reply_err(req, ENOSYS);
		return;
	}
	if (flags & FUSE_IOCTL_DIR) {
		fuse_reply_err(req, ENOTTY);
		return;
	}
	auto *of = (open_file *)fi->fh;
	if (!of->n->spec.ops) {
		fuse_reply_err(req, ENOTTY);
		return;
	}
	ioctl_request rq;
	rq.cmd = cmd;
	rq.arg = (unsigned long)arg;
	rq.in = in_buf;
	rq.in_size = in_bufsz;
	rq.out_size = out_bufsz;
	caller c = caller_of(req);
	if (!of->n->spec.ioctl_thread) {
		send_ioctl_reply(req, run_ioctl(*of->n, of->handle, c, rq));
		return;
	}
	// The bytes the host copied in live in this thread's buffer.
	auto in = std::make_shared<std::string>((const char *)in_buf, in_bufsz);
	std::shared_ptr<node> n = of->n;
	uint64_t handle = of->handle;
	c.call = (uint64_t)(uintptr_t)req;
	{
		std::lock_guard<std::mutex> g(st->calls_m);
		st->calls[req] = call{n, handle, c};
	}
	{
		std::lock_guard<std::mutex> g(st->m);
		st->call_threads++;
	}
	// An interrupt that came already is handed over now: the node keeps
	// it for the call's thread.
	fuse_req_interrupt_func(req, on_interrupt, st);
	auto body = [st, req, n, handle, c, rq, in]() mutable {
		rq.in = in->data();
		ioctl_reply rp = run_ioctl(*n, handle, c, rq);
		{
			// Gone before the reply frees the request, whose address
			// a later request may get.
			std::lock_guard<std::mutex> g(st->calls_m);
			st->calls.erase(req);
		}
		n->spec.ops->call_ended(c, handle);
		send_ioctl_reply(req, rp);
		std::lock_guard<std::mutex> g(st->m);
		st->call_threads--;
		st->cv.notify_all();
	};
	try {
		std::thread(body).detach();
	} catch (const std::system_error &) {
		// No thread to be had: this one serves the call.
		body();
	}
}

void op_poll(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi, struct fuse_pollhandle *ph)
{
	st_of(req)->requests++;
	auto *of = (open_file *)fi->fh;
	std::shared_ptr<poll_waker> w;
	if (ph)
		w = std::make_shared<fuse_waker>(ph);
	unsigned int ev = of->n->spec.ops ? of->n->spec.ops->poll(caller_of(req), of->handle, w)
					  : (unsigned int)(POLLIN | POLLOUT);
	fuse_reply_poll(req, ev);
}

} // namespace

const struct fuse_lowlevel_ops &dir_ops()
{
	static const struct fuse_lowlevel_ops table = [] {
		struct fuse_lowlevel_ops o;
		memset(&o, 0, sizeof(o));
		o.init = op_init;
		o.lookup = op_lookup;
		o.getattr = op_getattr;
		o.getxattr = op_getxattr;
		o.listxattr = op_listxattr;
		o.setattr = op_setattr;
		o.mknod = op_mknod;
		o.mkdir = op_mkdir;
		o.unlink = op_unlink;
		o.rmdir = op_rmdir;
		o.rename = op_rename;
		o.open = op_open;
		o.read = op_read;
		o.write = op_write;
		o.flush = op_flush;
		o.release = op_release;
		o.fsync = op_fsync;
		o.opendir = op_opendir;
		o.readdir = op_readdir;
		o.releasedir = op_releasedir;
		o.statfs = op_statfs;
		o.create = op_create;
		o.ioctl = op_ioctl;
		o.poll = op_poll;
		return o;
	}();
	return table;
}

} // namespace vlkbridge::detail
