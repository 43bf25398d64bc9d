/*
 * Chunk arithmetic and chunk tables.
 *
 * Both tables are plain hash tables of intrusive lists with a fixed number
 * of buckets. Records are made on the origin write path, so they come from
 * GFP_NOIO: sleeping is fine, recursing into block I/O is not.
 */
#include "backupdriver/chunk.h"
#include "backupdriver/session.h"

#include "kernel/errno.h"
#include "kernel/lib/string.h"
#include "kernel/mm/slab.h"
#include "kernel/mm/vmalloc.h"
#include "kernel/sync/spinlock.h"

sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask,
		   sector_t chunk_shift, sector_t sector)
{
	return ((sector << sector_shift) & ~chunk_mask) >> chunk_shift;
}

u32 chunk_hash(struct chunk_table *t, sector_t chunk)
{
	return (u32)(chunk & t->hash_mask);
}

u32 down_to_power_of_2(u32 n)
{
	while (n & (n - 1))
		n &= n - 1;
	return n;
}

void *alloc_table(unsigned long n, unsigned long size)
{
	void *p = vmalloc(n * size);

	if (p)
		memset(p, 0, n * size);
	return p;
}

int init_chunk_table(struct chunk_table *t, u32 size)
{
	u32 i;

	t->hash_mask = size - 1;
	t->table = (struct list_head *)alloc_table(size, sizeof(struct list_head));
	if (!t->table)
		return -ENOMEM;
	for (i = 0; i < size; i++)
		INIT_LIST_HEAD(&t->table[i]);
	return 0;
}

void free_cow_chunk(struct cow_chunk *cc)
{
	kfree(cc);
}

void free_if_chunk(struct if_chunk *ic)
{
	kfree(ic);
}

/* Only at session release: nothing can reach the table any more. */
void put_cow_chunk_table(struct chunk_table *t)
{
	struct cow_chunk *cc, *tmp;
	u32 i;

	if (!t || !t->table)
		return;
	for (i = 0; i <= t->hash_mask; i++) {
		list_for_each_entry_safe(cc, tmp, &t->table[i], list) {
			list_del(&cc->list);
			free_cow_chunk(cc);
		}
	}
	vfree(t->table);
	t->table = NULL;
}

/* Only at session release; records go whatever their count. */
void put_cow_if_table(struct chunk_table *t)
{
	struct if_chunk *ic, *tmp;
	u32 i;

	if (!t || !t->table)
		return;
	for (i = 0; i <= t->hash_mask; i++) {
		list_for_each_entry_safe(ic, tmp, &t->table[i], list) {
			list_del(&ic->list);
			free_if_chunk(ic);
		}
	}
	vfree(t->table);
	t->table = NULL;
}

struct cow_chunk *get_cow_chunk(struct chunk_table *t, sector_t chunk)
{
	struct cow_chunk *cc;

	if (!t || !t->table)
		return NULL;
	list_for_each_entry(cc, &t->table[chunk_hash(t, chunk)], list) {
		if (cc->old_chunk == chunk)
			return cc;
	}
	return NULL;
}

void add_cow_chunk(struct chunk_table *t, struct cow_chunk *cc)
{
	list_add(&cc->list, &t->table[chunk_hash(t, cc->old_chunk)]);
}

struct if_chunk *get_if_chunk(struct chunk_table *t, sector_t chunk)
{
	struct if_chunk *ic;

	if (!t || !t->table)
		return NULL;
	list_for_each_entry(ic, &t->table[chunk_hash(t, chunk)], list) {
		if (ic->chunk == chunk)
			return ic;
	}
	return NULL;
}

void add_if_chunk(struct chunk_table *t, struct if_chunk *ic)
{
	list_add(&ic->list, &t->table[chunk_hash(t, ic->chunk)]);
}

struct cow_chunk *alloc_cow_chunk(void)
{
	struct cow_chunk *cc;

	cc = (struct cow_chunk *)kzalloc(sizeof(*cc), GFP_NOIO);
	if (!cc)
		return NULL;
	INIT_LIST_HEAD(&cc->list);
	cc->thread = -1;
	return cc;
}

/* Both gates start closed: whoever made the record opens them after the copy. */
struct if_chunk *alloc_if_chunk(sector_t chunk)
{
	struct if_chunk *ic;

	ic = (struct if_chunk *)kzalloc(sizeof(*ic), GFP_NOIO);
	if (!ic)
		return NULL;
	INIT_LIST_HEAD(&ic->list);
	ic->chunk = chunk;
	atomic_set(&ic->count, 0);
	ic->cc = NULL;
	sema_init(&ic->real_lock, 0);
	sema_init(&ic->virt_lock, 0);
	INIT_LIST_HEAD(&ic->fc_list_head);
	INIT_LIST_HEAD(&ic->submit_list);
	atomic_set(&ic->processed, 0);
	ic->anon = 0;
	ic->created = IC_CREATED_NONE;
	ic->real_free = 0;
	ic->real_thread_free = 0;
	return ic;
}

/* Snapshot io on a preserved chunk: nobody waits on its gates. */
struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc)
{
	struct if_chunk *ic;

	ic = alloc_if_chunk(cc->old_chunk);
	if (!ic)
		return NULL;
	up(&ic->real_lock);
	up(&ic->virt_lock);
	ic->cc = cc;
	ic->anon = 1;
	atomic_set(&ic->count, 1);
	return ic;
}

struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk)
{
	struct if_chunk *ic;
	unsigned long flags;

	spin_lock_irqsave(&cs->if_lock, flags);
	ic = get_if_chunk(&cs->if_table, chunk);
	if (ic)
		atomic_inc(&ic->count);
	spin_unlock_irqrestore(&cs->if_lock, flags);
	return ic;
}

void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->if_lock, flags);
	atomic_inc(&ic->count);
	add_if_chunk(&cs->if_table, ic);
	spin_unlock_irqrestore(&cs->if_lock, flags);
}

void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic)
{
	unsigned long flags;
	int last;

	spin_lock_irqsave(&cs->if_lock, flags);
	last = atomic_dec_and_test(&ic->count);
	if (last && !ic->anon)
		list_del(&ic->list);
	spin_unlock_irqrestore(&cs->if_lock, flags);

	/* unlinked: no lookup can find it any more */
	if (last)
		free_if_chunk(ic);
}

void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk)
{
	unsigned long flags;

	spin_lock_irqsave(&cs->pos_lock, flags);
	cc->old_chunk = chunk;
	cc->new_chunk = cs->pos;
	cs->pos++;
	spin_unlock_irqrestore(&cs->pos_lock, flags);
}
