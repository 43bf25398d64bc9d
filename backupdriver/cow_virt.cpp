/*
 * cow_virt.cpp - request function of the snapshot devices.
 *
 * The snapshot device request path is not built yet: until it is, every
 * bio that reaches a vlk device fails, so nothing is read from the wrong
 * place and no write is taken.
 */
#include "backupdriver/cow.h"

#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"

int virt_request(struct request_queue *q, struct bio *bio)
{
	(void)q;
	bio_endio(bio, bio->bi_size, -EIO);
	return 0;
}
