/*
 * session_start.cpp - making a session from a start request, taking the
 * snapshot (flush, freeze, hook, register, thaw, publish), and undoing it
 * again at stop and at unload.
 *
 * Start, stop and unload hold workLock for their whole run, so at most one
 * of them changes the registry or session_count at a time.
 */
#include "backupdriver/session_start.h"
#include "backupdriver/chunk.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/cow_worker.h"
#include "backupdriver/kfc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "backupdriver/vlkdriver.h"

#include "kernel/block/bdev.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/fs/super.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/time/time.h"

/* id written back when the backing file is taken */
#define VLK_ID_BACKING_BUSY	(-2)
/* flushes before the freeze, so that it finds little to write */
#define PRE_FREEZE_FLUSHES	3
/* withdrawal attempts of a snapshot device at stop, and their spacing */
#define STOP_ATTEMPTS		5
#define STOP_ATTEMPT_MS		1000
/* default when the origin's queue reports no sector size */
#define DEFAULT_HW_SECTOR	512
#define NSEC_PER_SEC		1000000000L

#define DEV_MAJOR(dev)		((int)((dev) >> 20))
#define DEV_MINOR(dev)		((int)((dev) & 0xfffff))

/* request strings need not be terminated: copy at most what both hold */
static void copy_name(char *dst, size_t dsize, const char *src, size_t ssize)
{
	size_t n = strnlen(src, ssize);

	if (n > dsize - 1)
		n = dsize - 1;
	memcpy(dst, src, n);
	dst[n] = '\0';
}

/*
 * Creation.
 */

