/*
 * clone.cpp - snapshot block devices: the replica table, creation,
 * withdrawal and destruction of vlk<id>, and who holds each one open.
 *
 * Lock order: bd_mutex (held by the block layer around open and close),
 * then rw_mutex, then a replica's open_mutex, then device_users_lock.
 */
#include "backupdriver/clone.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/session.h"

#include "kernel/module/module.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/super.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"

struct blkdev_replica *replicas[MAX_CLONES];
atomic_t clone_count;
struct device_users *device_users_head;
atomic_t device_users_count;
DEFINE_SPINLOCK(device_users_lock);
DECLARE_RWSEM(rw_mutex);

struct block_device_operations clone_bd_op = {
	.open = clone_open_inode,
	.release = clone_close_inode,
	.ioctl = clone_ioctl,
	.owner = THIS_MODULE,
};

/*
 * Slots are written under the write side of rw_mutex; the request path
 * and next_replica read them without it, so a slot is loaded and stored
 * whole.
 */
static inline struct blkdev_replica *slot_read(int id)
{
	return __atomic_load_n(&replicas[id], __ATOMIC_ACQUIRE);
}

static inline void slot_write(int id, struct blkdev_replica *r)
{
	__atomic_store_n(&replicas[id], r, __ATOMIC_RELEASE);
}

/*
 * A replica's disk is cleared under its open_mutex; an open looks at it
 * first without the mutex and again under it.
 */
static inline struct gendisk *replica_disk(struct blkdev_replica *r)
{
	return __atomic_load_n(&r->disk, __ATOMIC_ACQUIRE);
}

static inline void clear_replica_disk(struct blkdev_replica *r)
{
	__atomic_store_n(&r->disk, (struct gendisk *)NULL, __ATOMIC_RELEASE);
}

static inline int valid_clone_id(int id)
{
	return id > 0 && id < MAX_CLONES;
}

int next_replica(void)
{
	int id;

	for (id = 1; id < MAX_CLONES; id++) {
		if (!slot_read(id))
			return id;
	}
	return CLONE_NONE;
}

struct blkdev_replica *get_blkdev_replica(int clone_id)
{
	if (clone_id < 0 || clone_id >= MAX_CLONES)
		return NULL;
	return slot_read(clone_id);
}

/*
 * Opener accounting.
 */

/* caller holds device_users_lock */
static struct device_users *__find_device_user(dev_t dev, pid_t pid)
{
	struct device_users *du;

	for (du = device_users_head; du; du = du->next) {
		if (du->dev == dev && du->pid == pid)
			return du;
	}
	return NULL;
}

void inc_device_users(dev_t dev)
{
	struct device_users *du, *nu;
	unsigned long flags;

	printk(VLK_INFO "inc_device_user: %d,%d,%s\n", VLK_TAG,
	       (int)MINOR(dev), current->tgid, current->comm);

	nu = (struct device_users *)kzalloc(sizeof(*nu), GFP_KERNEL);
	if (!nu) {
		printk(VLK_ERR "Could not create device_user for user: %d,%d,%s\n",
		       VLK_TAG, (int)MINOR(dev), current->tgid, current->comm);
		return;
	}
	atomic_inc(&device_users_count);

	spin_lock_irqsave(&device_users_lock, flags);
	du = __find_device_user(dev, current->tgid);
	if (du) {
		du->count++;
	} else {
		nu->dev = dev;
		nu->pid = current->tgid;
		strncpy(nu->comm, current->comm, DEVICE_USER_COMM);
		nu->comm[DEVICE_USER_COMM - 1] = '\0';
		nu->count = 1;
		nu->next = device_users_head;
		device_users_head = nu;
		nu = NULL;
	}
	spin_unlock_irqrestore(&device_users_lock, flags);

	kfree(nu);
}

void dec_device_users(dev_t dev)
{
	struct device_users *du, **link, *gone = NULL;
	unsigned long flags;

	printk(VLK_INFO "dec_device_user: %d,%d,%s\n", VLK_TAG,
	       (int)MINOR(dev), current->tgid, current->comm);

	atomic_dec(&device_users_count);

	spin_lock_irqsave(&device_users_lock, flags);
	for (link = &device_users_head; (du = *link); link = &du->next) {
		if (du->dev != dev || du->pid != current->tgid)
			continue;
		if (--du->count == 0) {
			*link = du->next;
			gone = du;
		}
		break;
	}
	spin_unlock_irqrestore(&device_users_lock, flags);

	kfree(gone);
}

