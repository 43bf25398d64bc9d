/*
 * The life of a backup driven by the document's fragments (doc_backup.c),
 * and what it tells the test that runs it.
 */
#ifndef VLK_DOC_RUN_H
#define VLK_DOC_RUN_H

#ifdef __cplusplus
extern "C" {
#endif

struct vlk_doc_result {
	int failed_step;		/* 0: every call did what the document says */
	char what[256];			/* the call that did not */
	int ids[2];			/* the two sessions */
	unsigned long long full_chunks;	/* read by the full backup */
	unsigned long long changed_chunks;	/* named by the records */
	unsigned long long incremental_chunks;	/* read by the incremental one */
	int tracking;			/* 1: every collection said complete */
	int worker_results[2][2];	/* RunIOThread of each worker */
};

/*
 * A full backup of origin (major:minor, mounted, chunks 64 KiB chunks) into
 * image, then an incremental one from the change records over it, with the
 * cow files in cow_dir; between(arg) runs after the full backup's stop.
 * Then ErrorCTS and Unload. Returns the failed step, 0 when none failed.
 */
typedef int vlk_doc_backup_fn(const char *cow_dir, int major, int minor, const char *origin,
			      unsigned char *image, unsigned long long chunks,
			      void (*between)(void *arg), void *arg, struct vlk_doc_result *res);

#ifdef __cplusplus
}
#endif

#endif
