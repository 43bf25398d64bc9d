/*
 * cow_copy.cpp - chunk copy: the old contents of a chunk are read below the
 * hook into fresh pages, which an I/O worker then writes to the cow file;
 * the page tree that lets the copies of one request share what they read;
 * copying between a bio and the pages of an in-flight chunk.
 */
#include "backupdriver/cow_copy.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_log.h"
#include "backupdriver/cow_tree.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/lib/rbtree.h"
#include "kernel/lib/string.h"
#include "kernel/mm/page.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"

/* pages per copy bio: a whole chunk in one read */
#define COPY_BIO_PAGES		16
/* page allocation attempts for a copy, COPY_PAGE_WAIT ticks apart */
#define COPY_PAGE_TRIES		1000
#define COPY_PAGE_WAIT		100
/* zone statistic raised per copy page, as often as the accounting wants */
#define COPY_PAGE_ZONE_REFS	3
#define SECTORS_PER_PAGE	(PAGE_SIZE >> 9)

/* A copy page points at itself; only such pages are accounted. */
static void mark_copy_page(struct page *page)
{
	int i;

	set_page_private(page, page);
	atomic_inc(&total_cow_pages);
	for (i = 0; i < COPY_PAGE_ZONE_REFS; i++)
		inc_zone_page_state(page, NR_UNSTABLE_NFS);
}

static void free_copy_page(struct page *page)
{
	int i;

	if (page_private(page) == (unsigned long)page) {
		for (i = 0; i < COPY_PAGE_ZONE_REFS; i++)
			dec_zone_page_state(page, NR_UNSTABLE_NFS);
		set_page_private(page, 0);
	}
	__free_page(page);
	atomic_dec(&total_cow_pages);
}

void init_copy_bio(struct bio *bio, struct block_device *bdev,
		   struct file_copy *fc, sector_t chunk, sector_t chunk_size,
		   sector_t offset, sector_t sector_offset, sector_t sector_shift)
{
	bio->bi_bdev = bdev;
	bio->bi_rw = 0;
	bio->bi_end_io = cow_bio_endIO;
	bio->bi_private = fc;
	bio->bi_sector = ((chunk * chunk_size + offset) >> sector_shift) +
			 sector_offset;
}

struct bio *alloc_bio(int nr_iovecs)
{
	struct bio *bio;

	bio = bio_alloc(GFP_NOIO, nr_iovecs);
	if (!bio)
		bio = bio_alloc(GFP_NOIO, nr_iovecs);
	return bio;
}

struct page *alloc_one_page(void)
{
	struct page *page;

	page = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT);
	if (!page)
		page = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT | __GFP_HIGH);
	return page;
}

/*
 * Origin completion of a copy read.  Only the last piece wakes the copier:
 * the pages are not filled before that.  An error clears BIO_UPTODATE,
 * which the copier checks.
 */
int cow_bio_endIO(struct bio *bio, unsigned int bytes_done, int err)
{
	struct file_copy *fc = (struct file_copy *)bio->bi_private;

	if (bio->bi_size)
		return 1;
	complete(&fc->event);
	return 0;
}

void bio_endIO(struct bio *bio, int err)
{
	bio_endio(bio, bio->bi_size, err);
}

void fc_copy_end_io(struct file_copy *fc, int err)
{
	struct bio *bio = fc->bio;
	int i;

	fc->bio = NULL;
	if (!bio)
		return;
	for (i = 0; i < bio->bi_vcnt; i++)
		free_copy_page(bio->bi_io_vec[i].bv_page);
	bio_put(bio);
}

int read_from_page_cache(struct rb_root *rb, struct bio *bio)
{
	struct page *p;
	int i;

	if (!rb)
		return 0;
	for (i = 0; i < bio->bi_vcnt; i++) {
		p = rb_search(rb, bio->bi_sector + SECTORS_PER_PAGE * i);
		if (!p)
			return 0;
		memcpy(page_address(bio->bi_io_vec[i].bv_page), page_address(p),
		       PAGE_SIZE);
	}
	bio_endIO(bio, 0);
	return 1;
}

/*
 * Only whole pages within bi_size are taken: the copier sets it to what
 * was read from the disk, and zero fill past a partition's end must not
 * reach a session whose device goes on there.
 */
void cache_pages(struct rb_root *rb, struct bio *bio, sector_t sector)
{
	struct rb_cache *rbc;
	sector_t key;
	int i;

	if (!rb)
		return;
	for (i = 0; i < bio->bi_vcnt; i++) {
		if ((unsigned long)(i + 1) * PAGE_SIZE > bio->bi_size)
			return;
		key = sector + SECTORS_PER_PAGE * i;
		if (rb_search(rb, key))
			continue;
		rbc = alloc_rb_cache();
		if (!rbc) {
			printk(VLK_ERR "Could not allocate rb page cache for chunk cache.\n",
			       VLK_TAG);
			return;
		}
		rbc->p = alloc_page(GFP_NOIO);
		if (!rbc->p) {
			put_rb_cache(rbc);
			printk(VLK_ERR "Could not allocate rb page for chunk cache.\n",
			       VLK_TAG);
			return;
		}
		rbc->n = key;
		memcpy(page_address(rbc->p),
		       page_address(bio->bi_io_vec[i].bv_page), PAGE_SIZE);
		rb_insert(rb, rbc);
	}
}

