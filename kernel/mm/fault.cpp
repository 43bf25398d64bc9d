// Allocation fault rules.
#include "kernel/mm/fault.h"

#include <string.h>

#include <string>
#include <vector>

#include "kernel/host/sync.h"
#include "kernel/ksim.h"

namespace ksim {

// Decides whether an allocation should be made to fail, from explicit rules and from random memory
// pressure. The fail_* functions build a rule and hand it to fail_alloc, which returns an id for
// removing it or reading its counts. fault_should_fail draws for pressure first, then checks the
// site against each rule. The rules live under fault_lock; this count mirrors their number so that
// the lock can be skipped when there are none.
int fault_rules_active;

namespace {

struct active_rule {
	int id;
	fault_rule rule;
	std::string name;	// owned copy of rule.name
	unsigned long matches;
	unsigned long hits;
};

host::mutex fault_lock;
std::vector<active_rule> rules;
int next_id = 1;

// Called with fault_lock held after each change to the list.
void __update_active()
{
	__atomic_store_n(&fault_rules_active, (int)rules.size(), __ATOMIC_RELAXED);
}

bool __matches(const active_rule &r, const alloc_site &s)
{
	if (!(r.rule.kinds & s.kind))
		return false;
	if (s.size < r.rule.min_size || s.size > r.rule.max_size)
		return false;
	// rule.name only tells whether a name was given; the text compared is the owned copy, so the
	// caller's string need not outlive the call.
	if (r.rule.name && (!s.name || r.name != s.name))
		return false;
	// The predicate comes last, so it sees only sites that passed the other tests.
	if (r.rule.pred && !r.rule.pred(s))
		return false;
	return true;
}

} // namespace

int fail_alloc(const fault_rule &rule)
{
	host::lock_guard<host::mutex> g(fault_lock);
	// Ids keep counting up, also across fault_clear, so an old id doesn't come to mean a newer
	// rule.
	active_rule r{next_id++, rule, rule.name ? rule.name : "", 0, 0};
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
	// Both bounds are inclusive, so equal ones match exactly this size.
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
	host::lock_guard<host::mutex> g(fault_lock);
	for (auto it = rules.begin(); it != rules.end(); ++it)
		if (it->id == id) {
			rules.erase(it);
			break;
		}
	__update_active();
}

void fault_clear()
{
	host::lock_guard<host::mutex> g(fault_lock);
	rules.clear();
	__update_active();
}

unsigned long fault_hits(int id)
{
	host::lock_guard<host::mutex> g(fault_lock);
	for (const active_rule &r : rules)
		if (r.id == id)
			return r.hits;
	return 0;
}

unsigned long fault_matches(int id)
{
	host::lock_guard<host::mutex> g(fault_lock);
	for (const active_rule &r : rules)
		if (r.id == id)
			return r.matches;
	return 0;
}

unsigned int memory_pressure_threshold;

namespace {

unsigned long pressure_seed;
unsigned long pressure_draws;
unsigned long pressure_failures;

bool under_pressure(const alloc_site &site)
{
	unsigned int threshold = __atomic_load_n(&memory_pressure_threshold, __ATOMIC_RELAXED);
	bool atomic_kind = site.kind & (FAULT_KMALLOC | FAULT_SLAB | FAULT_PAGE);

	if (!threshold)
		return false;
	// Only two sorts of allocation are candidates: kmalloc, slab or page requests without
	// __GFP_IO, and bio requests without __GFP_WAIT. Others return before a draw is taken and so
	// don't shift the sequence.
	if (!(atomic_kind && !(site.gfp & __GFP_IO)) && !(site.kind == FAULT_BIO && !(site.gfp & __GFP_WAIT)))
		return false;
	// splitmix64 of the draw number: the same failures for the same order of draws
	unsigned long z = __atomic_fetch_add(&pressure_draws, 1, __ATOMIC_RELAXED) +
			  __atomic_load_n(&pressure_seed, __ATOMIC_RELAXED) * 0x9e3779b97f4a7c15UL;
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9UL;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebUL;
	z ^= z >> 31;
	// Compares the upper 32 bits with the threshold. A rate of 0.25 gives 1073741824, a quarter of
	// the 2^32 possible values.
	if ((unsigned int)(z >> 32) >= threshold)
		return false;
	__atomic_add_fetch(&pressure_failures, 1, __ATOMIC_RELAXED);
	return true;
}

void pressure_reset()
{
	__atomic_store_n(&memory_pressure_threshold, 0u, __ATOMIC_RELAXED);
	__atomic_store_n(&pressure_draws, 0UL, __ATOMIC_RELAXED);
	__atomic_store_n(&pressure_failures, 0UL, __ATOMIC_RELAXED);
}

} // namespace

void set_memory_pressure(double rate, unsigned long seed)
{
	unsigned int threshold;

	// Written as a negation so that NaN also turns pressure off.
	if (!(rate > 0))
		threshold = 0;
	else if (rate >= 1)
		threshold = ~0u;
	else
		threshold = (unsigned int)(rate * 4294967296.0);
	__atomic_store_n(&pressure_seed, seed, __ATOMIC_RELAXED);
	// Restarting the draws makes the same seed repeat its sequence. The failure count runs on
	// until pressure_reset.
	__atomic_store_n(&pressure_draws, 0UL, __ATOMIC_RELAXED);
	__atomic_store_n(&memory_pressure_threshold, threshold, __ATOMIC_RELAXED);
}

unsigned long memory_pressure_failures()
{
	return __atomic_load_n(&pressure_failures, __ATOMIC_RELAXED);
}

// Every rule counts the allocation it matches, also when another rule
// already made it fail, so that "the nth one" means the same for each.
// Predicates run under fault_lock and must not allocate.
bool fault_should_fail(const alloc_site &site)
{
	bool fail = under_pressure(site);
	if (!__atomic_load_n(&fault_rules_active, __ATOMIC_RELAXED))
		return fail;
	host::lock_guard<host::mutex> g(fault_lock);
	for (active_rule &r : rules) {
		if (!__matches(r, site))
			continue;
		unsigned long n = ++r.matches;
		// With nth 3, a once rule fails the third match alone, and any other rule fails the third
		// and those after it.
		if (r.rule.once ? n == r.rule.nth : n >= r.rule.nth) {
			r.hits++;
			fail = true;
		}
	}
	return fail;
}

// Registers the hooks during static initialisation. Rules are cleared at shutdown but not at boot,
// so those added before the first boot stay in force.
static int fault_registrar = (on_shutdown(fault_clear), on_shutdown(pressure_reset), on_boot(pressure_reset), 0);

} // namespace ksim
