// Owner bookkeeping shared by the module and memory model (not API).
#pragma once

#include <string>
#include <vector>

#include "kernel/module/owner.h"
#include "kernel/sync/raw_lock.h"

namespace ksim {

// Guards every owner list. Held for a few pointer moves, so it spins
// rather than sleeping on the host.
struct owner_spinlock {
	int l = 0;
	void lock() { raw_lock(&l); }
	void unlock() { raw_unlock(&l); }
};
extern owner_spinlock owner_lock;
extern struct module orphan_module;

struct owned_desc {
	const char *kind;
	std::string name;
	size_t size;
};

// Hands every record m owns to orphan_module and describes them.
std::vector<owned_desc> owner_take_all(struct module *m);
long owner_count(const struct module *m);
// Objects m owns and their bytes.
void owner_usage(const struct module *m, long *objects, unsigned long long *bytes);

} // namespace ksim
