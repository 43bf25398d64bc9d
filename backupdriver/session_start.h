/*
 * session_start.h - making a session from a start request, taking the
 * snapshot, and undoing it again at stop and at unload.
 */
#ifndef VLK_SESSION_START_H
#define VLK_SESSION_START_H

struct block_device;
struct cow_session;
struct snap_shot_request;
struct timespec;

#define VLK_MAX_SESSIONS	16	/* active sessions at most */

/* creation; the start command holds workLock */
struct cow_session *alloc_cow_session(void);
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);

/* start and stop, each under workLock */
struct cow_session *ioctl_start_vlk_session(struct snap_shot_request *ssr);
int start_cow_session(struct cow_session *cs);
int ioctl_stop_vlk_session(struct snap_shot_request *ssr);
int bdev_stop_wait_flush(int major, int minor);
int stop_cow_session(struct cow_session *cs);
void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *result);

/* unload, workLock held: 0 when every session was stopped */
int stop_all_vlk_sessions(void);

#endif /* VLK_SESSION_START_H */
