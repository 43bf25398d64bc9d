/*
 * Chunk arithmetic and the two per-session chunk tables: chunks already
 * preserved in the cow file (cow_chunk) and chunks in flight (if_chunk).
 */
#ifndef VLK_CHUNK_H
#define VLK_CHUNK_H

#include "kernel/types.h"
#include "kernel/lib/list.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/semaphore.h"

struct cow_session;

/* 64 KiB chunks: 128 sectors, 16 pages */
#define COW_CHUNK_SIZE		65536
#define COW_CHUNK_MASK		(COW_CHUNK_SIZE - 1)
#define COW_CHUNK_SHIFT		16
#define COW_SECTOR_SHIFT	9
/* buckets per chunk table; fixed for the life of a session */
#define COW_HASH_SIZE		0x20000

/* who made an in-flight record (informational) */
#define IC_CREATED_NONE		(-1)
#define IC_CREATED_ORIGIN	1
#define IC_CREATED_VIRT		2

struct chunk_table {
	u32 hash_mask;			/* buckets - 1, buckets a power of two */
	struct list_head *table;	/* vmalloc'ed buckets, NULL when not set up */
	sector_t page_shift;		/* unused */
	sector_t page_mask;		/* unused */
};

/* a chunk preserved in the cow file of one worker */
struct cow_chunk {
	struct list_head list;		/* bucket link in chunk_table */
	int thread;			/* worker slot, -1 until dispatched */
	sector_t old_chunk;		/* chunk number on the origin (key) */
	sector_t new_chunk;		/* slot in the worker's cow file */
};

/* a chunk whose copy is under way or whose data is still in memory */
struct if_chunk {
	struct list_head list;		/* bucket link in if_table; unused if anon */
	sector_t chunk;			/* chunk number (key) */
	atomic_t count;			/* references; freed by the last put */
	struct cow_chunk *cc;		/* mapping, set when the copy starts */
	struct semaphore real_lock;	/* held from birth; origin writers wait */
	struct semaphore virt_lock;	/* held from birth; then worker vs snapshot io */
	struct list_head fc_list_head;	/* file_copy transfers, in chunk order */
	struct list_head submit_list;	/* link in a worker's io_list */
	atomic_t processed;		/* data is in the cow file */
	int anon;			/* 1: snapshot io record, never in if_table */
	int created;			/* IC_CREATED_* */
	int real_free;			/* origin path released its locks */
	int real_thread_free;		/* unused */
};

/* arithmetic */
sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask,
		   sector_t chunk_shift, sector_t sector);
u32 chunk_hash(struct chunk_table *t, sector_t chunk);
u32 down_to_power_of_2(u32 n);

/* tables */
void *alloc_table(unsigned long n, unsigned long size);
int init_chunk_table(struct chunk_table *t, u32 size);
void put_cow_chunk_table(struct chunk_table *t);
void put_cow_if_table(struct chunk_table *t);

/* caller holds chunk_lock */
struct cow_chunk *get_cow_chunk(struct chunk_table *t, sector_t chunk);
void add_cow_chunk(struct chunk_table *t, struct cow_chunk *cc);
/* caller holds if_lock; use the counted operations below */
struct if_chunk *get_if_chunk(struct chunk_table *t, sector_t chunk);
void add_if_chunk(struct chunk_table *t, struct if_chunk *ic);

/* records */
struct cow_chunk *alloc_cow_chunk(void);
void free_cow_chunk(struct cow_chunk *cc);
struct if_chunk *alloc_if_chunk(sector_t chunk);
struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc);
void free_if_chunk(struct if_chunk *ic);

/* counted in-flight access, each under if_lock */
struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk);
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic);
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic);

/* provisional cow file slot, under pos_lock */
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk);

#endif /* VLK_CHUNK_H */
