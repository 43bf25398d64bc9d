// Shared between the block layer's own files only.
#pragma once

#include <mutex>

#include "kernel/types.h"

struct gendisk;

namespace ksim::blk {
// Guards the disk list, the major table and the device table. Never held
// across a call into a driver.
extern std::mutex registry_lock;
// The added disk covering dev and dev's partition number on it (0: whole),
// or NULL; caller holds registry_lock. With a partition number that has no
// partition, NULL.
struct gendisk *__lookup_disk(dev_t dev, int *partno);
// Name of partition partno of disk ("sda1", "vlk3p1").
void partition_name(const struct gendisk *disk, int partno, char *buf, size_t len);
// Model reset at shutdown: reports what is left, empties the tables.
void genhd_shutdown();
void bdev_shutdown();
} // namespace ksim::blk
