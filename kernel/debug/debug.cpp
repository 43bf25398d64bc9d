// Debug checks: sleeping in atomic context, lock order, model assertions.
#include "kernel/debug/debug.h"


#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "kernel/host/sync.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/task_host.h"
#include "kernel/sync/raw_lock.h"

namespace ksim {
namespace {

int report_count;

typedef std::pair<const void *, const void *> class_pair;

struct pair_hash {
	size_t operator()(const class_pair &p) const
	{
		return std::hash<const void *>()(p.first) * 31 + std::hash<const void *>()(p.second);
	}
};

struct order_state {
	host::mutex m;
	std::unordered_set<class_pair, pair_hash> seen;     // (held, then taken)
	std::unordered_set<class_pair, pair_hash> reported; // unordered, smaller first
};

order_state &os()
{
	static order_state *s = new order_state;
	return *s;
}

// Pairs this thread already checked, for the current boot.
struct seen_cache {
	unsigned int generation = 0;
	std::unordered_set<class_pair, pair_hash> pairs;
};
thread_local seen_cache tls_seen;

const void *class_of(const lockdep_map *map)
{
	return map->key ? (const void *)map->key : (const void *)map;
}

std::string describe(const lockdep_map *map)
{
	const char *name = map->key ? map->key->name : map->name;
	const char *file = map->key ? map->key->file : map->file;
	int line = map->key ? map->key->line : map->line;
	char buf[512];

	if (!name)
		snprintf(buf, sizeof(buf), "lock %p (not initialised)", (const void *)map);
	else if (file)
		snprintf(buf, sizeof(buf), "%s (%s:%d)", name, file, line);
	else
		snprintf(buf, sizeof(buf), "%s", name);
	return buf;
}

bool exclusive(int kind)
{
	return kind != LOCK_RWSEM_READ;
}

// Removes the newest entry of map from t's held locks; true when found.
bool remove_held(task_struct *t, lockdep_map *map)
{
	task_debug *td = &t->ksim_debug;
	bool found = false;

	raw_lock(&td->guard);
	for (int i = td->nheld - 1; i >= 0; i--) {
		if (td->held[i].map == map) {
			for (int j = i; j + 1 < td->nheld; j++)
				td->held[j] = td->held[j + 1];
			__atomic_store_n(&td->nheld, td->nheld - 1, __ATOMIC_RELAXED);
			found = true;
			break;
		}
	}
	raw_unlock(&td->guard);
	return found;
}

std::string held_list(task_struct *t, bool spin_only)
{
	task_debug *td = &t->ksim_debug;
	std::string out;

	raw_lock(&td->guard);
	for (int i = 0; i < td->nheld; i++) {
		if (spin_only && td->held[i].kind != LOCK_SPIN)
			continue;
		if (!out.empty())
			out += ", ";
		out += describe(td->held[i].map);
	}
	raw_unlock(&td->guard);
	return out;
}

} // namespace

namespace detail {
void debug_keep_reports(int n)
{
	__atomic_add_fetch(&report_count, n, __ATOMIC_SEQ_CST);
}

void debug_reset()
{
	__atomic_store_n(&report_count, 0, __ATOMIC_SEQ_CST);
	order_state &s = os();
	host::lock_guard<host::mutex> g(s.m);
	s.seen.clear();
	s.reported.clear();
}
} // namespace detail

void debug_report(const char *fmt, ...)
{
	char buf[1024];
	va_list args;

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	__atomic_add_fetch(&report_count, 1, __ATOMIC_SEQ_CST);
	printk(KERN_ERR "ksim: BUG: %s\n", buf);
}

int take_debug_reports()
{
	return __atomic_exchange_n(&report_count, 0, __ATOMIC_SEQ_CST);
}

int debug_reports_pending()
{
	return __atomic_load_n(&report_count, __ATOMIC_SEQ_CST);
}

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

void lock_check_order(lockdep_map *map)
{
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	const void *taken = class_of(map);
	const lockdep_map *held[KSIM_MAX_HELD];
	int n = 0;

	if (__atomic_load_n(&td->nheld, __ATOMIC_RELAXED) == 0)
		return;
	raw_lock(&td->guard);
	for (int i = 0; i < td->nheld; i++)
		held[n++] = td->held[i].map;
	raw_unlock(&td->guard);

	unsigned int gen = __atomic_load_n(&model_generation, __ATOMIC_RELAXED);
	if (tls_seen.generation != gen) {
		tls_seen.pairs.clear();
		tls_seen.generation = gen;
	}
	for (int i = 0; i < n; i++) {
		const void *first = class_of(held[i]);
		if (first == taken)
			continue;
		class_pair p(first, taken);
		if (tls_seen.pairs.count(p))
			continue;
		tls_seen.pairs.insert(p);

		bool inverted = false;
		order_state &s = os();
		{
			host::lock_guard<host::mutex> g(s.m);
			s.seen.insert(p);
			if (s.seen.count(class_pair(taken, first))) {
				class_pair key = first < taken ? p : class_pair(taken, first);
				inverted = s.reported.insert(key).second;
			}
		}
		if (inverted)
			debug_report("possible lock order inversion: %s taken while holding %s, "
				     "and the opposite order was seen before (task %s, pid %d)",
				     describe(map).c_str(), describe(held[i]).c_str(), t->comm, t->pid);
	}
}

void lock_acquired(lockdep_map *map, int kind)
{
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	unsigned int seq = __atomic_add_fetch(&map->seq, 1u, __ATOMIC_SEQ_CST);
	bool overflow = false;

	if (exclusive(kind))
		__atomic_store_n(&map->owner, t, __ATOMIC_SEQ_CST);
	raw_lock(&td->guard);
	if (td->nheld < KSIM_MAX_HELD) {
		td->held[td->nheld] = { map, kind, seq };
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
	task_struct *t = current;

	if (remove_held(t, map)) {
		if (exclusive(kind))
			__atomic_store_n(&map->owner, (task_struct *)nullptr, __ATOMIC_SEQ_CST);
		return;
	}
	if (!exclusive(kind))
		return;
	// Released on behalf of another task (a semaphore up'd by someone else).
	task_struct *owner = __atomic_exchange_n(&map->owner, (task_struct *)nullptr, __ATOMIC_SEQ_CST);
	if (owner && owner != t && detail::task_alive(owner))
		remove_held(owner, map);
}

void debug_check_no_locks_freed(const void *addr, size_t size)
{
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	const char *lo = (const char *)addr, *hi = lo + size;
	std::string freed;

	if (__atomic_load_n(&td->nheld, __ATOMIC_RELAXED) == 0)
		return;
	raw_lock(&td->guard);
	int kept = 0;
	for (int i = 0; i < td->nheld; i++) {
		const char *p = (const char *)td->held[i].map;
		if (p >= lo && p < hi) {
			if (!freed.empty())
				freed += ", ";
			freed += describe(td->held[i].map);
			continue;
		}
		td->held[kept++] = td->held[i];
	}
	__atomic_store_n(&td->nheld, kept, __ATOMIC_RELAXED);
	raw_unlock(&td->guard);
	if (!freed.empty())
		debug_report("memory freed while it holds a held lock: %s (task %s, pid %d)", freed.c_str(), t->comm,
			     t->pid);
}

void __might_sleep(const char *where, int line)
{
	task_struct *t = current;
	task_debug *td = &t->ksim_debug;
	bool in_completion = __atomic_load_n(&td->completion_ctx, __ATOMIC_RELAXED) > 0;
	bool irqs_off = __atomic_load_n(&td->irqs_off, __ATOMIC_RELAXED) > 0;
	bool spinning = holds_spinlock();
	char at[256];
	std::string why;

	if (likely(!in_completion && !irqs_off && !spinning))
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
	debug_report("sleeping function called from invalid context at %s: %s (task %s, pid %d)", at,
		     why.c_str(), t->comm, t->pid);
}

wait_note::wait_note(int kind, const void *obj, const void *site) : set_(false)
{
	task_debug *td = &current->ksim_debug;

	raw_lock(&td->guard);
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

completion_context::completion_context()
{
	current->ksim_debug.completion_ctx++;
}

completion_context::~completion_context()
{
	current->ksim_debug.completion_ctx--;
}

void irqs_disable()
{
	current->ksim_debug.irqs_off = 1;
}

void irqs_enable()
{
	current->ksim_debug.irqs_off = 0;
}

unsigned long irqs_save()
{
	task_debug *td = &current->ksim_debug;
	unsigned long flags = (unsigned long)td->irqs_off;

	td->irqs_off++;
	return flags;
}

void irqs_restore(unsigned long flags)
{
	current->ksim_debug.irqs_off = (int)flags;
}

bool irqs_are_disabled()
{
	return current->ksim_debug.irqs_off > 0;
}

[[noreturn]] void bug(const char *file, int line)
{
	printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
	std::string log = klog::dump();
	char head[512];
	int n = snprintf(head, sizeof(head), "kernel BUG at %s:%d!\n--- kernel log ---\n", file, line);
	host::ops->print(head, n > 0 ? (unsigned long)std::min(n, (int)sizeof(head) - 1) : 0);
	host::ops->print(log.data(), log.size());
	host::ops->panic();
}

void warn(const char *file, int line, const char *cond)
{
	debug_report("WARNING at %s:%d: %s", file, line, cond);
}

} // namespace ksim

void dump_stack(void)
{
	printk(KERN_WARNING "Call Trace: (not kept by the model)\n");
}
