// Disks, partitions and block majors.
#include "kernel/block/genhd.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/block/bdev.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/internal.h"
#include "kernel/block/watch.h"
#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/printk/printk.h"

// Dynamic majors come from below 255; any fixed major is hashed into the
// table, and names are kept to 15 characters.
#define MAX_BLKDEV 255
#define BLKDEV_NAME_MAX 15

namespace ksim::blk {
// Guards added, majors and the part[] slots. Where both locks are needed it is taken after
// watch_lock. It has external linkage, so a caller of __lookup_disk elsewhere can hold it around
// the call.
host::mutex registry_lock;
} // namespace ksim::blk

using ksim::blk::registry_lock;

namespace {

std::map<unsigned int, std::string> majors; // registered block majors
// Holds bare pointers without a reference of its own; add_disk and del_gendisk alone put disks in
// and take them out, apart from the clear at shutdown.
std::vector<struct gendisk *> added; // in add_disk order

// Watchers are called with watch_lock held and registry_lock released, so
// they see the changes in order without being called under the registry.
ksim::host::mutex watch_lock;
std::map<int, std::function<void(const ksim::block_event &)>> watchers;
int next_watcher = 1;

// Copies name, device number and size into the event, so watchers can read it after registry_lock
// is released. Partition n has minor first_minor + n; 0 stands for the whole disk. An empty
// partition slot gives a size of 0 sectors.
ksim::block_event disk_event(bool added, const struct gendisk *disk, int partno)
{
	ksim::block_event e = {};
	e.added = added;
	e.dev = MKDEV(disk->major, disk->first_minor + partno);
	if (partno) {
		ksim::blk::partition_name(disk, partno, e.name, sizeof(e.name));
		e.sectors = disk->part[partno - 1] ? disk->part[partno - 1]->nr_sects : 0;
	} else {
		snprintf(e.name, sizeof(e.name), "%s", disk->disk_name);
		e.sectors = disk->capacity;
	}
	return e;
}

// The disk and its partitions (registry_lock held); partitions go first.
void disk_events(std::vector<ksim::block_event> &out, bool added, const struct gendisk *disk)
{
	// On add the whole disk is announced before its partitions, on removal after them, so a
	// watcher never sees a partition without its disk.
	if (added)
		out.push_back(disk_event(true, disk, 0));
	for (int p = 1; p < disk->minors; p++)
		if (disk->part[p - 1])
			out.push_back(disk_event(added, disk, p));
	if (!added)
		out.push_back(disk_event(false, disk, 0));
}

// Runs the watchers in the order of their handles, event by event. Since watch_lock is held, a
// watcher must not call anything that takes it again, such as add_disk, add_partition or
// block_unwatch; get_gendisk takes only registry_lock.
void notify(const std::vector<ksim::block_event> &events)
{
	/* watch_lock held */
	for (const ksim::block_event &e : events)
		for (auto &w : watchers)
			w.second(e);
}

void free_disk(struct gendisk *disk)
{
	// Drops the queue recorded by add_disk, not disk->queue, which may have been changed since.
	if (disk->ksim_held_queue)
		blk_put_queue(disk->ksim_held_queue);
	// ksim_own is embedded in the disk, so it has to be unlinked before the memory goes.
	ksim::owner_del(&disk->ksim_own);
	ksim::host::ops->mem_free(disk->part);
	ksim::host::ops->mem_free(disk->ksim_parts);
	ksim::host::ops->mem_free(disk);
}

} // namespace

// Scans the added disks for one whose minors cover dev; registry_lock must be held. With
// first_minor 16 and 16 minors, minor 18 gives partition 2 and minor 16 the whole disk. An empty
// partition slot gives NULL, and partno is written only on success.
struct gendisk *ksim::blk::__lookup_disk(dev_t dev, int *partno)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);
	for (struct gendisk *disk : added) {
		if (disk->major != (int)major || minor < (unsigned int)disk->first_minor ||
		    minor >= (unsigned int)(disk->first_minor + disk->minors))
			continue;
		int p = minor - disk->first_minor;
		if (p && !disk->part[p - 1])
			return NULL;
		*partno = p;
		return disk;
	}
	return NULL;
}

void ksim::blk::partition_name(const struct gendisk *disk, int partno, char *buf, size_t len)
{
	size_t n = strlen(disk->disk_name);
	// A name ending in a digit gets a "p" before the number, to keep the two apart: "sda" gives
	// "sda1", "loop0" gives "loop0p1". Testing n first keeps an empty name from being indexed at
	// -1.
	bool digit = n && disk->disk_name[n - 1] >= '0' && disk->disk_name[n - 1] <= '9';
	snprintf(buf, len, "%s%s%d", disk->disk_name, digit ? "p" : "", partno);
}

