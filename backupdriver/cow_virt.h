/*
 * cow_virt.h - the snapshot devices' request path: every bio sent to a
 * vlk<N> device, served from the in-flight pages, the cow file or the
 * origin.
 */
#ifndef VLK_COW_VIRT_H
#define VLK_COW_VIRT_H

#include "kernel/types.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"

struct block_device;
struct cow_session;
struct chunk_list;
struct file_copy;
struct rb_wl;

/* bio fields overwritten by a snapshot read sent to the origin (saved_cache) */
struct saved_info {
	unsigned int bi_size;
	sector_t bi_sector;
	void *bi_private;
	bio_end_io_t *bi_end_io;
	struct block_device *bi_bdev;	/* the snapshot block device */
	unsigned short bi_idx;
	struct cow_session *cs;		/* holds one session user */
	struct rb_wl *rbwl;		/* read registration, or none */
};

struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *si);

/* one snapshot device request, in the request function's frame */
struct handle_io {
	struct cow_session *cs;		/* behind the snapshot device */
	struct chunk_list *cl;		/* the piece being handled */
	struct block_device *bdev;	/* origin's whole disk */
	make_request_fn *mrf;		/* origin's function below our hook */
	struct bio *bio;		/* the piece's bio */
};

/* the snapshot devices' make_request function */
int virt_request(request_queue_t *q, struct bio *bio);
int __virt_request(request_queue_t *q, struct bio *bio);
/* caller holds session_work_lock; rw 0 read, 1 write */
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);
/* failed sessions only: 1 when the cache served the bio */
int cached_io(struct cow_session *cs, struct bio *bio, int rw);
/* completion of a snapshot read sent to the origin */
int vrt_bio_endIO(struct bio *bio, unsigned int size, int err);
void save_info(struct bio *bio, struct saved_info *si);
void restore_info(struct saved_info *si, struct bio *bio);

/*
 * One piece within one chunk: 0 or the bytes copied when the piece was
 * completed or handed on, -1 when neither (the caller completes it).
 */
int handle_virt_read(struct handle_io *hio);
int handle_virt_write(struct handle_io *hio);
/* file copy completion of a piece served from the cow file */
void virt_fc_end_io(struct file_copy *fc, int err);

#endif /* VLK_COW_VIRT_H */
