// vlkd and other programs started by the tests as host processes.

#include "tests/support/vlkd_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bridge/bridge.h"

// Runs host programs for the tests and offers small helpers for files, mounts and loop devices.
// run() starts a program, drains both its outputs and returns them with its status. A daemon
// object keeps its child running: start() puts the child's standard error on a pipe, a reader
// thread gathers it in err_ under m_, and wait_line() sleeps on cv_ until a text shows up or the
// output ends. The child is collected through reap(), and the reader is joined after that.
extern char **environ;

namespace vlkdtest {

namespace {

// Ends at end of file, which comes only when every copy of the write end is closed; callers close
// their own first.
std::string slurp_fd(int fd)
{
	std::string s;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
		if (n < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		s.append(buf, (size_t)n);
	}
	return s;
}

// fork and exec rather than posix_spawn where the child must change its
// user first.
pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env, uid_t uid,
		    int out_fd, int err_fd)
{
	std::vector<std::string> a = argv, e;
	for (char **p = environ; *p; p++)
		e.push_back(*p);
	for (const std::string &x : extra_env)
		e.push_back(x);
	// Pointers are taken only once a and e are complete: growing a vector moves its strings and
	// would leave them dangling.
	std::vector<char *> av, ev;
	for (auto &s : a)
		av.push_back(s.data());
	av.push_back(nullptr);
	for (auto &s : e)
		ev.push_back(s.data());
	ev.push_back(nullptr);
	// uid 0 means no change of user, not a switch to root.
	if (uid == 0) {
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
		posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
		pid_t pid = -1;
		int r = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
		posix_spawn_file_actions_destroy(&fa);
		return r == 0 ? pid : -1;
	}
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	int null = open("/dev/null", O_RDONLY);
	dup2(null, 0);
	dup2(out_fd, 1);
	dup2(err_fd, 2);
	// The group goes first, since after setuid the process may no longer change it. uid serves as
	// the group number too. A failure here ends the child with 126, a failed exec with 127.
	if (setgid(uid) != 0 || setuid(uid) != 0)
		_exit(126);
	execve(av[0], av.data(), ev.data());
	_exit(127);
}

} // namespace

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGKILL gives 128 +
// 9 = 137.
int status_of(int st)
{
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return -1;
}

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

void spit(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
}

bool make_image(const std::string &path, off_t bytes)
{
	// The old file is removed and O_EXCL insists on a new one, so no earlier content survives;
	// ftruncate then sizes it, reading as zeros.
	unlink(path.c_str());
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	bool ok = ftruncate(fd, bytes) == 0;
	close(fd);
	return ok;
}

int put(const std::string &path, const std::string &data, off_t at)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	ssize_t n = pwrite(fd, data.data(), data.size(), at);
	// 0 for a full write, errno for a failed one, EIO for a short one; taken before close can
	// change errno. The file must exist already.
	int e = n == (ssize_t)data.size() ? 0 : (n < 0 ? errno : EIO);
	close(fd);
	return e;
}

std::string get(const std::string &path, size_t len, off_t at)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	// Failures come back as text in the data's place, so a comparison fails and shows the reason.
	// A read across the end of the file returns just the bytes there.
	if (fd < 0)
		return std::string("(open: ") + strerror(errno) + ")";
	std::string s(len, '\0');
	ssize_t n = pread(fd, s.data(), len, at);
	close(fd);
	if (n < 0)
		return std::string("(read: ") + strerror(errno) + ")";
	s.resize((size_t)n);
	return s;
}

ran run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env, uid_t uid)
{
	ran r;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return r;
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return r;
	}
	pid_t pid = start_program(argv, extra_env, uid, out[1], err[1]);
	// The parent's write ends must go, or the reads below would never see end of file.
	close(out[1]);
	close(err[1]);
	if (pid < 0) {
		close(out[0]);
		close(err[0]);
		r.err = "cannot start " + argv[0];
		return r;
	}
	// Both pipes are drained at once. Read one after the other, a child that fills the second pipe
	// would block while the first stays open, and neither side would go on.
	std::thread t([&] { r.out = slurp_fd(out[0]); });
	r.err = slurp_fd(err[0]);
	t.join();
	close(out[0]);
	close(err[0]);
	int st = 0;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	r.status = status_of(st);
	return r;
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> v;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return v;
}

