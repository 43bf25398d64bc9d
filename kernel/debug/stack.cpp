// Kernel stack use per task, and the budget report.
#include "kernel/debug/stack.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "kernel/debug/debug.h"
#include "kernel/debug/symbols.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/sched/sched.h"

namespace ksim {

__thread stack_track tls_stack;
unsigned int stack_generation = 1;

namespace {

// Sanitizers make frames larger than the kernel's compiler would (about
// 1.7 times on the driver's paths): their budget grows alike.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFrameGrowth = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kFrameGrowth = 2;
#else
constexpr size_t kFrameGrowth = 1;
#endif
#else
constexpr size_t kFrameGrowth = 1;
#endif
constexpr size_t kDefaultBudget = 8192 * kFrameGrowth;
constexpr int kFrames = 64;

size_t budget = kDefaultBudget;
bool tracing;

struct stack_records_state {
	host::mutex m;
	std::unordered_map<pid_t, stack_record> by_task; // pids are not reused within a boot
};

stack_records_state &rs()
{
	static stack_records_state *s = new stack_records_state;
	return *s;
}

const char *entry_name(int kind)
{
	switch (kind) {
	case STACK_SYSCALL:
		return "system call";
	case STACK_KTHREAD:
		return "kernel thread";
	case STACK_COMPLETION:
		return "completion";
	}
	return "entry";
}

void reset_all()
{
	budget = kDefaultBudget;
	__atomic_store_n(&tracing, false, __ATOMIC_RELAXED);
	stack_reset();
}

int registrar = (on_boot(reset_all), 0);

// Frames from the caller of the measuring code to the entry function: a
// frame ends where the next one's canonical frame address says.
__attribute__((always_inline)) inline void walk_stack(stack_record *r, unsigned long top)
{
	void *pcs[kFrames + 2];
	unsigned long cfas[kFrames + 2];
	int n = host::ops->stack_frames(pcs, cfas, kFrames + 2);

	// pcs[0] is in __stack_deeper: the path starts at the facility measured
	for (int i = 1; i + 1 < n; i++) {
		r->frames.push_back(pcs[i]);
		r->frame_bytes.push_back(cfas[i + 1] - cfas[i]);
		if (cfas[i + 1] > top)
			break; // the entry function: its frame holds the entry's stack pointer
	}
}

} // namespace

void stack_enter(int kind, unsigned long sp)
{
	stack_track *st = &tls_stack;
	if (st->depth >= KSIM_STACK_NEST) {
		st->overflow++;
		return;
	}
	st->entry[st->depth] = sp;
	st->kind[st->depth] = (unsigned char)kind;
	st->depth++;
}

void stack_leave()
{
	stack_track *st = &tls_stack;
	if (st->overflow)
		st->overflow--;
	else if (st->depth)
		st->depth--;
}

void __stack_deeper(unsigned long used, const void *site)
{
	stack_track *st = &tls_stack;
	unsigned int gen = __atomic_load_n(&stack_generation, __ATOMIC_RELAXED);

	if (st->busy)
		return;
	if (st->gen != gen) {
		st->gen = gen;
		st->max = 0;
		st->reported = 0;
	}
	if (used <= st->max)
		return;
	st->max = used;
	size_t b = __atomic_load_n(&budget, __ATOMIC_RELAXED);
	bool over = b && used > b && !st->reported;
	bool trace = __atomic_load_n(&tracing, __ATOMIC_RELAXED);
	if (!over && !trace)
		return;

	st->busy = 1;
	task_struct *t = current;
	stack_record r;
	r.bytes = used;
	r.entry = st->kind[st->depth - 1];
	r.task = t->comm;
	r.pid = t->pid;
	// this function left out: the path starts at the facility that measured
	walk_stack(&r, st->entry[st->depth - 1]);
	if (trace) {
		stack_records_state &s = rs();
		host::lock_guard<host::mutex> g(s.m);
		stack_record &have = s.by_task[t->pid];
		if (used > have.bytes)
			have = r;
	}
	if (over) {
		st->reported = 1;
		std::string path = stack_path(r);
		for (char &c : path)
			if (c == '\n')
				c = ';';
		debug_report("task %s (pid %d) used %lu bytes of kernel stack below its %s entry, past the budget "
			     "of %zu bytes, at %s; path: %s",
			     t->comm, t->pid, used, entry_name(r.entry), b, describe_code(site).c_str(), path.c_str());
	}
	st->busy = 0;
}

void set_stack_budget(size_t bytes)
{
	__atomic_store_n(&budget, bytes, __ATOMIC_RELAXED);
	__atomic_add_fetch(&stack_generation, 1u, __ATOMIC_RELAXED);
}

size_t stack_budget()
{
	return __atomic_load_n(&budget, __ATOMIC_RELAXED);
}

void stack_trace_paths(bool on)
{
	__atomic_store_n(&tracing, on, __ATOMIC_RELAXED);
	__atomic_add_fetch(&stack_generation, 1u, __ATOMIC_RELAXED);
}

void stack_reset()
{
	stack_records_state &s = rs();
	{
		host::lock_guard<host::mutex> g(s.m);
		s.by_task.clear();
	}
	__atomic_add_fetch(&stack_generation, 1u, __ATOMIC_RELAXED);
}

std::vector<stack_record> stack_records()
{
	std::vector<stack_record> out;
	{
		stack_records_state &s = rs();
		host::lock_guard<host::mutex> g(s.m);
		for (auto &kv : s.by_task)
			out.push_back(kv.second);
	}
	std::sort(out.begin(), out.end(),
		  [](const stack_record &a, const stack_record &b) { return a.bytes > b.bytes; });
	return out;
}

std::string stack_path(const stack_record &r)
{
	std::string out;
	for (size_t i = 0; i < r.frames.size(); i++) {
		char bytes[32];
		snprintf(bytes, sizeof(bytes), "%6zu  ", i < r.frame_bytes.size() ? r.frame_bytes[i] : 0);
		out += bytes;
		out += describe_code(r.frames[i]);
		out += '\n';
	}
	return out;
}

} // namespace ksim
