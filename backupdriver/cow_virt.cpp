/*
 * cow_virt.cpp - the snapshot devices' request path: every bio sent to a
 * vlk<N> device, its split at a chunk boundary, its preparation against
 * the chunk tables and read registrations, and the routes that serve it
 * from the in-flight pages, the cow file or the origin.
 *
 * Lock order: session_work_lock (preparation only) before chunk_lock,
 * if_lock and write_list_lock, which are never nested.  The per-chunk
 * virt_lock is taken with no spinlock held.
 */
#include "backupdriver/cow_virt.h"
#include "backupdriver/chunk.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"
#include "backupdriver/cow_copy.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/lib/rbtree.h"
#include "kernel/lib/string.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/sched/sched.h"

/* snapshot bios carry at most one page: a bio touches at most two chunks */
#define VIRT_MAX_PIECES		2

static int virt_rw(struct bio *bio)
{
	/*
	 * Bit 0 is the data direction.  Write with read-ahead does not occur;
	 * should it, its pages hold data to be written, so it is a write.
	 */
	return (bio->bi_rw & 1) ? 1 : 0;
}

/*
 * An unservable bio fails, whoever sent it: a success would hand a reader
 * bytes that are not the snapshot's, or drop a write unnoticed.
 */
static void virt_end_unserved(struct bio *bio)
{
	if (is_mox_process())
		bio->bi_flags |= 1UL << BIO_EOF;
	bio_endIO(bio, -EIO);
}

struct saved_info *alloc_saved_info(void)
{
	return (struct saved_info *)alloc_common(saved_cache, sizeof(struct saved_info));
}

void put_saved_info(struct saved_info *si)
{
	free_common(saved_cache, si);
}

void save_info(struct bio *bio, struct saved_info *si)
{
	si->bi_size = bio->bi_size;
	si->bi_sector = bio->bi_sector;
	si->bi_private = bio->bi_private;
	si->bi_end_io = bio->bi_end_io;
	si->bi_bdev = bio->bi_bdev;
	si->bi_idx = bio->bi_idx;
}

void restore_info(struct saved_info *si, struct bio *bio)
{
	bio->bi_size = si->bi_size;
	bio->bi_sector = si->bi_sector;
	bio->bi_private = si->bi_private;
	bio->bi_end_io = si->bi_end_io;
	bio->bi_bdev = si->bi_bdev;
	bio->bi_idx = si->bi_idx;
}

/*
 * One snapshot read of the chunk no longer reads the origin.  The last one
 * lets the origin writers waiting on the registration go; if any counted
 * on it, they free it.  Runs in the origin's completion context too.
 */
static void end_read_registration(struct cow_session *cs, struct rb_wl *rbwl)
{
	unsigned long flags;
	int free = 0;

	spin_lock_irqsave(&cs->write_list_lock, flags);
	if (--rbwl->reads == 0) {
		finish_read(rbwl);
		rb_erase(&rbwl->node, &cs->write_locks);
		if (rbwl->writes)
			rb_instert_wl(&cs->write_locked, rbwl);
		else
			free = 1;
	}
	spin_unlock_irqrestore(&cs->write_list_lock, flags);

	if (free)
		put_rbwl(rbwl);
}

/*
 * Completion of a piece that was sent to the origin.  The origin's error is
 * passed on: a failed read reported as success would hand the reader
 * bytes that are not the snapshot's.  So is a failure or stop of the
 * session meanwhile: writes stop waiting for the reads of such a session,
 * and what this one read may already be newer than the snapshot.
 */
int vrt_bio_endIO(struct bio *bio, unsigned int size, int err)
{
	struct saved_info *si;
	struct cow_session *cs;

	if (bio->bi_size)
		return 1;

	si = (struct saved_info *)bio->bi_private;
	cs = si->cs;
	if (!err && !is_valid_session(cs))
		err = -EIO;
	if (si->rbwl)
		end_read_registration(cs, si->rbwl);

	restore_info(si, bio);
	bio_endIO(bio, err);

	put_saved_info(si);
	dec_users(cs);
	return 0;
}

/*
 * Page cache of a failed session: keeps what is written to its snapshot
 * device.  The request path no longer serves a failed session at all (it
 * could only hand out bytes that are not the snapshot's), so only callers
 * of its own use it.  Entries are unlinked while their page is copied, so
 * the copy needs no lock.
 */