struct cow_session *alloc_cow_session(void)
{
	return (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
}

/* only around the mounted test: a mount or a freeze in progress waits us out */
void lock_bdev(struct block_device *bdev)
{
	down(&bdev->bd_mount_sem);
}

void unlock_bdev(struct block_device *bdev)
{
	up(&bdev->bd_mount_sem);
}

static int origin_is_mounted(struct block_device *bdev)
{
	struct super_block *sb;

	lock_bdev(bdev);
	sb = get_super(bdev);
	if (sb)
		drop_super(sb);
	unlock_bdev(bdev);
	return sb != NULL;
}

static void *alloc_zeroed(size_t size)
{
	return kzalloc(size, GFP_KERNEL);
}

/*
 * Links the device's change-tracking session; 0 when none could be made.
 * A found session that still hangs on an older hook record moves to ours
 * and is marked as having missed the writes between the two hooks.
 */
static int link_cts(struct cow_session *cs)
{
	struct ct_session *cts;

	cts = get_cts_session_cs(cs);
	if (!cts) {
		cts = alloc_cts_session();
		if (!cts) {
			printk(VLK_ERR "could not create new change tracking session for device:(%d,%d).\n",
			       VLK_TAG, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
			return 0;
		}
		populate_cts_cs(cs, cts);
		grab_smrf(cs->smrf);
		cts->smrf = cs->smrf;
		atomic_set(&cts->mapped, 0);
	} else if (cts->smrf != cs->smrf) {
		printk(VLK_INFO "Found old chage tracking with stale smrf!\n", VLK_TAG);
		printk(VLK_INFO "Attempting to unmapp stale smrf!\n", VLK_TAG);
		/* only a claim it holds: another one would take the hook from its owner */
		if (atomic_read(&cts->mapped))
			unset_mrf(cts->smrf);
		put_smrf(cts->smrf);
		cts_set_error(cts);
		grab_smrf(cs->smrf);
		cts->smrf = cs->smrf;
		atomic_set(&cts->mapped, 0);
	}
	cs->cts = cts;
	return 1;
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	struct block_device *bdev;
	struct gendisk *disk;
	struct request_queue *q;
	struct other_info *oi;
	dev_t dev;
	int maj = ssr->major, min = ssr->minor;
	int id;
	u32 hash_size;

	/* the number our snapshot device will get: only names the cow file */
	id = next_replica();
	dev = ((dev_t)ssr->major << 20) + (dev_t)ssr->minor;

	bdev = bdget(dev);
	if (!bdev) {
		printk(VLK_ERR "could not get block device info for (%d,%d).\n", VLK_TAG, maj, min);
		printk(VLK_ERR "please check that the device (%d,%d) is mounted!\n", VLK_TAG, maj, min);
		return NULL;
	}

	if (!origin_is_mounted(bdev)) {
		printk(VLK_ERR "please check that the device (%d,%d) is mounted!\n", VLK_TAG, maj, min);
		bdput(bdev);
		return NULL;
	}

	cs = alloc_cow_session();
	if (!cs) {
		printk(VLK_ERR "could not allocate new cow session for (%d,%d).\n", VLK_TAG, maj, min);
		bdput(bdev);
		return NULL;
	}

	cs->errorMsg = (char *)alloc_zeroed(SESSION_ERROR_SIZE);
	if (!cs->errorMsg) {
		printk(VLK_ERR "could not allocate error message storage!\n", VLK_TAG);
		goto out_put_session;
	}
	cs->thread_info = (struct io_thread_info *)alloc_zeroed(sizeof(struct io_thread_info));
	if (!cs->thread_info) {
		printk(VLK_ERR "cound not allocate thread info storage for (%d,%d).\n", VLK_TAG, maj, min);
		goto out_put_session;
	}
	cs->snap_info = (struct snap_info *)alloc_zeroed(sizeof(struct snap_info));
	if (!cs->snap_info) {
		printk(VLK_ERR "could not allocate snap info storage for (%d,%d).\n", VLK_TAG, maj, min);
		goto out_put_session;
	}
	cs->other_info = (struct other_info *)alloc_zeroed(sizeof(struct other_info));
	if (!cs->other_info) {
		printk(VLK_ERR "could not allocate other info storage for (%d,%d).\n", VLK_TAG, maj, min);
		goto out_put_session;
	}
	cs->spc = (struct simple_page_cache *)alloc_zeroed(sizeof(struct simple_page_cache));
	if (!cs->spc) {
		printk(VLK_ERR "could not allocate simple page cache for (%d,%d).\n", VLK_TAG, maj, min);
		goto out_put_session;
	}
	INIT_LIST_HEAD(&cs->spc->list);
	spin_lock_init(&cs->spc->lock);

	/* the mount holds the device open, so its disk links are set */
	if (bdev->bd_part) {
		cs->part = *bdev->bd_part;
	} else if (bdev->bd_disk) {
		memset(&cs->part, 0, sizeof(cs->part));
		cs->part.start_sect = 0;
		cs->part.nr_sects = bdev->bd_disk->capacity;
		cs->part.partno = 0;
	} else {
		printk(VLK_ERR "could not get disk capacity from the disk for (%d,%d).\n", VLK_TAG, maj, min);
		printk(VLK_ERR "please check that the device (%d,%d) is mounted!\n", VLK_TAG, maj, min);
		goto out_put_session;
	}
	disk = bdev->bd_disk;

	cs->dev = dev;
	cs->major = disk ? disk->major : 0;
	cs->first_minor = disk ? disk->first_minor : 0;
	cs->bdev = bdev;

	cs->smrf = get_smrf(bdev);
	if (!cs->smrf) {
		printk(VLK_ERR "Could not get smrf for device!\n", VLK_TAG);
		goto out_put_session;
	}

	q = disk ? disk->queue : NULL;
	cs->hw_sector_size = (q && q->hardsect_size) ? q->hardsect_size : DEFAULT_HW_SECTOR;

	oi = cs->other_info;
	copy_name(oi->device_name, sizeof(oi->device_name), ssr->device_name, sizeof(ssr->device_name));
	snprintf(oi->backing_file, sizeof(oi->backing_file), "%.*s.cow_vlk%d",
		 (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file)), ssr->backing_file, id);
	copy_name(oi->device_path, sizeof(oi->device_path), ssr->device_path, sizeof(ssr->device_path));
	copy_name(oi->backing_device, sizeof(oi->backing_device), ssr->backing_dev, sizeof(ssr->backing_dev));

	cs->chunk_size = COW_CHUNK_SIZE;
	cs->chunk_mask = COW_CHUNK_MASK;
	cs->chunk_shift = COW_CHUNK_SHIFT;
	cs->sector_shift = COW_SECTOR_SHIFT;

	hash_size = down_to_power_of_2(COW_HASH_SIZE);
	if (init_chunk_table(&cs->chunk_table, hash_size)) {
		printk(VLK_ERR "could not create chunk table for (%d,%d).\n", VLK_TAG, maj, min);
		goto out_put_session;
	}
	if (init_chunk_table(&cs->if_table, hash_size)) {
		printk(VLK_ERR "could not create in flight table for (%d,%d).\n", VLK_TAG, maj, min);
		goto out_put_session;
	}

	spin_lock_init(&cs->chunk_lock);
	spin_lock_init(&cs->if_lock);
	cs->pos = 0;
	spin_lock_init(&cs->pos_lock);

	if (!new_io_threads(cs->thread_info->io_threads)) {
		printk(VLK_ERR "could not allocate io thread info for (%d,%d).\n", VLK_TAG, maj, min);
		goto out_put_session;
	}
	atomic_set(&cs->thread_info->io_threads_started, 0);
	atomic_set(&cs->thread_info->io_threads_stop, 0);
	spin_lock_init(&cs->thread_info->io_threads_lock);
	init_completion(&cs->thread_info->io_thread_done);

	atomic_set(&cs->sd, 0);
	cs->cs_users = 0;
	memset(cs->errorMsg, 0, SESSION_ERROR_SIZE);
	cs->bfree = ssr->bfree;
	spin_lock_init(&cs->users_lock);
	atomic_set(&cs->fc_count, 0);
	atomic_set(&cs->error, 0);
	atomic_set(&cs->close_files, 0);

	cs->mode = ssr->mode;
	cs->cts = NULL;
	if ((cs->mode & VLK_MODE_CHANGE_TRACKING) && !link_cts(cs))
		goto out_put_session;

	cs->block_tree = RB_ROOT;
	cs->page_tree = RB_ROOT;
	cs->write_locks = RB_ROOT;
	cs->write_locked = RB_ROOT;
	cs->set_mrf = 0;
	spin_lock_init(&cs->write_list_lock);
	INIT_LIST_HEAD(&cs->list);
	return cs;

out_put_session:
	/* our bdget reference is dropped here, not again by the release */
	cs->bdev = NULL;
	bdput(bdev);
	put_cow_session(cs);
	return NULL;
}

/*
 * Start.
 */

void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *result)
{
	result->tv_sec = end->tv_sec - start->tv_sec;
	result->tv_nsec = end->tv_nsec - start->tv_nsec;
	if (result->tv_nsec < 0) {
		result->tv_sec--;
		result->tv_nsec += NSEC_PER_SEC;
	}
}

