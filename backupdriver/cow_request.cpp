/*
 * Write interception: the request function in front of every hooked origin
 * disk.  A write waits until the old contents of each chunk it touches are
 * in memory, and for snapshot reads still reading those chunks from the
 * origin, before it is passed on unchanged.
 */
#include "backupdriver/cow_request.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"
#include "backupdriver/cow_copy.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_tree.h"
#include "backupdriver/cow_worker.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"

#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/lib/rbtree.h"
#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/semaphore.h"
#include "kernel/sync/spinlock.h"
#include "kernel/sync/wait.h"

/*
 * The write bit decides: a write that also carries the read-ahead bit still
 * reaches the disk as a write, so its chunks must be preserved first.
 */
static inline int is_write_bio(struct bio *bio)
{
	return (bio->bi_rw & 1) == 1;
}

struct chunk_list *alloc_chunk_list(void)
{
	return (struct chunk_list *)alloc_common(cl_cache, sizeof(struct chunk_list));
}

void put_chunk_list(struct chunk_list *cl)
{
	free_common(cl_cache, cl);
}

/* the snapshot read path may sleep here, but must not start I/O */
struct rb_wl *alloc_rb_wl(void)
{
	struct rb_wl *rbwl;

	rbwl = (struct rb_wl *)kmalloc(sizeof(*rbwl), GFP_NOIO);
	if (!rbwl)
		rbwl = (struct rb_wl *)kmalloc(sizeof(*rbwl), GFP_NOIO);
	return rbwl;
}

void put_rbwl(struct rb_wl *rbwl)
{
	kfree(rbwl);
}

struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t n)
{
	struct rb_node *node = root->rb_node;
	struct rb_wl *rbwl;

	while (node) {
		rbwl = rb_entry(node, struct rb_wl, node);
		if (rbwl->n == n)
			return rbwl;
		if (rbwl->n > n)
			node = node->rb_left;
		else
			node = node->rb_right;
	}
	return NULL;
}

void rb_instert_wl(struct rb_root *root, struct rb_wl *rbwl)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = NULL;
	struct rb_wl *cur;

	while (*link) {
		parent = *link;
		cur = rb_entry(parent, struct rb_wl, node);
		if (cur->n > rbwl->n)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&rbwl->node, parent, link);
	rb_insert_color(&rbwl->node, root);
}

/* Runs in the origin's completion context under write_list_lock. */
void finish_read(struct rb_wl *rbwl)
{
	atomic_set(&rbwl->done, 1);
	wake_up_all(&rbwl->wait);
}

void wait_for_read(struct rb_wl *rbwl)
{
	wait_event(rbwl->wait, atomic_read(&rbwl->done) != 0);
}

/* Who issues the request decides: workers only ever write cow files. */
int is_cow_file_for_any_session(struct list_head *sessions, struct bio *bio)
{
	return is_cow_thread() ? 1 : 0;
}

/* Caller holds session_work_lock, under which reads register: none can appear meanwhile. */
static int chunk_read_registered(struct cow_session *cs, sector_t chunk)
{
	unsigned long flags;
	int found;

	spin_lock_irqsave(&cs->write_list_lock, flags);
	found = rb_serach_wl(&cs->write_locks, chunk) != NULL;
	spin_unlock_irqrestore(&cs->write_list_lock, flags);
	return found;
}

/* Caller holds session_work_lock. */
int get_affected_chunks(struct cow_session *cs, struct bio *bio,
			struct list_head *head)
{
	int write = is_write_bio(bio);
	struct chunk_list *cl;
	struct cow_chunk *cc;
	struct if_chunk *ic;
	struct rb_wl *rbwl;
	sector_t first, last, chunk, from, to;
	unsigned long flags;
	int count = 0;

	if (is_error(cs))
		return 0;
	if (!bio->bi_size)
		return 0;

	/* only what lies inside the session's device: the bio may start before it or run past it */
	if (!bio_overlap(bio, cs->part.start_sect, cs->part.nr_sects, &from, &to))
		return 0;
	first = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift,
			  from - cs->part.start_sect);
	last = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift,
			 to - 1 - cs->part.start_sect);

	for (chunk = first; chunk <= last; chunk++) {
		spin_lock_irqsave(&cs->chunk_lock, flags);
		cc = get_cow_chunk(&cs->chunk_table, chunk);
		spin_unlock_irqrestore(&cs->chunk_lock, flags);

		ic = get_and_inc_if(cs, chunk);
		if (!ic && !write)
			continue;
		/*
		 * Preserved and out of flight: nothing to copy, but a snapshot
		 * read that registered before the chunk was first written may
		 * still be reading it from the origin.  This write waits for it
		 * as the first one does.
		 */
		if (!ic && cc && !chunk_read_registered(cs, chunk))
			continue;

		cl = alloc_chunk_list();
		if (!cl) {
			if (ic)
				put_and_dec_if(cs, ic);
			goto out_nomem;
		}
		cl->cs = cs;
		cl->chunk = chunk;
		cl->cc = cc;
		cl->bio = NULL;
		cl->ic = NULL;
		cl->new_ic = 0;
		if (ic) {
			cl->ic = ic;
		} else if (!cc) {
			ic = alloc_if_chunk(chunk);
			if (!ic) {
				put_chunk_list(cl);
				goto out_nomem;
			}
			ic->created = IC_CREATED_ORIGIN;
			add_and_inc_if(cs, ic);
			cl->ic = ic;
			cl->new_ic = 1;
			/* counted under session_work_lock, where a worker decides to end */
			atomic_inc(&cs->copies_pending);
		}

		spin_lock_irqsave(&cs->write_list_lock, flags);
		rbwl = write ? rb_serach_wl(&cs->write_locks, chunk) : NULL;
		if (rbwl)
			rbwl->writes++;
		cl->rbwl = rbwl;
		spin_unlock_irqrestore(&cs->write_list_lock, flags);

		if (!cl->ic && !cl->rbwl) {
			/* the read ended since we looked */
			put_chunk_list(cl);
			continue;
		}
		list_add_tail(&cl->list, head);
		count++;
	}
	return count;