int cached_io(struct cow_session *cs, struct bio *bio, int rw)
{
	struct simple_page_cache *spc = cs->spc;
	struct simple_cached_page *scp = NULL, *cur;
	struct bio_vec *bvec;
	unsigned long flags;
	unsigned int len;
	char *data, *cached;
	int fresh = 0;

	if (!spc)
		return 0;
	if (bio->bi_size > PAGE_SIZE || bio->bi_vcnt != 1)
		return 0;
	bvec = &bio->bi_io_vec[0];
	if (!bvec->bv_page)
		return 0;

	spin_lock_irqsave(&spc->lock, flags);
	list_for_each_entry(cur, &spc->list, list) {
		if (cur->sector == bio->bi_sector) {
			scp = cur;
			break;
		}
	}
	if (scp) {
		list_del(&scp->list);
		spin_unlock_irqrestore(&spc->lock, flags);
	} else if (spc->size >= SPC_MAX_PAGES) {
		if (!rw || list_empty(&spc->list)) {
			spin_unlock_irqrestore(&spc->lock, flags);
			return 0;
		}
		scp = list_entry(spc->list.prev, struct simple_cached_page, list);
		list_del(&scp->list);
		scp->sector = bio->bi_sector;
		spin_unlock_irqrestore(&spc->lock, flags);
	} else {
		spin_unlock_irqrestore(&spc->lock, flags);
		if (!rw)
			return 0;
		scp = (struct simple_cached_page *)kmalloc(sizeof(*scp), GFP_NOIO);
		if (!scp)
			scp = (struct simple_cached_page *)kmalloc(sizeof(*scp), GFP_NOIO);
		if (!scp)
			return 0;
		scp->sector = bio->bi_sector;
		scp->page = alloc_one_page();
		if (!scp->page) {
			kfree(scp);
			return 0;
		}
		/* a later longer read must not see what the page held before */
		memset(page_address(scp->page), 0, PAGE_SIZE);
		fresh = 1;
	}

	len = bvec->bv_len < PAGE_SIZE ? bvec->bv_len : PAGE_SIZE;
	data = (char *)page_address(bvec->bv_page) + bvec->bv_offset;
	cached = (char *)page_address(scp->page);
	if (rw)
		memcpy(cached, data, len);
	else
		memcpy(data, cached, len);

	spin_lock_irqsave(&spc->lock, flags);
	list_add(&scp->list, &spc->list);
	if (fresh)
		spc->size++;
	spin_unlock_irqrestore(&spc->lock, flags);
	return 1;
}

/*
 * Caller holds session_work_lock, which the origin write path also holds
 * while it looks up chunks: a read registered here is seen by every later
 * origin write, and a chunk in flight here was entered by an earlier one.
 */
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw)
{
	struct if_chunk *ic;
	struct rb_wl *rbwl;
	unsigned long flags;

	/*
	 * A failed session serves nothing: its chunks are no longer preserved,
	 * the origin holds newer bytes.  The piece is left without a route.
	 */
	if (is_error(cs))
		return 0;

	spin_lock_irqsave(&cs->chunk_lock, flags);
	cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
	spin_unlock_irqrestore(&cs->chunk_lock, flags);

	cl->ic = get_and_inc_if(cs, cl->chunk);
	if (cl->ic)
		cl->new_ic = 0;

	if (!rw) {
		if (cl->cc || cl->ic)
			return 0;

		spin_lock_irqsave(&cs->write_list_lock, flags);
		rbwl = rb_serach_wl(&cs->write_locks, cl->chunk);
		if (rbwl)
			rbwl->reads++;
		spin_unlock_irqrestore(&cs->write_list_lock, flags);

		if (!rbwl) {
			rbwl = alloc_rb_wl();
			if (!rbwl) {
				printk(VLK_ERR "could not allocate new rbl for chunk: %llu.\n",
				       VLK_TAG, (unsigned long long)cl->chunk);
				return 0;
			}
			RB_CLEAR_NODE(&rbwl->node);
			rbwl->n = cl->chunk;
			rbwl->reads = 1;
			rbwl->writes = 0;
			atomic_set(&rbwl->done, 0);
			init_waitqueue_head(&rbwl->wait);
			spin_lock_irqsave(&cs->write_list_lock, flags);
			rb_instert_wl(&cs->write_locks, rbwl);
			spin_unlock_irqrestore(&cs->write_list_lock, flags);
		}
		cl->rbwl = rbwl;
		return 0;
	}

	if (!cl->cc && !cl->ic) {
		/* never copied and nobody copying: this request copies it */
		ic = alloc_if_chunk(cl->chunk);
		if (!ic) {
			printk(VLK_ERR "could not allocate new ic for chunk: %llu.\n",
			       VLK_TAG, (unsigned long long)cl->chunk);
			return 0;
		}
		ic->created = IC_CREATED_VIRT;
		add_and_inc_if(cs, ic);
		cl->ic = ic;
		cl->new_ic = 1;
		/* counted under session_work_lock, where a worker decides to end */
		atomic_inc(&cs->copies_pending);
	}
	return 0;
}

