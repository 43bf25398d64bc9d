#pragma once
// What the host child of the host process tests shows its parent: addresses
// in its own memory and a descriptor of its own.
#include <sys/types.h>

struct child_info {
	pid_t tid_main;
	pid_t tid_worker;
	unsigned long buf;  // 3 writable pages, child_text at the start
	unsigned long none; // a PROT_NONE page right after them
	unsigned long ro;   // a read-only page of 'r'
	int file_fd;        // an unlinked temporary file, read-write
};

static const char child_text[] = "child bytes in the child's own memory";
