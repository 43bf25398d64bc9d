// Owner bookkeeping shared by the module and memory model (not API).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kernel/module/owner.h"

namespace ksim {

extern std::mutex owner_lock;
extern struct module orphan_module;

struct owned_desc {
	const char *kind;
	std::string name;
	size_t size;
};

// Hands every record m owns to orphan_module and describes them.
std::vector<owned_desc> owner_take_all(struct module *m);
long owner_count(const struct module *m);

} // namespace ksim