void virt_fc_end_io(struct file_copy *fc, int err)
{
	bio_endIO(fc->bio, err);
}

/* the piece's chunk is in the cow file: its worker moves the bytes */
static int virt_cow_file_route(struct handle_io *hio, int rw)
{
	struct cow_session *cs = hio->cs;
	struct chunk_list *cl = hio->cl;
	struct if_chunk *aic;
	struct file_copy *fc;
	int live;

	aic = alloc_anon_if_chunk(cl->cc);
	if (!aic) {
		invalidate_session(cs, "OUT OF MEMORY");
		return -1;
	}
	/*
	 * A worker decides to end under session_work_lock once the session
	 * failed or stops and no file copy is alive: count ours under the same
	 * lock, or learn that the worker may be gone and nobody would serve us.
	 */
	vlk_down(&session_work_lock);
	fc = alloc_file_copy(cs);
	live = !is_error(cs) && !atomic_read(&cs->thread_info->io_threads_stop);
	up(&session_work_lock);
	if (!fc) {
		invalidate_session(cs, "OUT OF MEMORY");
		put_and_dec_if(cs, aic);
		return -1;
	}
	if (!live) {
		/* what the worker would have done with it */
		put_file_copy(fc, cs);
		put_and_dec_if(cs, aic);
		bio_endIO(hio->bio, -EIO);
		return 0;
	}
	/* snapshot sectors start at the partition: no offset */
	init_fc(fc, cl->cc, hio->bio, cs->chunk_size, 0, cs->sector_shift,
		virt_fc_end_io, rw);
	list_add_tail(&fc->fc_list, &aic->fc_list_head);
	/* the anonymous record's first reference is the worker's */
	submit_ic_file_io(aic, cs);
	return 0;
}

/*
 * Waits until the request that copies the chunk has recorded it: that
 * request holds virt_lock from the record's birth until then.
 */
static int virt_wait_for_copy(struct handle_io *hio)
{
	struct cow_session *cs = hio->cs;
	struct chunk_list *cl = hio->cl;
	unsigned long flags;

	vlk_down(&cl->ic->virt_lock);
	up(&cl->ic->virt_lock);

	spin_lock_irqsave(&cs->chunk_lock, flags);
	cl->cc = get_cow_chunk(&cs->chunk_table, cl->chunk);
	spin_unlock_irqrestore(&cs->chunk_lock, flags);

	if (!cl->cc) {
		invalidate_session(cs, "NO CHUNK");
		put_and_dec_if(cs, cl->ic);
		cl->ic = NULL;
		return -1;
	}
	return 0;
}

/*
 * The chunk's copy is in memory, or has just been written out.  virt_lock
 * keeps the worker's file transfer off the pages while we use them.
 */
static int virt_in_flight_route(struct handle_io *hio, int rw)
{
	struct cow_session *cs = hio->cs;
	struct chunk_list *cl = hio->cl;
	struct if_chunk *ic = cl->ic;
	int copied;

	vlk_down(&ic->virt_lock);
	if (atomic_read(&ic->processed) > 0) {
		up(&ic->virt_lock);
		put_and_dec_if(cs, ic);
		cl->ic = NULL;
		return virt_cow_file_route(hio, rw);
	}
	copied = io_on_if_chunk(cs, ic, cl->cc, hio->bio, rw);
	up(&ic->virt_lock);
	put_and_dec_if(cs, ic);
	cl->ic = NULL;
	bio_endIO(hio->bio, 0);
	return copied;
}

/*
 * A never-copied chunk is read from the origin, below our hook, while the
 * read registration holds origin writes to the chunk back.
 */
