// Watching disks and partitions come and go, for whatever publishes the
// model's block devices outside it (the host bridge).
#pragma once

#include <functional>

#include "kernel/types.h"

namespace ksim {

struct block_event {
	bool added;		// false: the device went
	dev_t dev;
	char name[48];		// "sda", "sda1", "vlk3"
	sector_t sectors;	// size when it appeared
};

// Calls fn once for every device already added, then for every disk or
// partition that appears (add_disk, add_partition on an added disk) or goes
// (del_gendisk, delete_partition), in the order of the changes. fn runs on
// the changer's thread and must not add or delete disks itself. Returns a
// handle for block_unwatch.
int block_watch(std::function<void(const block_event &)> fn);
// After it returns, fn is not running and is not called again.
void block_unwatch(int handle);

} // namespace ksim
