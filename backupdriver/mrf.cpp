/*
 * mrf.cpp - the request hook table.
 *
 * One saved_mrf per hooked whole disk, in a hash table keyed by the disk's
 * device number.  count says who may use the record, mapped who needs the
 * hook in place; the last claim puts the saved function back.
 *
 * A record whose last claim could not reach its disk stays in the table, so
 * requests still arriving at our function are passed on; put_smrf takes it
 * out before freeing it, so a freed record is never found.
 */
#include "backupdriver/mrf.h"
#include "backupdriver/cow_log.h"

#include "kernel/lib/hash.h"
#include "kernel/mm/slab.h"
#include "kernel/block/genhd.h"
#include "kernel/fs/super.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/semaphore.h"

struct list_head *mrf_hash;
spinlock_t mrf_mapping_lock;

static inline struct list_head *mrf_bucket(int major, int minor)
{
	return &mrf_hash[hash_long((u32)MKDEV(major, minor), MRF_HASH_BITS)];
}

/* a partition is hooked through its whole disk */
static inline struct block_device *whole_disk(struct block_device *bdev)
{
	if (bdev->bd_contains && bdev->bd_contains != bdev)
		return bdev->bd_contains;
	return bdev;
}

int init_mrf_hash(void)
{
	int i;

	mrf_hash = (struct list_head *)kmalloc(MRF_HASH_SIZE * sizeof(struct list_head), GFP_KERNEL);
	if (!mrf_hash)
		return 0;
	for (i = 0; i < MRF_HASH_SIZE; i++)
		INIT_LIST_HEAD(&mrf_hash[i]);
	spin_lock_init(&mrf_mapping_lock);
	return 1;
}

/* every record must be gone by now: they are not visited */
void free_mrf_hash(void)
{
	struct list_head *table;
	unsigned long flags;

	spin_lock_irqsave(&mrf_mapping_lock, flags);
	table = mrf_hash;
	mrf_hash = NULL;
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	kfree(table);
}

/* mrf_mapping_lock held */
static struct saved_mrf *search_mrf(int major, int minor)
{
	struct saved_mrf *smrf;

	if (!mrf_hash)
		return NULL;
	list_for_each_entry(smrf, mrf_bucket(major, minor), list) {
		if (smrf->major == major && smrf->minor == minor)
			return smrf;
	}
	return NULL;
}

static struct saved_mrf *alloc_mrf(void)
{
	struct saved_mrf *smrf;

	smrf = (struct saved_mrf *)kzalloc(sizeof(*smrf), GFP_KERNEL);
	if (!smrf)
		return NULL;
	atomic_set(&smrf->users, 0);
	atomic_set(&smrf->mapped, 0);
	atomic_set(&smrf->count, 0);
	INIT_LIST_HEAD(&smrf->list);
	return smrf;
}

static void free_mrf(struct saved_mrf *smrf)
{
	kfree(smrf);
}

/*
 * The lookup behind find_smrf and get_mrf_fn.  The saved function is read
 * under the lock: a record may be freed right after it is left.
 */
static struct saved_mrf *lookup_smrf(struct block_device *bdev, make_request_fn **mrf)
{
	struct gendisk *disk;
	struct saved_mrf *smrf;
	unsigned long flags;

	if (!bdev) {
		printk(VLK_ERR "get_smrf: no block device!\n", VLK_TAG);
		return NULL;
	}
	bdev = whole_disk(bdev);
	disk = bdev->bd_disk;
	if (!disk) {
		printk(VLK_ERR "get_smrf: no disk!\n", VLK_TAG);
		return NULL;
	}

	spin_lock_irqsave(&mrf_mapping_lock, flags);
	smrf = search_mrf(disk->major, disk->first_minor);
	if (smrf && mrf)
		*mrf = smrf->mrf;
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
	return smrf;
}

struct saved_mrf *find_smrf(struct block_device *bdev)
{
	return lookup_smrf(bdev, NULL);
}

/* a new record enters the table only when it is mapped */
struct saved_mrf *get_smrf(struct block_device *bdev)
{
	struct saved_mrf *smrf;
	struct gendisk *disk;

	smrf = find_smrf(bdev);
	if (!smrf) {
		if (!bdev)
			return NULL;
		disk = whole_disk(bdev)->bd_disk;
		if (!disk)
			return NULL;
		smrf = alloc_mrf();
		if (!smrf) {
			printk(VLK_ERR "Failed to allocate saved_mrf, size: %lu.\n", VLK_TAG,
			       (unsigned long)sizeof(struct saved_mrf));
			return NULL;
		}
		smrf->major = disk->major;
		smrf->minor = disk->first_minor;
	}
	atomic_inc(&smrf->count);
	return smrf;
}

