/*
 * The life of a backup as docs/control-interface.md tells it, made of the
 * document's own fragments: compiled after them, in one translation unit,
 * and run against the driver by docs_run_test.cpp. Every step checks a
 * result the document promises.
 */
#include "tests/support/doc_run.h"

/* Needs a res pointer and an out label in the function using it. The first failed check records
   its number and text and jumps to the cleanup, so later steps never run. msg is evaluated only on
   failure, which lets callers pass a pointer that is NULL on success. */
#define STEP(n, cond, msg)                                                     \
	do {                                                                   \
		if (!(cond)) {                                                 \
			res->failed_step = (n);                                \
			snprintf(res->what, sizeof(res->what), "%s", (msg));   \
			goto out;                                              \
		}                                                              \
	} while (0)

#define CHUNK 65536

/* started counts the threads that really run, so a start that broke off after one worker can still
   be joined and freed exactly that far. */
struct session {
	int id;
	struct vlk_worker workers[2];
	pthread_t threads[2];
	int started;
};

/* Shared by the main thread and the collecting one: the main thread raises done, and reads result
   and changed only after the join. changed has one byte per chunk. */
struct collector {
	int ctl;
	unsigned long long major, minor;
	unsigned char *changed;
	unsigned long long nchunks;
	volatile int done;
	int result;
};

static void *collector_main(void *arg)
{
	struct collector *c = arg;

	c->result = vlk_collect(c->ctl, c->major, c->minor, c->changed, c->nchunks, &c->done);
	return NULL;
}

/* steps 1 to 3: the session, its cow file and two workers; NULL or what failed */
static const char *start_session(int ctl, int major, int minor, const char *origin,
				 const char *cow_dir, const char *name, struct session *s)
{
	/* Static, so calls must not overlap, and the second session overwrites the names of the first. */
	static char base[1024], path[1100];
	int i;

	/* Cleared before anything can fail, so the caller may test started even when StartVK2 was
	   refused. */
	memset(s, 0, sizeof(*s));
	/* The cut at 1000 bytes leaves room for the slash and the session name within 1024, and then
	   for the suffix in path. */
	snprintf(base, sizeof(base), "%.1000s/%s", cow_dir, name);
	s->id = vlk_start(ctl, major, minor, origin, base);
	if (s->id <= 0)
		return "StartVK2";
	snprintf(path, sizeof(path), "%s.session", base);
	if (vlk_set_cow_file(ctl, s->id, path) != 0)
		return "SetCowFile";
	for (i = 0; i < 2; i++) {
		s->workers[i].ctl = ctl;
		s->workers[i].session = s->id;
		s->workers[i].number = i;
		if (vlk_start_worker(&s->workers[i], cow_dir, &s->threads[i]) != 0)
			return "vlk_start_worker";
		/* Counted only once the worker's thread exists; a failure at worker 1 leaves started at 1. */
		s->started++;
	}
	if (vlk_wait_workers(ctl, s->id, 2) != 2)
		return "ThreadWaitTimeout once per worker";
	return NULL;
}

/* step 4: the chunks marked in only (all without it) into image; the count, or -1 */
static long long read_snapshot(int id, unsigned char *image, unsigned long long chunks,
			       const unsigned char *only)
{
	unsigned long long c, done;
	long long count = 0;
	char dev[64];
	long n;
	int fd;

	snprintf(dev, sizeof(dev), "/dev/vlk%d", id);
	fd = open(dev, O_RDONLY);
	if (fd < 0)
		return -1;
	for (c = 0; c < chunks; c++) {
		if (only && !only[c])
			continue;
		/* Reads may come back short. If chunk 3 first yields 4096 bytes, the next read asks for
		   61440 at offset 200704, and lands at the same offset in image. */
		for (done = 0; done < CHUNK; done += (unsigned long long)n) {
			n = pread(fd, image + c * CHUNK + done, CHUNK - done, (off_t)(c * CHUNK + done));
			/* End of device counts as a failure too, so chunks must not reach past the last whole
			   chunk of the device. */
			if (n <= 0) {
				close(fd);
				return -1;
			}
		}
		count++;
	}
	close(fd);
	return count;
}

