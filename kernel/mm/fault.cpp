// Allocation fault rules.
#include "kernel/mm/fault.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel/ksim.h"

namespace ksim {

// Decides which allocations fail on purpose, from a list of rules kept under fault_lock.
// fail_alloc and its shorthands add rules, and fault_should_fail runs an allocation past the whole
// list, counting matches and hits. This counter mirrors the number of rules so that fault_check
// can skip the lock when there are none.
int fault_rules_active;

namespace {

struct active_rule {
	int id;
	fault_rule rule;
	std::string name;	// owned copy of rule.name
	unsigned long matches;
	unsigned long hits;
};

std::mutex fault_lock;
std::vector<active_rule> rules;
int next_id = 1;

void __update_active()
{
	// Called with fault_lock held. Relaxed order will do, as the rules themselves are read under
	// the lock.
	__atomic_store_n(&fault_rules_active, (int)rules.size(), __ATOMIC_RELAXED);
}

bool __matches(const active_rule &r, const alloc_site &s)
{
	if (!(r.rule.kinds & s.kind))
		return false;
	if (s.size < r.rule.min_size || s.size > r.rule.max_size)
		return false;
	// rule.name only tells whether a name was asked for. The caller's text may be gone by now, so
	// the owned copy is compared.
	if (r.rule.name && (!s.name || r.name != s.name))
		return false;
	if (r.rule.pred && !r.rule.pred(s))
		return false;
	return true;
}

} // namespace

int fail_alloc(const fault_rule &rule)
{
	std::lock_guard<std::mutex> g(fault_lock);
	active_rule r{next_id++, rule, rule.name ? rule.name : "", 0, 0};
	// Matches count from 1, so a once rule with nth 0 would never fire.
	if (r.rule.nth == 0)
		r.rule.nth = 1;
	rules.push_back(std::move(r));
	__update_active();
	return rules.back().id;
}

int fail_kind(unsigned kinds, bool once)
{
	fault_rule r;
	r.kinds = kinds;
	r.once = once;
	return fail_alloc(r);
}

int fail_nth(unsigned kinds, unsigned long nth, bool once)
{
	fault_rule r;
	r.kinds = kinds;
	r.nth = nth;
	r.once = once;
	return fail_alloc(r);
}

int fail_size(unsigned kinds, size_t size, bool once)
{
	fault_rule r;
	r.kinds = kinds;
	r.min_size = r.max_size = size;
	r.once = once;
	return fail_alloc(r);
}

int fail_cache(const char *name, bool once)
{
	fault_rule r;
	r.kinds = FAULT_SLAB;
	r.name = name;
	r.once = once;
	return fail_alloc(r);
}

int fail_cache_create(const char *name, bool once)
{
	fault_rule r;
	r.kinds = FAULT_SLAB_CREATE;
	r.name = name;
	r.once = once;
	return fail_alloc(r);
}

int fail_when(std::function<bool(const alloc_site &)> pred, bool once)
{
	fault_rule r;
	r.pred = std::move(pred);
	r.once = once;
	return fail_alloc(r);
}

void fault_remove(int id)
{
	std::lock_guard<std::mutex> g(fault_lock);
	for (auto it = rules.begin(); it != rules.end(); ++it)
		if (it->id == id) {
			rules.erase(it);
			break;
		}
	__update_active();
}

void fault_clear()
{
	std::lock_guard<std::mutex> g(fault_lock);
	// next_id runs on, so an old id does not come to mean a newer rule.
	rules.clear();
	__update_active();
}

unsigned long fault_hits(int id)
{
	std::lock_guard<std::mutex> g(fault_lock);
	for (const active_rule &r : rules)
		if (r.id == id)
			return r.hits;
	// An unknown or removed id reads the same as a rule that never fired.
	return 0;
}

unsigned long fault_matches(int id)
{
	std::lock_guard<std::mutex> g(fault_lock);
	for (const active_rule &r : rules)
		if (r.id == id)
			return r.matches;
	return 0;
}

// Every rule counts the allocation it matches, also when another rule
// already made it fail, so that "the nth one" means the same for each.
// Predicates run under fault_lock and must not allocate.
bool fault_should_fail(const alloc_site &site)
{
	bool fail = false;
	std::lock_guard<std::mutex> g(fault_lock);
	for (active_rule &r : rules) {
		if (!__matches(r, site))
			continue;
		unsigned long n = ++r.matches;
		// With nth 3, a once rule fails match 3 alone, and otherwise 3, 4, 5 and so on fail. A
		// spent once rule stays listed, so its counts can still be read.
		if (r.rule.once ? n == r.rule.nth : n >= r.rule.nth) {
			r.hits++;
			fail = true;
		}
	}
	return fail;
}

static int fault_registrar = (on_shutdown(fault_clear), 0);

} // namespace ksim
