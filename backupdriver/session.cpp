/*
 * Session record and registry.
 *
 * The registry itself (session_list_head) belongs to the module; nothing
 * here takes a registry lock: callers hold session_list_lock (request paths,
 * watchdog, queries) or workLock (start, stop, lookups by id).
 */
#include "backupdriver/session.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_tree.h"
#include "backupdriver/mrf.h"

#include "kernel/block/bio.h"
#include "kernel/block/bdev.h"
#include "kernel/block/genhd.h"
#include "kernel/lib/string.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"
#include "kernel/printk/printk.h"

/* Diagnostic: name the first missing link of bio -> bdev -> disk -> major. */
int check_bio(struct bio *bio)
{
	if (!bio) {
		printk(VLK_ERR "NO: bio\n", VLK_TAG);
		return 0;
	}
	if (!bio->bi_bdev) {
		printk(VLK_ERR "NO: bio->bi_bdev\n", VLK_TAG);
		return 0;
	}
	if (!bio->bi_bdev->bd_disk) {
		printk(VLK_ERR "NO: bio->bi_bdev->bd_disk\n", VLK_TAG);
		return 0;
	}
	if (!bio->bi_bdev->bd_disk->major)
		printk(VLK_ERR "NO: bio->bi_bdev->bd_disk->major\n", VLK_TAG);
	return 1;
}

int bio_overlap(struct bio *bio, sector_t start, sector_t nr,
		sector_t *first, sector_t *end)
{
	sector_t s = bio->bi_sector;
	sector_t e = s + ((bio->bi_size + 511) >> 9);

	if (s < start)
		s = start;
	if (e > start + nr)
		e = start + nr;
	if (s >= e)
		return 0;
	*first = s;
	*end = e;
	return 1;
}

/*
 * The bio was already remapped to the whole disk.  Every session whose
 * range the bio overlaps is reached, wherever the bio starts: a write
 * through the whole disk that runs into a partition changes it too.
 */
static int session_matches_bio(struct cow_session *cs, struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t first, end;

	if ((unsigned int)disk->major != (cs->dev >> 20))
		return 0;
	if (disk->first_minor != cs->first_minor)
		return 0;
	return bio_overlap(bio, cs->part.start_sect, cs->part.nr_sects, &first, &end);
}

int get_cow_sessions(struct bio *bio, struct list_head *head)
{
	struct cow_session *cs;
	struct session_node *node;
	int n = 0;

	if (!check_bio(bio))
		return 0;

	list_for_each_entry(cs, &session_list_head, list) {
		if (!session_matches_bio(cs, bio))
			continue;
		if (atomic_read(&cs->error) || atomic_read(&cs->sd))
			continue;
		node = get_session_node(cs);
		if (!node) {
			printk(VLK_ERR "Could not allocate session node!\n",
			       VLK_TAG);
			/* the write goes on without this session's chunks preserved */
			invalidate_session(cs, "OUT OF MEMORY");
			continue;
		}
		list_add_tail(&node->list, head);
		n++;
	}
	return n;
}

int get_all_sessions(struct list_head *head)
{
	struct cow_session *cs;
	struct session_node *node;
	int n = 0;

	list_for_each_entry(cs, &session_list_head, list) {
		node = get_session_node(cs);
		if (!node) {
			printk(VLK_ERR "Could not allocate session node!\n",
			       VLK_TAG);
			continue;
		}
		list_add_tail(&node->list, head);
		n++;
	}
	return n;
}

struct cow_session *get_cow_session_by_id(int id)
{
	struct cow_session *cs;

	list_for_each_entry(cs, &session_list_head, list) {
		if (cs->clone_id == id)
			return cs;
	}
	return NULL;
}

struct session_node *get_session_node(struct cow_session *cs)
{
	struct session_node *node;

	node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
	if (!node)
		node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
	if (!node)
		return NULL;
	INIT_LIST_HEAD(&node->list);
	inc_users(cs);
	node->cs = cs;
	return node;
}

void put_session_node(struct session_node *node)
{
	dec_users(node->cs);
	node->cs = NULL;
	kfree(node);
}

void put_cow_sessions(struct list_head *head)
{
	struct session_node *node, *tmp;

	list_for_each_entry_safe(node, tmp, head, list) {
		list_del(&node->list);
		put_session_node(node);
	}
}

void inc_users(struct cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	cs->cs_users++;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	if (cs->cs_users)
		cs->cs_users--;
	spin_unlock_irqrestore(&cs->users_lock, flags);
}

