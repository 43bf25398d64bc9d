// The FUSE side of the bridge: one flat directory of nodes, served with
// libfuse's low-level API by threads the model side starts. Nothing here
// knows the model; node operations do.

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "bridge/fuse_dir.h"

namespace vlkbridge {

node_ops::~node_ops() = default;
int node_ops::open(const caller &, int, uint64_t *handle)
{
	*handle = 0;
	return 0;
}
void node_ops::release(const caller &, uint64_t) {}
long node_ops::read(const caller &, uint64_t, void *, size_t, long long) { return -EINVAL; }
long node_ops::write(const caller &, uint64_t, const void *, size_t, long long) { return -EINVAL; }
int node_ops::fsync(const caller &, uint64_t) { return 0; }
long node_ops::ioctl(const caller &, uint64_t, const ioctl_request &, void *) { return -ENOTTY; }
unsigned int node_ops::poll(const caller &, uint64_t, std::shared_ptr<poll_waker>)
{
	return POLLIN | POLLOUT;
}
void node_ops::interrupt(const caller &, uint64_t, bool) {}
void node_ops::call_ended(const caller &, uint64_t) {}

namespace detail {

namespace {

constexpr fuse_ino_t ROOT = FUSE_ROOT_ID;
// One serving thread at a time reads the session's descriptor (blocking),
// where a shared poll woke them all for every request. It serves a request
// that cannot block (attributes, names, listings, interrupts) itself and
// reads on, so a caller's next request finds the same warm thread; before
// one that may wait in the model (open, read, write, ioctl, ...) it hands
// the reading to the thread that went idle last. To leave before the
// connection ends, the reader is kicked out of its read by this signal
// (its handler does nothing), again until every thread has gone.
int wake_signal()
{
	return SIGRTMIN + 5;
}
constexpr int KICK_MS = 20;
void on_wake_signal(int) {}
// At destroy, calls still running are asked again this often to end.
constexpr int CALL_END_POLL_MS = 2000;

thread_local bool serving; // inside fuse_dir::serve

struct node {
	fuse_ino_t ino;
	node_spec spec;
	int opens = 0; // under state::m
};

struct open_file {
	std::shared_ptr<node> n;
	uint64_t handle;
};

struct dir_listing {
	std::vector<std::pair<std::string, fuse_ino_t>> entries;
};

// An ioctl running on a thread of its own (node_spec::ioctl_thread).
struct call {
	std::shared_ptr<node> n;
	uint64_t handle;
	caller c;
};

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

bool valid_name(const std::string &n)
{
	return !n.empty() && n.size() < 256 && n != "." && n != ".." && n.find('/') == std::string::npos &&
	       n.find('\0') == std::string::npos;
}

// The mount at path in /proc/mounts, when it is a mount of ours.
bool our_mount_listed(const std::string &path, const std::string &fsname)
{
	std::ifstream in("/proc/mounts");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::string src, target, type;
		ls >> src >> target >> type;
		if (target == path && src == fsname && type.rfind("fuse", 0) == 0)
			return true;
	}
	return false;
}

} // namespace

struct fuse_dir::state {
	std::function<void(const std::string &)> log;
	struct fuse_session *se = nullptr;
	std::string mountpoint, fsname;
	unsigned int max_io = 1u << 20;
	unsigned int root_mode = 0700;
	gid_t root_gid = 0;
	bool host_checks = true;
	bool mounted = false;
	std::atomic<bool> leaving{false};
	std::atomic<bool> ended{false};
	std::set<pthread_t> readers; // threads in serve() (under m)
	// The reading role: held by one thread, or by none when all are busy.
	struct idler {
		std::condition_variable cv;
		bool handed = false;
	};
	std::mutex role_m;
	bool reading = false;
	std::vector<idler *> idle; // the last to go idle at the back