static int virt_origin_route(struct handle_io *hio)
{
	struct cow_session *cs = hio->cs;
	struct chunk_list *cl = hio->cl;
	struct bio *bio = hio->bio;
	struct saved_info *si;
	request_queue_t *q = NULL;

	/* the origin, not the in-flight pages, serves this read */
	if (cl->ic) {
		put_and_dec_if(cs, cl->ic);
		cl->ic = NULL;
	}

	if (hio->bdev && hio->bdev->bd_disk)
		q = hio->bdev->bd_disk->queue;
	if (!q) {
		printk(VLK_ERR "could not get target queue for read.\n", VLK_TAG);
		invalidate_session(cs, "GET QUEUE ERROR");
		goto out_unregister;
	}

	si = alloc_saved_info();
	if (!si) {
		invalidate_session(cs, "OUT OF MEMORY");
		goto out_unregister;
	}
	save_info(bio, si);
	inc_users(cs);
	si->cs = cs;
	si->rbwl = cl->rbwl;

	bio->bi_end_io = vrt_bio_endIO;
	bio->bi_private = si;
	bio->bi_bdev = hio->bdev;
	bio->bi_sector += cs->part.start_sect;

	doMRF(q, hio->mrf, bio);
	return 0;

out_unregister:
	/* a registration left behind would hold origin writes forever */
	if (cl->rbwl) {
		end_read_registration(cs, cl->rbwl);
		cl->rbwl = NULL;
	}
	return -1;
}

/*
 * A write to a never-copied chunk: copy it, with the write merged into the
 * copy, then open both gates of the record this request made.
 */
static int virt_copy_and_merge_route(struct handle_io *hio)
{
	struct cow_session *cs = hio->cs;
	struct chunk_list *cl = hio->cl;
	struct if_chunk *ic = cl->ic;
	unsigned int copied = 0;
	unsigned long flags;
	int status;

	cl->cc = copy_chunk(cs, ic, hio->bdev, hio->mrf, NULL, hio->bio, &copied);
	if (cl->cc) {
		spin_lock_irqsave(&cs->chunk_lock, flags);
		add_cow_chunk(&cs->chunk_table, cl->cc);
		spin_unlock_irqrestore(&cs->chunk_lock, flags);
		status = 0;
	} else {
		invalidate_session(cs, "NO COPY");
		status = -EIO;
	}

	up(&ic->real_lock);
	up(&ic->virt_lock);
	atomic_dec(&cs->copies_pending);
	put_and_dec_if(cs, ic);
	cl->ic = NULL;
	bio_endIO(hio->bio, status);
	return (int)copied;
}

/*
 * The session failed or began to stop after the piece was prepared: what
 * the piece holds is let go, and it fails.
 */
static int virt_drop_piece(struct handle_io *hio)
{
	struct cow_session *cs = hio->cs;
	struct chunk_list *cl = hio->cl;

	if (cl->rbwl) {
		end_read_registration(cs, cl->rbwl);
		cl->rbwl = NULL;
	}
	if (cl->ic) {
		if (cl->new_ic) {
			/* nothing will be copied: whoever waits for the copy goes on */
			up(&cl->ic->real_lock);
			up(&cl->ic->virt_lock);
			atomic_dec(&cs->copies_pending);
		}
		put_and_dec_if(cs, cl->ic);
		cl->ic = NULL;
	}
	return -1;
}

int handle_virt_read(struct handle_io *hio)
{
	struct chunk_list *cl = hio->cl;

	if (!is_valid_session(hio->cs))
		return virt_drop_piece(hio);
	if (cl->rbwl)
		return virt_origin_route(hio);

	if (cl->ic) {
		if (cl->new_ic) {
			/* preparation makes records for writes only */
			put_and_dec_if(hio->cs, cl->ic);
			cl->ic = NULL;
			return -1;
		}
		if (!cl->cc && virt_wait_for_copy(hio))
			return -1;
		return virt_in_flight_route(hio, 0);
	}
	if (cl->cc)
		return virt_cow_file_route(hio, 0);
	return -1;
}

int handle_virt_write(struct handle_io *hio)
{
	struct chunk_list *cl = hio->cl;

	if (!is_valid_session(hio->cs))
		return virt_drop_piece(hio);
	if (cl->ic) {
		if (cl->new_ic)
			return virt_copy_and_merge_route(hio);
		if (!cl->cc && virt_wait_for_copy(hio))
			return -1;
		return virt_in_flight_route(hio, 1);
	}
	if (cl->cc)
		return virt_cow_file_route(hio, 1);
	return -1;
}