/* lists the openers of every snapshot device, oldest record first */
void kprint_device_users(dev_t dev)
{
	struct device_users *du, *buf;
	unsigned long flags;
	int max, n = 0;

	(void)dev;
	max = atomic_read(&device_users_count);
	if (max <= 0)
		return;

	buf = (struct device_users *)kmalloc(sizeof(*buf) * max, GFP_KERNEL);
	if (!buf) {
		printk(VLK_ERR "Could not allocate buffer to print device users!\n", VLK_TAG);
		return;
	}

	spin_lock_irqsave(&device_users_lock, flags);
	for (du = device_users_head; du && n < max; du = du->next)
		buf[n++] = *du;
	spin_unlock_irqrestore(&device_users_lock, flags);

	while (n-- > 0)
		printk(VLK_INFO "DEVICE USER: %d,%d,%s : %llu\n", VLK_TAG,
		       (int)MINOR(buf[n].dev), buf[n].pid, buf[n].comm,
		       (unsigned long long)buf[n].count);
	kfree(buf);
}

/*
 * Once no replica is left nothing can close through the accounting any
 * more: records of holders that outlived their device go with the major.
 */
static void drop_device_users(void)
{
	struct device_users *du, *list;
	unsigned long flags;

	spin_lock_irqsave(&device_users_lock, flags);
	list = device_users_head;
	device_users_head = NULL;
	atomic_set(&device_users_count, 0);
	spin_unlock_irqrestore(&device_users_lock, flags);

	while ((du = list)) {
		list = du->next;
		kfree(du);
	}
}

/*
 * The block major.
 */

/* rw_mutex write-held; 0 or 1 */
int clone_init(void)
{
	int id;

	for (id = 0; id < MAX_CLONES; id++)
		slot_write(id, NULL);
	if (register_blkdev(CLONE_MAJOR, CLONE_NAME) != 0)
		return 1;
	return 0;
}

/* rw_mutex write-held */
void clone_exit(void)
{
	if (atomic_read(&clone_count) != 0)
		return;
	unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
	drop_device_users();
}

/*
 * Replica records.
 */

