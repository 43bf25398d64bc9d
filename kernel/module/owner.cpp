// Owner lists. One short lock guards every list: only module allocations
// take it, and its critical sections are a few pointer moves.
#include "kernel/module/owner.h"

#include "kernel/host/sync.h"
#include "kernel/module/module.h"
#include "kernel/module/owner_internal.h"

namespace ksim {

owner_spinlock owner_lock;

// Records of modules that were removed with them still allocated: reported
// once, then kept here (reachable, unfreed) until something frees them.
struct module orphan_module = {"(removed)", nullptr, nullptr, MODULE_STATE_UNLOADED, 0,
			       nullptr, nullptr, nullptr, nullptr, nullptr};

static thread_local struct module *tls_owner;

static void __owner_link(owned *o, struct module *m)
{
	o->next = m->ksim_owned;
	if (o->next)
		o->next->pprev = &o->next;
	o->pprev = &m->ksim_owned;
	m->ksim_owned = o;
	__atomic_store_n(&o->owner, m, __ATOMIC_RELAXED);
}

static void __owner_unlink(owned *o)
{
	*o->pprev = o->next;
	if (o->next)
		o->next->pprev = o->pprev;
	o->next = nullptr;
	o->pprev = nullptr;
}

void owner_add(owned *o, struct module *owner, const char *kind, size_t size, const char *name)
{
	o->kind = kind;
	o->name = name;
	o->size = size;
	o->next = nullptr;
	o->pprev = nullptr;
	if (!owner) {
		o->owner = nullptr;
		return;
	}
	host::lock_guard<owner_spinlock> g(owner_lock);
	__owner_link(o, owner);
}

void owner_del(owned *o)
{
	// A record's owner only ever changes from one module to another
	// (removal hands leftovers to orphan_module), never from or to none.
	if (!__atomic_load_n(&o->owner, __ATOMIC_RELAXED))
		return;
	host::lock_guard<owner_spinlock> g(owner_lock);
	if (o->pprev)
		__owner_unlink(o);
	__atomic_store_n(&o->owner, (struct module *)nullptr, __ATOMIC_RELAXED);
}

std::vector<owned_desc> owner_take_all(struct module *m)
{
	std::vector<owned_desc> out;
	host::lock_guard<owner_spinlock> g(owner_lock);
	while (owned *o = m->ksim_owned) {
		out.push_back({o->kind, o->name ? o->name : "", o->size});
		__owner_unlink(o);
		__owner_link(o, &orphan_module);
	}
	return out;
}

long owner_count(const struct module *m)
{
	long n = 0;
	host::lock_guard<owner_spinlock> g(owner_lock);
	for (owned *o = m->ksim_owned; o; o = o->next)
		n++;
	return n;
}

void owner_usage(const struct module *m, long *objects, unsigned long long *bytes)
{
	long n = 0;
	unsigned long long b = 0;
	std::lock_guard<owner_spinlock> g(owner_lock);
	for (owned *o = m->ksim_owned; o; o = o->next) {
		n++;
		b += o->size;
	}
	*objects = n;
	*bytes = b;
}

struct module *default_owner()
{
	return tls_owner;
}

owner_scope::owner_scope(struct module *m) : saved_(tls_owner)
{
	tls_owner = m;
}

owner_scope::~owner_scope()
{
	tls_owner = saved_;
}

} // namespace ksim