static void register_session(struct cow_session *cs)
{
	vlk_down(&session_list_lock);
	list_add_tail(&cs->list, &session_list_head);
	up(&session_list_lock);
}

static void unregister_session(struct cow_session *cs)
{
	vlk_down(&session_list_lock);
	list_del_init(&cs->list);
	up(&session_list_lock);
}

/* the change-tracking session joins the hook and restarts with a clean record */
static void arm_cts(struct ct_session *cts)
{
	if (!atomic_read(&cts->mapped)) {
		atomic_set(&cts->mapped, 1);
		inc_mapped(cts->smrf);
	}
	cts_clear_error(cts);
	start_cts(cts);
}

int start_cow_session(struct cow_session *cs)
{
	struct block_device *bdev = cs->bdev;
	struct super_block *sb;
	struct timespec t0, t1, t2, d, d2;
	int maj = DEV_MAJOR(cs->dev), min = DEV_MINOR(cs->dev);
	int i, id;

	if (!bdev) {
		printk(VLK_ERR "could not get block device for device (%d,%d).\n", VLK_TAG, maj, min);
		return 1;
	}
	if (!cs->smrf) {
		printk(VLK_ERR "could not get smrf for device (%d,%d).\n", VLK_TAG, maj, min);
		return 1;
	}

	for (i = 0; i < PRE_FREEZE_FLUSHES; i++)
		fsync_bdev(bdev);

	t0 = current_kernel_time();
	sb = freeze_bdev(bdev);
	if (!sb) {
		/* unmounted since creation: the freeze still holds bd_mount_sem */
		thaw_bdev(bdev, NULL);
		printk(VLK_ERR "could not freeze block device (%d,%d).\n", VLK_TAG, maj, min);
		return 1;
	}
	t1 = current_kernel_time();
	cs->snap_info->snap_time = xtime.tv_sec;

	if (set_mrf(cs->smrf, bdev, cow_request)) {
		printk(VLK_ERR "could not set MRF for new session on device (%d,%d)\n", VLK_TAG, maj, min);
		thaw_bdev(bdev, sb);
		return 1;
	}
	cs->set_mrf = 1;

	/* from here on writes to the origin are held for this session */
	register_session(cs);

	if (cs->cts)
		arm_cts(cs->cts);

	thaw_bdev(bdev, sb);
	t2 = current_kernel_time();

	if (!(cs->mode & VLK_MODE_USER_SPACE_FILE)) {
		printk(VLK_ERR "Error: USER_SPACE_FILE was not set!\n", VLK_TAG);
		unregister_session(cs);
		return 1;
	}

	id = blkdev_clone(cs->dev, cs, virt_request);
	if (id < 1) {
		unregister_session(cs);
		printk(VLK_ERR "could not set up clone device for device (%d,%d)\n", VLK_TAG, maj, min);
		return 1;
	}

	/*
	 * The session is registered already: the queries read these under
	 * session_list_lock, so they are written under it, and until the id is
	 * set the queries pass the session by.
	 */
	calcTimeDiff(&t0, &t1, &d);
	calcTimeDiff(&t0, &t2, &d2);
	vlk_down(&session_list_lock);
	cs->clone_id = id;
	cs->snap_info->sec_get_freez = d.tv_sec;
	cs->snap_info->nsec_get_freez = d.tv_nsec;
	cs->snap_info->sec_froze = d2.tv_sec;
	cs->snap_info->nsec_froze = d2.tv_nsec;
	up(&session_list_lock);

	/* counted from here; a session with a snapshot device always is */
	atomic_inc(&session_count);
	return 0;
}