/* step 6: NULL or what failed; the workers' results in results */
static const char *stop_session(int ctl, struct session *s, int results[2])
{
	int i;

	/* The stop has to precede the joins, as the workers come back only through it. If it fails,
	   started is untouched and the caller's cleanup can try again. */
	if (vlk_stop(ctl, s->id) != 0)
		return "StopVK";
	for (i = 0; i < s->started; i++) {
		pthread_join(s->threads[i], NULL);
		results[i] = s->workers[i].result;
		close(s->workers[i].fd);
		free(s->workers[i].buffer);
	}
	/* Set before the results are judged: after a bad result the caller's cleanup finds nothing
	   left to join, close or free. */
	s->started = 0;
	if (results[0] != 0 || results[1] != 0)
		return "RunIOThread returns 0 after the stop";
	return NULL;
}

/* Returns 0, or the number of the step that failed, with its text in res. image must hold chunks *
   65536 bytes. between runs when no session exists but the collector is still going, so changes
   made there fall between the two snapshots. */
int vlk_doc_backup(const char *cow_dir, int major, int minor, const char *origin,
		   unsigned char *image, unsigned long long chunks,
		   void (*between)(void *arg), void *arg, struct vlk_doc_result *res)
{
	static char text[4096], path[4096];
	struct session s1, s2, *running = NULL;
	struct collector coll;
	pthread_t collector_thread;
	int ctl, collecting = 0, tracking = 0, i;
	unsigned long long sectors = 0, c;
	const char *failed;
	long long n;

	memset(res, 0, sizeof(*res));
	memset(&coll, 0, sizeof(coll));
	coll.changed = calloc(chunks, 1);
	if (!coll.changed)
		return res->failed_step = 1;

	/* once, at the agent's start */
	ctl = vlk_open_control();
	STEP(1, ctl >= 0, "vlk_open_control");
	STEP(2, vlk_print_version(ctl) == 0, "GetVersion");
	STEP(3, vlk_is_current_driver(ctl) == 1, "StartVK fails with errno 255");
	STEP(4, vlk_probe_number_24(ctl) == 0, "number 24 fails with errno 1");
	STEP(5, vlk_session_count(ctl) == 0, "GetVKListCount with no session");
	STEP(6, vlk_list16(ctl) == 0 && vlk_list(ctl) == 0, "GetVKList and GetVKList2 with no session");
	STEP(7, vlk_session_of(ctl, major, minor) == 0, "GetVKDev with no session");
	STEP(8, vlk_session_error(ctl, 7, text, sizeof(text)) == 0 && !strcmp(text, "NO ERROR"),
	     "GetSessionError of an unknown id says NO ERROR");
	STEP(9, vlk_drop_workerless(ctl, 7) == 0 && vlk_stop(ctl, 7) == 0,
	     "NoThreadShutdown and StopVK of an unknown id give 0");

	/* the full backup: 1 to 3 */
	failed = start_session(ctl, major, minor, origin, cow_dir, "full", &s1);
	/* Noted before the check, so that a partly started session is still stopped at out. */
	if (s1.started)
		running = &s1;
	STEP(10, !failed, failed);
	res->ids[0] = s1.id;
	STEP(11, vlk_session_of(ctl, major, minor) == s1.id, "GetVKDev finds the session");
	STEP(12, vlk_session_count(ctl) == 1 && vlk_list16(ctl) == 1 && vlk_list(ctl) == 1,
	     "GetVKListCount, GetVKList and GetVKList2 with one session");
	STEP(13, vlk_print_origin(ctl, s1.id) == 0, "GetDevPath");
	snprintf(path, sizeof(path), "%.1000s/full.session", cow_dir);
	STEP(14, vlk_backing_file(ctl, s1.id, text, sizeof(text)) == 0 && !strcmp(text, path),
	     "GetBackingFile gives the SetCowFile name");
	STEP(15, vlk_set_cow_file(ctl, s1.id, path) == -1, "a second SetCowFile is refused");
	STEP(16, vlk_drop_workerless(ctl, s1.id) == 0, "NoThreadShutdown leaves a session with workers alone");
	STEP(17, vlk_lock_report(ctl) == 0, "ListLokcs");

	/* 5: the collector, from the first start on */
	coll.ctl = ctl;
	coll.major = (unsigned long long)major;
	coll.minor = (unsigned long long)minor;
	coll.nchunks = chunks;
	STEP(18, pthread_create(&collector_thread, NULL, collector_main, &coll) == 0, "the collector thread");
	/* Set only after the thread was created; out joins it on the strength of this flag. */
	collecting = 1;

	/* 4: read it all */
	n = read_snapshot(s1.id, image, chunks, NULL);
	STEP(19, n == (long long)chunks, "read the whole snapshot device");
	res->full_chunks = (unsigned long long)n;
	/* A known session without an error gives an empty string, unlike the NO ERROR text for an
	   unknown id in step 8. */
	STEP(20, vlk_session_error(ctl, s1.id, text, sizeof(text)) == 0 && text[0] == 0,
	     "GetSessionError of a sound session is empty");

	/* 6: stop */
	failed = stop_session(ctl, &s1, res->worker_results[0]);
	STEP(21, !failed, failed);
	running = NULL;
	STEP(22, vlk_session_count(ctl) == 0, "no session after the stop");
	if (between)
		between(arg);

	/* 7: the incremental backup */
	coll.done = 1;
	/* done is already up when the collector is released, so it can end instead of waiting for more
	   records. */
	STEP(23, vlk_release_collector(ctl) == 0, "UnblockChangeRecords");
	pthread_join(collector_thread, NULL);
	collecting = 0;
	STEP(24, coll.result >= 0, "GetChangedRecordsV2 in the collector");
	tracking = coll.result;

	failed = start_session(ctl, major, minor, origin, cow_dir, "incremental", &s2);
	if (s2.started)
		running = &s2;
	STEP(25, !failed, failed);
	res->ids[1] = s2.id;
	/* Collected after the second start to take in changes made up to that snapshot. The map is not
	   cleared, so the thread's marks stay, and done is still 1. */
	i = vlk_collect(ctl, coll.major, coll.minor, coll.changed, chunks, &coll.done);
	STEP(26, i >= 0, "the collection after the second start");
	/* Both collections must report tracking: 1 and then 0 gives 0, and the map is then not relied
	   on. */
	tracking = tracking && i;
	res->tracking = tracking;
	for (c = 0; c < chunks; c++)
		res->changed_chunks += coll.changed[c];
	/* Unmarked chunks keep their bytes from the full backup in image; without complete tracking
	   every chunk is read again. */
	n = read_snapshot(s2.id, image, chunks, tracking ? coll.changed : NULL);
	STEP(27, n >= 0, "read the changed chunks of the second snapshot");
	res->incremental_chunks = (unsigned long long)n;
	failed = stop_session(ctl, &s2, res->worker_results[1]);
	STEP(28, !failed, failed);
	running = NULL;

	/* tracking declared incomplete: the next collection says so */
	STEP(29, vlk_forget_changes(ctl) == 0, "ErrorCTS");
	STEP(30, vlk_take_records(ctl, (unsigned short)major, (unsigned short)minor, &sectors, &i) >= 0 && i == 0,
	     "after ErrorCTS a collection says tracking 0");
	STEP(31, vlk_unload(ctl) == 0, "Unload");
	/* Comes last because no session can be started afterwards, which the next step checks. */
	STEP(32, vlk_start(ctl, major, minor, origin, cow_dir) == -1, "StartVK2 after Unload is refused");

/* Success passes here too, with running NULL and collecting 0, so that only the descriptor and the
   map remain to be released. */
out:
	/* workers stay in the driver until their session stops */
	if (running && running->started && vlk_stop(ctl, running->id) == 0) {
		for (i = 0; i < running->started; i++) {
			pthread_join(running->threads[i], NULL);
			close(running->workers[i].fd);
			free(running->workers[i].buffer);
		}
	}
	if (collecting) {
		coll.done = 1;
		vlk_release_collector(ctl);
		pthread_join(collector_thread, NULL);
	}
	if (ctl >= 0)
		close(ctl);
	free(coll.changed);
	return res->failed_step;
}
