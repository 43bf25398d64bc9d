#pragma once
// simfs: a small mountable file system model. A write-back cache of 4 KiB
// pages keyed by device offset; write-out merges contiguous dirty pages into
// multi-page bios sent with generic_make_request on the mounted device, so
// its writes cross whatever sits in front of the disk's queue like a real
// file system's. Writers wait while the device is frozen.

#include <cstddef>
#include <functional>
#include <vector>

#include "kernel/types.h"

struct block_device;
struct super_block;

namespace ksim {

constexpr unsigned SIMFS_BLOCK_SIZE = 4096;

struct simfs_stats {
	u64 write_bios;	   /* bios submitted by write-out */
	u64 pages_written; /* pages those bios carried */
	u64 max_bio_pages; /* largest write bio seen, in pages */
	u64 read_bios;	   /* bios submitted for reads and read-in */
	u64 io_errors;	   /* bios completed with an error */
	u64 flushes;	   /* write-outs (flush, fsync_bdev, freeze, unmount) */
};

struct simfs_state;

struct simfs {
	/* Copies into the cache; waits while frozen. committed, when given, runs
	 * once the data is in the cache and before a freeze can proceed.
	 * Returns len or a negative errno (-ENOSPC past the end, -EIO, -ENOMEM). */
	long write(u64 offset, const void *data, size_t len,
		   const std::function<void()> &committed = {});
	/* Cache first, then the device. Returns len or a negative errno. */
	long read(u64 offset, void *buf, size_t len);
	/* Writes every dirty page out and waits; 0 or -EIO / -ENOMEM. Pages
	 * whose write failed stay dirty. */
	int flush();
	/* Forgets clean pages so later reads go to the device. */
	void drop_clean();

	size_t dirty_pages() const;
	simfs_stats stats() const;
	u64 size() const; /* bytes of the mounted device */
	dev_t dev() const;
	struct block_device *bdev() const;
	struct super_block *sb() const;

	/* fn runs while the device is frozen, after the cache was written out.
	 * Returns a handle for off_freeze. */
	int on_freeze(std::function<void()> fn);
	void off_freeze(int handle);

	simfs_state *st;
};

/* Mounts simfs on dev, holding the device open while mounted. None when
 * there is no such device or something is mounted there; *err says why. */
simfs *simfs_mount(dev_t dev, int *err = nullptr);
/* The simfs mounted on dev, or none. Not a reference: valid until unmount. */
simfs *simfs_find(dev_t dev);
/* Writes the cache out and unmounts (waits while frozen). Stop writers
 * first. Returns the write-out result; the file system is gone either way. */
int simfs_umount(simfs *fs);

/* Pattern blocks for consistency checks: a block holds its own block number
 * and a generation (from 1), and filler derived from both. An all-zero block
 * checks as generation 0; a block that does not parse yields false. */
void simfs_pattern_fill(void *buf, u64 block, u64 gen);
bool simfs_pattern_check(const void *buf, u64 block, u64 *gen);

/* Keeps writing pattern blocks over [first, first + count) blocks of fs,
 * each write one block with the next generation of that block, until
 * stopped. Records the generation of every block as it was at each freeze.
 * With flush_every, each thread writes the cache out after that many of its
 * writes, so the device keeps being written like under a live file system.
 * Destroy the writer before unmounting fs. */
class simfs_writer {
public:
	simfs_writer(simfs *fs, u64 first, u64 count, unsigned threads = 1, unsigned flush_every = 0);
	~simfs_writer();
	void start();
	void stop(); /* joins the threads */
	/* Writes done so far. */
	u64 writes() const;
	/* Generation of block first + i now (0: never written). */
	u64 generation(u64 i) const;
	/* Generations at the latest freeze, and how many freezes were seen. */
	std::vector<u64> frozen_generations() const;
	u64 freezes() const;
	/* First write or flush error seen (0 if none). */
	long error() const;

	struct impl;

private:
	impl *p;
};

} // namespace ksim
