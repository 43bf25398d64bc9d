/*
 * Chunk copy: the page trees.
 */
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

#include "kernel/lib/rbtree.h"
#include "kernel/mm/page.h"

/* Empty a page tree, freeing every node and its page. */
void rb_free_node_and_page(struct rb_root *root)
{
	struct rb_node *n;
	struct rb_cache *rbc;

	while ((n = rb_first(root))) {
		rbc = rb_entry(n, struct rb_cache, node);
		rb_erase(n, root);
		if (rbc->p)
			__free_page(rbc->p);
		put_rb_cache(rbc);
	}
}

/* Empty a tree whose nodes carry no pages of their own. */
void rb_free_node(struct rb_root *root)
{
	struct rb_node *n;
	struct rb_cache *rbc;

	while ((n = rb_first(root))) {
		rbc = rb_entry(n, struct rb_cache, node);
		rb_erase(n, root);
		put_rb_cache(rbc);
	}
}
