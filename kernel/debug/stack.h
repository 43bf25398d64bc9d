// Kernel stack use: how deep each task's stack goes below its entry into the
// model (a system call, a kernel thread, a completion), measured where the
// model's facilities are called. A task past the budget (8 KiB, as a 2.6.18
// x86-64 kernel thread has) is a debug report naming its deepest path.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace ksim {

enum stack_entry_kind {
	STACK_NONE,
	STACK_SYSCALL,
	STACK_KTHREAD,
	STACK_COMPLETION,
};

#define KSIM_STACK_NEST 8

// The calling thread's entries (innermost last) and its deepest use.
struct stack_track {
	unsigned long entry[KSIM_STACK_NEST]; // stack pointer at each entry
	unsigned char kind[KSIM_STACK_NEST];
	int depth;
	unsigned long max; // deepest use below an entry since gen
	unsigned int gen;
	int reported;
	int overflow; // entries past KSIM_STACK_NEST, not measured from
	int busy;     // inside __stack_deeper
};

extern __thread stack_track tls_stack;
extern unsigned int stack_generation;

void __stack_deeper(unsigned long used, const void *site);

static inline __attribute__((always_inline)) unsigned long stack_pointer()
{
#if defined(__x86_64__)
	unsigned long sp;
	asm volatile("mov %%rsp, %0" : "=r"(sp));
	return sp;
#else
	return (unsigned long)__builtin_frame_address(0);
#endif
}

// Called by the model's facilities: notes the stack in use right now, below
// the innermost entry. Cheap while nothing gets deeper.
static inline __attribute__((always_inline)) void stack_sample()
{
	stack_track *st = &tls_stack;
	if (!st->depth)
		return;
	unsigned long entry = st->entry[st->depth - 1], sp = stack_pointer();
	if (sp >= entry)
		return;
	unsigned long used = entry - sp;
	if (__builtin_expect(used > st->max || st->gen != __atomic_load_n(&stack_generation, __ATOMIC_RELAXED), 0))
		__stack_deeper(used, __builtin_return_address(0));
}

// Entries by hand, paired, with the stack pointer of the entry function;
// kernel_entry is the usual form.
void stack_enter(int kind, unsigned long sp);
void stack_leave();

// Marks an entry into the model for as long as it lives. Completions nest
// inside a task's own entry (the kernel runs them on an interrupt stack).
class kernel_entry {
public:
	__attribute__((always_inline)) explicit kernel_entry(int kind) { stack_enter(kind, stack_pointer()); }
	~kernel_entry() { stack_leave(); }
	kernel_entry(const kernel_entry &) = delete;
	kernel_entry &operator=(const kernel_entry &) = delete;
};

// The budget past which a task is reported; 0 turns the report off.
void set_stack_budget(size_t bytes);
size_t stack_budget();

// The deepest use of one task since stack_reset (or boot).
struct stack_record {
	size_t bytes;
	int entry;			// stack_entry_kind of the entry it was measured from
	std::string task;		// command name
	int pid;
	std::vector<const void *> frames; // its call stack there, innermost first (with tracing)
	std::vector<size_t> frame_bytes;  // the stack each of those frames takes
};

// With tracing on, every task's deepest point keeps its call stack, for
// stack_records. Off by default: only the budget is watched.
void stack_trace_paths(bool on);
// Forgets every task's deepest use.
void stack_reset();
// The tasks measured since stack_reset, deepest first.
std::vector<stack_record> stack_records();
// One line per frame of r, innermost first, up to the entry function: the
// bytes of stack the frame takes and "function (file:line)".
std::string stack_path(const stack_record &r);

} // namespace ksim
