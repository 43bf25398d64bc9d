/*
 * cow_records.cpp - the change record queue.
 *
 * Writers append one record per write under record_list_lock and never
 * sleep here; collectors wait outside the lock on the atomic count and
 * take records oldest first.  A record's session is only read under the
 * lock: unload detaches the queued records from their sessions under it
 * before it frees the sessions.
 */
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

#include "kernel/block/bdev.h"
#include "kernel/block/genhd.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/uaccess/uaccess.h"

#define CRR_NOMEM	VLK_ERR "Could not allocate cru.\n"
#define CRR_NOCOPY_IN	VLK_ERR "Could not copy request from user space."
#define CRR_NOCOPY_OUT	VLK_ERR "Failed to copy crr to user space, change tracking is now being disabled.\n"
#define CRU_NOCOPY_OUT	VLK_ERR "failed to copy cru to user space, change tracking is now being disabled.\n"

void record_change(struct ct_session *cts, struct bio *bio, int virt)
{
	struct change_record *cr;
	unsigned long flags;
	sector_t first = 0, end = 0;

	if (!cts || atomic_read(&cts->missed_write))
		return;
	/* an origin write is recorded for the part that lies in the area */
	if (!virt && !bio_overlap(bio, cts->start_sect, cts->nr_sects, &first, &end))
		return;

	cr = alloc_change_record();
	if (!cr) {
		/* this write goes unrecorded: the record is no longer complete */
		cts_set_error(cts);
		return;
	}

	memset(cr, 0, sizeof(*cr));
	if (virt) {
		cr->num_sectors = bio->bi_size >> 9;
		if (bio->bi_size & 511)
			cr->num_sectors++;
		cr->major = bio->bi_bdev->bd_disk->major;
		cr->minor = bio->bi_bdev->bd_disk->first_minor;
		cr->start_sector = bio->bi_sector;
	} else {
		/* the tracked area's own numbers, only the sectors inside it */
		cr->major = cts->dev >> 20;
		cr->minor = cts->dev & 0xfffff;
		cr->start_sector = first - cts->start_sect;
		cr->num_sectors = end - first;
	}
	cr->cts = cts;

	spin_lock_irqsave(&record_list_lock, flags);
	list_add_tail(&cr->list, &record_list);
	atomic_inc(&record_list_lenght);
	wake_up_interruptible(&record_list_wait_queue);
	spin_unlock_irqrestore(&record_list_lock, flags);
}

static void release_record_readers(void)
{
	atomic_inc(&record_list_unblock);
	wake_up_interruptible(&record_list_wait_queue);
}

/*
 * Takes up to size records into one of the two arrays.  A signal ends the
 * wait like an unblock: the caller gets what is there.  *losses goes to
 * cts_losses_reported() once tracking has reached whoever asked.
 */
static int take_changed_records(int size, int *tracking, int *inqueue,
				struct change_record_usr *cru,
				struct change_record_usr_v2 *cru2, int *losses)
{
	struct change_record *cr;
	unsigned long flags;
	int n = 0;

	if (atomic_read(&record_list_lenght) < size && !atomic_read(&record_list_unblock))
		wait_event_interruptible(record_list_wait_queue,
					 atomic_read(&record_list_lenght) >= size ||
					 atomic_read(&record_list_unblock));
	atomic_set(&record_list_unblock, 0);

	*tracking = cts_tracking_intact(losses);

	spin_lock_irqsave(&record_list_lock, flags);
	while (n < size && !list_empty(&record_list)) {
		cr = list_first_entry(&record_list, struct change_record, list);
		list_del(&cr->list);
		/* no session: unload released it, nothing tracks the area now */
		if (!cr->cts || atomic_read(&cr->cts->missed_write))
			*tracking = 0;
		if (cru) {
			cru[n].major = (unsigned short)cr->major;
			cru[n].minor = (unsigned short)cr->minor;
			cru[n].start_sector = cr->start_sector;
			cru[n].num_sectors = cr->num_sectors;
		} else {
			cru2[n].major = cr->major;
			cru2[n].minor = cr->minor;
			cru2[n].start_sector = cr->start_sector;
			cru2[n].num_sectors = cr->num_sectors;
		}
		put_change_record(cr);
		atomic_dec(&record_list_lenght);
		n++;
	}
	*inqueue = atomic_read(&record_list_lenght);
	spin_unlock_irqrestore(&record_list_lock, flags);
	return n;
}

/* for callers inside the kernel: the answer is theirs at once */
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
	int losses, n;

	n = take_changed_records(crr->size, &crr->tracking, &crr->inqueue, cru, NULL, &losses);
	cts_losses_reported(losses);
	return n;
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
				 struct change_record_usr_v2 *cru)
{
	int losses, n;