struct gendisk *ksim::alloc_disk_owner(int minors, struct module *owner)
{
	might_sleep();
	if (minors < 1)
		return NULL;
	if (ksim::fault_check(ksim::FAULT_KMALLOC, sizeof(struct gendisk), "gendisk", GFP_KERNEL, owner))
		return NULL;
	struct gendisk *disk = (struct gendisk *)ksim::host::zalloc(sizeof(*disk));
	if (!disk)
		return NULL;
	disk->minors = minors;
	// With one minor both arrays stay NULL; loops over partitions run from 1 to minors - 1 and so
	// never touch them. Otherwise zeroed memory makes every slot start out empty.
	if (minors > 1) {
		disk->part = (struct hd_struct **)ksim::host::zalloc((minors - 1) * sizeof(*disk->part));
		disk->ksim_parts = (struct hd_struct *)ksim::host::zalloc((minors - 1) * sizeof(*disk->ksim_parts));
		if (!disk->part || !disk->ksim_parts) {
			ksim::host::ops->mem_free(disk->part);
			ksim::host::ops->mem_free(disk->ksim_parts);
			ksim::host::ops->mem_free(disk);
			return NULL;
		}
	}
	// This first reference belongs to the caller, who gives it back with put_disk.
	atomic_set(&disk->ksim_refs, 1);
	ksim::owner_add(&disk->ksim_own, owner, "gendisk", sizeof(*disk));
	return disk;
}

struct gendisk *alloc_disk(int minors)
{
	return ksim::alloc_disk_owner(minors, ksim::default_owner());
}

struct gendisk *get_disk(struct gendisk *disk)
{
	atomic_inc(&disk->ksim_refs);
	return disk;
}

void put_disk(struct gendisk *disk)
{
	if (disk && atomic_dec_and_test(&disk->ksim_refs))
		free_disk(disk);
}

void add_disk(struct gendisk *disk)
{
	ksim::__might_sleep("add_disk", 0);
	// Held until notify returns, so that two changes made at once reach the watchers in the order
	// they were made.
	ksim::host::lock_guard<ksim::host::mutex> wg(watch_lock);
	std::vector<ksim::block_event> events;
	ksim::host::unique_lock<ksim::host::mutex> g(registry_lock);
	// A second add without del_gendisk between warns and leaves the list alone; a duplicate entry
	// would survive one removal.
	if (disk->ksim_added) {
		WARN_ON(1);
		return;
	}
	disk->ksim_added = 1;
	disk->flags |= GENHD_FL_UP;
	// The disk keeps its queue until the disk itself goes.
	if (disk->queue && !disk->ksim_held_queue) {
		blk_get_queue(disk->queue);
		disk->ksim_held_queue = disk->queue;
	}
	added.push_back(disk);
	disk_events(events, true, disk);
	g.unlock();
	notify(events);
}

void del_gendisk(struct gendisk *disk)
{
	ksim::__might_sleep("del_gendisk", 0);
	ksim::host::lock_guard<ksim::host::mutex> wg(watch_lock);
	std::vector<ksim::block_event> events;
	ksim::host::unique_lock<ksim::host::mutex> g(registry_lock);
	// A disk that was not added leaves events empty, and notify then does nothing. The partition
	// slots are kept, as is the queue reference, which free_disk drops.
	for (auto it = added.begin(); it != added.end(); ++it) {
		if (*it == disk) {
			added.erase(it);
			disk->ksim_added = 0;
			disk->flags &= ~GENHD_FL_UP;
			disk_events(events, false, disk);
			break;
		}
	}
	g.unlock();
	notify(events);
}

void add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len)
{
	ksim::host::lock_guard<ksim::host::mutex> wg(watch_lock);
	std::vector<ksim::block_event> events;
	ksim::host::unique_lock<ksim::host::mutex> g(registry_lock);
	if (partno < 1 || partno >= disk->minors) {
		WARN_ON(1);
		return;
	}
	// Must come before the record is overwritten, because the event reads the old size from it:
	// replacing 100 sectors by 200 reports a removal of 100, then an addition of 200. Before
	// add_disk nothing is reported; add_disk announces the partitions itself.
	if (disk->ksim_added && disk->part[partno - 1])
		events.push_back(disk_event(false, disk, partno));
	struct hd_struct *p = &disk->ksim_parts[partno - 1];
	p->start_sect = start;
	p->nr_sects = len;
	p->partno = partno;
	disk->part[partno - 1] = p;
	if (disk->ksim_added)
		events.push_back(disk_event(true, disk, partno));
	g.unlock();
	notify(events);
}

