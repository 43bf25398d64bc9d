// Shared between the block layer's own files only.
#pragma once

#include "kernel/host/sync.h"
#include "kernel/types.h"

struct gendisk;
struct bio;
struct request_queue;

namespace ksim::blk {

// A counter that many CPUs bump at once: one slot per CPU-like shard, so
// the hot path never shares a cache line; reading sums the slots.
constexpr int kShards = 16;
int this_shard();
struct alignas(64) shard_slot {
	long v;
};
struct sharded_counter {
	shard_slot slot[kShards];
	void add(long n) { __atomic_fetch_add(&slot[this_shard()].v, n, __ATOMIC_RELAXED); }
	long sum() const
	{
		long t = 0;
		for (const shard_slot &s : slot)
			t += __atomic_load_n(&s.v, __ATOMIC_RELAXED);
		return t;
	}
	void reset()
	{
		for (shard_slot &s : slot)
			__atomic_store_n(&s.v, 0, __ATOMIC_RELAXED);
	}
};

// Guards the disk list, the major table and the device table. Never held
// across a call into a driver.
extern host::mutex registry_lock;
// The added disk covering dev and dev's partition number on it (0: whole),
// or NULL; caller holds registry_lock. With a partition number that has no
// partition, NULL.
struct gendisk *__lookup_disk(dev_t dev, int *partno);
// Physical segments of bio from bi_idx on, merged as q allows.
unsigned int phys_segments(struct request_queue *q, struct bio *bio);
// Name of partition partno of disk ("sda1", "vlk3p1").
void partition_name(const struct gendisk *disk, int partno, char *buf, size_t len);
// Takes q off the plug timer's list and waits for an unplug of q running
// from it; afterwards the timer leaves q alone.
void unplug_timer_sync(struct request_queue *q);
// Model reset at shutdown: reports what is left, empties the tables.
void genhd_shutdown();
void bdev_shutdown();
} // namespace ksim::blk
