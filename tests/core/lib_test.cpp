// Lists, red-black trees and hashing.
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

#include "kernel/lib/hash.h"
#include "kernel/lib/list.h"
#include "kernel/lib/rbtree.h"

namespace {

// Checks the intrusive list, the red-black tree and hash_long() against results worked out in
// plain C++. One item holds both a list link and a tree node, so the same element type serves both
// containers. values() and in_order() flatten a container into a vector that the tests compare
// with the expected order, while insert() and check_subtree() give the tree tests their descent
// and their invariant check. Items have to stay in place while a list or tree points into them.
struct item {
	int value;
	struct list_head link;
	struct rb_node node;
};

std::vector<int> values(struct list_head *head)
{
	std::vector<int> out;
	struct item *it;
	list_for_each_entry(it, head, link)
		out.push_back(it->value);
	return out;
}

TEST(List, AddTailDelMoveSplice)
{
	LIST_HEAD(a);
	LIST_HEAD(b);
	item items[5];

	for (int i = 0; i < 5; i++) {
		items[i].value = i;
		list_add_tail(&items[i].link, i < 3 ? &a : &b);
	}
	EXPECT_EQ(values(&a), (std::vector<int>{ 0, 1, 2 }));
	list_add(&items[4].link, &a); // was on b: moved by hand
	// items[4] was never unlinked from b, so b still points at it; resetting b and adding items[3]
	// again rebuilds it as just 3.
	INIT_LIST_HEAD(&b);
	list_add(&items[3].link, &b);
	EXPECT_EQ(values(&a), (std::vector<int>{ 4, 0, 1, 2 }));

	list_del(&items[0].link);
	list_move_tail(&items[4].link, &a);
	EXPECT_EQ(values(&a), (std::vector<int>{ 1, 2, 4 }));
	EXPECT_EQ(list_first_entry(&a, struct item, link)->value, 1);

	// The spliced entries go in front of what b already holds, so 1, 2, 4 land before 3, and a is
	// left as a usable empty list.
	list_splice_init(&a, &b);
	EXPECT_TRUE(list_empty(&a));
	EXPECT_EQ(values(&b), (std::vector<int>{ 1, 2, 4, 3 }));

	// The init form points the removed link at itself, which is why list_empty() can be asked of
	// the entry afterwards.
	list_del_init(&items[2].link);
	EXPECT_TRUE(list_empty(&items[2].link));
	EXPECT_EQ(values(&b), (std::vector<int>{ 1, 4, 3 }));
}

TEST(List, SingularReplaceAndContinue)
{
	LIST_HEAD(head);
	LIST_HEAD(moved);
	item items[3];

	items[0].value = 0;
	list_add_tail(&items[0].link, &head);
	EXPECT_TRUE(list_is_singular(&head));
	for (int i = 1; i < 3; i++) {
		items[i].value = i;
		list_add_tail(&items[i].link, &head);
	}
	EXPECT_FALSE(list_is_singular(&head));

	struct item *pos = &items[0];
	std::vector<int> rest;
	list_for_each_entry_continue(pos, &head, link)
		rest.push_back(pos->value);
	EXPECT_EQ(rest, (std::vector<int>{ 1, 2 }));

	list_replace_init(&head, &moved);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_EQ(values(&moved), (std::vector<int>{ 0, 1, 2 }));
}

TEST(List, SafeWalkDeletesEveryEntry)
{
	LIST_HEAD(head);
	item items[4];
	struct item *pos, *n;
	int seen = 0;

	for (int i = 0; i < 4; i++) {
		items[i].value = i;
		list_add_tail(&items[i].link, &head);
	}
	// n is fetched before the body runs, so unlinking pos does not lose the way to the next entry.
	list_for_each_entry_safe(pos, n, &head, link) {
		EXPECT_EQ(pos->value, seen++);
		list_del(&pos->link);
	}
	EXPECT_EQ(seen, 4);
	EXPECT_TRUE(list_empty(&head));
}

// Black height of the subtree, or -1 when a rule is broken.
int check_subtree(struct rb_node *n, struct rb_node *parent)
{
	// An empty subtree has height 1, so a lone black node gives 2 and a valid tree, even an empty
	// one, stays above 0.
	if (!n)
		return 1;
	if (rb_parent(n) != parent)
		return -1;
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
		return -1;
	int l = check_subtree(n->rb_left, n);
	int r = check_subtree(n->rb_right, n);
	// The sign tests are needed because two broken children would both be -1 and so compare as
	// equal.
	if (l < 0 || r < 0 || l != r)
		return -1;
	return l + (rb_is_black(n) ? 1 : 0);
}

void insert(struct rb_root *root, item *it)
{
	// link points at the slot to fill, so an empty root and a missing child are handled by the
	// same write.
	struct rb_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		parent = *link;
		if (it->value < rb_entry(parent, struct item, node)->value)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	// The node must hang in its slot as a leaf before rb_insert_color() can recolour and rotate
	// around it.
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
}

std::vector<int> in_order(struct rb_root *root)
{
	std::vector<int> out;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		out.push_back(rb_entry(n, struct item, node)->value);
	return out;
}

TEST(RbTree, RandomInsertEraseKeepsOrderAndBalance)
{
	std::mt19937 rng(12345);
	std::vector<item> pool(2000);
	std::set<int> model;
	std::vector<item *> in_tree;
	struct rb_root root = RB_ROOT;

	// 7 and 2000 share no factor, so the values are 0 to 1999, each once; duplicates would
	// collapse in the set but not in the tree.
	for (size_t i = 0; i < pool.size(); i++)
		pool[i].value = (int)i * 7 % 2000;
	std::shuffle(pool.begin(), pool.end(), rng);

	for (size_t step = 0; step < pool.size(); step++) {
		insert(&root, &pool[step]);
		model.insert(pool[step].value);
		in_tree.push_back(&pool[step]);
		// Each third insert is followed by one random erase: 2000 steps make 666 erases and leave
		// 1334 nodes.
		if (step % 3 == 2) {
			size_t k = rng() % in_tree.size();
			rb_erase(&in_tree[k]->node, &root);
			model.erase(in_tree[k]->value);
			in_tree.erase(in_tree.begin() + (long)k);
		}
		if (step % 97 == 0) {
			ASSERT_GT(check_subtree(root.rb_node, nullptr), 0) << "after step " << step;
		}
	}
	ASSERT_GT(check_subtree(root.rb_node, nullptr), 0);
	EXPECT_EQ(in_order(&root), std::vector<int>(model.begin(), model.end()));
	ASSERT_NE(root.rb_node, nullptr);
	EXPECT_TRUE(rb_is_black(root.rb_node));

	while (!in_tree.empty()) {
		rb_erase(&in_tree.back()->node, &root);
		in_tree.pop_back();
	}
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(rb_first(&root), nullptr);
}

TEST(RbTree, PrevWalksBackwards)
{
	item items[10];
	struct rb_root root = RB_ROOT;

	for (int i = 0; i < 10; i++) {
		items[i].value = 9 - i;
		insert(&root, &items[i]);
	}
	int expect = 9;
	for (struct rb_node *n = rb_last(&root); n; n = rb_prev(n))
		EXPECT_EQ(rb_entry(n, struct item, node)->value, expect--);
	EXPECT_EQ(expect, -1);
}

TEST(Hash, GoldenRatioProductTopBits)
{
	struct row { unsigned long val; unsigned bits; };
	for (row r : { row{ 0, 17 }, row{ 1, 17 }, row{ 12345, 17 }, row{ ~0UL, 12 }, row{ 1UL << 40, 1 } }) {
		// The product wraps at 64 bits and its top bits are the hash: for 1UL << 40 and 1 bit, the
		// wrapped product starts with byte 0xfc, so the hash is 1.
		unsigned long long product = (unsigned long long)r.val * 0x9e37fffffffc0001ULL;
		EXPECT_EQ(hash_long(r.val, r.bits), product >> (64 - r.bits)) << r.val << "/" << r.bits;
		EXPECT_LT(hash_long(r.val, r.bits), 1UL << r.bits);
	}
	EXPECT_EQ(hash_long(1, 17), 0x9e37fffffffc0001ULL >> 47);
}

} // namespace
