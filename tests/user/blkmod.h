#pragma once
// A module with a small RAM-less disk "tst0" (major 240): reads give zeroes,
// writes are dropped. Its open and release count their calls.

#define BLKMOD_NAME "user_blkmod"
#define BLKMOD_DISK "tst0"
#define BLKMOD_MAJOR 240

struct blkmod_counts {
	int opens;
	int releases;
};
extern blkmod_counts blkmod;
