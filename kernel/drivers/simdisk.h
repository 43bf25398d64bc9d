// Simulated disks: a sparse RAM disk or a host image file behind a request
// queue, with partitions, adjustable limits, completion inline or from a
// completion thread, counters, a bio log and injected I/O errors.
//
// A disk with a cost (or with elevator set) has the kernel's plugged,
// merging request queue in front of it (blk_init_queue) and serves the
// requests by its cost model on a service thread: a fixed time per I/O, a
// transfer rate, a queue depth. Without, bios are served as they come, the
// way a RAM disk driver does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/drivers/cost.h"
#include "kernel/types.h"

struct gendisk;
struct request_queue;

namespace ksim {

struct simdisk_limits {
	unsigned int max_sectors = 1024;
	unsigned int max_hw_sectors = 1024;
	unsigned short max_phys_segments = 128;
	unsigned short max_hw_segments = 128;
	unsigned int max_segment_size = 65536;
	unsigned long seg_boundary_mask = 0xffffffffUL;
	unsigned short hardsect_size = 512;
};

struct simdisk_partition {
	int partno; // 1..minors-1
	sector_t start_sect;
	sector_t nr_sects;
};

struct simdisk_options {
	std::string name = "sda";
	int major = 8;
	int first_minor = 0;
	int minors = 16;
	sector_t sectors = 2048; // capacity
	std::string image; // host image file (created/extended to size); empty: RAM
	std::vector<simdisk_partition> partitions;
	simdisk_limits limits;
	bool threaded = false; // complete from the disk's completion threads
	int completion_threads = 1; // several: completions out of order
	unsigned max_delay_us = 0; // threaded: random delay before each completion
	bool request_based = true; // queue gets a request_fn and a queue_lock
	io_cost cost;              // free: served as bios come (see io_cost_preset)
	bool elevator = false;     // the request queue even without a cost
	// Complete each bio in bio_endio calls of this many bytes (the last one
	// shorter), as drivers completing segment by segment do; 0: one call.
	unsigned partial_completion = 0;
};

struct simdisk_stats {
	u64 reads, read_bytes, read_sectors;
	u64 writes, write_bytes, write_sectors;
	u64 unplugs;  // unplug_fn calls
	u64 requests; // requests served (request queue disks; bios otherwise)
	u64 busy_ns;  // model time the device was serving (cost model disks)
};

// One submitted bio as the disk saw it (after partition remap).
struct simdisk_bio_record {
	sector_t sector;
	unsigned int size;
	int rw; // READ or WRITE
	unsigned short vcnt;
};

class simdisk {
public:
	// Builds the disk, registers its major (shared by disks on one major),
	// adds it. NULL on failure (bad options, image file error, name taken).
	static simdisk *create(const simdisk_options &opt);
	static simdisk *find(const char *name);
	// Deletes the disk once the bios it accepted have completed; later bios
	// fail with -EIO.
	void destroy();

	struct gendisk *disk() const { return disk_; }
	struct request_queue *queue() const { return queue_; }
	const std::string &name() const { return opt_.name; }
	dev_t dev(int partno = 0) const;
	sector_t sectors() const { return opt_.sectors; }

	// Content access bypassing the queue (test oracles), byte offsets on
	// the whole disk. Unwritten RAM reads as zeroes.
	void read(u64 pos, void *buf, size_t len);
	void write(u64 pos, const void *buf, size_t len);

	simdisk_stats stats() const;
	void reset_stats();

	// Bio log: off by default; records every bio that reaches the disk.
	void log_bios(bool on);
	std::vector<simdisk_bio_record> bio_log() const;
	void clear_bio_log();
	// Called for every bio reaching the disk, in the submitter's context,
	// before it is queued or served.
	void set_bio_hook(std::function<void(const simdisk_bio_record &)> hook);

	// Bios of direction rw (READ, WRITE, or -1 for both) touching
	// [start, start + nr) fail with error and move no data; with once, only
	// the first such bio. fired runs for every bio failed, outside the
	// disk's locks. Returns the rule's id for remove_error.
	int inject_error(sector_t start, sector_t nr, int rw = -1, int error = -5, bool once = false,
			 std::function<void()> fired = {});
	void remove_error(int id);
	void clear_errors();
	// Every bio takes us microseconds longer where its data moves (0: no
	// delay); fired runs for each bio delayed.
	void set_delay(unsigned us, std::function<void()> fired = {});

	// Queue limits after creation (e.g. to shrink them for one test).
	void set_limits(const simdisk_limits &lim);
	// As simdisk_options::partial_completion, from now on.
	void set_partial_completion(unsigned bytes);
	// Threaded and request queue disks: while paused, accepted bios wait in
	// the queue and nothing completes; resume lets them go on.
	void pause();
	void resume();
	// Bios waiting in the queue of a threaded disk; requests waiting in the
	// request queue of a disk that has one.
	long queued() const;
	// Waits until at least n bios wait in the queue (use while paused).
	void wait_queued(long n);
	// Bios accepted and not yet completed.
	long in_flight() const;
	// Waits until every accepted bio is completed.
	void drain();

	struct impl;
	impl *internal() const { return impl_; }

private:
	simdisk() = default;
	~simdisk() = default;
	simdisk_options opt_;
	struct gendisk *disk_ = nullptr;
	struct request_queue *queue_ = nullptr;
	impl *impl_ = nullptr;
};

} // namespace ksim