/* workLock held; SetCowFile renames under session_list_lock, which comes after it */
static int backing_file_in_use(struct snap_shot_request *ssr)
{
	struct cow_session *cs;
	int busy = 0;

	vlk_down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (!strncmp(ssr->backing_file, cs->other_info->backing_file, VLK_PATH_LEN)) {
			busy = 1;
			break;
		}
	}
	up(&session_list_lock);
	return busy;
}

struct cow_session *ioctl_start_vlk_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs = NULL;
	struct ct_session *cts;

	if (down_interruptible(&workLock))
		return NULL;

	if (atomic_read(&session_count) >= VLK_MAX_SESSIONS) {
		printk(VLK_ERR "Reached max simultaneous snapshots. Can not create new snapshots!\n", VLK_TAG);
		goto out_unlock;
	}
	if (ssr->major == CLONE_MAJOR) {
		printk(VLK_ERR "Can not take snapshot of Velk Device!\n", VLK_TAG);
		goto out_unlock;
	}
	if (atomic_read(&shutdown_requested) == 1) {
		printk(VLK_ERR "Driver is currently not accepting new Velk sessions request.\n", VLK_TAG);
		goto out_unlock;
	}
	/* equal within the field means the request's name is terminated */
	if (backing_file_in_use(ssr)) {
		ssr->id = VLK_ID_BACKING_BUSY;
		printk(VLK_ERR "Backing file `%s' is already in use by another active session.\n",
		       VLK_TAG, ssr->backing_file);
		goto out_unlock;
	}

	cs = new_cow_session(ssr);
	if (!cs) {
		printk(VLK_ERR "could not create new session for device:(%d,%d).\n",
		       VLK_TAG, ssr->major, ssr->minor);
		goto out_unlock;
	}

	printk(VLK_INFO "starting new session on device:(%d,%d).\n",
	       VLK_TAG, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));

	if (start_cow_session(cs)) {
		printk(VLK_ERR "could not start new session for device:(%d,%d).\n",
		       VLK_TAG, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
		cts = cs->cts;
		cs->cts = NULL;
		stop_cow_session(cs);
		put_cow_session(cs);
		cs = NULL;
		/* one made for this start and never listed would be found by nobody */
		put_cts_session(cts);
		goto out_unlock;
	}

	printk(VLK_INFO "session started for device:(%d,%d) with session id: vlk%d\n",
	       VLK_TAG, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev), cs->clone_id);
	ssr->id = cs->clone_id;
	ssr->time = cs->snap_info->snap_time;
	ssr->sec_froze = cs->snap_info->sec_froze;
	ssr->nsec_froze = cs->snap_info->nsec_froze;
	ssr->sec_get_freez = cs->snap_info->sec_get_freez;
	ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
	ssr->mode = cs->mode | VLK_MODE_STARTED;

out_unlock:
	up(&workLock);
	return cs;
}

/*
 * Stop.
 */

