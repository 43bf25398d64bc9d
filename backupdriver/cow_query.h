/*
 * cow_query.h - the session queries of the control device and the
 * hand-over of a session's cow file.  Each takes session_list_lock for its
 * walk; the records are the caller's kernel copies.
 */
#ifndef VLK_COW_QUERY_H
#define VLK_COW_QUERY_H

#include "backupdriver/vlkdriver.h"

int ioctl_get_session_list_count(void);
/* fills sl[0..size) in start order, at most one entry per session */
int ioctl_get_session_list(struct session_list *sl, int size);
/* 0 and ssr->id set when a session is on major:minor, else 255 */
int ioctl_get_vlk_device(struct snap_shot_request *ssr);
/* 0 when the session with gs->id was found, else 255 */
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
/* always 0: an unknown id reads "NO ERROR" */
int ioctl_get_session_error(struct get_string *gs);
/* 0 when set or when no session has the id, 1 when refused */
int ioctl_set_session_file(struct set_cow_file *scf);

#endif /* VLK_COW_QUERY_H */
