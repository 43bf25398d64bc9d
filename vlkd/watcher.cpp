// vlkd's watcher, and the same clean-up by hand.

#include "vlkd/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/leftovers.h"

namespace vlkd {

namespace lo = vlkbridge::leftovers;

namespace {

// Keeps a detached process watching vlkd, which undoes what vlkd leaves when it ends without a
// "stopped" note. start_watcher forks it and keeps the write end of a pipe in note_fd; the
// watcher_ functions send lines through note, and watch::run reads them into its fields and hands
// those to lo::cleanup. watcher_stopped must come last, as it closes the pipe. cleanup_by_hand and
// clear_leftovers reach the same cleanup without notes, after checking that no live process serves
// the directory.
constexpr int POLL_MS = 20;
// The pipe's write end in vlkd, -1 before start_watcher succeeds and after watcher_stopped; note
// then drops its line.
int note_fd = -1;

void say(const std::string &s)
{
	std::string line = "vlkd-watcher: " + s + "\n";
	ssize_t n = ::write(2, line.data(), line.size());
	(void)n;
}

void note(const std::string &line)
{
	if (note_fd < 0)
		return;
	std::string l = line + "\n";
	// one write under PIPE_BUF: whole, whichever thread
	ssize_t n = ::write(note_fd, l.data(), l.size());
	(void)n;
}

struct watch {
	std::string dir;
	pid_t vlkd = 0;
	// Mount directory to its last noted state; a thaw sets false, and run passes on only those
	// still true.
	std::map<std::string, bool> frozen;
	std::vector<std::string> made;
	std::set<std::string> private_dirs;
	bool stopped = false;
	// The unfinished end of the last read: after "made /a\nfro" it holds "fro" until the rest of
	// the line comes.
	std::string partial;

	// 1 when it read notes, 0 when none are there now, -1 at their end.
	// Never blocks: a vlkd dying with a thread stuck in the kernel keeps
	// its end of the pipe open.
	int read_notes(int fd)
	{
		char buf[4096];
		ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n < 0)
			return errno == EINTR || errno == EAGAIN ? 0 : -1;
		if (n == 0)
			return -1;
		partial.append(buf, (size_t)n);
		size_t nl;
		while ((nl = partial.find('\n')) != std::string::npos) {
			std::string l = partial.substr(0, nl);
			partial.erase(0, nl + 1);
			if (l == "stopped")
				stopped = true;
			else if (l.rfind("made ", 0) == 0)
				made.push_back(l.substr(5));
			else if (l.rfind("private ", 0) == 0)
				private_dirs.insert(l.substr(8));
			else if (l.rfind("gone ", 0) == 0)
				private_dirs.erase(l.substr(5));
			else if (l.rfind("frozen ", 0) == 0)
				frozen[l.substr(7)] = true;
			else if (l.rfind("thawed ", 0) == 0)
				frozen[l.substr(7)] = false;
		}
		return 1;
	}

