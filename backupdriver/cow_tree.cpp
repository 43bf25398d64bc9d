/*
 * cow_tree.cpp - page trees: nodes keyed by absolute disk sector, each with
 * a private page (a request's copies share what they read) or without.
 */
#include "backupdriver/cow_tree.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_cache.h"

#include "kernel/mm/page.h"

struct rb_cache *alloc_rb_cache(void)
{
	return (struct rb_cache *)alloc_common(rb_cache, sizeof(struct rb_cache));
}

void put_rb_cache(struct rb_cache *rbc)
{
	free_common(rb_cache, rbc);
}

struct page *rb_search(struct rb_root *root, sector_t n)
{
	struct rb_node *node = root->rb_node;
	struct rb_cache *rbc;

	while (node) {
		rbc = rb_entry(node, struct rb_cache, node);
		if (rbc->n > n)
			node = node->rb_left;
		else if (rbc->n < n)
			node = node->rb_right;
		else
			return rbc->p;
	}
	return NULL;
}

void rb_insert(struct rb_root *root, struct rb_cache *rbc)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = NULL;
	struct rb_cache *cur;

	while (*link) {
		parent = *link;
		cur = rb_entry(parent, struct rb_cache, node);
		if (cur->n > rbc->n)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&rbc->node, parent, link);
	rb_insert_color(&rbc->node, root);
}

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
