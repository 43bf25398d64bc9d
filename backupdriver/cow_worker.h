/*
 * cow_worker.h - the I/O worker threads: agent threads that enter through
 * RunIOThread and do all cow file I/O of a session from inside the ioctl,
 * and the registry of their thread ids (cow_pids_list in cow.h).
 */
#ifndef VLK_COW_WORKER_H
#define VLK_COW_WORKER_H

#include "backupdriver/vlkdriver.h"

struct cow_session;
struct if_chunk;
struct user_buffer;
struct file;
struct kstatfs;

/* idle wait of a worker between batches, in ticks */
#define COW_IO_IDLE_TIMEOUT	5000
/* how long ThreadWaitTimeout waits for a worker to arrive, in ticks */
#define COW_THREAD_WAIT_TIMEOUT	30000
/* a page vector is copied whole to the buffer's start */
#define COW_MIN_BUFFER_SIZE	4096

/* registry of worker thread ids (cow_pids_list under cow_thread_lock) */
int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);

/*
 * The worker: runs inside RunIOThread until its session is gone; the
 * command has checked its buffer against COW_MIN_BUFFER_SIZE.
 */
void runIOThread(struct zq_thread_info zti);
void adjust_thread_properites(int id, int thread_id);
int statfs(struct file *file, struct kstatfs *st);
/* one queued chunk: its file copies run under virt_lock */
void do_ic_io(struct cow_session *cs, struct if_chunk *ic,
	      struct user_buffer *ub, struct file *file);
/* a session without workers: fail all queued work, no I/O */
void runIOCleanup(struct cow_session *cs);

/* 0 once a worker of session id arrived, -1 when none did in time or no such session */
int ioctl_thread_wait_timeout(int id);
/*
 * 1 when session id has no worker: it is failed and its queued work
 * failed, and the caller stops it; 0 otherwise.
 */
int ioctl_no_thread_shutdown(int id);

#endif /* VLK_COW_WORKER_H */
