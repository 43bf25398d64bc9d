// Debug checks: sleeping in atomic context, lock order, model assertions.
#include "kernel/debug/debug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/debug/stack.h"
#include "kernel/debug/symbols.h"
#include "kernel/host/sync.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/task_host.h"
#include "kernel/sync/raw_lock.h"

namespace ksim {
namespace {

// Findings not yet taken, raised by whichever thread reports one, so every access is atomic.
int report_count;
bool checks_on = true; // relaxed: set once right after boot

// A lock class as the checks see it: the class of its map and the
// nesting subclass it was taken with.
struct ckey {
	// Address of a lock_class_key, or of the lockdep_map itself for a lock without a key. Used
	// only as an identity here and never dereferenced, so it may outlast the lock.
	const void *base;
	int sub;
	bool operator==(const ckey &o) const { return base == o.base && sub == o.sub; }
};

struct ckey_hash {
	size_t operator()(const ckey &k) const { return std::hash<const void *>()(k.base) * 31 + (size_t)k.sub; }
};

typedef std::pair<ckey, ckey> class_pair;

// Order matters in a pair: A held while B is taken is a different dependency from B held while A
// is taken. The multiplier makes the two usually hash apart.
struct pair_hash {
	size_t operator()(const class_pair &p) const { return ckey_hash()(p.first) * 131 + ckey_hash()(p.second); }
};

// One dependency: `to` was taken while `from` was held.
struct dep_edge {
	ckey to;
	const void *from_site, *to_site; // where each was taken
	// Copied along with the pid instead of keeping a task pointer, since an edge stays until
	// debug_reset and the task may have ended by the time a report quotes it.
	char comm[TASK_COMM_LEN];
	int pid;
};

// What the checks know of a class.
struct class_info {
	// Kept as text because a later cycle report may name the class when none of its locks exists
	// any more.
	std::string desc;		 // name and init site
	const void *in_irq_site = nullptr;	 // first taken in completion context
	const void *irqs_on_site = nullptr; // first taken elsewhere with interrupts enabled
	bool irq_reported = false;
};

// Findings shared by all threads; m guards the four containers. Reports are built from copies
// after m is released, so symbol lookups do not hold up other threads' lock checks.
struct order_state {
	host::mutex m;
	std::unordered_map<ckey, std::vector<dep_edge>, ckey_hash> deps;
	std::unordered_set<class_pair, pair_hash> edges;
	std::unordered_map<ckey, class_info, ckey_hash> classes;
	std::set<std::pair<const void *, const void *>> recursion_reported; // class base, site
};

order_state &os()
{
	// Allocated once and never freed, so threads still taking locks while static objects are
	// destroyed at exit find it intact.
	static order_state *s = new order_state;
	return *s;
}

// What this thread already told the global state, for the current boot:
// dependencies, and the interrupt usage of classes.
struct seen_cache {
	unsigned int generation = 0;
	std::unordered_set<class_pair, pair_hash> pairs;
	std::unordered_set<ckey, ckey_hash> in_irq, irqs_on;
};
thread_local seen_cache tls_seen;

seen_cache &seen()
{
	unsigned int gen = __atomic_load_n(&model_generation, __ATOMIC_RELAXED);
	// debug_reset cannot reach other threads' caches, so each thread empties its own when it sees
	// a new model_generation. A stale entry would hide the dependency from the freshly emptied
	// global tables.
	if (tls_seen.generation != gen) {
		tls_seen.pairs.clear();
		tls_seen.in_irq.clear();
		tls_seen.irqs_on.clear();
		tls_seen.generation = gen;
	}
	return tls_seen;
}

const void *class_of(const lockdep_map *map)
{
	// Locks initialised at one site share a key and so a class; without a key each lock is its own
	// class.
	return map->key ? (const void *)map->key : (const void *)map;
}

// Text for a report, such as "name/1 (initialised at file:line)" for subclass 1; subclass 0 gets
// no suffix. It reads the map, so the lock's memory must still be valid.
std::string describe(const lockdep_map *map, int sub = 0)
{
	const char *name = map->key ? map->key->name : map->name;
	const char *file = map->key ? map->key->file : map->file;
	int line = map->key ? map->key->line : map->line;
	char buf[512];
	char nest[16] = "";

	if (sub)
		snprintf(nest, sizeof(nest), "/%d", sub);
	if (!name)
		snprintf(buf, sizeof(buf), "lock %p (not initialised)", (const void *)map);
	else if (file)
		snprintf(buf, sizeof(buf), "%s%s (initialised at %s:%d)", name, nest, file, line);
	else
		snprintf(buf, sizeof(buf), "%s%s", name, nest);
	return buf;
}

std::string site_of(const void *site)
{
	// Values below 4096 are not treated as code addresses. The usage checks store 1 for "seen, but
	// the site was not given", which ends up here as an unknown place.
	return (uintptr_t)site >= 4096 ? describe_code(site) : std::string("an unknown place");
}

bool exclusive(int kind)
{
	// Only a read hold leaves the owner field alone, since several readers can hold the lock at
	// once. Semaphores count as exclusive here.
	return kind != LOCK_RWSEM_READ;
}

// Removes the newest entry of map from t's held locks; true when found.
bool remove_held(task_struct *t, lockdep_map *map)
{
	task_debug *td = &t->ksim_debug;
	bool found = false;

	raw_lock(&td->guard);
	// Searching from the end finds the latest hold when a lock is listed twice: removing A from
	// [A, B, A] leaves [A, B]. The shift keeps the rest in the order taken.
	for (int i = td->nheld - 1; i >= 0; i--) {
		if (td->held[i].map == map) {
			for (int j = i; j + 1 < td->nheld; j++)
				td->held[j] = td->held[j + 1];
			// Stored atomically because the quick "nothing held" tests read nheld without the
			// guard.
			__atomic_store_n(&td->nheld, td->nheld - 1, __ATOMIC_RELAXED);
			found = true;
			break;
		}
	}
	raw_unlock(&td->guard);
	return found;
}

// Moves the held locks of t that match out of its list into out, which has
// room for KSIM_MAX_HELD; their number.
template <class Match> int take_held(task_struct *t, held_lock *out, Match match)
{
	task_debug *td = &t->ksim_debug;
	int n = 0, kept = 0;

	raw_lock(&td->guard);
	// Compacts in place: kept never passes i, so no unread entry is overwritten. With [A, B, C]
	// and only B matching, out gets [B], the list becomes [A, C] and nheld 2.
	for (int i = 0; i < td->nheld; i++) {
		if (match(td->held[i]))
			out[n++] = td->held[i];
		else
			td->held[kept++] = td->held[i];
	}
	__atomic_store_n(&td->nheld, kept, __ATOMIC_RELAXED);
	raw_unlock(&td->guard);
	return n;
}

// Each of n locks with where it was initialised and where it was taken.
std::string held_sites(const held_lock *held, int n)
{
	std::string out;

	for (int i = 0; i < n; i++) {
		if (i)
			out += ", ";
		out += describe(held[i].map, held[i].sub) + " taken at " + site_of(held[i].site);
	}
	return out;
}

std::string held_list(task_struct *t, bool spin_only)
{
	task_debug *td = &t->ksim_debug;
	held_lock held[KSIM_MAX_HELD];
	int n = 0;

	// Copied under the guard and described after it, because naming sites is slow and other tasks
	// may want this list meanwhile.
	raw_lock(&td->guard);
	for (int i = 0; i < td->nheld; i++)
		if (!spin_only || td->held[i].kind == LOCK_SPIN)
			held[n++] = td->held[i];
	raw_unlock(&td->guard);
	return held_sites(held, n);
}

} // namespace

namespace detail {
// Raises the count without logging anything. Since debug_reset sets the count to zero, a caller
// carrying reports over a reset has to add them afterwards.
void debug_keep_reports(int n)
{
	__atomic_add_fetch(&report_count, n, __ATOMIC_SEQ_CST);
}

// Starts a boot with no findings and the checks on. The per-thread caches follow only through
// model_generation, so that has to change too, or known pairs would be skipped against empty
// tables.
void debug_reset()
{
	__atomic_store_n(&report_count, 0, __ATOMIC_SEQ_CST);
	__atomic_store_n(&checks_on, true, __ATOMIC_RELAXED);
	order_state &s = os();
	host::lock_guard<host::mutex> g(s.m);
	s.deps.clear();
	s.edges.clear();
	s.classes.clear();
	s.recursion_reported.clear();
}
} // namespace detail

void debug_report(const char *fmt, ...)
{
	// Longer texts are cut to fit; a long cycle can lose its last steps, but it still counts as
	// one report.
	char buf[4096];
	va_list args;

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	__atomic_add_fetch(&report_count, 1, __ATOMIC_SEQ_CST);
	printk(KERN_ERR "ksim: BUG: %s\n", buf);
}

int take_debug_reports()
{
	// Read and clear are one step, so a report made at the same moment is counted either in this
	// result or in the next, never lost.
	return __atomic_exchange_n(&report_count, 0, __ATOMIC_SEQ_CST);
}

int debug_reports_pending()
{
	return __atomic_load_n(&report_count, __ATOMIC_SEQ_CST);
}

void set_debug_checks(bool on)
{
	__atomic_store_n(&checks_on, on, __ATOMIC_RELAXED);
	printk(KERN_INFO "ksim: debug checks %s\n", on ? "on" : "off");
}

bool debug_checks()
{
	return __atomic_load_n(&checks_on, __ATOMIC_RELAXED);
}

// Puts the map in the unheld state. It keeps the key pointer and the key's strings without copying
// them, so the key must outlive the lock. fallback_name is used only without a key.
void lockdep_init(lockdep_map *map, const lock_class_key *key, const char *fallback_name)
{
	map->key = key;
	map->name = key ? key->name : fallback_name;
	map->file = key ? key->file : nullptr;
	map->line = key ? key->line : 0;
	__atomic_store_n(&map->owner, (task_struct *)nullptr, __ATOMIC_SEQ_CST);
	__atomic_store_n(&map->seq, 0u, __ATOMIC_SEQ_CST);
}

const char *lock_class_name(const lockdep_map *map)
{
	return map->key ? map->key->name : map->name;
}

namespace {

// Classes reached from `from`, looking for `goal`: the path of edges, or empty.
std::vector<std::pair<ckey, dep_edge>> __find_path(order_state &s, ckey from, ckey goal)
{
	std::unordered_map<ckey, std::pair<ckey, const dep_edge *>, ckey_hash> pred;
	std::vector<ckey> todo{ from };
	std::vector<std::pair<ckey, dep_edge>> path;

	pred[from] = { from, nullptr };
	for (size_t i = 0; i < todo.size(); i++) {
		ckey c = todo[i];
		auto it = s.deps.find(c);
		if (it == s.deps.end())
			continue;
		for (const dep_edge &e : it->second) {
			if (pred.count(e.to))
				continue;
			pred[e.to] = { c, &e };
			if (e.to == goal) {
				// Walks back from goal through pred, inserting at the front so the path reads
				// forwards. Edges are copied, letting the caller use them after releasing s.m.
				// With A->B and B->C known, a search from A to C gives A->B, B->C.
				for (ckey at = goal; !(at == from);) {
					auto &p = pred[at];
					path.insert(path.begin(), { p.first, *p.second });
					at = p.first;
				}
				return path;
			}
			todo.push_back(e.to);
		}
	}
	return path;
}

std::string __class_desc(order_state &s, ckey k)
{
	auto it = s.classes.find(k);
	return it == s.classes.end() ? std::string("a lock") : it->second.desc;
}

} // namespace

// Before an acquisition: the held locks against the one taken. A held lock
// of the same class needs a nesting annotation; a new dependency must not
// close a cycle through any number of classes.
void lock_check_order(lockdep_map *map, const void *site, int sub, int kind)
{
	if (unlikely(!__atomic_load_n(&checks_on, __ATOMIC_RELAXED)))
		return;
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	ckey taken{ class_of(map), sub };
	held_lock held[KSIM_MAX_HELD];
	int n = 0;

	// Nothing held means no dependency to record, so the commonest acquisition ends here without
	// taking the guard.
	if (__atomic_load_n(&td->nheld, __ATOMIC_RELAXED) == 0)
		return;
	raw_lock(&td->guard);
	for (int i = 0; i < td->nheld; i++)
		held[n++] = td->held[i];
	raw_unlock(&td->guard);

	// Every held lock is paired with the new one, not just the latest. Holding A and B while
	// taking C records both A->C and B->C.
	seen_cache &sc = seen();
	for (int i = 0; i < n; i++) {
		ckey first{ class_of(held[i].map), held[i].sub };
		// The subclass is part of the comparison. Holding subclass 0 and taking subclass 1 of one
		// class is not recursion; it goes on below as an ordinary dependency between two keys.
		if (first == taken) {
			// semaphores have no owner and no nesting annotation: another
			// task may release the one held here
			if (kind == LOCK_SEM)
				continue;
			order_state &s = os();
			bool fresh;
			{
				host::lock_guard<host::mutex> g(s.m);
				// Keyed by class and acquiring site, so a loop over the same faulty nesting gives
				// one report per boot while a second site still gets its own.
				fresh = s.recursion_reported.insert({ taken.base, site }).second;
			}
			if (fresh)
				debug_report("possible recursive locking: %s taken at %s while %s of the same class is "
					     "held, taken at %s (task %s, pid %d); %s",
					     describe(map, sub).c_str(), site_of(site).c_str(),
					     held[i].map == map ? "that very lock" : "another lock",
					     site_of(held[i].site).c_str(), t->comm, t->pid,
					     held[i].map == map ? "a deadlock"
								: "nested locks of one class need a nesting annotation "
								  "(spin_lock_nested, mutex_lock_nested)");
			continue;
		}
		class_pair p(first, taken);
		// A pair is examined only the first time it is seen, so an inversion is reported once, by
		// the acquisition whose new edge closes the cycle.
		if (sc.pairs.count(p))
			continue;
		sc.pairs.insert(p);

		std::vector<std::pair<ckey, dep_edge>> cycle;
		std::vector<std::pair<std::string, std::string>> names;
		order_state &s = os();
		std::string from_desc = describe(held[i].map, held[i].sub), to_desc = describe(map, sub);
		{
			host::lock_guard<host::mutex> g(s.m);
			// Another thread may have recorded the pair already; it then did the search too, and
			// this thread only needed its cache entry.
			if (!s.edges.insert(p).second)
				continue;
			s.classes[first].desc = from_desc;
			s.classes[taken].desc = to_desc;
			// The new edge runs from the held class to the taken one, so a path the other way
			// completes a cycle. With A->B and B->C known, taking A while holding C finds two
			// edges, and the report says three classes.
			cycle = __find_path(s, taken, first);
			dep_edge e{ taken, held[i].site, site, {}, t->pid };
			memcpy(e.comm, t->comm, sizeof(e.comm));
			s.deps[first].push_back(e);
			for (auto &c : cycle)
				names.push_back({ __class_desc(s, c.first), __class_desc(s, c.second.to) });
		}
		if (cycle.empty())
			continue;
		// named outside the lock: symbols are slow
		std::string before;
		for (size_t k = 0; k < cycle.size(); k++) {
			const dep_edge &d = cycle[k].second;
			char who[64];
			snprintf(who, sizeof(who), " (task %s, pid %d)", d.comm, d.pid);
			before += (k ? "; then " : "") + names[k].second + " taken at " + site_of(d.to_site) +
				  " while holding " + names[k].first + " taken at " + site_of(d.from_site) + who;
		}
		debug_report("possible lock order inversion (a cycle of %zu lock classes): %s taken at %s "
			     "while holding %s taken at %s (task %s, pid %d), but the opposite order was seen "
			     "before: %s",
			     cycle.size() + 1, to_desc.c_str(), site_of(site).c_str(), from_desc.c_str(),
			     site_of(held[i].site).c_str(), t->comm, t->pid, before.c_str());
	}
}

namespace {

// Interrupt safety: a spinlock taken in completion context must never be
// taken elsewhere with interrupts enabled, or the completion can spin on it
// forever on the processor that holds it.
void note_irq_usage(lockdep_map *map, int sub, const void *site)
{
	task_debug *td = &current->ksim_debug;
	bool in_irq = td->completion_ctx > 0;
	// Three cases: in completion context, elsewhere with interrupts enabled, and elsewhere with
	// them disabled. The last is neither of the two conflicting usages, so it is not recorded.
	bool irqs_on = !in_irq && td->irqs_off == 0;
	ckey k{ class_of(map), sub };

	if (!in_irq && !irqs_on)
		return;
	seen_cache &sc = seen();
	auto &mine = in_irq ? sc.in_irq : sc.irqs_on;
	if (mine.count(k))
		return;
	mine.insert(k);

	order_state &s = os();
	const void *irq_site, *on_site;
	{
		host::lock_guard<host::mutex> g(s.m);
		class_info &ci = s.classes[k];
		if (ci.desc.empty())
			ci.desc = describe(map, sub);
		// Whichever usage comes second completes the conflict, so the order does not matter. A
		// completion takes the lock at X and only fills in_irq_site; a later take at Y with
		// interrupts on fills the other field and reports both sites.
		const void *&slot = in_irq ? ci.in_irq_site : ci.irqs_on_site;
		if (!slot)
			slot = site ? site : (const void *)1;
		if (!ci.in_irq_site || !ci.irqs_on_site || ci.irq_reported)
			return;
		// Set under s.m before reporting, so of several threads completing the conflict only one
		// reports it, once per class and subclass.
		ci.irq_reported = true;
		irq_site = ci.in_irq_site;
		on_site = ci.irqs_on_site;
	}
	debug_report("inconsistent lock state: inconsistent %s usage: %s is taken in completion context at %s "
		     "and with interrupts enabled at %s (task %s, pid %d): take it with spin_lock_irqsave "
		     "outside completions",
		     in_irq ? "{hardirq-on-W} -> {in-hardirq-W}" : "{in-hardirq-W} -> {hardirq-on-W}",
		     describe(map, sub).c_str(), site_of(irq_site).c_str(), site_of(on_site).c_str(),
		     current->comm, current->pid);
}

// Interrupts enabled at site while t holds spinlocks: each held class
// gains the usage "held with interrupts enabled"; one that completions
// take is the inconsistent {in-hardirq-W} -> {hardirq-on-W} usage.
void note_irqs_enabled(task_struct *t, const void *site)
{
	task_debug *td = &t->ksim_debug;
	held_lock held[KSIM_MAX_HELD];
	int n = 0;

	raw_lock(&td->guard);
	// Only spinlocks count: a completion would spin on one of these, while the processor that has
	// to release it is the one running the completion.
	for (int i = 0; i < td->nheld; i++)
		if (td->held[i].kind == LOCK_SPIN)
			held[n++] = td->held[i];
	raw_unlock(&td->guard);
	for (int i = 0; i < n; i++) {
		ckey k{ class_of(held[i].map), held[i].sub };
		order_state &s = os();
		const void *irq_site;
		{
			host::lock_guard<host::mutex> g(s.m);
			class_info &ci = s.classes[k];
			if (ci.desc.empty())
				ci.desc = describe(held[i].map, held[i].sub);
			// Recorded even when no completion has taken the class yet. If one does later,
			// note_irq_usage finds this site and reports the conflict then.
			if (!ci.irqs_on_site)
				ci.irqs_on_site = site ? site : (const void *)1;
			if (!ci.in_irq_site || ci.irq_reported)
				continue;
			ci.irq_reported = true;
			irq_site = ci.in_irq_site;
		}
		seen().irqs_on.insert(k);
		debug_report("inconsistent lock state: inconsistent {in-hardirq-W} -> {hardirq-on-W} usage: "
			     "%s, taken in completion context at %s, is held (taken at %s) while interrupts are "
			     "enabled at %s (task %s, pid %d): a completion on this processor spins on it forever",
			     describe(held[i].map, held[i].sub).c_str(), site_of(irq_site).c_str(),
			     site_of(held[i].site).c_str(), site_of(site).c_str(), t->comm, t->pid);
	}
}

} // namespace

void lock_acquired(lockdep_map *map, int kind, const void *site, int sub)
{
	if (unlikely(!__atomic_load_n(&checks_on, __ATOMIC_RELAXED)))
		return;
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	unsigned int seq = __atomic_add_fetch(&map->seq, 1u, __ATOMIC_SEQ_CST);
	bool overflow = false;

	// Only spinlocks have an interrupt usage to note. It comes after the acquisition, so a
	// successful trylock is covered as well, though trylocks need no order check.
	if (kind == LOCK_SPIN)
		note_irq_usage(map, sub, site);
	if (exclusive(kind))
		__atomic_store_n(&map->owner, t, __ATOMIC_SEQ_CST);
	raw_lock(&td->guard);
	// With the list full the lock is left out of it and later order checks do not see it. For an
	// exclusive kind, release still clears the owner, which was set above.
	if (td->nheld < KSIM_MAX_HELD) {
		td->held[td->nheld] = { map, kind, seq, site, sub };
		__atomic_store_n(&td->nheld, td->nheld + 1, __ATOMIC_RELAXED);
	}
	else
		overflow = true;
	raw_unlock(&td->guard);
	if (overflow)
		debug_report("task %s (pid %d) holds more than %d locks", t->comm, t->pid, KSIM_MAX_HELD);
}

void lock_released(lockdep_map *map, int kind)
{
	if (unlikely(!__atomic_load_n(&checks_on, __ATOMIC_RELAXED)))
		return;
	task_struct *t = current;

	// The usual case, where the releasing task is the one that took the lock. What follows handles
	// a lock missing from its list.
	if (remove_held(t, map)) {
		if (exclusive(kind))
			__atomic_store_n(&map->owner, (task_struct *)nullptr, __ATOMIC_SEQ_CST);
		return;
	}
	if (!exclusive(kind)) {
		// a reader's hold is its own: another task cannot end it
		debug_report("up_read of %s by task %s (pid %d), which does not hold it for reading",
			     describe(map).c_str(), t->comm, t->pid);
		return;
	}
	// Released on behalf of another task (a semaphore up'd by someone else).
	task_struct *owner = __atomic_exchange_n(&map->owner, (task_struct *)nullptr, __ATOMIC_SEQ_CST);
	// The other task's list is touched only while that task is alive. Without this, its entry
	// would stay behind and its next acquisitions would be checked against a lock it no longer
	// holds.
	if (owner && owner != t && detail::task_alive(owner))
		remove_held(owner, map);
}

// Must run before the memory is given back, as the report still reads the maps. Entries are
// removed from the held list, so later checks do not follow pointers into freed memory.
void debug_check_no_locks_freed(const void *addr, size_t size)
{
	task_struct *t = current;
	const char *lo = (const char *)addr, *hi = lo + size;
	held_lock freed[KSIM_MAX_HELD];

	if (__atomic_load_n(&t->ksim_debug.nheld, __ATOMIC_RELAXED) == 0)
		return;
	int nfreed = take_held(t, freed, [lo, hi](const held_lock &h) {
		const char *p = (const char *)h.map;
		// The end is exclusive: for a block at 0x1000 of size 0x40, a map at 0x1038 is inside and
		// one at 0x1040 belongs to the next object.
		return p >= lo && p < hi;
	});
	if (!nfreed)
		return;
	debug_report("memory freed while it holds a held lock: %s (task %s, pid %d)",
		     held_sites(freed, nfreed).c_str(), t->comm, t->pid);
}

void debug_check_no_locks_held(task_struct *t)
{
	held_lock held[KSIM_MAX_HELD];

	if (__atomic_load_n(&t->ksim_debug.nheld, __ATOMIC_RELAXED) == 0)
		return;
	// A semaphore has no owner: another task may still release it.
	int n = take_held(t, held, [](const held_lock &h) { return h.kind != LOCK_SEM; });
	for (int i = 0; i < n; i++) {
		// Set afresh each round because a failed compare-exchange overwrites it. The exchange
		// clears the owner only if it is still t, so a lock that another task owns by now keeps
		// its owner.
		task_struct *me = t;
		__atomic_compare_exchange_n(&held[i].map->owner, &me, (task_struct *)nullptr, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		debug_report("task %s (pid %d) ended holding %s taken at %s", t->comm, t->pid,
			     describe(held[i].map, held[i].sub).c_str(), site_of(held[i].site).c_str());
	}
}

void __might_sleep(const char *where, int line)
{
	if (unlikely(!__atomic_load_n(&checks_on, __ATOMIC_RELAXED)))
		return;
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	bool in_completion = __atomic_load_n(&td->completion_ctx, __ATOMIC_RELAXED) > 0;
	bool irqs_off = __atomic_load_n(&td->irqs_off, __ATOMIC_RELAXED) > 0;
	bool spinning = holds_spinlock();
	bool preempt_off = __atomic_load_n(&td->preempt_off, __ATOMIC_RELAXED) > 0;
	char at[256];
	std::string why;

	// All four conditions are gathered first, so one report can give several reasons, such as "in
	// completion context, with interrupts disabled".
	if (likely(!in_completion && !irqs_off && !spinning && !preempt_off))
		return;
	if (line)
		snprintf(at, sizeof(at), "%s:%d", where, line);
	else
		snprintf(at, sizeof(at), "%s", where);
	if (in_completion)
		why = "in completion context";
	if (irqs_off)
		why += std::string(why.empty() ? "" : ", ") + "with interrupts disabled";
	if (spinning)
		why += std::string(why.empty() ? "" : ", ") + "holding " + held_list(t, true);
	if (preempt_off)
		why += std::string(why.empty() ? "" : ", ") + "with preemption disabled";
	debug_report("sleeping function called from invalid context at %s: %s (task %s, pid %d)", at,
		     why.c_str(), t->comm, t->pid);
}

wait_note::wait_note(int kind, const void *obj, const void *site) : set_(false)
{
	task_debug *td = &current->ksim_debug;

	raw_lock(&td->guard);
	// set_ remembers whether this object made the mark. An inner note finds the place taken and
	// leaves it alone, and its destructor then does not wipe the outer one's mark.
	if (td->wait.kind == WAIT_NONE) {
		td->wait = wait_info{kind, obj, site};
		set_ = true;
	}
	raw_unlock(&td->guard);
}

wait_note::~wait_note()
{
	if (!set_)
		return;
	// Clears the mark of the current task, so a note has to be destroyed on the thread that
	// created it. The deadline goes too, since it belonged to this wait.
	task_debug *td = &current->ksim_debug;
	raw_lock(&td->guard);
	td->wait = wait_info{WAIT_NONE, nullptr, nullptr};
	td->sleep_deadline = 0;
	raw_unlock(&td->guard);
}

void wait_queue_note(const void *q, const void *site)
{
	task_debug *td = &current->ksim_debug;
	raw_lock(&td->guard);
	td->queue = q;
	td->queue_site = site;
	raw_unlock(&td->guard);
}

void wait_queue_clear()
{
	task_debug *td = &current->ksim_debug;
	// Only the task itself sets its queue, so this unguarded look is enough to skip the guard when
	// there is nothing to clear.
	if (!__atomic_load_n(&td->queue, __ATOMIC_RELAXED))
		return;
	raw_lock(&td->guard);
	td->queue = nullptr;
	td->queue_site = nullptr;
	raw_unlock(&td->guard);
}

void sleep_deadline_note(double deadline)
{
	task_debug *td = &current->ksim_debug;
	raw_lock(&td->guard);
	td->sleep_deadline = deadline;
	raw_unlock(&td->guard);
}

void note_creation(task_struct *t)
{
	// Two extra frames make up for the two skipped below: of 12 captured, frames 2 to 11 fill the
	// 10 places. With 5 captured, 3 are kept; with 2 or fewer, none.
	void *frames[KSIM_CREATED_FRAMES + 2];
	int n = host::ops->backtrace(frames, KSIM_CREATED_FRAMES + 2);
	// Not this function nor its caller in the model.
	int skip = n > 2 ? 2 : n;
	t->ksim_debug.ncreated = 0;
	for (int i = skip; i < n && t->ksim_debug.ncreated < KSIM_CREATED_FRAMES; i++)
		t->ksim_debug.created[t->ksim_debug.ncreated++] = frames[i];
}

bool in_completion_context()
{
	return current->ksim_debug.completion_ctx > 0;
}

bool holds_spinlock()
{
	task_debug *td = &current->ksim_debug;
	bool found = false;

	if (__atomic_load_n(&td->nheld, __ATOMIC_RELAXED) == 0)
		return false;
	raw_lock(&td->guard);
	for (int i = 0; i < td->nheld; i++)
		if (td->held[i].kind == LOCK_SPIN)
			found = true;
	raw_unlock(&td->guard);
	return found;
}

void completion_context::enter(unsigned long sp)
{
	// A depth, so contexts may nest. The destructor undoes both steps in reverse order, on the
	// same thread.
	current->ksim_debug.completion_ctx++;
	stack_enter(STACK_COMPLETION, sp);
}

completion_context::~completion_context()
{
	stack_leave();
	current->ksim_debug.completion_ctx--;
}

void irqs_disable()
{
	// Sets the depth instead of raising it, so repeated disables are undone by a single
	// irqs_enable.
	current->ksim_debug.irqs_off = 1;
}

void irqs_enable(const void *site)
{
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	bool was_off = td->irqs_off > 0;

	td->irqs_off = 0;
	// Held locks are examined only when interrupts really go from off to on, and not inside a
	// completion, where the usage is recorded as in-interrupt instead.
	if (was_off && td->completion_ctx == 0 && __atomic_load_n(&td->nheld, __ATOMIC_RELAXED) &&
	    __atomic_load_n(&checks_on, __ATOMIC_RELAXED))
		note_irqs_enabled(t, site ? site : __builtin_return_address(0));
}

unsigned long irqs_save()
{
	task_debug *td = &current->ksim_debug;
	// The flags are the depth before this call, so nested pairs unwind: the outer save returns 0
	// and the inner 1; restoring 1 keeps interrupts off, and restoring 0 turns them on.
	unsigned long flags = (unsigned long)td->irqs_off;

	td->irqs_off++;
	return flags;
}

void irqs_restore(unsigned long flags, const void *site)
{
	// The final restore goes through irqs_enable so that spinlocks still held get checked. The
	// site is worked out here, as irqs_enable's own return address would point into this function.
	if (flags == 0 && current->ksim_debug.irqs_off > 0)
		irqs_enable(site ? site : __builtin_return_address(0));
	else
		current->ksim_debug.irqs_off = (int)flags;
}

void preempt_count_inc()
{
	__atomic_add_fetch(&current->ksim_debug.preempt_off, 1, __ATOMIC_RELAXED);
}

void preempt_count_dec()
{
	task_struct *t = current;
	if (__atomic_sub_fetch(&t->ksim_debug.preempt_off, 1, __ATOMIC_RELAXED) < 0) {
		// Back to zero, so one unmatched enable does not cancel a later disable: from -1 the next
		// increment would give 0 and preemption would look enabled.
		__atomic_store_n(&t->ksim_debug.preempt_off, 0, __ATOMIC_RELAXED);
		debug_report("preempt_enable without preempt_disable (task %s, pid %d)", t->comm, t->pid);
	}
}

bool preempt_disabled()
{
	return __atomic_load_n(&current->ksim_debug.preempt_off, __ATOMIC_RELAXED) > 0;
}

bool irqs_are_disabled()
{
	return current->ksim_debug.irqs_off > 0;
}

[[noreturn]] void bug(const char *file, int line)
{
	// Logged before the dump, so the dump includes this line as well.
	printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
	std::string log = klog::dump();
	char head[512];
	int n = snprintf(head, sizeof(head), "kernel BUG at %s:%d!\n--- kernel log ---\n", file, line);
	// snprintf returns the length it wanted, which may exceed the buffer, so the length is limited
	// to 511; an error prints nothing.
	host::ops->print(head, n > 0 ? (unsigned long)std::min(n, (int)sizeof(head) - 1) : 0);
	host::ops->print(log.data(), log.size());
	host::ops->panic();
	// Holds only because the host's panic does not return; a host whose panic came back would run
	// into undefined behaviour here.
	__builtin_unreachable();
}

void warn(const char *file, int line, const char *cond)
{
	// The condition's text is passed as an argument, not as the format, so a % in it prints
	// unchanged. A warning counts as a debug report like any other finding.
	debug_report("WARNING at %s:%d: %s", file, line, cond);
}

} // namespace ksim

void dump_stack(void)
{
	printk(KERN_WARNING "Call Trace: (not kept by the model)\n");
}