void delete_partition(struct gendisk *disk, int partno)
{
	ksim::host::lock_guard<ksim::host::mutex> wg(watch_lock);
	std::vector<ksim::block_event> events;
	ksim::host::unique_lock<ksim::host::mutex> g(registry_lock);
	if (partno < 1 || partno >= disk->minors)
		return;
	// Built while the slot is still filled, as disk_event takes the size from it.
	if (disk->ksim_added && disk->part[partno - 1])
		events.push_back(disk_event(false, disk, partno));
	// The record stays with the disk: an opener may still point at it.
	disk->part[partno - 1] = NULL;
	g.unlock();
	notify(events);
}

// Replays the present disks to fn, then registers it, all under watch_lock: a change made
// meanwhile waits, so fn neither misses it nor hears of it twice.
int ksim::block_watch(std::function<void(const ksim::block_event &)> fn)
{
	host::lock_guard<host::mutex> wg(watch_lock);
	std::vector<ksim::block_event> events;
	{
		host::lock_guard<host::mutex> g(registry_lock);
		for (struct gendisk *disk : added)
			disk_events(events, true, disk);
	}
	for (const ksim::block_event &e : events)
		fn(e);
	int id = next_watcher++;
	watchers[id] = std::move(fn);
	return id;
}

void ksim::block_unwatch(int handle)
{
	// Waits for a notify in progress, so fn is not called again once this returns. An unknown
	// handle is ignored.
	host::lock_guard<host::mutex> wg(watch_lock);
	watchers.erase(handle);
}

struct gendisk *get_gendisk(dev_t dev, int *part)
{
	ksim::host::lock_guard<ksim::host::mutex> g(registry_lock);
	// The lookup leaves this untouched when it fails, so *part is then 0.
	int p = 0;
	struct gendisk *disk = ksim::blk::__lookup_disk(dev, &p);
	if (part)
		*part = p;
	return disk;
}

int register_blkdev(unsigned int major, const char *name)
{
	ksim::__might_sleep("register_blkdev", 0);
	ksim::host::lock_guard<ksim::host::mutex> g(registry_lock);
	if (!name)
		return -EINVAL;
	int ret = 0;
	if (major == 0) {
		// Searches downwards from 254 to 1 and stops at the first free number: with 254 and 253
		// taken, it picks 252.
		for (unsigned int m = MAX_BLKDEV - 1; m > 0 && !major; m--)
			if (!majors.count(m))
				major = m;
		if (!major) {
			printk(KERN_WARNING "register_blkdev: failed to get major for %s\n", name);
			return -EBUSY;
		}
		ret = (int)major;
	}
	if (majors.count(major)) {
		printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
		return -EBUSY;
	}
	// A longer name is stored cut to 15 characters, and unregister_blkdev compares with this
	// stored form.
	majors[major] = std::string(name).substr(0, BLKDEV_NAME_MAX);
	return ret;
}

// Only the name kept at registration releases the major.
int unregister_blkdev(unsigned int major, const char *name)
{
	ksim::__might_sleep("unregister_blkdev", 0);
	ksim::host::lock_guard<ksim::host::mutex> g(registry_lock);
	auto it = majors.find(major);
	if (it == majors.end() || !name || it->second != name)
		return -EINVAL;
	majors.erase(it);
	return 0;
}

dev_t ksim::find_block_node(const char *name)
{
	if (!name || !*name)
		return 0;
	host::lock_guard<host::mutex> g(registry_lock);
	for (struct gendisk *disk : added) {
		if (!strcmp(disk->disk_name, name))
			return MKDEV(disk->major, disk->first_minor);
		size_t n = strlen(disk->disk_name);
		// Partition names begin with the disk's name, so other disks are skipped cheaply. A
		// matching prefix does not end the search: "sda" also begins "sdaa1", which belongs to a
		// later disk "sdaa".
		if (strncmp(disk->disk_name, name, n) != 0)
			continue;
		for (int p = 1; p < disk->minors; p++) {
			char buf[48];
			if (!disk->part[p - 1])
				continue;
			ksim::blk::partition_name(disk, p, buf, sizeof(buf));
			if (!strcmp(buf, name))
				return MKDEV(disk->major, disk->first_minor + p);
		}
	}
	return 0;
}

void ksim::blk::genhd_shutdown()
{
	// Same lock order as in add_disk: watch_lock first, then registry_lock.
	host::lock_guard<host::mutex> wg(watch_lock);
	if (!watchers.empty())
		ksim::debug_report("%zu block watchers still registered at shutdown", watchers.size());
	watchers.clear();
	host::lock_guard<host::mutex> g(registry_lock);
	for (struct gendisk *disk : added)
		ksim::debug_report("disk %s still added at shutdown", disk->disk_name);
	// Left-over disks stay allocated: an opener may still refer to them.
	added.clear();
	majors.clear();
}
