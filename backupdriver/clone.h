/*
 * clone.h - snapshot block devices.
 *
 * Every started session is published as a disk of its own, vlk<id>, on
 * block major 121.  The replica table is indexed by the clone id, which is
 * also the snapshot device's minor and the session id towards user space.
 */
#ifndef VLK_CLONE_H
#define VLK_CLONE_H

#include "kernel/types.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/mutex.h"
#include "kernel/sync/rwsem.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/bdev.h"
#include "kernel/block/genhd.h"

struct cow_session;
struct inode;
struct file;

#define CLONE_MAJOR		121	/* block major of every snapshot device */
#define CLONE_NAME		"clone"	/* name the major is registered under */
#define CLONE_DISK_TAG		"vlk"	/* disks are vlk1 .. vlk254 */
#define MAX_CLONES		255	/* table slots; slot 0 is never used */
#define CLONE_NONE		256	/* next_replica when every id is taken */
#define DEVICE_USER_COMM	256	/* bytes of an opener's command name */

/* one published snapshot device, owned by its table slot */
struct blkdev_replica {
	struct gendisk *disk;		/* cleared once withdrawn */
	request_queue_t *q;		/* lives until the replica is destroyed */
	struct cow_session *cs;		/* not owned */
	dev_t dev;			/* the origin device, not the snapshot's */
	struct mutex open_mutex;	/* opens against withdrawal */
	atomic_t sd;			/* shutdown requests so far */
	atomic_t users;			/* opens by ordinary processes */
	atomic_t users_mox;		/* opens by the agent's processes */
	struct block_device *bdev;	/* origin reference (bdget) */
	sector_t nr_sects;		/* snapshot size */
};

/* one (device, process) pair holding a snapshot device open */
struct device_users {
	dev_t dev;			/* the replica's dev: origin device */
	pid_t pid;
	char comm[DEVICE_USER_COMM];
	u64 count;			/* opens this process holds */
	struct device_users *next;	/* new records go at the head */
};

extern struct blkdev_replica *replicas[MAX_CLONES];
extern atomic_t clone_count;		/* major registered while above 0 */
extern struct device_users *device_users_head;	/* device_users_lock */
extern atomic_t device_users_count;	/* accounted opens */
extern spinlock_t device_users_lock;
extern struct rw_semaphore rw_mutex;	/* the replica table */
extern struct block_device_operations clone_bd_op;

/* lowest free id from 1 to 254, 256 when none; reserves nothing */
int next_replica(void);
/* the new clone id, or a negative value */
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);
/* always 0 */
int blkdev_unclone(int clone_id);
/* 0, or -EBUSY while ordinary processes hold the device open */
int blkdev_shutdown(int clone_id);
/* table entry without locking; none outside the table */
struct blkdev_replica *get_blkdev_replica(int clone_id);

/* rw_mutex write-held by the callers of these four */
int clone_init(void);
void clone_exit(void);
int new_replica(dev_t dev, struct cow_session *cs);
void destroy_replica(int clone_id);

void inc_device_users(dev_t dev);
void dec_device_users(dev_t dev);
void kprint_device_users(dev_t dev);

/* block device operations */
struct blkdev_replica *find_clone(dev_t dev);
int clone_open_blkdev(struct block_device *blkdev, fmode_t mode);
int zq_open_blkdev(struct blkdev_replica *clone);
int zq_close_blkdev(struct blkdev_replica *clone);
int clone_open_inode(struct inode *inode, struct file *file);
int clone_close_inode(struct inode *inode, struct file *file);
int clone_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
void clone_unplug(request_queue_t *q);

#endif /* VLK_CLONE_H */