	void run(int notes)
	{
		// Becomes readable when vlkd ends. If it cannot be had, the pipe's end and gone_or_dying
		// still tell.
		int pidfd = (int)::syscall(SYS_pidfd_open, vlkd, 0);
		::fcntl(notes, F_SETFL, ::fcntl(notes, F_GETFL) | O_NONBLOCK);
		bool open_notes = true;
		for (;;) {
			struct pollfd p[2] = {{notes, POLLIN, 0}, {pidfd, POLLIN, 0}};
			int np = pidfd >= 0 ? 2 : 1;
			if (!open_notes)
				p[0].fd = -1;
			// The time-out makes gone_or_dying run about every 20 ms even if neither descriptor
			// stirs.
			int r = ::poll(p, (nfds_t)np, POLL_MS);
			if (r < 0 && errno != EINTR)
				break;
			if (open_notes && (p[0].revents & (POLLIN | POLLHUP)))
				open_notes = read_notes(notes) >= 0;
			bool ended = (pidfd >= 0 && (p[1].revents & POLLIN)) || !open_notes;
			// After "stopped" the watcher still waits for the end of vlkd or of the pipe, and a
			// dying vlkd no longer starts a clean-up.
			if (stopped && ended)
				return;
			if (!stopped && (ended || lo::gone_or_dying(vlkd)))
				break;
		}
		// One more look: "stopped" may have come with the end.
		while (open_notes && !stopped) {
			int r = read_notes(notes);
			if (r <= 0)
				break;
		}
		if (stopped)
			return;
		say("vlkd (pid " + std::to_string(vlkd) + ") ended without a clean stop: cleaning up " + dir);
		lo::cleanup_options o;
		o.dir = dir;
		o.server = vlkd;
		for (const auto &f : frozen)
			if (f.second)
				o.frozen.insert(f.first);
		o.remove_dirs = made;
		o.private_dirs.assign(private_dirs.begin(), private_dirs.end());
		o.log = say;
		int left = lo::cleanup(o);
		if (left)
			say(std::to_string(left) + " thing(s) could not be undone: see above, then run vlkd --cleanup " + dir);
		else
			say("done: nothing of vlkd pid " + std::to_string(vlkd) + " is left");
	}
};

} // namespace

// Forks twice and learns the watcher's pid through the ready pipe, since fork tells vlkd only the
// pid of the first child. That read also waits until the watcher has set up its descriptors and
// signals.
pid_t start_watcher(const std::string &dir, std::string *err)
{
	int notes[2], ready[2];
	if (::pipe2(notes, O_CLOEXEC) != 0) {
		*err = std::string("pipe: ") + strerror(errno);
		return -errno;
	}
	if (::pipe2(ready, O_CLOEXEC) != 0) {
		int e = errno;
		::close(notes[0]);
		::close(notes[1]);
		*err = std::string("pipe: ") + strerror(e);
		return -e;
	}
	pid_t self = ::getpid();
	pid_t first = ::fork();
	if (first < 0) {
		int e = errno;
		for (int fd : {notes[0], notes[1], ready[0], ready[1]})
			::close(fd);
		*err = std::string("fork: ") + strerror(e);
		return -e;
	}
	if (first == 0) {
		// Not vlkd's child: whatever ends vlkd and its children (a
		// test's guardian, ctest's time-out) leaves it to clean up.
		if (::fork() != 0)
			_exit(0);
		::setsid();
		int null = ::open("/dev/null", O_RDWR);
		::dup2(null, 0);
		::dup2(null, 1);
		// This also closes the watcher's own copy of notes[1]; with that open, the pipe would
		// never report its end.
		for (int fd = 3; fd < 1024; fd++)
			if (fd != notes[0] && fd != ready[1])
				::close(fd);
		signal(SIGPIPE, SIG_IGN);
		signal(SIGHUP, SIG_IGN);
		signal(SIGINT, SIG_IGN);
		// The signal mask is inherited through fork, so whatever vlkd had blocked is unblocked
		// here.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		pid_t me = ::getpid();
		ssize_t n = ::write(ready[1], &me, sizeof(me));
		(void)n;
		::close(ready[1]);
		watch w;
		w.dir = dir;
		w.vlkd = self;
		w.run(notes[0]);
		_exit(0);
	}
	::close(notes[0]);
	::close(ready[1]);
	int st = 0;
	// The first child exits at once; reaping it leaves no zombie.
	while (::waitpid(first, &st, 0) < 0 && errno == EINTR) {
	}
	pid_t watcher = -1;
	ssize_t n;
	while ((n = ::read(ready[0], &watcher, sizeof(watcher))) < 0 && errno == EINTR) {
	}
	::close(ready[0]);
	// If the second fork failed, nobody writes a pid and the read returns 0 at the closed pipe.
	if (n != (ssize_t)sizeof(watcher)) {
		::close(notes[1]);
		*err = "the watcher did not start";
		return -ECHILD;
	}
	note_fd = notes[1];
	return watcher;
}