void grab_smrf(struct saved_mrf *smrf)
{
	atomic_inc(&smrf->count);
}

void put_smrf(struct saved_mrf *smrf)
{
	unsigned long flags;

	if (!atomic_dec_and_test(&smrf->count))
		return;

	if (atomic_read(&smrf->users) > 0) {
		printk(VLK_ERR "Freeing of smrf while users, will not allow!\n", VLK_TAG);
		return;
	}
	if (atomic_read(&smrf->mapped) > 0) {
		printk(VLK_ERR "Freeing of smrf while mapped, will not allow!\n", VLK_TAG);
		return;
	}

	/* left in the table by a last claim that could not reach the disk */
	spin_lock_irqsave(&mrf_mapping_lock, flags);
	if (!list_empty(&smrf->list))
		list_del_init(&smrf->list);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);

	free_mrf(smrf);
}

void inc_mapped(struct saved_mrf *smrf)
{
	if (smrf)
		atomic_inc(&smrf->mapped);
}

/* insert unless this very record is in its bucket already; mrf_mapping_lock held */
static void __add_mrf_safe(struct saved_mrf *smrf)
{
	struct saved_mrf *cur;
	struct list_head *bucket;

	if (!mrf_hash)
		return;
	bucket = mrf_bucket(smrf->major, smrf->minor);
	list_for_each_entry(cur, bucket, list) {
		if (cur == smrf)
			return;
	}
	list_add(&smrf->list, bucket);
}

static void add_mrf_safe(struct saved_mrf *smrf)
{
	unsigned long flags;

	spin_lock_irqsave(&mrf_mapping_lock, flags);
	__add_mrf_safe(smrf);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

/* sets the saved function and enters the record, as one step for lookups */
static void publish_mrf(struct saved_mrf *smrf, make_request_fn *mrf, make_request_fn *newMRF)
{
	unsigned long flags;

	spin_lock_irqsave(&mrf_mapping_lock, flags);
	smrf->mrf = mrf;
	smrf->omrf = newMRF;
	__add_mrf_safe(smrf);
	spin_unlock_irqrestore(&mrf_mapping_lock, flags);
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF)
{
	struct gendisk *disk;
	request_queue_t *q;
	unsigned long flags = 0;

	if (!smrf) {
		printk(VLK_ERR "Starting mapping with no smrf!\n", VLK_TAG);
		return 1;
	}
	if (!newMRF) {
		printk(VLK_ERR "Starting mappig to NULL!.\n", VLK_TAG);
		return 1;
	}
	if (!bdev) {
		printk(VLK_ERR "Can not start mapping: No block device!\n", VLK_TAG);
		return 1;
	}
	if (bdev->bd_contains && bdev->bd_contains != bdev) {
		printk(VLK_INFO "Using parent block device for mapping.\n", VLK_TAG);
		bdev = bdev->bd_contains;
	}
	disk = bdev->bd_disk;
	if (!disk) {
		printk(VLK_ERR "Can not start mapping: No disk!\n", VLK_TAG);
		return 1;
	}
	q = disk->queue;
	if (!q) {
		printk(VLK_ERR "Can not start mapping: No queue!\n", VLK_TAG);
		return 1;
	}
	if (disk->major != smrf->major || disk->first_minor != smrf->minor)
		printk(VLK_WARN "Starting mapping MRF with mismatched device numbers "
		       "(%llu,%llu) -> (%d,%d).\n", VLK_TAG,
		       (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
		       smrf->major, smrf->minor);

	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, flags);
	if (q->make_request_fn != newMRF) {
		if (atomic_read(&smrf->mapped)) {
			/* a claim exists but someone replaced our function */
			if (smrf->omrf != newMRF)
				printk(VLK_WARN "New mapping differs from old!\n", VLK_TAG);
			printk(VLK_INFO "Restarting mapping.\n", VLK_TAG);
		} else {
			printk(VLK_INFO "Starting mapping.\n", VLK_TAG);
		}
		/*
		 * A request may reach newMRF as soon as it is in place, on
		 * another cpu and without the queue lock: the record it looks
		 * up must be in the table with the function to pass it to.
		 * The table lock's release orders the two on x86.
		 */
		publish_mrf(smrf, q->make_request_fn, newMRF);
		q->make_request_fn = newMRF;
	} else {
		printk(VLK_INFO "Mapping unchanged.\n", VLK_TAG);
	}
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);

	atomic_inc(&smrf->mapped);
	add_mrf_safe(smrf);
	return 0;
}

/* flush every minor of the disk behind bdev */
/*
 * Requests inside the hook, counted by the phase they came in: a waiter
 * moves the phase on and waits for the requests of the old one only, so
 * writes that keep coming to other hooked disks never hold it up.
 */
