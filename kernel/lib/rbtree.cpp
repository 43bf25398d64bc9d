// Red-black tree balancing: every path from a node to its leaves carries the
// same number of black nodes, and a red node has no red child.
#include "kernel/lib/rbtree.h"

// Keeps a red-black tree balanced through inserts and deletes, and steps through it in order.
// Insertion recolours upward from a red leaf, deletion repairs a missing black, and both finish
// with a few rotations that relink nodes in place. Nodes live inside the caller's records, so
// nothing here allocates or locks, and callers must serialise changes themselves. An empty child
// counts as black.
static inline void set_black(struct rb_node *n) { n->rb_parent_color |= RB_BLACK; }
static inline void set_red(struct rb_node *n) { n->rb_parent_color &= ~1UL; }
static inline bool is_black(const struct rb_node *n) { return !n || rb_is_black(n); }

// Puts child where node was below parent (or at the root).
static void change_child(struct rb_node *node, struct rb_node *child, struct rb_node *parent, struct rb_root *root)
{
	if (!parent)
		root->rb_node = child;
	else if (parent->rb_left == node)
		parent->rb_left = child;
	else
		parent->rb_right = child;
}

// x must have a right child y, which rises into x's place. y's old left subtree sorts between the
// two, so it moves to x's right. Colours stay with their nodes.
static void rotate_left(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_right;
	struct rb_node *parent = rb_parent(x);

	x->rb_right = y->rb_left;
	if (y->rb_left)
		rb_set_parent(y->rb_left, x);
	rb_set_parent(y, parent);
	change_child(x, y, parent, root);
	y->rb_left = x;
	rb_set_parent(x, y);
}

static void rotate_right(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_left;
	struct rb_node *parent = rb_parent(x);

	x->rb_left = y->rb_right;
	if (y->rb_right)
		rb_set_parent(y->rb_right, x);
	rb_set_parent(y, parent);
	change_child(x, y, parent, root);
	y->rb_right = x;
	rb_set_parent(x, y);
}

// node must be linked red, as rb_link_node leaves it. That adds no black to any path, so only the
// rule against a red child of a red parent can break.
void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *parent, *gparent;

	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		gparent = rb_parent(parent); // a red node is never the root
		if (parent == gparent->rb_left) {
			struct rb_node *uncle = gparent->rb_right;

			// With a red uncle the grandparent's black moves down to both children. Counts stay
			// equal, but the grandparent is now red and may clash with its own parent.
			if (uncle && rb_is_red(uncle)) {
				set_black(uncle);
				set_black(parent);
				set_red(gparent);
				node = gparent;
				continue;
			}
			// An inner child is first turned into an outer one. For gparent 30, parent 10 and node
			// 20 this gives 30, 20, 10, and the next rotation puts 20 on top.
			if (parent->rb_right == node) {
				rotate_left(parent, root);
				node = parent;
				parent = rb_parent(node);
			}
			set_black(parent);
			set_red(gparent);
			rotate_right(gparent, root);
		} else {
			struct rb_node *uncle = gparent->rb_left;

			if (uncle && rb_is_red(uncle)) {
				set_black(uncle);
				set_black(parent);
				set_red(gparent);
				node = gparent;
				continue;
			}
			if (parent->rb_left == node) {
				rotate_right(parent, root);
				node = parent;
				parent = rb_parent(node);
			}
			set_black(parent);
			set_red(gparent);
			rotate_left(gparent, root);
		}
	}
	// The root may be red by now, or be a first node that arrived red. Blackening it adds one to
	// every path alike.
	set_black(root->rb_node);
}

// node (possibly empty) below parent lacks one black on its paths.
static void erase_fixup(struct rb_node *node, struct rb_node *parent, struct rb_root *root)
{
	struct rb_node *sib;

	// A red node makes up the shortage by turning black, and at the root all paths share it, so
	// either ends the loop.
	while (node != root->rb_node && is_black(node)) {
		if (parent->rb_left == node) {
			sib = parent->rb_right;
			// The sibling's side holds more blacks than node's, so sib is never empty. A red one
			// is rotated above parent, which leaves a black sibling for the cases below.
			if (rb_is_red(sib)) {
				set_black(sib);
				set_red(parent);
				rotate_left(parent, root);
				sib = parent->rb_right;
			}
			// Reddening sib makes both sides equally short, so the shortage moves up to parent.
			if (is_black(sib->rb_left) && is_black(sib->rb_right)) {
				set_red(sib);
				node = parent;
				parent = rb_parent(node);
			} else {
				// The last rotation needs a red child on sib's far side, so a red near child is
				// rotated there first.
				if (is_black(sib->rb_right)) {
					set_black(sib->rb_left);
					set_red(sib);
					rotate_right(sib, root);
					sib = parent->rb_right;
				}
				// sib takes over parent's colour and place. node's side gains a black and the
				// other paths keep their count, so setting node to the root finishes the repair.
				rb_set_color(sib, rb_color(parent));
				set_black(parent);
				set_black(sib->rb_right);
				rotate_left(parent, root);
				node = root->rb_node;
				break;
			}
		} else {
			sib = parent->rb_left;
			if (rb_is_red(sib)) {
				set_black(sib);
				set_red(parent);
				rotate_right(parent, root);
				sib = parent->rb_left;
			}
			if (is_black(sib->rb_left) && is_black(sib->rb_right)) {
				set_red(sib);
				node = parent;
				parent = rb_parent(node);
			} else {
				if (is_black(sib->rb_left)) {
					set_black(sib->rb_right);
					set_red(sib);
					rotate_left(sib, root);
					sib = parent->rb_left;
				}
				rb_set_color(sib, rb_color(parent));
				set_black(parent);
				set_black(sib->rb_left);
				rotate_right(parent, root);
				node = root->rb_node;
				break;
			}
		}
	}
	if (node)
		set_black(node);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *child, *parent;
	int color;

	if (node->rb_left && node->rb_right) {
		// The successor takes node's place and colour.
		struct rb_node *succ = node->rb_right;

		while (succ->rb_left)
			succ = succ->rb_left;
		child = succ->rb_right;
		parent = rb_parent(succ);
		// The successor is repainted in node's colour, so the colour lost from the tree is the
		// successor's own.
		color = rb_color(succ);
		// A successor directly below node keeps its right subtree, and any shortage then lies
		// below the successor itself.
		if (parent == node) {
			parent = succ;
		} else {
			if (child)
				rb_set_parent(child, parent);
			parent->rb_left = child;
			succ->rb_right = node->rb_right;
			rb_set_parent(node->rb_right, succ);
		}
		succ->rb_parent_color = node->rb_parent_color;
		succ->rb_left = node->rb_left;
		rb_set_parent(node->rb_left, succ);
		change_child(node, succ, rb_parent(node), root);
	} else {
		child = node->rb_left ? node->rb_left : node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);
		if (child)
			rb_set_parent(child, parent);
		change_child(node, child, parent, root);
	}
	// Losing a red node changes no black count. child may be empty, which is why parent is passed
	// separately.
	if (color == RB_BLACK)
		erase_fixup(child, parent, root);
}

// Nothing is compared or rebalanced, so replacement must sort exactly where victim did. victim
// keeps its old links.
void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	change_child(victim, replacement, parent, root);
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, replacement);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, replacement);
	*replacement = *victim;
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return (struct rb_node *)node;
	}
	// Ancestors reached from their right child sort earlier, so climb past them. From the last
	// node the climb runs off the root and gives null.
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return (struct rb_node *)node;
	}
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}