int bdev_stop_wait_flush(int major, int minor)
{
	struct block_device *bdev;
	int i;

	/* no snapshot device can have such an id */
	if (minor < 1 || minor >= MAX_CLONES)
		return 0;
	for (i = 0; i < STOP_ATTEMPTS; i++) {
		bdev = bdget(((dev_t)major << 20) + (dev_t)minor);
		if (bdev) {
			fsync_bdev(bdev);
			bdput(bdev);
		}
		if (blkdev_shutdown(minor) == 0)
			return 0;
		msleep(STOP_ATTEMPT_MS);
	}
	return 1;
}

/*
 * Holders give their counts back from workers, commands and completions
 * without waking anyone; look again every tick rather than spin.
 */
static void wait_for_no_users(struct cow_session *cs)
{
	while (get_users(cs))
		schedule_timeout_uninterruptible(1);
}

static void stop_io_threads(struct io_thread_info *ti)
{
	int i;

	atomic_set(&ti->io_threads_stop, 1);
	for (i = 0; i < MAX_IO_THREADS; i++) {
		if (ti->io_threads[i] && atomic_read(&ti->io_threads[i]->started) > 0)
			wake_up(&ti->io_threads[i]->io_wait);
	}
}

int stop_cow_session(struct cow_session *cs)
{
	struct file *file;
	int ret = 0;

	atomic_set(&cs->sd, 1);

	blkdev_unclone(cs->clone_id);

	/* only our own claim: another session's hook on this disk stays */
	if (cs->set_mrf) {
		if (unset_mrf(cs->smrf)) {
			printk(VLK_ERR "could not set MRF to original MRF for device (%d,%d)\n",
			       VLK_TAG, DEV_MAJOR(cs->dev), DEV_MINOR(cs->dev));
			ret = 1;
		}
		cs->set_mrf = 0;
	}

	if (cs->thread_info)
		stop_io_threads(cs->thread_info);

	wait_for_no_users(cs);

	/*
	 * Workers drain their queues before they leave; copies queued while no
	 * worker ever came are still waiting in queue 0 and would be lost with
	 * the session.  Nobody can queue more: the writers are gone too.
	 */
	if (cs->thread_info)
		runIOCleanup(cs);

	/*
	 * SetCowFile sets the file under session_list_lock and refuses a
	 * session with sd raised: taken under the same lock, no file set
	 * meanwhile is left behind unreleased.
	 */
	vlk_down(&session_list_lock);
	file = cs->cow_file;
	cs->cow_file = NULL;
	up(&session_list_lock);
	if (file)
		kernel_close_file(file);

	if (cs->clone_id > 0)
		atomic_dec(&session_count);
	return ret;
}

int ioctl_stop_vlk_session(struct snap_shot_request *ssr)
{
	struct cow_session *cs, *found = NULL;
	int id = ssr->id;
	int ret = 0;

	if (down_interruptible(&workLock))
		return 1;

	if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
		printk(VLK_ERR "Can not stop mounted vlk session vlk%d, please unmount and try again.\n",
		       VLK_TAG, id);
		ret = 1;
		goto out_unlock;
	}

	vlk_down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (cs->clone_id == id) {
			found = cs;
			break;
		}
	}
	if (!found) {
		up(&session_list_lock);
		goto out_unlock;
	}
	printk(VLK_INFO "stopping vlk session vlk%d.\n", VLK_TAG, id);
	list_del_init(&found->list);
	up(&session_list_lock);

	copy_name(ssr->backing_file, sizeof(ssr->backing_file), found->other_info->backing_file,
		  sizeof(found->other_info->backing_file));
	stop_cow_session(found);
	put_cow_session(found);
	printk(VLK_INFO "vlk session vlk%d stopped.\n", VLK_TAG, id);

out_unlock:
	up(&workLock);
	return ret;
}

/* the caller (unload) holds workLock */
int stop_all_vlk_sessions(void)
{
	struct cow_session *cs, *next;
	int id;

	list_for_each_entry_safe(cs, next, &session_list_head, list) {
		id = cs->clone_id;
		if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
			printk(VLK_ERR "Can not stop mounted vlk session vlk%d, please unmount and try again.\n",
			       VLK_TAG, id);
			return 1;
		}
		printk(VLK_INFO "stopping vlk session vlk%d.\n", VLK_TAG, id);
		stop_cow_session(cs);
		unregister_session(cs);
		/* a registry walker that ignores sd may have counted in meanwhile */
		wait_for_no_users(cs);
		put_cow_session(cs);
		printk(VLK_INFO "vlk session vlk%d stopped.\n", VLK_TAG, id);
	}
	return 0;
}
