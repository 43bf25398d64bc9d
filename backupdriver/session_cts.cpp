/*
 * session_cts.cpp - change-tracking sessions.
 *
 * ct_list_head only grows (at a session's first start) until unload empties
 * it.  Every walk and change of it happens under session_list_lock, so the
 * write path, the commands and unload never see a half-linked or released
 * entry.  The flags are single atomic words read without a lock: a stale
 * value costs at most one record made or skipped.
 */
#include "backupdriver/session_cts.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

#include "kernel/block/bio.h"
#include "kernel/block/bdev.h"
#include "kernel/block/genhd.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/printk/printk.h"

static int cts_same_area(struct ct_session *cts, struct cow_session *cs)
{
	return cts->major == cs->major && cts->first_minor == cs->first_minor &&
	       cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects;
}

/* workLock held: the list changes only under it */
struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
	struct ct_session *cts;

	list_for_each_entry(cts, &ct_list_head, list) {
		if (cts_same_area(cts, cs))
			return cts;
	}
	return NULL;
}

struct ct_session *alloc_cts_session(void)
{
	struct ct_session *cts;

	cts = (struct ct_session *)kzalloc(sizeof(*cts), GFP_KERNEL);
	if (cts)
		INIT_LIST_HEAD(&cts->list);
	return cts;
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts)
{
	cts->dev = cs->dev;
	cts->major = cs->major;
	cts->first_minor = cs->first_minor;
	cts->nr_sects = cs->part.nr_sects;
	cts->start_sect = cs->part.start_sect;
	atomic_set(&cts->missed_write, 0);
	atomic_set(&cts->started, 0);
	atomic_set(&cts->reset, 0);
}

void start_cts(struct ct_session *cts)
{
	if (!cts || atomic_read(&cts->started))
		return;

	vlk_down(&session_list_lock);
	if (!atomic_read(&cts->reset))
		list_add_tail(&cts->list, &ct_list_head);
	atomic_set(&cts->started, 1);
	up(&session_list_lock);
}

/* a session nobody listed: its claim and reference are ours to drop */
static void free_cts_session(struct ct_session *cts)
{
	if (cts->smrf) {
		if (atomic_read(&cts->mapped))
			unset_mrf(cts->smrf);
		put_smrf(cts->smrf);
		cts->smrf = NULL;
	}
	kfree(cts);
}

void put_cts_session(struct ct_session *cts)
{
	if (!cts || atomic_read(&cts->started))
		return;
	/* its snapshot session was registered a moment and may have recorded */
	detach_changed_records(cts);
	free_cts_session(cts);
}

/*
 * session_list_lock held by the caller.  Areas may nest (a disk and its
 * partitions) or touch: each one the write overlaps keeps its own record,
 * and a disabled one does not silence the others.
 */
int record_area_changes(struct bio *bio)
{
	struct ct_session *cts;
	struct gendisk *disk;
	sector_t first, end;
	int n = 0;

	if (!bio || !bio->bi_bdev || !bio->bi_bdev->bd_disk)
		return 0;
	disk = bio->bi_bdev->bd_disk;

	list_for_each_entry(cts, &ct_list_head, list) {
		if (cts->major != disk->major || cts->first_minor != disk->first_minor)
			continue;
		if (!bio_overlap(bio, cts->start_sect, cts->nr_sects, &first, &end))
			continue;
		if (atomic_read(&cts->missed_write))
			continue;
		record_change(cts, bio, 0);
		n++;
	}
	return n;
}

void cts_set_error(struct ct_session *cts)
{
	if (!cts)
		return;
	printk(VLK_INFO "CTS has been disabled %d.%d[%llu+%llu]\n", VLK_TAG,
	       cts->major, cts->first_minor, (unsigned long long)cts->start_sect,
	       (unsigned long long)cts->nr_sects);
	cts_mark_missed(cts);
}

/*
 * Losses counted, and the count a collection last handed to its caller: a
 * start re-enables a session, but a loss before it stays unreported until
 * a collection's answer has actually reached user space.
 */
static atomic_t cts_losses = ATOMIC_INIT(0);
static atomic_t cts_losses_told = ATOMIC_INIT(0);

void cts_mark_missed(struct ct_session *cts)
{
	atomic_inc(&cts_losses);
	atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session *cts)
{
	if (!cts)
		return;
	atomic_set(&cts->missed_write, 0);
}

void error_all_cts(void)
{
	struct ct_session *cts;

	vlk_down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list) {
		if (atomic_read(&cts->started))
			cts_set_error(cts);
	}
	up(&session_list_lock);
}

int any_cts_has_error(void)
{
	struct ct_session *cts;
	int ret = 0;

	vlk_down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list) {
		if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
			ret = 1;
			break;
		}
	}
	up(&session_list_lock);
	return ret;
}

/* losses read first: one that comes during the walk is reported again, never lost */
int cts_tracking_intact(int *losses)
{
	struct ct_session *cts;
	int seen = atomic_read(&cts_losses);
	int intact = seen == atomic_read(&cts_losses_told);

	vlk_down(&session_list_lock);
	list_for_each_entry(cts, &ct_list_head, list) {
		if (atomic_read(&cts->started) && atomic_read(&cts->missed_write))
			intact = 0;
	}
	up(&session_list_lock);
	*losses = seen;
	return intact;
}

/* the count only moves forward, also when collections finish out of order */
void cts_losses_reported(int losses)
{
	int told = atomic_read(&cts_losses_told);

	while (losses - told > 0) {
		int was = atomic_cmpxchg(&cts_losses_told, told, losses);

		if (was == told)
			break;
		told = was;
	}
}

/* last close: what the registered sessions track is no longer collected */
void clear_all_cts(void)
{
	struct cow_session *cs;

	vlk_down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list) {
		if (cs->cts)
			cts_mark_missed(cs->cts);
	}
	up(&session_list_lock);
}

/*
 * Unload, workLock held, every snapshot session stopped.  The sessions
 * leave the list first, so no lookup finds them; queued records forget
 * them before they are freed, so no collection reads a released session.
 */
void stop_all_cts(void)
{
	struct ct_session *cts, *next;
	LIST_HEAD(released);

	vlk_down(&session_list_lock);
	list_splice_init(&ct_list_head, &released);
	up(&session_list_lock);
	/* nothing is tracked any more: no loss is left to report */
	atomic_set(&cts_losses_told, atomic_read(&cts_losses));

	if (list_empty(&released))
		return;

	detach_changed_records(NULL);

	/*
	 * Hooks first, so no new write can look a session up; a write that
	 * found one before it left the list may still be recording to it.
	 */
	list_for_each_entry(cts, &released, list) {
		if (cts->smrf && atomic_read(&cts->mapped)) {
			unset_mrf(cts->smrf);
			atomic_set(&cts->mapped, 0);
		}
	}
	wait_for_cow_requests();

	list_for_each_entry_safe(cts, next, &released, list) {
		list_del(&cts->list);
		free_cts_session(cts);
	}
}
