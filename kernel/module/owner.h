// Allocation owners: which module an object belongs to.
//
// Module code is compiled with MODULE and KSIM_MODULE=<name>; there
// THIS_MODULE names that module's struct module, elsewhere it is null.
// Allocation entry points are function-like macros that pass KSIM_OWNER
// along, so the model can tell rmmod what a module left behind. Other areas
// that hand out objects (bios, disks) embed a ksim::owned record and call
// owner_add/owner_del to get the same report.
#pragma once

#include <stddef.h>

struct module;

#define KSIM_CAT_(a, b) a##b
#define KSIM_CAT(a, b) KSIM_CAT_(a, b)
#define KSIM_UNIQUE(prefix) KSIM_CAT(prefix, __COUNTER__)

#if defined(MODULE) && defined(KSIM_MODULE)
#define KSIM_THIS_MODULE_OBJ KSIM_CAT(ksim_module_, KSIM_MODULE)
extern struct module KSIM_THIS_MODULE_OBJ;
#define THIS_MODULE (&KSIM_THIS_MODULE_OBJ)
#define KSIM_OWNER THIS_MODULE
#else
#define THIS_MODULE ((struct module *)0)
#define KSIM_OWNER ((struct module *)0)
#endif

namespace ksim {

// One tracked object. Embed it (or keep it beside the object); the model
// links it on its owner's list while the object lives.
struct owned {
	owned *next;
	owned **pprev;
	struct module *owner;	// null: not tracked
	const char *kind;	// "kmalloc", "vmalloc", "page", "slab", "mempool", "bio", ...
	const char *name;	// cache or pool name, or null
	size_t size;		// bytes
};

// Links o on owner's list (nothing happens for a null owner). kind and name
// must outlive the object (string literals, cache names).
void owner_add(owned *o, struct module *owner, const char *kind, size_t size,
	       const char *name = nullptr);
// Unlinks o; safe on a record that was never linked or whose module is gone.
void owner_del(owned *o);

// The owner plain (non-macro) allocation calls attribute to on this thread:
// null, except while a pool or cache calls back into the allocator on its
// owner's behalf.
struct module *default_owner();

// RAII: plain allocation calls on this thread are attributed to m meanwhile.
class owner_scope {
public:
	explicit owner_scope(struct module *m);
	~owner_scope();
	owner_scope(const owner_scope &) = delete;
	owner_scope &operator=(const owner_scope &) = delete;

private:
	struct module *saved_;
};

} // namespace ksim
