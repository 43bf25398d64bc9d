#pragma once
// A small module with a character device "fstest" (major 200) whose
// operations count their calls. Its ioctl FSTEST_RETURN returns arg as the
// result; FSTEST_FAIL_OPEN makes the next opens fail with that error.

#define FSTEST_MAJOR 200
#define FSTEST_NAME "fstest"
#define FSTEST_MODULE "fs_testmod"
#define FSTEST_RETURN 0x7001

struct fstest_counts {
	int opens;
	int releases;
	int reads;
	int writes;
	int ioctls;
	int open_error;   // the next opens fail with this
};
extern fstest_counts fstest;