	n = take_changed_records(crr->size, &crr->tracking, &crr->inqueue, NULL, cru, &losses);
	cts_losses_reported(losses);
	return n;
}

/* one piece for the whole array; none for size 0 */
static void *alloc_cru(int size, size_t entry_size, int *failed)
{
	void *cru;

	*failed = 0;
	if (size == 0)
		return NULL;
	if (size < 0) {
		*failed = 1;
		return NULL;
	}
	cru = kmalloc((size_t)size * entry_size, GFP_KERNEL);
	if (!cru) {
		*failed = 1;
		return NULL;
	}
	memset(cru, 0, (size_t)size * entry_size);
	return cru;
}

/*
 * The records taken are gone once the copy-out fails: the changes user
 * space holds are incomplete, so tracking is disabled as the message says.
 * Only an answer that arrived reports the losses it carried.
 */
static int put_changed_records(unsigned long arg, const void *crr, size_t crr_size,
			       void __user *ucru, const void *cru, size_t cru_size, int taken,
			       int losses)
{
	if (copy_to_user((void __user *)arg, crr, crr_size)) {
		printk(CRR_NOCOPY_OUT, VLK_TAG);
		goto out_lost;
	}
	if (cru_size && copy_to_user(ucru, cru, cru_size)) {
		printk(CRU_NOCOPY_OUT, VLK_TAG);
		goto out_lost;
	}
	cts_losses_reported(losses);
	return taken;

out_lost:
	if (taken > 0)
		error_all_cts();
	return -1;
}

int handle_ioctlGetChangedRecords(unsigned long arg)
{
	struct change_recrod_request crr;
	struct change_record_usr *cru;
	int failed, n, losses;

	memset(&crr, 0, sizeof(crr));
	if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
		printk(CRR_NOCOPY_IN, VLK_TAG);
		return -1;
	}
	cru = (struct change_record_usr *)alloc_cru(crr.size, sizeof(*cru), &failed);
	if (failed) {
		printk(CRR_NOMEM, VLK_TAG);
		return -1;
	}

	n = take_changed_records(crr.size, &crr.tracking, &crr.inqueue, cru, NULL, &losses);
	n = put_changed_records(arg, &crr, sizeof(crr), crr.cru, cru,
				crr.size > 0 ? (size_t)crr.size * sizeof(*cru) : 0, n, losses);
	kfree(cru);
	return n;
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
	struct change_recrod_request_v2 crr;
	struct change_record_usr_v2 *cru;
	int failed, n, losses;

	memset(&crr, 0, sizeof(crr));
	if (copy_from_user(&crr, (const void __user *)arg, sizeof(crr))) {
		printk(CRR_NOCOPY_IN, VLK_TAG);
		return -1;
	}
	cru = (struct change_record_usr_v2 *)alloc_cru(crr.size, sizeof(*cru), &failed);
	if (failed) {
		printk(CRR_NOMEM, VLK_TAG);
		return -1;
	}

	n = take_changed_records(crr.size, &crr.tracking, &crr.inqueue, NULL, cru, &losses);
	n = put_changed_records(arg, &crr, sizeof(crr), crr.cru, cru,
				crr.size > 0 ? (size_t)crr.size * sizeof(*cru) : 0, n, losses);
	kfree(cru);
	return n;
}

int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
	release_record_readers();
	return 0;
}

/* last close: nobody is left to collect, so every session that loses a record is disabled */
void safe_flush_changed_records(void)
{
	struct change_record *cr, *next;
	unsigned long flags;
	LIST_HEAD(dropped);

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(cr, next, &record_list, list) {
		list_move_tail(&cr->list, &dropped);
		if (cr->cts)
			cts_mark_missed(cr->cts);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);

	release_record_readers();

	list_for_each_entry_safe(cr, next, &dropped, list) {
		list_del(&cr->list);
		put_change_record(cr);
	}
}

void detach_changed_records(struct ct_session *cts)
{
	struct change_record *cr;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry(cr, &record_list, list) {
		if (!cts || cr->cts == cts)
			cr->cts = NULL;
	}
	spin_unlock_irqrestore(&record_list_lock, flags);
}

/* unload: the sessions are released already, only the records go */
void shutdown_flush_changed_recores(void)
{
	struct change_record *cr, *next;
	unsigned long flags;

	spin_lock_irqsave(&record_list_lock, flags);
	list_for_each_entry_safe(cr, next, &record_list, list) {
		list_del(&cr->list);
		put_change_record(cr);
		atomic_dec(&record_list_lenght);
	}
	spin_unlock_irqrestore(&record_list_lock, flags);

	release_record_readers();
}
