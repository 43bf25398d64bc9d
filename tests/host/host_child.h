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
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/spawned_child.h"

namespace {

// A host child (tests/host/host_child.cpp) asked questions one byte at a
// time.
class host_child {
public:
	explicit host_child(const char *name, const char *worker = nullptr)
		: child_({HOST_CHILD_PATH, name, worker ? worker : ""})
	{
		EXPECT_EQ(read(child_.from(), &info, sizeof(info)), (ssize_t)sizeof(info));
	}

	char ask(char c)
	{
		char r = 0;
		EXPECT_EQ(write(child_.to(), &c, 1), 1);
		EXPECT_EQ(read(child_.from(), &r, 1), 1);
		return r;
	}
	pid_t pid() const { return child_.pid(); }
	// Ends it by its pid and collects it.
	void end() { child_.end(); }

	child_info info{};

private:
	vlktest::spawned_child child_;
};

} // namespace
#endif
