/*
 * session_cts.h - change-tracking sessions: the tracked areas whose writes
 * are recorded, their listing and their failure state.  ct_list_head and
 * its lock are in cow.h.
 */
#ifndef VLK_SESSION_CTS_H
#define VLK_SESSION_CTS_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/sync/atomic.h"

struct bio;
struct cow_session;
struct saved_mrf;

/*
 * One tracked area of a disk: a whole disk or a partition.  Made when a
 * snapshot request asks for tracking, listed in ct_list_head at its first
 * start, released only at unload.  missed_write set means a write may have
 * gone unrecorded: the session records nothing until its next start.
 */
struct ct_session {
	dev_t dev;			/* tracked area; records of origin writes carry it */
	int major;			/* the disk's, compared with a write's disk */
	int first_minor;
	sector_t start_sect;		/* first sector of the area on the disk */
	sector_t nr_sects;
	atomic_t missed_write;		/* disabled */
	atomic_t started;		/* listed */
	atomic_t reset;			/* keeps a start from listing; nothing sets it */
	atomic_t mapped;		/* counted among the hook's claims */
	struct saved_mrf *smrf;		/* one reference owned */
	struct list_head list;		/* ct_list_head */
};

/* disable without a message: a write may go unrecorded from here on */
void cts_mark_missed(struct ct_session *cts);

/* callers hold workLock: the listed session of cs's area, or none */
struct ct_session *get_cts_session_cs(struct cow_session *cs);
/* zero-filled, may sleep */
struct ct_session *alloc_cts_session(void);
/* area from cs, flags cleared; smrf and mapped are the caller's to set */
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
/* lists cts once; takes session_list_lock, so call it without */
void start_cts(struct ct_session *cts);
/*
 * Releases a session that was never started, with its hook claim and its
 * hook reference; a started one is left alone (it is listed, unload frees
 * it).  For a snapshot session discarded before or during its start: clear
 * cs->cts, then put_cts_session() the old value.
 */
void put_cts_session(struct ct_session *cts);
/*
 * Caller holds session_list_lock: one record for every enabled area the
 * write overlaps, covering only its part inside the area.  Returns how
 * many were queued.
 */
int record_area_changes(struct bio *bio);
/* both take a null session */
void cts_set_error(struct ct_session *cts);
void cts_clear_error(struct ct_session *cts);
/* walk ct_list_head under session_list_lock: call them without it */
void error_all_cts(void);
int any_cts_has_error(void);
/*
 * For a collection: 0 when changes may have been missed, also when a session
 * was disabled and enabled again by a start before any collection reported
 * it.  *losses is what to hand cts_losses_reported() once the answer has
 * reached the caller: until then every loss counts as unreported.
 */
int cts_tracking_intact(int *losses);
void cts_losses_reported(int losses);

/* last close: what the registered sessions track is no longer collected */
void clear_all_cts(void);
/* unload, workLock held, every snapshot session stopped */
void stop_all_cts(void);

#endif /* VLK_SESSION_CTS_H */
