/*
 * cow_records.h - the change record queue: one record per write of a
 * tracked area, taken by the collectors oldest first.  The queue and its
 * lock are in cow.h.
 */
#ifndef VLK_COW_RECORDS_H
#define VLK_COW_RECORDS_H

#include "kernel/types.h"
#include "kernel/lib/list.h"

#include "backupdriver/vlkdriver.h"

struct bio;
struct ct_session;

/* one queued write of a tracked area (record_cache) */
struct change_record {
	u64 major;			/* of the written device */
	u64 minor;
	sector_t start_sector;
	sector_t num_sectors;		/* partial last sector counts whole */
	struct ct_session *cts;		/* session the record belongs to */
	struct list_head list;		/* in record_list */
};

struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *cr);

/*
 * One record per write of an enabled session; virt 1 for a write to a
 * snapshot device.  An origin write is recorded for its sectors inside
 * the area only, and not at all when it has none there.  Never sleeps; a
 * null or disabled cts records nothing.
 */
void record_change(struct ct_session *cts, struct bio *bio, int virt);

/*
 * Waits for size records (or an unblock, or a signal), then takes up to
 * size of them into cru or, when it is null, cru2; fills tracking and
 * inqueue.  *losses goes to cts_losses_reported() once tracking has reached
 * whoever asked.
 */
int take_changed_records(int size, int *tracking, int *inqueue,
			 struct change_record_usr *cru,
			 struct change_record_usr_v2 *cru2, int *losses);
/* for callers inside the kernel: the answer, losses reported, is theirs at once */
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
				 struct change_record_usr_v2 *cru);
/* a collector waiting returns with what there is */
void release_record_readers(void);

/* queued records let go of cts (null: of every session) before it is freed */
void detach_changed_records(struct ct_session *cts);
/* last close: the records go, their sessions are disabled */
void safe_flush_changed_records(void);
/* unload: the sessions are released already, only the records go */
void shutdown_flush_changed_recores(void);

#endif /* VLK_COW_RECORDS_H */