	mutable std::mutex m;
	mutable std::condition_variable cv;
	std::map<std::string, std::shared_ptr<node>> by_name;
	std::map<fuse_ino_t, std::shared_ptr<node>> by_ino;
	fuse_ino_t next_ino = 2;
	std::set<open_file *> files; // open host files, freed at destroy if never released
	// ioctls on threads of their own, by request. Interrupts reach their
	// nodes under calls_m, and a call leaves under it, so none comes for
	// a call that has ended.
	std::mutex calls_m;
	std::map<fuse_req_t, call> calls;
	int call_threads = 0;		   // threads of those not yet done (under m)

	std::atomic<unsigned long long> reads{0}, read_bytes{0}, writes{0}, write_bytes{0}, requests{0}, opens{0};

	void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		if (log)
			log(buf);
		else
			fprintf(stderr, "%s\n", buf);
	}

	std::shared_ptr<node> find(fuse_ino_t ino)
	{
		std::lock_guard<std::mutex> g(m);
		auto it = by_ino.find(ino);
		return it == by_ino.end() ? nullptr : it->second;
	}
};

namespace {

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
	}
	fi->fh = (uint64_t)l;
	if (fuse_reply_open(req, fi) != 0)
		delete l;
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
	st_of(req)->requests++;
	delete (dir_listing *)fi->fh;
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

const struct fuse_lowlevel_ops dir_ops = [] {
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

std::mutex log_lock;
std::function<void(const std::string &)> fuse_log_sink;

void fuse_log_to_sink(enum fuse_log_level, const char *fmt, va_list ap)
{
	char buf[512];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	size_t n = strlen(buf);
	while (n && buf[n - 1] == '\n')
		buf[--n] = 0;
	std::lock_guard<std::mutex> g(log_lock);
	if (fuse_log_sink)
		fuse_log_sink(std::string("libfuse: ") + buf);
	else
		fprintf(stderr, "libfuse: %s\n", buf);
}

} // namespace

fuse_dir::fuse_dir(std::function<void(const std::string &)> log) : st_(new state)
{
	st_->log = std::move(log);
}

fuse_dir::~fuse_dir()
{
	destroy();
}

int fuse_dir::mount(const std::string &mountpoint, unsigned int max_io, std::string *err)
{
	state *st = st_.get();
	st->mountpoint = mountpoint;
	st->max_io = max_io;
	st->fsname = "vlkbridge-" + std::to_string(getpid());
	{
		std::lock_guard<std::mutex> g(log_lock);
		fuse_log_sink = st->log;
	}
	fuse_set_log_func(fuse_log_to_sink);
	// The host's permission checks on our modes and owners decide who may
	// open a file, for every user (allow_other): root's files of mode 0600
	// keep everybody else out before a request reaches us.
	std::string o = "fsname=" + st->fsname + ",subtype=vlkbridge," +
			(st->host_checks ? "default_permissions," : "") + "allow_other,max_read=" + std::to_string(max_io);
	const char *argv[] = {"vlkbridge", "-o", o.c_str(), nullptr};
	struct fuse_args args = FUSE_ARGS_INIT(3, (char **)argv);
	st->se = fuse_session_new(&args, &dir_ops, sizeof(dir_ops), st);
	fuse_opt_free_args(&args);
	if (!st->se) {
		*err = "cannot create a FUSE session";
		return -EINVAL;
	}
	if (fuse_session_mount(st->se, mountpoint.c_str()) != 0) {
		*err = "cannot mount FUSE on " + mountpoint;
		fuse_session_destroy(st->se);
		st->se = nullptr;
		return -EIO;
	}
	st->mounted = true;
	static std::once_flag handler_set;
	std::call_once(handler_set, [] {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = on_wake_signal; // no SA_RESTART: the read comes back
		sigaction(wake_signal(), &sa, nullptr);
	});
	return 0;
}

void fuse_dir::set_root(unsigned int mode, gid_t gid, bool host_checks)
{
	st_->root_mode = mode;
	st_->root_gid = gid;
	st_->host_checks = host_checks;
}

