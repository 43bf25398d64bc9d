// Disks and partitions, and block major registration.
#pragma once

#include "kernel/types.h"
#include "kernel/sync/atomic.h"
#include "kernel/module/owner.h"

struct block_device_operations;
struct request_queue;

// One partition of a disk. Plain data: callers may copy it.
struct hd_struct {
	sector_t start_sect; // first sector on the whole disk
	sector_t nr_sects;
	int policy;
	int partno; // 1 for the first partition
};

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_UP 16

struct gendisk {
	int major;
	int first_minor;
	int minors; // 1: no partitions possible
	char disk_name[32];
	struct hd_struct **part; // minors - 1 slots, NULL where none
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	sector_t capacity; // sectors
	int flags;

	// Model state: references (alloc_disk, open devices) and visibility.
	atomic_t ksim_refs;
	int ksim_added; // between add_disk and del_gendisk
	struct hd_struct *ksim_parts; // storage behind part[], freed with the disk
	struct request_queue *ksim_held_queue; // queue reference taken by add_disk
	ksim::owned ksim_own;
};

// A disk with room for minors - 1 partitions; NULL on failure (a kmalloc
// fault rule, also one naming "gendisk").
struct gendisk *alloc_disk(int minors);
namespace ksim {
struct gendisk *alloc_disk_owner(int minors, struct module *owner);
}
#ifdef MODULE
#define alloc_disk(minors) ksim::alloc_disk_owner((minors), KSIM_OWNER)
#endif
// Makes the disk and its partitions reachable (bdget, device nodes).
void add_disk(struct gendisk *disk);
// Makes it unreachable again; devices held open keep their old disk.
void del_gendisk(struct gendisk *disk);
// Drops the alloc_disk reference; freed with the last opener.
void put_disk(struct gendisk *disk);
struct gendisk *get_disk(struct gendisk *disk);

static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->capacity = size; }
static inline sector_t get_capacity(struct gendisk *disk) { return disk->capacity; }

// Adds partition partno (1..minors-1) at the given extent; replaces one
// already there.
void add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len);
void delete_partition(struct gendisk *disk, int partno);

// major 0 asks for a free major, returned on success. A fixed major returns
// 0, or -EBUSY when it is taken (-EINVAL when out of range).
int register_blkdev(unsigned int major, const char *name);
int unregister_blkdev(unsigned int major, const char *name);

// The added disk covering dev, and the partition number of dev on it.
struct gendisk *get_gendisk(dev_t dev, int *part);
