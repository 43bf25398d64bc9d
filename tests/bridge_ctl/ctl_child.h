#pragma once
// The messages between a control node test and its host child
// (ctl_child.cpp): one request, one reply, on the child's standard input
// and output.

#define CTL_REGION_BYTES (16 * 4096)
#define CTL_BIG_BYTES (1 << 20)

enum ctl_op {
	CTL_HELLO = 1,	 // reply: ctl_regions
	CTL_OPEN,	 // data: path, a: flags; r: the descriptor
	CTL_CLOSE,	 // a: descriptor
	CTL_NAME,	 // data: the main thread's new command name
	CTL_POKE,	 // a: address, data: bytes to put there (read-only region too)
	CTL_PEEK,	 // a: address, b: length; reply data: the bytes
	CTL_IOCTL,	 // a: descriptor, cmd, b: argument
	CTL_WORKER_START, // as CTL_IOCTL on a thread of its own named data; r: its tid
	CTL_WORKER_JOIN, // waits for that thread: its r and err
	CTL_FORK_IOCTL,	 // as CTL_IOCTL in a child process forked now: its r and err
	CTL_IOCTL_LOOP,	 // as CTL_IOCTL again and again until the child is killed; no reply
};

struct ctl_msg {
	unsigned int op;
	unsigned int cmd;
	unsigned long long a, b;
	unsigned int len; // bytes of data after the message
	unsigned int pad;
};

struct ctl_reply {
	long long r;
	int err;
	unsigned int len; // bytes of data after the reply
};

// Where the child's memory is: buf and big writable, ro read-only, none
// neither (each CTL_REGION_BYTES, big CTL_BIG_BYTES); tid is its main
// thread.
struct ctl_regions {
	unsigned long buf, big, ro, none;
	long tid;
};