namespace {

// Requests served on the reading thread: answered from the node table or
// by libfuse, they never wait in the model.
bool never_waits(uint32_t opcode)
{
	switch (opcode) {
	case FUSE_LOOKUP:
	case FUSE_FORGET:
	case FUSE_BATCH_FORGET:
	case FUSE_GETATTR:
	case FUSE_SETATTR:
	case FUSE_STATFS:
	case FUSE_GETXATTR:
	case FUSE_LISTXATTR:
	case FUSE_FLUSH:
	case FUSE_INIT:
	case FUSE_OPENDIR:
	case FUSE_READDIR:
	case FUSE_READDIRPLUS:
	case FUSE_RELEASEDIR:
	case FUSE_INTERRUPT:
	case FUSE_MKNOD:
	case FUSE_MKDIR:
	case FUSE_UNLINK:
	case FUSE_RMDIR:
	case FUSE_RENAME:
	case FUSE_RENAME2:
	case FUSE_CREATE:
		return true;
	}
	return false;
}

// Takes the reading role, waiting while another thread has it; false when
// the bridge is leaving.
bool take_reading(fuse_dir::state *st, fuse_dir::state::idler *me)
{
	std::unique_lock<std::mutex> g(st->role_m);
	if (!st->reading) {
		st->reading = true;
		return true;
	}
	me->handed = false;
	st->idle.push_back(me);
	me->cv.wait(g, [&] { return me->handed || st->leaving || st->ended; });
	if (me->handed)
		return true;
	st->idle.erase(std::find(st->idle.begin(), st->idle.end(), me));
	return false;
}

// Gives the reading role to the thread that went idle last (its cache is
// the warmest), or lets it go when every thread is busy.
void hand_reading(fuse_dir::state *st)
{
	std::lock_guard<std::mutex> g(st->role_m);
	if (st->idle.empty()) {
		st->reading = false;
		return;
	}
	fuse_dir::state::idler *next = st->idle.back();
	st->idle.pop_back();
	next->handed = true;
	next->cv.notify_one();
}

} // namespace

void fuse_dir::serve()
{
	state *st = st_.get();
	if (!st->se)
		return;
	serving = true;
	sigset_t wake;
	sigemptyset(&wake);
	sigaddset(&wake, wake_signal());
	pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
	{
		std::lock_guard<std::mutex> g(st->m);
		st->readers.insert(pthread_self());
	}
	struct fuse_buf buf;
	memset(&buf, 0, sizeof(buf));
	state::idler me;
	bool reader = false;
	while (!st->leaving && !st->ended && !fuse_session_exited(st->se)) {
		if (!reader && !(reader = take_reading(st, &me)))
			break;
		int r = fuse_session_receive_buf(st->se, &buf);
		if (r == -EINTR || r == -EAGAIN)
			continue;
		if (r <= 0) {
			// ENODEV: unmounted and every file closed
			st->ended = true;
			break;
		}
		if (buf.size < sizeof(struct fuse_in_header) || !never_waits(((struct fuse_in_header *)buf.mem)->opcode)) {
			hand_reading(st);
			reader = false;
		}
		fuse_session_process_buf(st->se, &buf);
	}
	if (reader)
		hand_reading(st);
	free(buf.mem);
	serving = false;
	std::lock_guard<std::mutex> g(st->m);
	st->readers.erase(pthread_self());
	st->cv.notify_all();
}

void fuse_dir::unmount()
{
	state *st = st_.get();
	if (!st->mounted)
		return;
	st->mounted = false;
	if (!our_mount_listed(st->mountpoint, st->fsname)) {
		st->say("vlkbridge: %s is no longer mounted", st->mountpoint.c_str());
		return;
	}
	if (umount2(st->mountpoint.c_str(), 0) == 0)
		return;
	int e = errno;
	// Busy: a host file is still open. Detach it from the tree; the
	// session ends when the last file closes (or destroy cuts it off).
	if (umount2(st->mountpoint.c_str(), MNT_DETACH) != 0)
		st->say("vlkbridge: cannot unmount %s: %s", st->mountpoint.c_str(), strerror(errno));
	else
		st->say("vlkbridge: %s busy (%s), detached lazily", st->mountpoint.c_str(), strerror(e));
}

