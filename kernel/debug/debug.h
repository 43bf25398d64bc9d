// Debug checks of the model, on in every build, close to the kernel's lock
// validator: sleeping in atomic context; cycles of lock classes; nested locks
// of one class without a nesting annotation; spinlocks taken both in
// completion context and with interrupts enabled; releasing what is not
// held; freeing a held lock; a task ending with a lock held. Every report
// names the locks' initialisation sites and where they were taken.
// Findings are "debug reports": a kernel log line starting "ksim: BUG: ",
// counted until a test takes them.
#pragma once

#include "kernel/debug/stack.h"
#include "kernel/types.h"

struct task_struct;

namespace ksim {

// A lock class: one per initialisation site (spin_lock_init, sema_init,
// mutex_init, init_rwsem expand to a static key) or per statically defined
// lock (DEFINE_SPINLOCK and friends: the lock itself is its class).
struct lock_class_key {
	const char *name;
	const char *file;
	int line;
};

// Embedded in every tracked lock.
struct lockdep_map {
	const lock_class_key *key; // nullptr: the class is this map
	const char *name;
	const char *file;
	int line;
	task_struct *owner; // exclusive holder, for the order check
	unsigned int seq;   // acquisition count, tells a stale held entry
};

#define KSIM_LOCKDEP_STATIC(name) { nullptr, #name, __FILE__, __LINE__, nullptr, 0 }

enum lock_kind {
	LOCK_SPIN,
	LOCK_SEM,
	LOCK_MUTEX,
	LOCK_RWSEM_READ,
	LOCK_RWSEM_WRITE,
};

struct held_lock {
	lockdep_map *map;
	int kind;
	unsigned int seq;
	const void *site; // return address of the call that took it
	int sub;          // nesting subclass (spin_lock_nested and friends)
};

// The subclass of the second of two nested locks of one class.
#define SINGLE_DEPTH_NESTING 1

#define KSIM_MAX_HELD 48

// What a task waits on, for the task dump (show_tasks).
enum wait_kind {
	WAIT_NONE,
	WAIT_SLEEP,		// schedule, msleep, schedule_timeout
	WAIT_SEM,		// struct semaphore
	WAIT_MUTEX,		// struct mutex
	WAIT_RWSEM_READ,	// struct rw_semaphore
	WAIT_RWSEM_WRITE,
	WAIT_COMPLETION,	// struct completion
	WAIT_BIO,		// struct bio, until its bi_end_io
	WAIT_SPIN,		// spinlock_t, spinning
	WAIT_KTHREAD,		// kthread_stop: the task_struct of the thread
	WAIT_JOIN,		// ksim::thread::join: the task_struct of the thread
	WAIT_POLL,		// a test or tool polling for a condition
};

struct wait_info {
	int kind;		// wait_kind
	const void *obj;
	const void *site;	// return address of the call that waits
};

#define KSIM_CREATED_FRAMES 10

// Per task debug state (in task_struct).
struct task_debug {
	int guard; // the model's short lock over held[] and wait, also taken by others
	int nheld;
	held_lock held[KSIM_MAX_HELD];
	int irqs_off;        // depth of local_irq_save / spin_lock_irq*
	int completion_ctx;  // depth of completion_context markers
	int preempt_off;
	wait_info wait;             // under guard
	const void *queue;          // wait queue of prepare_to_wait, under guard
	const void *queue_site;
	double sleep_deadline;      // ticks since boot; 0: no timeout
	void *created[KSIM_CREATED_FRAMES]; // call stack of the thread's creation
	int ncreated;
};

void lockdep_init(lockdep_map *map, const lock_class_key *key, const char *fallback_name);
// Before a blocking acquisition at site (the caller's return address) of a
// lock of kind taken with nesting subclass sub. Reports a held lock of the
// same class and subclass (semaphores: the same lock only), and a new
// dependency that closes a cycle through any number of classes.
void lock_check_order(lockdep_map *map, const void *site = nullptr, int sub = 0, int kind = -1);
// After the acquisition (also after a successful trylock). For spinlocks,
// reports a class taken both in completion context and elsewhere with
// interrupts enabled.
void lock_acquired(lockdep_map *map, int kind, const void *site = nullptr, int sub = 0);
// At release; what names the call for a report. Does not report by itself.
void lock_released(lockdep_map *map, int kind);
const char *lock_class_name(const lockdep_map *map);
// For allocators on free: reports (and forgets) locks the current task holds
// inside [addr, addr + size).
void debug_check_no_locks_freed(const void *addr, size_t size);
// When t's thread ends: reports (and forgets) every lock it still holds,
// but semaphores, which have no owner.
void debug_check_no_locks_held(task_struct *t);

// Marks what the current task is about to wait on, for the task dump. The
// outermost mark wins: down() marks the semaphore, the schedule() inside it
// does not overwrite that. Only the sleeping paths mark.
class wait_note {
public:
	wait_note(int kind, const void *obj, const void *site);
	~wait_note();
	wait_note(const wait_note &) = delete;
	wait_note &operator=(const wait_note &) = delete;

private:
	bool set_;
};
// The wait queue a task queued itself on (prepare_to_wait), cleared by
// finish_wait.
void wait_queue_note(const void *q, const void *site);
void wait_queue_clear();
void sleep_deadline_note(double deadline);
// Records the caller's call stack as the creation site of t.
void note_creation(task_struct *t);

// The report API: logs "ksim: BUG: <text>" at level 3 and counts it.
void debug_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns the number of reports since the last call (or boot) and clears it.
int take_debug_reports();

// The lock checks (order, held locks, sleeping with a spinlock held) and the
// sleeping-context check cost time on every lock; a benchmark may switch
// them off for its run, right after boot, before any lock is taken. Every
// boot switches them on again. Tests never switch them off.
void set_debug_checks(bool on);
bool debug_checks();
// Reports made so far, without consuming them.
int debug_reports_pending();

// While an object of this type lives on a thread, the thread is in completion
// context: sleeping calls are reported. Held by the block layer's completion
// threads around bi_end_io.
class completion_context {
public:
	__attribute__((always_inline)) completion_context() { enter(stack_pointer()); }
	~completion_context();
	completion_context(const completion_context &) = delete;
	completion_context &operator=(const completion_context &) = delete;

private:
	static void enter(unsigned long sp);
};

// Checks the sleeping call named where (a file, or the primitive's name when line is 0).
void __might_sleep(const char *where, int line);
bool in_completion_context();
bool holds_spinlock();

void irqs_disable();
// Interrupts on again at site (null: the caller): a spinlock still held that
// completions also take is lockdep's {in-hardirq-W} -> {hardirq-on-W}.
void irqs_enable(const void *site = nullptr);
unsigned long irqs_save();
void irqs_restore(unsigned long flags, const void *site = nullptr);
bool irqs_are_disabled();

// The preempt count of CONFIG_PREEMPT: sleeping while it is raised is
// reported like sleeping under a spinlock.
void preempt_count_inc();
void preempt_count_dec();
bool preempt_disabled();

} // namespace ksim

// The stack is measured in the caller: the check's own frame is the model's.
#define might_sleep() (ksim::stack_sample(), ksim::__might_sleep(__FILE__, __LINE__))
#define might_sleep_if(cond) do { if (cond) might_sleep(); } while (0)

// Completion context plays the interrupt's role in the model.
#define in_interrupt() (ksim::in_completion_context())
#define in_irq() (ksim::in_completion_context())
#define in_softirq() 0
#define in_atomic() (ksim::in_completion_context() || ksim::holds_spinlock() || ksim::preempt_disabled())
#define irqs_disabled() (ksim::irqs_are_disabled())

#define local_irq_disable() ksim::irqs_disable()

#define preempt_disable() ksim::preempt_count_inc()
#define preempt_enable() ksim::preempt_count_dec()
#define preempt_enable_no_resched() ksim::preempt_count_dec()
#define local_irq_enable() ksim::irqs_enable()
#define local_irq_save(flags) ((flags) = ksim::irqs_save())
#define local_irq_restore(flags) ksim::irqs_restore(flags)

void dump_stack(void);
