#pragma once
// A full and then an incremental backup of a partition that a live simfs
// keeps writing, each chunk checked against what the file system held at the
// snapshot moment. Runs on a thread of the agent's process. The image is
// checked as it streams by: what is kept of it is one generation per block
// (8 bytes per 4 KiB), whatever the size of the disk.

#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "kernel/fs/simfs/simfs.h"

namespace vlksim {

struct cycle_options {
	unsigned int major = 0, minor = 0;	// the origin partition
	std::string origin_path;
	std::string cow_dir;
	int workers = 2;
	ksim::simfs_writer *writer = nullptr;	// running over [first_block, +blocks)
	unsigned long long first_block = 0;
	unsigned long long blocks = 0;
	// Writes the writer does between the end of the full backup and the
	// second snapshot.
	unsigned long long writes_between = 2000;
	// Runs between the two backups, on the agent's thread.
	std::function<void(vlkagent::control &ctl)> between_backups;
	// Runs on every chunk read, after its own check, just before it goes
	// into the image (lets a test spoil the image).
	std::function<void(unsigned long long chunk, unsigned char *data)> before_image;
};

struct phase_result {
	int session_id = 0;
	unsigned long long chunks_read = 0;
	unsigned long long bytes_read = 0;
	unsigned long long bad_chunks = 0;	// chunks read that did not match
	double seconds = 0;
	double freeze_seconds = 0, frozen_seconds = 0;
	unsigned long long writer_writes = 0;	// writes the writer did meanwhile
	long long preserved_chunks = -1;	// chunks the driver copied to cow files
};

struct cycle_result {
	phase_result full, incremental;
	unsigned long long chunks = 0;		// chunks of the snapshot device
	unsigned long long changed_chunks = 0;	// chunks named by the change records
	unsigned long long records = 0;
	bool tracking_complete = false;
	unsigned long long image_bad_chunks = 0; // image vs the second moment
	bool verified = false;
	std::string error;			// first failure, "" when none
	std::vector<std::string> problems;	// first few mismatches, readable
	std::vector<std::string> notes;		// what the cycle had to do differently
};

// 0 when both backups ran and the image verified; otherwise -1 with
// result.error (and result.verified false).
int run_cycle(vlkagent::control &ctl, const cycle_options &opt, cycle_result &result);

// Checks one chunk of the partition against the generations of the writer's
// blocks at a snapshot moment (blocks outside its range must be zero).
// Returns the number of bad blocks; the first one is described in *why.
unsigned check_chunk(const unsigned char *data, unsigned long long chunk, unsigned long long first_block,
		     const std::vector<u64> &gens, std::string *why);

} // namespace vlksim
