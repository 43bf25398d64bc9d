/*
 * cow_records.cpp - the change record queue.
 *
 * Writers append one record per write under record_list_lock and never
 * sleep here; collectors wait outside the lock on the atomic count and
 * take records oldest first.  A record's session is only read under the
 * lock: unload detaches the queued records from their sessions under it
 * before it frees the sessions.
 */
#include "backupdriver/cow_records.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"

#include "kernel/block/bio.h"
#include "kernel/block/bdev.h"
#include "kernel/block/genhd.h"
#include "kernel/lib/string.h"

struct change_record *alloc_change_record(void)
{
	return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *cr)
{
	free_common(record_cache, cr);
}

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

void release_record_readers(void)
{
	atomic_inc(&record_list_unblock);
	wake_up_interruptible(&record_list_wait_queue);
}

/* a signal ends the wait like an unblock: the caller gets what is there */
int take_changed_records(int size, int *tracking, int *inqueue,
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