bool fuse_dir::wait_ended(int ms)
{
	state *st = st_.get();
	if (!st->se)
		return true;
	std::unique_lock<std::mutex> g(st->m);
	return st->cv.wait_for(g, std::chrono::milliseconds(ms), [st] { return st->ended.load(); });
}

void fuse_dir::leave()
{
	state *st = st_.get();
	st->leaving = true;
	{
		std::lock_guard<std::mutex> rg(st->role_m);
		for (state::idler *i : st->idle)
			i->cv.notify_one();
	}
	std::unique_lock<std::mutex> g(st->m);
	for (int round = 0; !st->readers.empty(); round++) {
		for (pthread_t t : st->readers)
			pthread_kill(t, wake_signal());
		st->cv.wait_for(g, std::chrono::milliseconds(KICK_MS), [st] { return st->readers.empty(); });
		if (round == 5000 / KICK_MS)
			st->say("vlkbridge: %zu serving threads do not leave their reads", st->readers.size());
	}
}

void fuse_dir::destroy()
{
	state *st = st_.get();
	if (!st->se)
		return;
	if (st->mounted)
		unmount();
	end_calls();
	// The mount is gone already: the session only closes its descriptor,
	// which ends the connection for files the host still holds.
	fuse_session_unmount(st->se);
	fuse_session_destroy(st->se);
	st->se = nullptr;
	// Files the host never released are let go of as a release would.
	std::set<open_file *> left;
	{
		std::lock_guard<std::mutex> g(st->m);
		left.swap(st->files);
	}
	for (open_file *of : left) {
		if (of->n->spec.ops)
			of->n->spec.ops->release(caller(), of->handle);
		std::lock_guard<std::mutex> g(st->m);
		of->n->opens--;
		delete of;
	}
	st->cv.notify_all();
	std::lock_guard<std::mutex> g(log_lock);
	fuse_log_sink = nullptr;
}

void fuse_dir::end_calls()
{
	state *st = st_.get();
	std::unique_lock<std::mutex> g(st->m);
	for (int round = 0; st->call_threads; round++) {
		g.unlock();
		{
			std::lock_guard<std::mutex> cg(st->calls_m);
			for (auto &e : st->calls)
				e.second.n->spec.ops->interrupt(e.second.c, e.second.handle, true);
		}
		g.lock();
		if (st->cv.wait_for(g, std::chrono::milliseconds(CALL_END_POLL_MS), [st] { return st->call_threads == 0; }))
			break;
		if (round % 5 == 0)
			st->say("vlkbridge: waiting for %d calls to come back from their nodes", st->call_threads);
	}
}

int fuse_dir::add(const node_spec &spec)
{
	if (!valid_name(spec.name))
		return -EINVAL;
	std::lock_guard<std::mutex> g(st_->m);
	if (st_->by_name.count(spec.name))
		return -EEXIST;
	auto n = std::make_shared<node>();
	n->ino = st_->next_ino++;
	n->spec = spec;
	st_->by_name[spec.name] = n;
	st_->by_ino[n->ino] = n;
	st_->cv.notify_all();
	return 0;
}

int fuse_dir::remove(const std::string &name)
{
	std::lock_guard<std::mutex> g(st_->m);
	auto it = st_->by_name.find(name);
	if (it == st_->by_name.end())
		return -ENOENT;
	// Open files keep the node; new lookups and opens miss it.
	st_->by_ino.erase(it->second->ino);
	st_->by_name.erase(it);
	st_->cv.notify_all();
	return 0;
}

