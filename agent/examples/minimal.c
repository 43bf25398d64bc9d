/*
 * minimal.c - the shortest complete backup agent for vlkdriver.
 *
 * Opens the control node, lists the sessions, takes one snapshot of a
 * device with one I/O worker thread, reads the whole snapshot device with
 * pread and stops the session. Start from here.
 *
 *   cc -std=c99 -Wall -Werror -I<include dir> minimal.c -o minimal -lpthread
 *   minimal DIR MAJOR MINOR COWDIR
 *
 * DIR holds the control node "vlkdriver" and the devices ("vlk<N>"); on a
 * kernel that is /dev. COWDIR is where the cow files go: never on the device
 * being backed up. The driver takes a process whose command name begins
 * with "mox" for the agent: its open handles of the snapshot device never
 * hold back a stop, and its reads past the end get the end-of-device mark.
 * So this program names itself "mox-minimal".
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupdriver/vlkdriver.h"

#define BUFFER_SIZE (1 << 20)

static int ctl = -1;

struct worker {
	int session_id;
	int fd;			/* the worker's own cow file */
	char *buffer;
	int result;
};

/* The worker lends the driver its thread, file and buffer until the stop. */
static void *worker_main(void *arg)
{
	struct worker *w = arg;
	struct zq_thread_info ti;

	prctl(PR_SET_NAME, "mox-minimal-w0", 0, 0, 0);
	memset(&ti, 0, sizeof(ti));
	ti.id = 0;
	ti.session_id = w->session_id;
	ti.file_fd = w->fd;
	ti.buffer_size = BUFFER_SIZE;
	ti.user_addr = (unsigned long)w->buffer;
	w->result = ioctl(ctl, VLK_RUN_IO_THREAD, &ti);
	return NULL;
}

/* A session that failed may have served wrong data: 1 then, with its reason. */
static int session_failed(int id)
{
	struct get_string *gs = calloc(1, sizeof(*gs));
	int failed = 1;

	if (!gs)
		return 1;
	gs->id = id;
	if (ioctl(ctl, VLK_GET_SESSION_ERROR, gs) == 0) {
		failed = gs->string[0] != 0;
		if (failed)
			fprintf(stderr, "minimal: vlk%d failed: %.255s\n", id, gs->string);
	}
	free(gs);
	return failed;
}

static int list_sessions(void)
{
	struct session_list sl[VLK_SESSION_LIST_MAX];
	struct session_list_request rq;
	int count = 0, i;

	if (ioctl(ctl, VLK_GET_VK_LIST_COUNT, &count) != 0) {
		perror("minimal: GetVKListCount");
		return -1;
	}
	memset(sl, 0, sizeof(sl));
	rq.size = VLK_SESSION_LIST_MAX;
	rq.sl = sl;
	if (ioctl(ctl, VLK_GET_VK_LIST2, &rq) != 0) {
		perror("minimal: GetVKList2");
		return -1;
	}
	printf("%d sessions\n", count);
	for (i = 0; i < VLK_SESSION_LIST_MAX && sl[i].id; i++)
		printf("  vlk%d: %llu chunks copied%s\n", sl[i].id, sl[i].changed_blocks,
		       sl[i].error ? ", failed" : "");
	return 0;
}

