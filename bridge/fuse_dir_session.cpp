// The FUSE side's session loop: the mount, the threads that serve it (one
// reads the session at a time), and the way out: unmount, leave, the end
// of the calls still running and the session's destruction. The host's
// requests themselves are in fuse_dir_ops.cpp.

#include <linux/fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bridge/fuse_dir_state.h"

namespace vlkbridge {

namespace detail {

namespace {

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
	const struct fuse_lowlevel_ops &ops = dir_ops();
	st->se = fuse_session_new(&args, &ops, sizeof(ops), st);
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
	// Files the host never released are let go of as a release would, and
	// so are listings (a release of either may still have been on its way).
	std::set<open_file *> left;
	std::set<dir_listing *> listings;
	{
		std::lock_guard<std::mutex> g(st->m);
		left.swap(st->files);
		listings.swap(st->listings);
	}
	for (dir_listing *l : listings)
		delete l;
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

bool on_serving_thread()
{
	return serving;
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