/*
 * Serves one bio of the session's snapshot device.  The caller holds a
 * session user for us, so a stop waits until we are done with cs.
 */
static void virt_serve(struct cow_session *cs, struct block_device *origin,
		       struct bio *bio, int rw)
{
	struct chunk_list pieces[VIRT_MAX_PIECES];
	struct chunk_list *cl;
	struct handle_io hio;
	struct bio_pair *bp;
	make_request_fn *mrf;
	sector_t chunk, end;
	LIST_HEAD(head);
	int i;

	/* failed or stopping: nothing it could give would be the snapshot */
	if (!is_valid_session(cs))
		goto out_unserved;

	if (rw)
		record_change(cs->cts, bio, 1);

	if (origin && origin->bd_contains)
		origin = origin->bd_contains;
	if (!origin)
		goto out_unserved;
	mrf = get_mrf_fn(origin);
	if (!mrf)
		goto out_unserved;

	if (bio->bi_size > PAGE_SIZE)
		printk(VLK_ERR "bio larger than page, this is bad.\n", VLK_TAG);

	memset(pieces, 0, sizeof(pieces));
	for (i = 0; i < VIRT_MAX_PIECES; i++)
		INIT_LIST_HEAD(&pieces[i].list);

	chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector);
	end = (chunk + 1) << cs->chunk_shift;
	pieces[0].chunk = chunk;
	pieces[0].bio = bio;
	list_add_tail(&pieces[0].list, &head);
	if ((bio->bi_sector << cs->sector_shift) + bio->bi_size > end) {
		/*
		 * Only a one-vector bio can be split; serving half of a larger
		 * one would complete what was never done.
		 */
		if (bio->bi_vcnt != 1 || bio->bi_idx != 0 ||
		    (bio->bi_sector << cs->sector_shift) + bio->bi_size > end + cs->chunk_size) {
			bio_endIO(bio, -EIO);
			return;
		}
		bp = bio_split(bio, mox_bp_cache,
			       (int)((end - (bio->bi_sector << cs->sector_shift)) >> cs->sector_shift));
		if (!bp)
			goto out_unserved;
		pieces[0].bio = &bp->bio1;
		pieces[1].chunk = chunk + 1;
		pieces[1].bio = &bp->bio2;
		list_add_tail(&pieces[1].list, &head);
		/* the submitted bio completes when both pieces have */
		bio_pair_release(bp);
	}

	vlk_down(&session_work_lock);
	hio.cs = cs;
	hio.bdev = origin;
	hio.mrf = mrf;
	list_for_each_entry(cl, &head, list)
		prep_chunk_list(cs, cl, rw);
	up(&session_work_lock);

	/*
	 * Every prepared piece is handed on, also after one failed: a piece
	 * left unhandled would keep its read registration or the gates of the
	 * record it made closed for good.
	 */
	list_for_each_entry(cl, &head, list) {
		hio.cl = cl;
		hio.bio = cl->bio;
		if (rw ? handle_virt_write(&hio) < 0 : handle_virt_read(&hio) < 0)
			virt_end_unserved(cl->bio);
	}
	return;

out_unserved:
	virt_end_unserved(bio);
}

int __virt_request(request_queue_t *q, struct bio *bio)
{
	struct blkdev_replica *br = NULL;
	struct cow_session *cs = NULL;
	struct block_device *origin = NULL;

	/*
	 * Destroying a replica takes rw_mutex for writing: found here, the
	 * session holds our user until we are done, and its own origin
	 * reference keeps origin alive.
	 */
	down_read(&rw_mutex);
	if (bio->bi_bdev)
		br = get_blkdev_replica(MINOR(bio->bi_bdev->bd_dev));
	if (br && br->cs) {
		cs = br->cs;
		origin = br->bdev;
		inc_users(cs);
	}
	up_read(&rw_mutex);

	if (!cs) {
		printk(VLK_ERR "IO on virtual device without clone!\n", VLK_TAG);
		virt_end_unserved(bio);
		return 0;
	}

	virt_serve(cs, origin, bio, virt_rw(bio));
	dec_users(cs);
	return 0;
}

int virt_request(request_queue_t *q, struct bio *bio)
{
	return __virt_request(q, bio);
}
