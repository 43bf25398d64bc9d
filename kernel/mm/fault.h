// Fault injection for memory: make chosen allocations fail.
//
//   ksim::fail_alloc({.kinds = ksim::FAULT_SLAB, .name = "mox_fc_cache"});
//   ksim::fail_alloc({.kinds = ksim::FAULT_PAGE, .nth = 10, .once = true});
//   ksim::fail_alloc({.kinds = ksim::FAULT_KMALLOC, .min_size = 248, .max_size = 248});
//   ksim::fail_alloc({.pred = [](const ksim::alloc_site &s) { return s.gfp == GFP_NOIO; }});
//
// A rule counts the allocations it matches; the nth one fails, and with
// once = false every later match fails too. Rules are cleared at shutdown.
#pragma once

#include <stddef.h>

#include <functional>

#include "kernel/debug/stack.h"
#include "kernel/mm/gfp.h"

struct module;

namespace ksim {

enum fault_kind : unsigned {
	FAULT_KMALLOC = 1u << 0,	// kmalloc, kzalloc, kcalloc, kstrdup
	FAULT_VMALLOC = 1u << 1,
	FAULT_PAGE = 1u << 2,		// alloc_page(s), __get_free_pages
	FAULT_SLAB = 1u << 3,		// kmem_cache_alloc; name = cache name
	FAULT_SLAB_CREATE = 1u << 4,	// kmem_cache_create; name = cache name
	FAULT_MEMPOOL = 1u << 5,	// mempool_alloc fails outright, reserve or not
	FAULT_MEMPOOL_CREATE = 1u << 6,	// mempool_create
	FAULT_BIO = 1u << 7,		// for the block layer's bio_alloc
	FAULT_ALL = ~0u,
};

// What is being allocated, as a rule sees it.
struct alloc_site {
	unsigned kind;		// one fault_kind bit
	size_t size;		// bytes (pages: PAGE_SIZE << order; mempool: element count at create)
	const char *name;	// cache name for slab kinds, else null
	gfp_t gfp;
	struct module *owner;
};

struct fault_rule {
	unsigned kinds = FAULT_ALL;	// any of these kinds
	size_t min_size = 0;		// size range matched, inclusive
	size_t max_size = ~(size_t)0;
	const char *name = nullptr;	// exact name, null: any (copied)
	unsigned long nth = 1;		// the nth match fails (1: the next one)
	bool once = false;		// false: the nth and every later match
	std::function<bool(const alloc_site &)> pred;	// extra condition
};

// Adds a rule; returns its id (> 0).
int fail_alloc(const fault_rule &rule);
// Shorthands.
int fail_kind(unsigned kinds, bool once = false);
int fail_nth(unsigned kinds, unsigned long nth, bool once = true);
int fail_size(unsigned kinds, size_t size, bool once = false);
int fail_cache(const char *name, bool once = false);		// kmem_cache_alloc from it
int fail_cache_create(const char *name, bool once = false);	// creating it
int fail_when(std::function<bool(const alloc_site &)> pred, bool once = false);

void fault_remove(int id);
void fault_clear();
// Allocations a rule made fail so far, and allocations it matched.
unsigned long fault_hits(int id);
unsigned long fault_matches(int id);

// Memory pressure, as when the kernel is short of free pages: from now on
// a fraction rate (0..1) of the allocations that may not start I/O
// (GFP_ATOMIC, GFP_NOIO: kmalloc, cache objects, pages; bios only without
// __GFP_WAIT, which the kernel's bio pool otherwise waits out) fail, chosen
// by a sequence that seed fixes. Sleeping allocations with __GFP_IO still
// succeed. Rate 0 ends it; shutdown too.
void set_memory_pressure(double rate, unsigned long seed = 1);
// Allocations failed by pressure since boot.
unsigned long memory_pressure_failures();

// Checked by every allocation entry point; cheap while no rule exists.
bool fault_should_fail(const alloc_site &site);
extern int fault_rules_active;
extern unsigned int memory_pressure_threshold; // rate in units of 2^-32
static inline bool fault_check(unsigned kind, size_t size, const char *name, gfp_t gfp,
			       struct module *owner)
{
	stack_sample();
	if (__builtin_expect(__atomic_load_n(&fault_rules_active, __ATOMIC_RELAXED) == 0 &&
				     __atomic_load_n(&memory_pressure_threshold, __ATOMIC_RELAXED) == 0,
			     1))
		return false;
	return fault_should_fail(alloc_site{kind, size, name, gfp, owner});
}

} // namespace ksim
