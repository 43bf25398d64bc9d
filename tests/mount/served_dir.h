#pragma once
// An image directory served by a child process that dies with the test, so
// that a test ended by its bound leaves a FUSE connection that fails fast,
// never one held open by a process stuck in its own I/O.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace vlktest {

class served_dir {
public:
	~served_dir() { stop(); }

	// serve(ready) mounts dir, calls ready() once it serves, and returns its
	// exit code after the unmount. false with why when it did not come up.
	bool start(const std::string &dir, const std::function<int(const std::function<void()> &ready)> &serve,
		   std::string &why)
	{
		dir_ = dir;
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0) {
			why = "no pipe";
			return false;
		}
		pid_t parent = getpid();
		pid_ = fork();
		if (pid_ < 0) {
			why = "no fork";
			return false;
		}
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != parent)
				_exit(99);
			close(p[0]);
			int w = p[1];
			int code = serve([w] {
				char c = 1;
				if (write(w, &c, 1) != 1)
					_exit(98);
			});
			_exit(code);
		}
		close(p[1]);
		struct pollfd pf = {p[0], POLLIN, 0};
		char c = 0;
		bool up = poll(&pf, 1, 30000) == 1 && read(p[0], &c, 1) == 1;
		close(p[0]);
		if (!up) {
			why = "the image directory did not come up";
			stop();
		}
		return up;
	}

	// Unmounts and waits for the child: its exit code, -1 when it had to be
	// killed.
	int stop()
	{
		if (pid_ <= 0)
			return code_;
		std::string cmd = "fusermount3 -u '" + dir_ + "' >/dev/null 2>&1";
		if (std::system(cmd.c_str()) != 0)
			cmd.clear();
		int st = 0;
		for (int i = 0; i < 200; i++) {
			if (waitpid(pid_, &st, WNOHANG) == pid_) {
				pid_ = 0;
				code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
				return code_;
			}
			struct timespec t = {0, 50 * 1000 * 1000};
			nanosleep(&t, nullptr);
		}
		kill(pid_, SIGKILL);
		waitpid(pid_, &st, 0);
		pid_ = 0;
		code_ = -1;
		return code_;
	}

private:
	std::string dir_;
	pid_t pid_ = 0;
	int code_ = 0;
};

} // namespace vlktest