unsigned long long get_users(struct cow_session *cs)
{
	unsigned long long users;
	unsigned long flags;

	spin_lock_irqsave(&cs->users_lock, flags);
	users = cs->cs_users;
	spin_unlock_irqrestore(&cs->users_lock, flags);
	return users;
}

/*
 * Failures race in from request paths, workers and commands; only the one
 * that flips error from 0 writes its reason, so the first reason stays.
 */
void invalidate_session(struct cow_session *cs, const char *reason)
{
	if (!cs)
		return;
	/*
	 * 2 claims the failure while the reason is written, 1 publishes it:
	 * the session counts as failed at once, and a reader of the text waits
	 * for the whole of it.
	 */
	if (atomic_cmpxchg(&cs->error, 0, 2) != 0)
		return;
	if (cs->errorMsg)
		strlcpy(cs->errorMsg, reason, SESSION_ERROR_SIZE);
	atomic_set(&cs->error, 1);
}

/* the failure reason, empty while the session is sound; buf has len bytes */
void get_session_error_text(struct cow_session *cs, char *buf, size_t len)
{
	int e;

	while ((e = atomic_read(&cs->error)) == 2)
		cond_resched();
	if (e && cs->errorMsg)
		strncpy(buf, cs->errorMsg, len);
	else
		memset(buf, 0, len);
}

int is_valid_session(struct cow_session *cs)
{
	return !atomic_read(&cs->sd) && !atomic_read(&cs->error);
}

int is_error(struct cow_session *cs)
{
	return atomic_read(&cs->error) != 0;
}

/* the backup agent's own processes */
int is_mox_process(void)
{
	return strncmp(current->comm, "mox", 3) == 0;
}

/* Only at release, when nothing can reach the cache: no lock. */
void clean_spc(struct simple_page_cache *spc)
{
	struct simple_cached_page *scp, *tmp;

	list_for_each_entry_safe(scp, tmp, &spc->list, list) {
		list_del(&scp->list);
		if (scp->page)
			__free_page(scp->page);
		kfree(scp);
	}
	spc->size = 0;
}

/*
 * Frees whatever exists, in this order, so that a session whose creation
 * stopped half-way can be released the same way as a stopped one. Never
 * called while the session is registered or has users.
 */
void put_cow_session(struct cow_session *cs)
{
	if (!cs)
		return;

	if (cs->errorMsg) {
		kfree(cs->errorMsg);
		cs->errorMsg = NULL;
	}
	if (cs->thread_info) {
		free_io_threads(cs->thread_info->io_threads);
		kfree(cs->thread_info);
		cs->thread_info = NULL;
	}
	if (cs->snap_info) {
		kfree(cs->snap_info);
		cs->snap_info = NULL;
	}
	if (cs->other_info) {
		kfree(cs->other_info);
		cs->other_info = NULL;
	}
	if (cs->spc) {
		clean_spc(cs->spc);
		kfree(cs->spc);
		cs->spc = NULL;
	}
	if (cs->smrf) {
		put_smrf(cs->smrf);
		cs->smrf = NULL;
	}
	put_cow_chunk_table(&cs->chunk_table);
	put_cow_if_table(&cs->if_table);
	rb_free_node_and_page(&cs->page_tree);
	rb_free_node(&cs->block_tree);
	if (cs->bdev) {
		bdput(cs->bdev);
		cs->bdev = NULL;
	}
	kfree(cs);
}

/* All 64 queues or none. */
int new_io_threads(struct io_thread **io_threads)
{
	struct io_thread *t;
	int i;

	for (i = 0; i < MAX_IO_THREADS; i++) {
		t = (struct io_thread *)kmalloc(sizeof(*t), GFP_KERNEL);
		if (!t) {
			printk(VLK_ERR "Failed to alloc %dth iothread\n",
			       VLK_TAG, i);
			free_io_threads(io_threads);
			return 0;
		}
		memset(t, 0, sizeof(*t));
		INIT_LIST_HEAD(&t->io_list);
		init_waitqueue_head(&t->io_wait);
		atomic_set(&t->started, 0);
		atomic_set(&t->pending_io, 0);
		atomic_set(&t->pending_anon_io, 0);
		t->thread_pos = 0;
		io_threads[i] = t;
	}
	return 1;
}

/* Safe to call twice: slots are cleared as they are freed. */
void free_io_threads(struct io_thread **io_threads)
{
	int i;

	for (i = 0; i < MAX_IO_THREADS; i++) {
		if (io_threads[i]) {
			kfree(io_threads[i]);
			io_threads[i] = NULL;
		}
	}
}
