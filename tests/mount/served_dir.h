#pragma once
// An image directory served by a child process that dies with the test, so
// that a test ended by its bound leaves a FUSE connection that fails fast,
// never one held open by a process stuck in its own I/O. ThreadSanitizer
// cannot follow a fork of a process with threads: there it is a thread.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
#if defined(__SANITIZE_THREAD__)
		auto st = std::make_shared<thread_state>();
		state_ = st;
		thread_ = std::thread([st, serve] {
			int code = serve([st] {
				std::lock_guard<std::mutex> g(st->m);
				st->up = true;
				st->cv.notify_all();
			});
			std::lock_guard<std::mutex> g(st->m);
			st->code = code;
			st->over = true;
			st->cv.notify_all();
		});
		std::unique_lock<std::mutex> g(st->m);
		bool came = st->cv.wait_for(g, std::chrono::seconds(30), [&] { return st->up || st->over; }) && st->up;
		g.unlock();
		if (!came) {
			why = "the image directory did not come up";
			stop();
		}
		return came;
#endif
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
#if defined(__SANITIZE_THREAD__)
		if (thread_.joinable()) {
			std::string cmd = "fusermount3 -u '" + dir_ + "' >/dev/null 2>&1";
			if (std::system(cmd.c_str()) != 0)
				cmd.clear();
			thread_.join();
			std::lock_guard<std::mutex> g(state_->m);
			code_ = state_->code;
		}
		return code_;
#endif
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
	struct thread_state {
		std::mutex m;
		std::condition_variable cv;
		bool up = false, over = false;
		int code = 0;
	};
	std::shared_ptr<thread_state> state_;
	std::thread thread_;
};

} // namespace vlktest
