#pragma once
// A host program the test starts as its child (posix_spawn), with its
// standard input and output on pipes to the test; ended and collected by its
// pid, never by name. The host children of the suites talk through it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace vlktest {

class spawned_child {
public:
	// argv[0] is the program's path.
	explicit spawned_child(const std::vector<std::string> &argv)
	{
		int up[2], down[2];
		EXPECT_EQ(pipe2(up, O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(down, O_CLOEXEC), 0);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, down[0], 0);
		posix_spawn_file_actions_adddup2(&fa, up[1], 1);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back((char *)a.c_str());
		args.push_back(nullptr);
		EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ), 0);
		posix_spawn_file_actions_destroy(&fa);
		close(up[1]);
		close(down[0]);
		to_ = down[1];
		from_ = up[0];
	}
	~spawned_child() { end(); }
	spawned_child(const spawned_child &) = delete;
	spawned_child &operator=(const spawned_child &) = delete;

	pid_t pid() const { return pid_; }
	int to() const { return to_; }		// the child's standard input
	int from() const { return from_; }	// its standard output

	// Ends it by its pid and collects it.
	void end()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGKILL);
		int st;
		waitpid(pid_, &st, 0);
		gone();
	}
	// Waits up to ms for the child to end (by its pid) and collects it;
	// false when it is still there.
	bool reaped_within(int ms)
	{
		for (int waited = 0; pid_ > 0 && waited <= ms; waited += 2) {
			int st;
			if (waitpid(pid_, &st, WNOHANG) == pid_) {
				gone();
				return true;
			}
			usleep(2000);
		}
		return pid_ <= 0;
	}

private:
	void gone()
	{
		pid_ = 0;
		close(to_);
		close(from_);
		to_ = from_ = -1;
	}

	pid_t pid_ = 0;
	int to_ = -1, from_ = -1;
};

} // namespace vlktest