int main(int argc, char **argv)
{
	struct snap_shot_request *rq;
	struct set_cow_file *scf;
	struct worker w;
	pthread_t th;
	char path[VLK_PATH_LEN];
	unsigned long long bytes = 0, nonzero = 0;
	unsigned long long pos;
	struct stat st;
	char *chunk;
	int id, dev, ret = 1;

	if (argc != 5) {
		fprintf(stderr, "usage: minimal DIR MAJOR MINOR COWDIR\n");
		return 2;
	}
	prctl(PR_SET_NAME, "mox-minimal", 0, 0, 0);

	snprintf(path, sizeof(path), "%s/%s", argv[1], VLK_CTL_NAME);
	ctl = open(path, O_RDWR);
	if (ctl < 0) {
		fprintf(stderr, "minimal: cannot open %s: %s\n", path, strerror(errno));
		return 1;
	}
	if (list_sessions() != 0)
		return 1;

	/* The snapshot: freeze, hook, thaw; the reply names the session. */
	rq = calloc(1, sizeof(*rq));
	scf = calloc(1, sizeof(*scf));
	chunk = malloc(65536);
	w.buffer = malloc(BUFFER_SIZE);
	if (!rq || !scf || !chunk || !w.buffer) {
		fprintf(stderr, "minimal: out of memory\n");
		return 1;
	}
	rq->major = atoi(argv[2]);
	rq->minor = atoi(argv[3]);
	rq->mode = VLK_MODE_USER_SPACE_FILE;
	snprintf(rq->device_name, sizeof(rq->device_name), "%s:%s", argv[2], argv[3]);
	snprintf(rq->device_path, sizeof(rq->device_path), "%s:%s", argv[2], argv[3]);
	snprintf(rq->backing_file, sizeof(rq->backing_file), "%s/minimal", argv[4]);
	snprintf(rq->backing_dev, sizeof(rq->backing_dev), "%s", argv[4]);
	if (ioctl(ctl, VLK_START_VK2, rq) != 0 || !(rq->mode & VLK_MODE_STARTED)) {
		fprintf(stderr, "minimal: StartVK2 on %d:%d failed (see the kernel log)\n", rq->major, rq->minor);
		return 1;
	}
	id = rq->id;
	printf("vlk%d: frozen for %lu.%09lu s\n", id, rq->sec_froze, rq->nsec_froze);

	/* The session's cow file, then one worker with a cow file of its own. */
	snprintf(scf->backing_file, sizeof(scf->backing_file), "%s/minimal.cow_vlk%d", argv[4], id);
	scf->id = id;
	scf->fd = open(scf->backing_file, O_RDWR | O_CREAT | O_TRUNC, 0600);
	snprintf(path, sizeof(path), "%s/minimal.vlk%d.w0", argv[4], id);
	w.session_id = id;
	w.fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	w.result = -100;
	if (scf->fd < 0 || w.fd < 0 || ioctl(ctl, VLK_SET_COW_FILE, scf) != 0) {
		fprintf(stderr, "minimal: cannot set up the cow files in %s: %s\n", argv[4], strerror(errno));
		goto out_stop;
	}
	if (pthread_create(&th, NULL, worker_main, &w) != 0) {
		fprintf(stderr, "minimal: cannot start the worker\n");
		goto out_stop;
	}
	memset(rq, 0, sizeof(*rq));
	rq->id = id;
	if (ioctl(ctl, VLK_THREAD_WAIT_TIMEOUT, rq) != 0) {
		fprintf(stderr, "minimal: the worker did not reach vlk%d\n", id);
		goto out_join;
	}

	/* Read the snapshot: the device as it was at the freeze. */
	snprintf(path, sizeof(path), "%s/vlk%d", argv[1], id);
	dev = open(path, O_RDONLY);
	if (dev < 0 || fstat(dev, &st) != 0) {
		fprintf(stderr, "minimal: cannot open %s: %s\n", path, strerror(errno));
		goto out_join;
	}
	for (pos = 0; pos < (unsigned long long)st.st_size; pos += 65536) {
		ssize_t n = pread(dev, chunk, 65536, (off_t)pos);
		ssize_t i;

		if (n <= 0) {
			fprintf(stderr, "minimal: read of %s at %llu failed: %s\n", path, pos,
				n < 0 ? strerror(errno) : "end of device");
			break;
		}
		bytes += (unsigned long long)n;
		for (i = 0; i < n; i++)
			nonzero += chunk[i] != 0;
	}
	close(dev);
	if (bytes == (unsigned long long)st.st_size && !session_failed(id)) {
		printf("vlk%d: read %llu bytes, %llu of them not zero\n", id, bytes, nonzero);
		ret = 0;
	}

out_join:
	memset(rq, 0, sizeof(*rq));
	rq->id = id;
	if (ioctl(ctl, VLK_STOP_VK, rq) != 0) {
		fprintf(stderr, "minimal: StopVK on vlk%d failed\n", id);
		return 1;
	}
	pthread_join(th, NULL);
	if (w.result != 0) {
		fprintf(stderr, "minimal: the worker ended with %d\n", w.result);
		ret = 1;
	}
	goto out_files;
out_stop:
	memset(rq, 0, sizeof(*rq));
	rq->id = id;
	ioctl(ctl, VLK_STOP_VK, rq);
out_files:
	if (scf->fd >= 0)
		close(scf->fd);
	if (w.fd >= 0)
		close(w.fd);
	unlink(scf->backing_file);
	snprintf(path, sizeof(path), "%s/minimal.vlk%d.w0", argv[4], id);
	unlink(path);
	close(ctl);
	if (ret == 0)
		printf("vlk%d stopped\n", id);
	return ret;
}
