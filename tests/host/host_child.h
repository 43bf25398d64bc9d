#pragma once
// What the host child of the host process tests shows its parent: addresses
// in its own memory and a descriptor of its own.
#include <sys/types.h>

#define CHILD_PAGES 32

struct child_info {
	pid_t tid_main;
	pid_t tid_worker;
	unsigned long buf;  // CHILD_PAGES writable pages, child_text at the start
	unsigned long none; // a PROT_NONE page right after them
	unsigned long ro;   // a read-only page of 'r'
	int file_fd;        // an unlinked temporary file, read-write
};

static const char child_text[] = "child bytes in the child's own memory";

#ifdef HOST_CHILD_PATH
// The parent's side, for tests: starts the child and asks it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

extern char **environ;

namespace {

// A host child, started by posix_spawn (tests/host/host_child.cpp), asked
// questions one byte at a time.
class host_child {
public:
	explicit host_child(const char *name, const char *worker = nullptr)
	{
		int up[2], down[2];
		EXPECT_EQ(pipe2(up, O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(down, O_CLOEXEC), 0);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, down[0], 0);
		posix_spawn_file_actions_adddup2(&fa, up[1], 1);
		std::string w = worker ? worker : "";
		const char *argv[] = {HOST_CHILD_PATH, name, w.c_str(), nullptr};
		EXPECT_EQ(posix_spawn(&pid_, HOST_CHILD_PATH, &fa, nullptr, (char *const *)argv, environ), 0);
		posix_spawn_file_actions_destroy(&fa);
		close(up[1]);
		close(down[0]);
		to_ = down[1];
		from_ = up[0];
		EXPECT_EQ(read(from_, &info, sizeof(info)), (ssize_t)sizeof(info));
	}
	~host_child() { end(); }

	char ask(char c)
	{
		char r = 0;
		EXPECT_EQ(write(to_, &c, 1), 1);
		EXPECT_EQ(read(from_, &r, 1), 1);
		return r;
	}
	pid_t pid() const { return pid_; }
	// Ends it by its pid and collects it.
	void end()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGKILL);
		int st;
		waitpid(pid_, &st, 0);
		pid_ = 0;
		close(to_);
		close(from_);
	}

	child_info info{};

private:
	pid_t pid_ = 0;
	int to_ = -1, from_ = -1;
};

} // namespace
#endif
