/*
 * Builds cow sessions by hand, with just the parts a test asks for, and supplies the steps around
 * them. A session from make_session can be given an origin and linked into the driver's session
 * list, once registry_init has set up the semaphore that guards the list. Queued work can be
 * finished without an io thread, and waits are bounded polls. The remaining helpers open devices,
 * send ioctls and count log matches and live allocations.
 */
#include "tests/support/driver_fixture.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "kernel/block/bdev.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"
#include "kernel/user/syscalls.h"
#include "tests/support/world.h"

namespace dsess {

struct cow_session *make_session(unsigned have)
{
	struct cow_session *cs;

	// Zeroed memory leaves each part that have does not name null, and the failure path relies on
	// that too.
	cs = (struct cow_session *)kzalloc(sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return nullptr;

	spin_lock_init(&cs->chunk_lock);
	spin_lock_init(&cs->if_lock);
	spin_lock_init(&cs->pos_lock);
	spin_lock_init(&cs->users_lock);
	spin_lock_init(&cs->write_list_lock);
	// An entry linked to itself can be unlinked harmlessly, even if the session was never
	// registered.
	INIT_LIST_HEAD(&cs->list);
	cs->chunk_size = COW_CHUNK_SIZE;
	cs->chunk_mask = COW_CHUNK_MASK;
	cs->chunk_shift = COW_CHUNK_SHIFT;
	cs->sector_shift = COW_SECTOR_SHIFT;
	cs->block_tree = RB_ROOT;
	cs->page_tree = RB_ROOT;
	cs->write_locks = RB_ROOT;
	cs->write_locked = RB_ROOT;

	if (have & HAVE_ERRORMSG) {
		cs->errorMsg = (char *)kzalloc(SESSION_ERROR_SIZE, GFP_KERNEL);
		if (!cs->errorMsg)
			goto out_put;
	}
	if (have & HAVE_THREAD_INFO) {
		cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
		if (!cs->thread_info)
			goto out_put;
		spin_lock_init(&cs->thread_info->io_threads_lock);
		init_completion(&cs->thread_info->io_thread_done);
	}
	if (have & HAVE_SNAP_INFO) {
		cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
		if (!cs->snap_info)
			goto out_put;
	}
	if (have & HAVE_OTHER_INFO) {
		cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
		if (!cs->other_info)
			goto out_put;
	}
	if (have & HAVE_SPC) {
		cs->spc = (struct simple_page_cache *)kzalloc(sizeof(*cs->spc), GFP_KERNEL);
		if (!cs->spc)
			goto out_put;
		INIT_LIST_HEAD(&cs->spc->list);
		spin_lock_init(&cs->spc->lock);
	}
	// The two helpers report failure differently: init_chunk_table by a nonzero result,
	// new_io_threads by zero.
	if ((have & HAVE_CHUNK_TABLE) &&
	    init_chunk_table(&cs->chunk_table, down_to_power_of_2(COW_HASH_SIZE)))
		goto out_put;
	if ((have & HAVE_IF_TABLE) &&
	    init_chunk_table(&cs->if_table, down_to_power_of_2(COW_HASH_SIZE)))
		goto out_put;
	// Needs the thread_info made above; without HAVE_THREAD_INFO this flag has no effect.
	if ((have & HAVE_IO_THREADS) && cs->thread_info &&
	    !new_io_threads(cs->thread_info->io_threads))
		goto out_put;
	return cs;

out_put:
	put_cow_session(cs);
	return nullptr;
}

void set_origin(struct cow_session *cs, int major, int first_minor,
		sector_t start, sector_t nr)
{
	cs->dev = MKDEV(major, first_minor);
	cs->major = major;
	cs->first_minor = first_minor;
	cs->part.start_sect = start;
	cs->part.nr_sects = nr;
}

// A count of one makes the semaphore a mutex. This must run before the first register_session and
// while nobody holds it.
void registry_init()
{
	sema_init(&session_list_lock, 1);
}

void register_session(struct cow_session *cs)
{
	down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	up(&session_list_lock);
}

void unregister_session(struct cow_session *cs)
{
	down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
}

// Takes workLock first and the list's semaphore inside it. unregister_as_stop keeps the same
// order, so the two cannot deadlock each other.
void register_as_start(struct cow_session *cs)
{
	down(&workLock);
	dsess::register_session(cs);
	up(&workLock);
}

void unregister_as_stop(struct cow_session *cs)
{
	down(&workLock);
	dsess::unregister_session(cs);
	up(&workLock);
}

// Tests pred at least once, then about every 200 microseconds, and returns false after a minute.
// The steady clock keeps changes of the system time out of it.
bool wait_until(const std::function<bool()> &pred)
{
	ksim::wait_note note(ksim::WAIT_POLL, nullptr, __builtin_return_address(0));
	auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

bool wait_no_users(struct cow_session *cs)
{
	return wait_until([cs] { return get_users(cs) == 0; });
}

void fail_queued(struct cow_session *cs)
{
	struct io_thread_info *info = cs->thread_info;
	for (int i = 0; i < MAX_IO_THREADS; i++) {
		struct if_chunk *ic, *tmp;
		unsigned long flags;
		LIST_HEAD(taken);
		spin_lock_irqsave(&info->io_threads_lock, flags);
		// The queue is moved to a private list and its count cleared under one hold of the lock,
		// so the two agree. The entries are finished after the lock is dropped.
		list_splice_init(&info->io_threads[i]->io_list, &taken);
		atomic_set(&info->io_threads[i]->pending_io, 0);
		spin_unlock_irqrestore(&info->io_threads_lock, flags);
		// The safe form fetches the next entry beforehand, since the put may free ic. For the same
		// reason the put comes last.
		list_for_each_entry_safe(ic, tmp, &taken, submit_list) {
			list_del_init(&ic->submit_list);
			cleanup_ic(ic, cs);
			put_and_dec_if(cs, ic);
		}
	}
}

struct block_device *open_dev(dev_t dev)
{
	struct block_device *bdev = bdget(dev);
	if (bdev && ksim::blkdev_get(bdev, nullptr, nullptr)) {
		// A failed open must still give back the reference from bdget.
		bdput(bdev);
		return nullptr;
	}
	return bdev;
}

void close_dev(struct block_device *bdev)
{
	ksim::blkdev_put(bdev, nullptr, nullptr);
	bdput(bdev);
}

// Turns the -1 and errno of a user call into one negative value, so EINVAL comes back as -22.
long vlk_cmd(int fd, unsigned int cmd, const void *arg)
{
	int r = sys_ioctl(fd, cmd, (unsigned long)arg);
	return r == -1 ? -(long)errno : r;
}

long agent_cmd(vlktest::world &w, unsigned int cmd, const void *arg)
{
	long r = 0;
	int ctl = w.control();

	w.as_agent([&] { r = vlk_cmd(ctl, cmd, arg); });
	return r;
}

size_t klog_count_from(const std::string &needle, size_t from)
{
	size_t n = 0;
	// The search resumes one past each hit, so no match is counted twice.
	for (long i = ksim::klog::find(needle, from); i >= 0; i = ksim::klog::find(needle, i + 1))
		n++;
	return n;
}

// A single sum, useful when compared before and after a test.
long live_objects()
{
	ksim::mm_counts c = ksim::mm_counters();

	return c.kmalloc + c.vmalloc + c.pages + c.cache_objects;
}

} // namespace dsess