/* rw_mutex write-held; the new id, or -ENOMEM */
int new_replica(dev_t dev, struct cow_session *cs)
{
	struct blkdev_replica *r;
	int id;

	for (id = 1; id < MAX_CLONES; id++) {
		if (!slot_read(id))
			break;
	}
	if (id == MAX_CLONES)
		return -ENOMEM;

	r = (struct blkdev_replica *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	r->bdev = bdget(dev);
	if (!r->bdev)
		goto out_free;
	r->disk = alloc_disk(1);
	if (!r->disk)
		goto out_put_bdev;
	r->q = blk_alloc_queue(GFP_KERNEL);
	if (!r->q)
		goto out_put_disk;

	if (!r->q->queue_lock)
		r->q->queue_lock = &r->q->__queue_lock;
	r->q->queuedata = r;
	r->q->unplug_fn = clone_unplug;

	r->dev = dev;
	r->cs = cs;
	r->nr_sects = cs->part.nr_sects;
	r->disk->private_data = r;

	mutex_init(&r->open_mutex);
	atomic_set(&r->users, 0);
	atomic_set(&r->users_mox, 0);
	atomic_set(&r->sd, 0);

	atomic_inc(&clone_count);
	slot_write(id, r);
	return id;

out_put_disk:
	put_disk(r->disk);
out_put_bdev:
	bdput(r->bdev);
out_free:
	kfree(r);
	return -ENOMEM;
}

/* rw_mutex write-held */
void destroy_replica(int clone_id)
{
	struct blkdev_replica *r;

	if (!valid_clone_id(clone_id))
		return;
	r = slot_read(clone_id);
	if (!r)
		return;

	/* a holder of the old disk still reaches the queue: no r behind it */
	if (r->q)
		r->q->queuedata = NULL;
	if (r->disk) {
		del_gendisk(r->disk);
		if (r->q)
			blk_cleanup_queue(r->q);
		put_disk(r->disk);
		r->disk = NULL;
	} else if (r->q) {
		blk_cleanup_queue(r->q);
	}
	r->q = NULL;
	if (r->bdev)
		bdput(r->bdev);
	kfree(r);

	atomic_dec(&clone_count);
	slot_write(clone_id, NULL);
	clone_exit();
}

int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf)
{
	struct block_device *bdev;
	struct gendisk *odisk;
	struct blkdev_replica *r;
	request_queue_t *q;
	int id;

	down_write(&rw_mutex);

	if (atomic_read(&clone_count) == 0 && clone_init()) {
		printk(VLK_ERR "could not init clone devices driver.\n", VLK_TAG);
		up_write(&rw_mutex);
		return -1;
	}

	bdev = bdget(dev);
	if (!bdev) {
		printk(VLK_ERR "could not get block device for (%d,%d).\n", VLK_TAG,
		       (int)MAJOR(dev), (int)MINOR(dev));
		id = -1;
		goto out_exit;
	}
	odisk = bdev->bd_disk;
	if (!odisk) {
		printk(VLK_ERR "disk was NULL, device (%d,%d) not mounted.\n", VLK_TAG,
		       (int)MAJOR(dev), (int)MINOR(dev));
		id = -1;
		goto out_put_bdev;
	}
	if (!odisk->queue) {
		printk(VLK_ERR "could not get q for (%d,%d).\n", VLK_TAG,
		       (int)MAJOR(dev), (int)MINOR(dev));
		id = -1;
		goto out_put_bdev;
	}

	id = new_replica(dev, cs);
	if (id <= 0) {
		printk(VLK_ERR "could not create new replica for device (%d,%d).\n", VLK_TAG,
		       (int)MAJOR(dev), (int)MINOR(dev));
		goto out_put_bdev;
	}
	r = slot_read(id);
	q = r->q;

	/* one page in one segment per bio: the request path splits at most once */
	blk_queue_make_request(q, mrf);
	blk_queue_bounce_limit(q, (u64)blk_max_pfn << 12);
	q->hardsect_size = 512;
	q->max_sectors = 8;
	q->max_hw_sectors = 8;
	q->max_phys_segments = 1;
	q->max_hw_segments = 1;
	q->max_segment_size = 4096;
	q->seg_boundary_mask = 0xfff;

	r->disk->major = CLONE_MAJOR;
	r->disk->first_minor = id;
	r->disk->minors = 1;
	r->disk->fops = &clone_bd_op;
	r->disk->queue = q;
	set_capacity(r->disk, r->nr_sects);
	snprintf(r->disk->disk_name, sizeof(r->disk->disk_name), "%s%d", CLONE_DISK_TAG, id);
	add_disk(r->disk);

	bdput(bdev);
	up_write(&rw_mutex);
	return id;

out_put_bdev:
	bdput(bdev);
out_exit:
	/* a failure that leaves no replica gives the major back */
	clone_exit();
	up_write(&rw_mutex);
	return id;
}

int blkdev_unclone(int clone_id)
{
	down_write(&rw_mutex);
	destroy_replica(clone_id);
	up_write(&rw_mutex);
	return 0;
}

int blkdev_shutdown(int clone_id)
{
	struct blkdev_replica *r;
	int sd, users_now, mox_now;

	if (!valid_clone_id(clone_id))
		return 0;
	r = slot_read(clone_id);
	if (!r)
		return 0;

	mutex_lock(&r->open_mutex);
	sd = atomic_inc_return(&r->sd);
	users_now = atomic_read(&r->users);
	mox_now = atomic_read(&r->users_mox);

	/* the agent's own handles never hold a shutdown back */
	if (users_now > 0) {
		printk(VLK_INFO "Shutdown request %d on vlk%d with %d users and %d mox users.\n",
		       VLK_TAG, sd, clone_id, users_now, mox_now);
		mutex_unlock(&r->open_mutex);
		kprint_device_users(r->dev);
		return -EBUSY;
	}

	if (r->bdev)
		sync_blockdev(r->bdev);
	if (r->disk) {
		del_gendisk(r->disk);
		put_disk(r->disk);
		clear_replica_disk(r);
	}
	mutex_unlock(&r->open_mutex);
	return 0;
}

/*
 * Block device operations.
 */

/* rw_mutex read-held by the caller */
struct blkdev_replica *find_clone(dev_t dev)
{
	if (!dev || MAJOR(dev) != CLONE_MAJOR || !MINOR(dev) || MINOR(dev) >= MAX_CLONES)
		return NULL;
	return slot_read(MINOR(dev));
}