static atomic_t cow_requests_active[2] = { ATOMIC_INIT(0), ATOMIC_INIT(0) };
static atomic_t cow_requests_phase = ATOMIC_INIT(0);
/* one waiter at a time: the phase it left must drain before it comes back */
static DECLARE_MUTEX(cow_requests_drain);

atomic_t *cow_request_enter(void)
{
	atomic_t *active;

	active = &cow_requests_active[atomic_read(&cow_requests_phase) & 1];
	atomic_inc(active);
	return active;
}

void cow_request_leave(atomic_t *active)
{
	atomic_dec(active);
}

void wait_for_cow_requests(void)
{
	int old;

	down(&cow_requests_drain);
	old = atomic_add_return(1, &cow_requests_phase) - 1;
	while (atomic_read(&cow_requests_active[old & 1]))
		schedule_timeout_uninterruptible(1);
	up(&cow_requests_drain);
}

static void bdev_flush_all(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	struct block_device *part;
	int minor;

	printk(VLK_INFO "Flusing devices (%llu,%llu)->(%llu)\n", VLK_TAG,
	       (unsigned long long)disk->major, (unsigned long long)disk->first_minor,
	       (unsigned long long)(disk->first_minor + disk->minors - 1));
	for (minor = disk->first_minor; minor < disk->first_minor + disk->minors; minor++) {
		part = bdget(MKDEV(disk->major, minor));
		if (!part)
			continue;
		fsync_bdev(part);
		bdput(part);
	}
}

/*
 * Drops one claim, never below zero: a caller without a claim must not take
 * away another holder's.  Returns the claims left, or -1 when there were none.
 */
static int drop_mapped_claim(struct saved_mrf *smrf)
{
	int old;

	do {
		old = atomic_read(&smrf->mapped);
		if (old <= 0)
			return -1;
	} while (atomic_cmpxchg(&smrf->mapped, old, old - 1) != old);
	return old - 1;
}

int unset_mrf(struct saved_mrf *smrf)
{
	struct block_device *bdev;
	request_queue_t *q;
	unsigned long flags = 0;
	int left;

	left = drop_mapped_claim(smrf);
	if (left < 0)
		return 1;
	if (left > 0)
		return 0;

	printk(VLK_INFO "Stopping mapping (%d,%d).\n", VLK_TAG, smrf->major, smrf->minor);

	bdev = bdget(MKDEV(smrf->major, smrf->minor));
	if (!bdev) {
		printk(VLK_WARN "Could not find (%d,%d) for unmapping!\n", VLK_TAG,
		       smrf->major, smrf->minor);
		return 0;
	}
	if (!bdev->bd_disk) {
		printk(VLK_WARN "Device (%d,%d) is offline.\n", VLK_TAG, smrf->major, smrf->minor);
		goto out_put_bdev_fail;
	}
	q = bdev->bd_disk->queue;
	if (!q) {
		printk(VLK_ERR "Could not get device queue for (%d,%d)!\n", VLK_TAG,
		       smrf->major, smrf->minor);
		goto out_put_bdev_fail;
	}

	if (q->queue_lock)
		spin_lock_irqsave(q->queue_lock, flags);
	if (q->make_request_fn == smrf->omrf)
		q->make_request_fn = smrf->mrf;
	else
		printk(VLK_INFO "Not resetting mapping because mapping has changed on "
		       "device (%d,%d)!\n", VLK_TAG, smrf->major, smrf->minor);
	if (q->queue_lock)
		spin_unlock_irqrestore(q->queue_lock, flags);

	bdev_flush_all(bdev);

	/* requests that found our function before it went still look us up */
	wait_for_cow_requests();

	spin_lock(&mrf_mapping_lock);
	if (!list_empty(&smrf->list))
		list_del_init(&smrf->list);
	spin_unlock(&mrf_mapping_lock);

	bdput(bdev);
	return 0;

out_put_bdev_fail:
	bdput(bdev);
	return 1;
}

make_request_fn *get_mrf_fn(struct block_device *bdev)
{
	make_request_fn *mrf = NULL;

	if (!bdev) {
		printk(VLK_ERR "Get make request function for null block device!\n", VLK_TAG);
		return NULL;
	}
	bdev = whole_disk(bdev);
	if (!lookup_smrf(bdev, &mrf)) {
		printk(VLK_ERR "Could not find mrf for device (%d,%d)\n", VLK_TAG,
		       MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
		return NULL;
	}
	return mrf;
}

/* below the hook: a non-zero result means the bio was remapped, submit again */
void doMRF(request_queue_t *q, make_request_fn *savedMRF, struct bio *bio)
{
	if (savedMRF(q, bio))
		generic_make_request(bio);
}
