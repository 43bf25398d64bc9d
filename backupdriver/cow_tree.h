/*
 * cow_tree.h - page trees: the copies of one request share the pages they
 * read through one; a session keeps two (cow_session's page_tree and
 * block_tree).
 */
#ifndef VLK_COW_TREE_H
#define VLK_COW_TREE_H

#include "kernel/types.h"
#include "kernel/lib/rbtree.h"

struct page;

/* a node of a page tree (rb_cache) */
struct rb_cache {
	struct rb_node node;
	sector_t n;			/* absolute disk sector of the page */
	struct page *p;			/* private copy of those 4096 bytes */
};

struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *rbc);

/* the page of the node keyed n, or none */
struct page *rb_search(struct rb_root *root, sector_t n);
void rb_insert(struct rb_root *root, struct rb_cache *rbc);
/* empty a page tree: nodes and their pages */
void rb_free_node_and_page(struct rb_root *root);
/* empty a tree of nodes without pages of their own */
void rb_free_node(struct rb_root *root);

#endif /* VLK_COW_TREE_H */