loff_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc,
			 struct bio *bio)
{
	return (loff_t)(bio->bi_sector << cs->sector_shift);
}

int bvec_to_if_bvec(struct bio_vec *bvec, loff_t pos, struct bio_vec *fvec,
		    loff_t fpos, int rw)
{
	unsigned int boff = pos < fpos ? (unsigned int)(fpos - pos) : 0;
	unsigned int foff = fpos < pos ? (unsigned int)(pos - fpos) : 0;
	unsigned int len;
	char *b, *f;

	len = bvec->bv_len - boff;
	if (fvec->bv_len - foff < len)
		len = fvec->bv_len - foff;
	b = (char *)page_address(bvec->bv_page) + bvec->bv_offset + boff;
	f = (char *)page_address(fvec->bv_page) + fvec->bv_offset + foff;
	if (rw == 1)
		memmove(f, b, len);
	else
		memmove(b, f, len);
	return (int)len;
}

int bvec_to_if_chunk(struct if_chunk *ic, struct bio_vec *bvec, loff_t pos,
		     int rw)
{
	struct file_copy *fc;
	struct bio_vec *fvec;
	loff_t fpos;
	loff_t end = pos + bvec->bv_len;
	int copied = 0;
	int i;

	list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
		if (!fc->bio)
			continue;
		fpos = fc->disk_start;
		for (i = 0; i < fc->bio->bi_vcnt; i++) {
			fvec = &fc->bio->bi_io_vec[i];
			if ((pos < fpos && end > fpos) || pos == fpos ||
			    (pos > fpos && pos < fpos + fvec->bv_len))
				copied += bvec_to_if_bvec(bvec, pos, fvec, fpos, rw);
			fpos += fvec->bv_len;
		}
	}
	return copied;
}

int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic,
		   struct cow_chunk *cc, struct bio *bio, int rw)
{
	loff_t pos = calc_bio_disk_pos(cs, cc, bio);
	int copied = 0;
	int i;

	for (i = 0; i < bio->bi_vcnt; i++) {
		copied += bvec_to_if_chunk(ic, &bio->bi_io_vec[i], pos, rw);
		pos += bio->bi_io_vec[i].bv_len;
	}
	return copied;
}

/* Waits rather than fails while memory is short. */
static struct page *get_copy_page(void)
{
	struct page *page;
	int tries;

	for (tries = 0; tries < COPY_PAGE_TRIES; tries++) {
		if (tries)
			schedule_timeout_interruptible(COPY_PAGE_WAIT);
		page = alloc_one_page();
		if (page) {
			mark_copy_page(page);
			return page;
		}
	}
	printk(VLK_ERR "failed to allocate page after %d tries.  currently have %d pages allocated.\n",
	       VLK_TAG, COPY_PAGE_TRIES, atomic_read(&total_cow_pages));
	return NULL;
}

/* A failed copy leaves nothing on the record: snapshot io walks its list. */
static void release_copy(struct cow_session *cs, struct if_chunk *ic)
{
	cleanup_ic(ic, cs);
	if (ic->cc) {
		free_cow_chunk(ic->cc);
		ic->cc = NULL;
	}
}

/* Zero what a shortened read leaves untouched, from byte from on. */
static void zero_copy_tail(struct bio *bio, unsigned int from)
{
	unsigned int off = 0;
	unsigned int start;
	int i;

	for (i = 0; i < bio->bi_vcnt; i++) {
		struct bio_vec *bv = &bio->bi_io_vec[i];

		if (off + bv->bv_len > from) {
			start = from > off ? from - off : 0;
			memset((char *)page_address(bv->bv_page) + bv->bv_offset + start,
			       0, bv->bv_len - start);
		}
		off += bv->bv_len;
	}
}

/* Sends one transfer's read, cut to the session's device; the bytes it read. */
static unsigned int submit_copy_read(struct cow_session *cs, struct file_copy *fc,
				     request_queue_t *q, make_request_fn *savedMRF,
				     struct rb_root *rb)
{
	struct bio *bio = fc->bio;
	sector_t end = cs->part.start_sect + cs->part.nr_sects;
	sector_t start = bio->bi_sector;
	sector_t excess;
	unsigned int size;

	fc->saved_size = bio->bi_size;
	if (read_from_page_cache(rb, bio))
		return fc->saved_size;

	if (start >= end) {
		size = 0;
	} else {
		size = bio->bi_size;
		if (start + (bio->bi_size >> 9) > end) {
			excess = start + (bio->bi_size >> 9) - end;
			size -= (unsigned int)(excess << 9);
			if (size > fc->saved_size)
				size = 0;
		}
	}
	if (size < fc->saved_size)
		zero_copy_tail(bio, size);
	bio->bi_size = size;
	if (size)
		doMRF(q, savedMRF, bio);
	else
		bio_endIO(bio, 0);
	return size;
}

struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic,
			     struct block_device *bdev, make_request_fn *savedMRF,
			     struct rb_root *rb, struct bio *merge_bio,
			     unsigned int *copied)
{
	sector_t chunk = ic->chunk;
	request_queue_t *q = NULL;
	struct cow_chunk *cc;
	struct file_copy *fc = NULL, *f;
	struct page *page = NULL;
	struct bio *bio;
	sector_t placed = 0;
	unsigned int read_size[COPY_BIO_PAGES];
	sector_t first;
	int n = 0, i, added, bad = 0;

	if (!bdev) {
		printk(VLK_ERR "Can not copy chunk without block device!\n", VLK_TAG);
		goto out_copy_error;
	}
	q = bdev_get_queue(bdev);
	if (!q) {
		printk(VLK_ERR "Can not copy chunk without request queue!\n", VLK_TAG);
		goto out_copy_error;
	}

	cc = alloc_cow_chunk();
	if (!cc) {
		printk(VLK_ERR "Could not allocate cow chunk!\n", VLK_TAG);
		printk(VLK_ERR "could not copy chunk %llu.\n", VLK_TAG,
		       (unsigned long long)chunk);
		invalidate_session(cs, "OUT OF MEMORY");
		return NULL;
	}
	set_chunk_pos(cs, cc, chunk);
	ic->cc = cc;

	while (placed < cs->chunk_size) {
		if (!fc) {
			if (n == COPY_BIO_PAGES) {
				/* a queue taking not one page per bio is refused below */
				goto out_no_page_slot;
			}
			bio = alloc_bio(COPY_BIO_PAGES);
			if (!bio) {
				printk(VLK_ERR "Could not allocate copy bio!\n", VLK_TAG);
				goto out_nomem;
			}
			fc = alloc_file_copy(cs);
			if (!fc) {
				printk(VLK_ERR "Could not allocate file copy!\n", VLK_TAG);
				bio_put(bio);
				goto out_nomem;
			}
			init_copy_bio(bio, bdev, fc, chunk, cs->chunk_size, placed,
				      cs->part.start_sect, cs->sector_shift);
			init_fc(fc, cc, bio, cs->chunk_size, cs->part.start_sect,
				cs->sector_shift, fc_copy_end_io, 1);
			list_add_tail(&fc->fc_list, &ic->fc_list_head);
			n++;
		}
		if (!page) {
			page = get_copy_page();
			if (!page)
				goto out_nomem;
		}
		added = fc_add_page(fc, page);
		if (added) {
			placed += added;
			page = NULL;
		} else if (!fc->bio->bi_vcnt) {
			goto out_no_page_slot;
		} else {
			fc = NULL;
		}
	}

	i = 0;
	list_for_each_entry(f, &ic->fc_list_head, fc_list)
		read_size[i++] = submit_copy_read(cs, f, q, savedMRF, rb);
	/* we wait for these reads: a plugged origin queue must not hold them */
	blk_unplug(q);

	/* every read must be over before any transfer can be let go */
	i = 0;
	list_for_each_entry(f, &ic->fc_list_head, fc_list) {
		wait_for_completion(&f->event);
		first = ((sector_t)f->disk_start >> cs->sector_shift) +
			cs->part.start_sect;
		if (!bio_flagged(f->bio, BIO_UPTODATE)) {
			bad = 1;
		} else {
			f->bio->bi_size = read_size[i];
			cache_pages(rb, f->bio, first);
		}
		f->bio->bi_size = f->saved_size;
		f->bio->bi_sector = first;
		i++;
	}
	if (bad) {
		printk(VLK_ERR "could not copy chunk %llu.\n", VLK_TAG,
		       (unsigned long long)chunk);
		/* failed before the old contents go, so nobody finds them gone on a sound session */
		invalidate_session(cs, "COPY CHUNK ERROR");
		release_copy(cs, ic);
		return NULL;
	}

	if (merge_bio) {
		added = io_on_if_chunk(cs, ic, cc, merge_bio, 1);
		if (copied)
			*copied += (unsigned int)added;
	}

	atomic_inc(&ic->count);
	submit_ic_file_io(ic, cs);
	return cc;

out_no_page_slot:
	printk(VLK_ERR "copy bio takes no page!\n", VLK_TAG);
	invalidate_session(cs, "COPY CHUNK ERROR");
	if (page)
		free_copy_page(page);
	release_copy(cs, ic);
	printk(VLK_ERR "could not copy chunk %llu.\n", VLK_TAG,
	       (unsigned long long)chunk);
	return NULL;
out_copy_error:
	invalidate_session(cs, "COPY CHUNK ERROR");
	printk(VLK_ERR "could not copy chunk %llu.\n", VLK_TAG,
	       (unsigned long long)chunk);
	return NULL;

out_nomem:
	printk(VLK_ERR "could not copy chunk %llu.\n", VLK_TAG,
	       (unsigned long long)chunk);
	invalidate_session(cs, "OUT OF MEMORY");
	if (page)
		free_copy_page(page);
	release_copy(cs, ic);
	return NULL;
}