void watcher_made_dir(const std::string &dir)
{
	note("made " + dir);
}

void watcher_private_dir(const std::string &dir, bool made)
{
	note((made ? "private " : "gone ") + dir);
}

std::string make_private_tmp_dir(const std::string &name, std::string *err)
{
	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
	// mkdtemp writes the final name over the X's, so it needs a writable copy with its NUL.
	std::vector<char> t(tmpl.begin(), tmpl.end());
	t.push_back('\0');
	if (!mkdtemp(t.data())) {
		*err = "a private directory " + tmpl + ": " + strerror(errno);
		return "";
	}
	watcher_private_dir(t.data(), true);
	return t.data();
}

void remove_private_tmp_dir(const std::string &dir)
{
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
	// Told only after a full removal; otherwise the watcher keeps the directory on its list.
	if (!ec)
		watcher_private_dir(dir, false);
}

void watcher_frozen(const std::string &mount_dir, bool frozen)
{
	note((frozen ? "frozen " : "thawed ") + mount_dir);
}

void watcher_stopped()
{
	note("stopped");
	// A second call finds -1 and does nothing.
	if (note_fd >= 0)
		::close(note_fd);
	note_fd = -1;
}

namespace {

// "" when no live process serves dir, else who does.
std::string live_server(const std::string &dir)
{
	for (const lo::bridge_mount &b : lo::bridge_mounts(dir))
		if (b.server > 0 && !lo::gone_or_dying(b.server))
			return "pid " + std::to_string(b.server) + " (" + lo::command_of(b.server) + ")";
	return "";
}

int cleanup_quietly(const std::string &dir, const std::function<void(const std::string &)> &log)
{
	lo::cleanup_options o;
	o.dir = dir;
	// No notes reach this path, so there is no list of frozen mounts to pass.
	o.thaw_any = true;
	o.log = log;
	return lo::cleanup(o);
}

} // namespace

// Looks for a live server before it touches anything, since cleaning up would take the mount away
// from a running vlkd.
int cleanup_by_hand(const std::string &dir)
{
	std::string who = live_server(dir);
	if (!who.empty()) {
		fprintf(stderr, "vlkd: %s is served by %s, which is running: stop it with SIGTERM\n", dir.c_str(),
			who.c_str());
		return 2;
	}
	if (!lo::anything_left(dir)) {
		fprintf(stderr, "vlkd: nothing of a vlkd is left at %s\n", dir.c_str());
		return 0;
	}
	int left = cleanup_quietly(dir, [](const std::string &s) { fprintf(stderr, "vlkd: cleanup: %s\n", s.c_str()); });
	if (left) {
		fprintf(stderr, "vlkd: %d thing(s) of %s are left (see above)\n", left, dir.c_str());
		return 1;
	}
	fprintf(stderr, "vlkd: nothing of a vlkd is left at %s now\n", dir.c_str());
	return 0;
}

std::string clear_leftovers(const std::string &dir)
{
	std::string who = live_server(dir);
	if (!who.empty())
		return dir + " is served by " + who + " (another vlkd?)";
	if (!lo::anything_left(dir))
		return "";
	fprintf(stderr, "vlkd: %s was left behind by a vlkd that is gone: cleaning it up\n", dir.c_str());
	int left = cleanup_quietly(dir, [](const std::string &s) { fprintf(stderr, "vlkd: cleanup: %s\n", s.c_str()); });
	// Looks again, so a cleanup that counts nothing left is not enough by itself to let the start
	// go on.
	if (left || lo::anything_left(dir))
		return dir + " was left behind by a vlkd that is gone and could not be cleaned up (see above): run vlkd --cleanup " +
		       dir + " and what it says";
	return "";
}

} // namespace vlkd