out_nomem:
	printk(VLK_ERR "could not create affected chunks list for sector %llu + %d.",
	       VLK_TAG, (unsigned long long)bio->bi_sector, (int)bio->bi_size);
	invalidate_session(cs, "OUT OF MEMORY");
	return 0;
}

/* Copies the chunks this request made, waits on the ones others copy. */
static void copy_affected_chunks(struct list_head *head, struct bio *bio,
				 make_request_fn *mrf, struct rb_root *rb)
{
	struct chunk_list *cl;
	struct cow_session *cs;
	struct cow_chunk *cc;
	unsigned long flags;

	list_for_each_entry(cl, head, list) {
		cs = cl->cs;
		if (!cl->ic)
			continue;	/* preserved: only a read to wait for */
		if (cl->new_ic) {
			/*
			 * A session that failed (also while gathering this very
			 * request) preserves nothing more, but its gates must
			 * open: snapshot io may be waiting on them.
			 */
			cc = NULL;
			if (!is_error(cs))
				cc = copy_chunk(cs, cl->ic, bio->bi_bdev, mrf, rb,
						NULL, NULL);
			if (cc) {
				spin_lock_irqsave(&cs->chunk_lock, flags);
				add_cow_chunk(&cs->chunk_table, cc);
				spin_unlock_irqrestore(&cs->chunk_lock, flags);
			} else {
				invalidate_session(cs, "NO COPY");
			}
			up(&cl->ic->real_lock);
			up(&cl->ic->virt_lock);
			cl->ic->real_free = 1;
			atomic_dec(&cs->copies_pending);
		} else {
			vlk_down(&cl->ic->real_lock);
			up(&cl->ic->real_lock);
		}
		put_and_dec_if(cs, cl->ic);
		cl->ic = NULL;
	}
}

/* Waits for the snapshot reads this write counted on, frees the entries. */
static void release_affected_chunks(struct list_head *head, int write)
{
	struct chunk_list *cl, *tmp;
	struct rb_wl *rbwl;
	struct cow_session *cs;
	unsigned long flags;
	int last;

	list_for_each_entry_safe(cl, tmp, head, list) {
		rbwl = cl->rbwl;
		if (write && rbwl) {
			cs = cl->cs;
			wait_for_read(rbwl);
			spin_lock_irqsave(&cs->write_list_lock, flags);
			rbwl->writes--;
			last = !rbwl->reads && !rbwl->writes;
			if (last)
				rb_erase(&rbwl->node, &cs->write_locked);
			spin_unlock_irqrestore(&cs->write_list_lock, flags);
			if (last)
				put_rbwl(rbwl);
		}
		list_del(&cl->list);
		put_chunk_list(cl);
	}
}

int __cow_request(request_queue_t *q, struct bio *bio)
{
	int write = is_write_bio(bio);
	struct session_node *node;
	make_request_fn *mrf;
	struct rb_root tree = RB_ROOT;
	struct rb_root *rb = NULL;
	LIST_HEAD(sessions);
	LIST_HEAD(chunks);
	int nsessions;
	int ret;

	vlk_down(&session_list_lock);
	mrf = get_mrf_fn(bio->bi_bdev);
	nsessions = get_cow_sessions(bio, &sessions);
	/*
	 * Every tracked area the write overlaps gets its record, whichever
	 * snapshot sessions cover it: a disk and its partitions are tracked
	 * apart, and the next incremental backup of each needs the write.
	 * Recording never sleeps, and the areas cannot go while we hold the
	 * lock that guards their list.
	 */
	if (write && mrf)
		record_area_changes(bio);
	up(&session_list_lock);

	if (!mrf) {
		list_for_each_entry(node, &sessions, list)
			invalidate_session(node->cs, "NO MRF");
		printk(VLK_ERR "could not find MRF.\n", VLK_TAG);
		bio_endio(bio, bio->bi_size, -EIO);
		put_cow_sessions(&sessions);
		return 0;
	}

	if (nsessions) {
		if (nsessions > 1)
			rb = &tree;

		vlk_down(&session_work_lock);
		if (!is_cow_file_for_any_session(&sessions, bio)) {
			list_for_each_entry(node, &sessions, list)
				get_affected_chunks(node->cs, bio, &chunks);
		}
		up(&session_work_lock);

		copy_affected_chunks(&chunks, bio, mrf, rb);
		if (rb)
			rb_free_node_and_page(rb);
	}

	release_affected_chunks(&chunks, write);

	ret = mrf(q, bio);
	put_cow_sessions(&sessions);
	return ret;
}

/* counted while inside: a hook's removal waits for the requests that found it */
int cow_request(request_queue_t *q, struct bio *bio)
{
	atomic_t *active;
	int ret;

	active = cow_request_enter();
	ret = __cow_request(q, bio);
	cow_request_leave(active);
	return ret;
}