std::vector<std::string> mounts_under(const std::string &dir)
{
	std::vector<std::string> v;
	std::ifstream in("/proc/mounts");
	for (std::string line; std::getline(in, line);) {
		std::istringstream f(line);
		std::string src, target;
		f >> src >> target;
		// The added slash keeps siblings out: for /tmp/a, /tmp/a/m matches and /tmp/ab does not.
		if (target == dir || target.rfind(dir + "/", 0) == 0)
			v.push_back(line);
	}
	return v;
}

std::vector<std::string> loops_under(const std::string &dir)
{
	std::vector<std::string> v;
	for (int n = 0; n < 1024; n++) {
		std::ifstream f("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
		std::string file;
		// A loop number without a backing file fails to open here and is passed over.
		if (f && std::getline(f, file) && file.rfind(dir + "/", 0) == 0)
			v.push_back("/dev/loop" + std::to_string(n) + " on " + file);
	}
	return v;
}

daemon::~daemon()
{
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		auto t0 = std::chrono::steady_clock::now();
		while (reap(WNOHANG) == 0) {
			// SIGTERM gets 60 seconds, polled every 20 ms, before SIGKILL; reap() returns 0 while
			// the child still runs.
			if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) {
				kill(pid_, SIGKILL);
				reap(0);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}
	// A vlkd killed leaves its FUSE mount behind: ours, so we take it away.
	if (!dir.empty())
		for (int i = 0; i < 3 && !mounts_under(dir).empty(); i++)
			umount2(dir.c_str(), MNT_DETACH);
	// Destroying a joinable thread would end the test process. The join comes after the child is
	// collected, as the reader runs until the pipe closes.
	if (reader_.joinable())
		reader_.join();
}

bool daemon::start(const std::vector<std::string> &args, uid_t uid)
{
	std::vector<std::string> argv = {VLKD_PATH};
	argv.insert(argv.end(), args.begin(), args.end());
	bool has_dir = false;
	// A --dir among the arguments is remembered for the destructor's unmount; without one, a dir
	// set beforehand is passed on.
	for (size_t i = 0; i < args.size(); i++)
		if (args[i] == "--dir" && i + 1 < args.size()) {
			dir = args[i + 1];
			has_dir = true;
		}
	if (!has_dir && !dir.empty()) {
		argv.push_back("--dir");
		argv.push_back(dir);
	}
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0)
		return false;
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	pid_ = start_program(argv, {}, uid, null, p[1]);
	close(null);
	close(p[1]);
	if (pid_ < 0) {
		close(p[0]);
		return false;
	}
	// The reader owns the read end from here on and closes it itself.
	reader_ = std::thread([this, fd = p[0]] { reader(fd); });
	return true;
}

void daemon::reader(int fd)
{
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		// Taken after the read returns, so a silent daemon does not keep err() and wait_line()
		// waiting for the lock.
		std::lock_guard<std::mutex> g(m_);
		if (n <= 0) {
			eof_ = true;
			cv_.notify_all();
			break;
		}
		err_.append(buf, (size_t)n);
		cv_.notify_all();
	}
	close(fd);
}

bool daemon::wait_line(const std::string &needle, int timeout_ms)
{
	std::unique_lock<std::mutex> g(m_);
	// End of output also ends the wait, so a daemon that dies early does not cost the whole
	// timeout; the second search tells the two apart. The search covers everything since the
	// start, so a line already printed counts.
	return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
			    [&] { return err_.find(needle) != std::string::npos || eof_; }) &&
	       err_.find(needle) != std::string::npos;
}

bool daemon::wait_serving()
{
	return wait_line("vlkd: serving ");
}

// Returns -1 with no child to collect, 0 when WNOHANG finds it running, 1 once it is gone. pid_ is
// then cleared, so a reused number is never signalled.
int daemon::reap(int options)
{
	if (pid_ <= 0)
		return -1;
	int st = 0;
	pid_t r;
	while ((r = waitpid(pid_, &st, options)) < 0 && errno == EINTR)
		;
	if (r == 0)
		return 0;
	status_ = r == pid_ ? status_of(st) : -1;
	pid_ = -1;
	return 1;
}

int daemon::stop(int sig)
{
	if (pid_ > 0)
		kill(pid_, sig);
	return wait();
}

// Joining the reader after the child makes err() complete on return. A repeated call gives the
// same status again.
int daemon::wait()
{
	reap(0);
	if (reader_.joinable())
		reader_.join();
	return status_;
}

std::string daemon::err() const
{
	std::lock_guard<std::mutex> g(m_);
	return err_;
}

} // namespace vlkdtest