std::vector<std::string> fuse_dir::names() const
{
	std::lock_guard<std::mutex> g(st_->m);
	std::vector<std::string> out;
	for (auto &e : st_->by_name)
		out.push_back(e.first);
	return out;
}

const std::string &fuse_dir::mountpoint() const
{
	return st_->mountpoint;
}

const std::string &fuse_dir::fsname() const
{
	return st_->fsname;
}

bool on_serving_thread()
{
	return serving;
}

int fuse_dir::open_count(const std::string &name) const
{
	std::lock_guard<std::mutex> g(st_->m);
	auto it = st_->by_name.find(name);
	return it == st_->by_name.end() ? 0 : it->second->opens;
}

bool fuse_dir::wait_closed(const std::string &name, int timeout_ms) const
{
	std::unique_lock<std::mutex> g(st_->m);
	auto it = st_->by_name.find(name);
	if (it == st_->by_name.end())
		return true;
	std::shared_ptr<node> n = it->second;
	return st_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return n->opens == 0; });
}

bool fuse_dir::wait_node(const std::string &name, bool present, int timeout_ms) const
{
	std::unique_lock<std::mutex> g(st_->m);
	return st_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
				[&] { return (st_->by_name.count(name) != 0) == present; });
}

stats fuse_dir::counters() const
{
	stats s;
	s.reads = st_->reads;
	s.read_bytes = st_->read_bytes;
	s.writes = st_->writes;
	s.write_bytes = st_->write_bytes;
	s.requests = st_->requests;
	s.opens = st_->opens;
	return s;
}

void text_snapshots::open(uint64_t *handle)
{
	std::lock_guard<std::mutex> g(m_);
	*handle = ++next_;
	texts_[*handle];
}

void text_snapshots::release(uint64_t handle)
{
	std::lock_guard<std::mutex> g(m_);
	texts_.erase(handle);
}

long text_snapshots::read(uint64_t handle, void *buf, size_t count, long long pos,
			  const std::function<std::string()> &text)
{
	if (pos < 0)
		return -EINVAL;
	// A first read past 0 (a reader that knows where it left off) takes
	// its text too.
	bool take = pos == 0;
	{
		std::lock_guard<std::mutex> g(m_);
		auto it = texts_.find(handle);
		if (it == texts_.end())
			return -EBADF;
		take |= !it->second.taken;
	}
	std::string fresh;
	if (take)
		fresh = text();
	std::lock_guard<std::mutex> g(m_);
	auto it = texts_.find(handle);
	if (it == texts_.end())
		return -EBADF;
	std::string &t = it->second.text;
	if (take) {
		t = std::move(fresh);
		it->second.taken = true;
	}
	if ((unsigned long long)pos >= t.size())
		return 0;
	size_t n = std::min(count, t.size() - (size_t)pos);
	memcpy(buf, t.data() + pos, n);
	return (long)n;
}

} // namespace detail

bool fuse_available(std::string *why)
{
	std::string dummy;
	if (!why)
		why = &dummy;
	int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		*why = std::string("/dev/fuse does not open: ") + strerror(errno);
		return false;
	}
	close(fd);
	char tmpl[] = "/tmp/vlkbridge-probe-XXXXXX";
	if (!mkdtemp(tmpl)) {
		*why = std::string("no temporary directory: ") + strerror(errno);
		return false;
	}
	bool ok = false;
	{
		detail::fuse_dir d([why](const std::string &s) { *why = s; });
		std::string err;
		if (d.mount(tmpl, 1u << 17, &err) == 0) {
			struct stat a;
			ok = true;
			d.unmount();
			if (stat(tmpl, &a) != 0 || detail::our_mount_listed(tmpl, "vlkbridge-" + std::to_string(getpid()))) {
				*why = "a trial FUSE mount did not go away";
				ok = false;
			}
		} else {
			*why = "a trial FUSE mount failed: " + err;
		}
	}
	rmdir(tmpl);
	return ok;
}

} // namespace vlkbridge