int zq_open_blkdev(struct blkdev_replica *clone)
{
	int ret;

	ret = mutex_lock_interruptible(&clone->open_mutex);
	if (ret)
		return ret;
	/* withdrawn since the disk was checked: count nothing */
	if (!clone->disk) {
		mutex_unlock(&clone->open_mutex);
		printk(VLK_INFO "Open where disk do not match!\n", VLK_TAG);
		return -ERESTARTSYS;
	}
	inc_device_users(clone->dev);
	if (is_mox_process())
		atomic_inc(&clone->users_mox);
	else
		atomic_inc(&clone->users);
	mutex_unlock(&clone->open_mutex);
	return 0;
}

/* rw_mutex read-held by the caller; the mode is not consulted */
int clone_open_blkdev(struct block_device *blkdev, fmode_t mode)
{
	struct blkdev_replica *clone;
	struct gendisk *disk;

	(void)mode;
	clone = find_clone(blkdev->bd_dev);
	if (!clone) {
		printk(VLK_INFO "Open without clone!\n", VLK_TAG);
		return -ENODEV;
	}
	disk = replica_disk(clone);
	if (!disk || disk != blkdev->bd_disk) {
		printk(VLK_INFO "Open where disk do not match!\n", VLK_TAG);
		return -ERESTARTSYS;
	}
	if (disk->private_data != clone) {
		printk(VLK_ERR "Open where clone does not match!\n", VLK_TAG);
		return -1;
	}
	return zq_open_blkdev(clone);
}

/*
 * The read side is held across the whole open, not only the lookup: the
 * replica cannot be destroyed while it is being counted.
 */
int clone_open_inode(struct inode *inode, struct file *file)
{
	struct block_device *blkdev;
	int ret;

	if (!inode) {
		printk(VLK_ERR "Open without inode!\n", VLK_TAG);
		return -1;
	}
	blkdev = I_BDEV(inode);
	if (!blkdev) {
		printk(VLK_ERR "Open without blkdev!\n", VLK_TAG);
		return -1;
	}

	down_read(&rw_mutex);
	ret = clone_open_blkdev(blkdev, file ? file->f_mode : 0);
	up_read(&rw_mutex);
	return ret;
}

int zq_close_blkdev(struct blkdev_replica *clone)
{
	dec_device_users(clone->dev);
	if (is_mox_process())
		atomic_dec(&clone->users_mox);
	else
		atomic_dec(&clone->users);
	return 0;
}

/*
 * A holder may close after its replica was destroyed, or after the slot
 * went to a new replica: the queue tells them apart, as the old disk keeps
 * its own queue until its last close.  The read side keeps the replica
 * alive while it is counted.
 */
int clone_close_inode(struct inode *inode, struct file *file)
{
	struct block_device *blkdev;
	struct gendisk *disk;
	struct blkdev_replica *clone;
	int ret;

	(void)file;
	if (!inode) {
		printk(VLK_ERR "Close without inode!\n", VLK_TAG);
		return -1;
	}
	blkdev = I_BDEV(inode);
	if (!blkdev) {
		printk(VLK_ERR "Close without block device!\n", VLK_TAG);
		return -1;
	}
	disk = blkdev->bd_disk;
	if (!disk) {
		printk(VLK_ERR "Close without disk!\n", VLK_TAG);
		return -1;
	}

	down_read(&rw_mutex);
	clone = get_blkdev_replica(disk->first_minor);
	if (!clone || clone->q != disk->queue) {
		up_read(&rw_mutex);
		printk(VLK_ERR "Close without clone!\n", VLK_TAG);
		return -1;
	}
	ret = zq_close_blkdev(clone);
	up_read(&rw_mutex);
	return ret;
}

int clone_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)inode;
	(void)file;
	(void)cmd;
	(void)arg;
	return 0;
}

/*
 * Pass an unplug on to the origin's queue, whatever kind it is. A holder of
 * a withdrawn device still unplugs the old queue after its replica is gone:
 * the queue data is read under rw_mutex, which destroy_replica holds while
 * it clears it. Never sleeps for it: while a replica is made or destroyed
 * the unplug is skipped, the origin's own unplug timer still runs.
 */
void clone_unplug(request_queue_t *q)
{
	struct blkdev_replica *r;
	struct gendisk *odisk;

	if (!q || !down_read_trylock(&rw_mutex))
		return;
	r = (struct blkdev_replica *)q->queuedata;
	if (r && r->bdev) {
		odisk = r->bdev->bd_disk;
		if (odisk && odisk->queue)
			blk_unplug(odisk->queue);
	}
	up_read(&rw_mutex);
}
