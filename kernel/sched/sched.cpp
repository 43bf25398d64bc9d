// Tasks, their sleep and wake-up, signals, processes and threads.
#include "kernel/sched/sched.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSIM_ASAN 1
#endif
#endif
#ifdef KSIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/task_host.h"
#include "kernel/sync/raw_lock.h"
#include "kernel/time/time.h"
#include "kernel/uaccess/uaccess.h"

namespace ksim {

// Runs simulated tasks on host threads: it creates processes and tasks, puts tasks to sleep, wakes
// and signals them, and frees them at shutdown. A sleeper stores its state and blocks in
// schedule_timeout on its host condition variable; try_to_wake_up sets the state back to
// TASK_RUNNING under the same host lock, and send_signal wakes through it. A single sched_state
// lists tasks and processes under its mutex. tls_current caches the host thread's task and counts
// only while tls_generation equals model_generation, which shutdown raises so that a cached task
// of an earlier boot is dropped.
__thread task_struct *tls_current;
__thread unsigned int tls_generation;
unsigned int model_generation = 1;

// The state word's low half is what a sleeper waits on: states are small.
static_assert(sizeof(long) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wait on the low half of state");

void task_host_sleep(task_struct *t, long expected, long long rel_ns)
{
	host::ops->word_wait((int *)&t->state, (int)expected, rel_ns);
}

void task_host_wake(task_struct *t)
{
	host::ops->word_wake((int *)&t->state);
}

__thread int tls_wake_hold;
__thread int tls_wakes_queued;
static __thread task_struct *tls_wakes[16];

void flush_queued_wakes()
{
	while (tls_wakes_queued)
		task_host_wake(tls_wakes[--tls_wakes_queued]);
}

// The host wake-up of a task, after the locks this thread holds.
static void wake_task(task_struct *t)
{
	if (tls_wake_hold && tls_wakes_queued < (int)(sizeof(tls_wakes) / sizeof(tls_wakes[0])))
		tls_wakes[tls_wakes_queued++] = t;
	else
		task_host_wake(t);
}

struct thread_state {
	host::thread th;
	task_struct *task = nullptr; // the handle's reference
	unsigned int gen = 0;
	host::mutex m;
	host::cond cv;
	bool done = false; // under m
	host::mutex join_m;
	~thread_state();
};

namespace {

// The flag lets the first task of a process take the process's own pid.
struct process_impl : process {
	bool first_thread_started = false;
};

constexpr unsigned int TASK_MAGIC_LIVE = 0x7a5c11feu;
constexpr unsigned int TASK_MAGIC_FREED = 0x7a5cdeadu;

// Tasks whose last reference went are kept a while, marked (and, under
// AddressSanitizer, poisoned), so a use that comes late is reported.
constexpr size_t FREED_KEPT = 128;

struct freed_task {
	task_struct *task;
	pid_t pid;
	char comm[TASK_COMM_LEN];
	bool ready; // its freeing is done: it may be deleted
};

struct sched_state {
	host::mutex m;
	std::map<pid_t, task_struct *> tasks; // by pid: in order of creation
	std::unordered_set<process_impl *> procs;
	// Threads not joined yet.
	std::vector<std::shared_ptr<thread_state>> threads;
	std::vector<task_struct *> kthreads;
	std::unordered_set<task_struct *> alive;
	std::deque<freed_task> freed;
	// Tasks of threads left running at a shutdown: they may still use them.
	std::vector<task_struct *> left_behind;
	pid_t next_pid = 1000;
};

sched_state &ss()
{
	static sched_state *s = new sched_state;
	return *s;
}

const lock_class_key siglock_key = { "sighand->siglock", __FILE__, __LINE__ };
const lock_class_key alloc_lock_key = { "task->alloc_lock", __FILE__, __LINE__ };

void poison(task_struct *t, bool on)
{
#ifdef KSIM_ASAN
	// all but the mark a late use reads first
	char *lo = (char *)t, *mark = (char *)&t->ksim_magic, *end = (char *)(t + 1);
	char *after = mark + sizeof(t->ksim_magic);
	if (on) {
		ASAN_POISON_MEMORY_REGION(t->host, sizeof(*t->host));
		ASAN_POISON_MEMORY_REGION(lo, mark - lo);
		ASAN_POISON_MEMORY_REGION(after, end - after);
	} else {
		ASAN_UNPOISON_MEMORY_REGION(lo, end - lo);
	}
#else
	(void)t;
	(void)on;
#endif
}

void delete_task(task_struct *t)
{
	poison(t, false);
#ifdef KSIM_ASAN
	ASAN_UNPOISON_MEMORY_REGION(t->host, sizeof(*t->host));
#endif
	delete t->host;
	delete t;
}

// False, with a report, for a task whose last reference went.
bool usable(task_struct *t, const char *what)
{
	if (likely(__atomic_load_n(&t->ksim_magic, __ATOMIC_RELAXED) == TASK_MAGIC_LIVE))
		return true;
	sched_state &s = ss();
	freed_task f = {nullptr, 0, {}};
	{
		host::lock_guard<host::mutex> g(s.m);
		for (const freed_task &e : s.freed)
			if (e.task == t)
				f = e;
	}
	if (f.task)
		debug_report("%s of task %s (pid %d) after its last put_task_struct", what, f.comm, f.pid);
	else
		debug_report("%s of a task the model does not know (%p)", what, (void *)t);
	return false;
}

bool get_unless_zero(task_struct *t)
{
	int c = atomic_read(&t->usage);
	while (c > 0)
		if (__atomic_compare_exchange_n(&t->usage.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return true;
	return false;
}

// The last reference went: the task leaves the lists, its host thread is
// joined (detached when it is the one freeing), and its process loses the
// task's reference.
void free_task(task_struct *t)
{
	sched_state &s = ss();
	task_host *h = t->host;
	process *p = t->process;
	{
		host::lock_guard<host::mutex> g(s.m);
		// left running at a shutdown: the model has forgotten it
		if (h->generation != detail::generation())
			return;
		// marked before it leaves the lists: whoever no longer finds
		// it there and uses it anyway is told
		__atomic_store_n(&t->ksim_magic, TASK_MAGIC_FREED, __ATOMIC_SEQ_CST);
		freed_task f = {t, t->pid, {}, false};
		memcpy(f.comm, t->comm, TASK_COMM_LEN);
		f.comm[TASK_COMM_LEN - 1] = '\0';
		s.freed.push_back(f);
		auto it = s.tasks.find(t->pid);
		if (it != s.tasks.end() && it->second == t)
			s.tasks.erase(it);
		s.alive.erase(t);
		s.kthreads.erase(std::remove(s.kthreads.begin(), s.kthreads.end(), t), s.kthreads.end());
	}
	if (h->th.joinable()) {
		if (h->runner_tid == host::ops->gettid())
			h->th.detach();
		else
			h->th.join();
	}
	if (tls_current == t)
		tls_current = nullptr;
	task_struct *gone = nullptr;
	{
		host::lock_guard<host::mutex> g(s.m);
		poison(t, true);
		for (freed_task &e : s.freed)
			if (e.task == t)
				e.ready = true;
		if (s.freed.size() > FREED_KEPT && s.freed.front().ready) {
			gone = s.freed.front().task;
			s.freed.pop_front();
		}
	}
	if (gone)
		delete_task(gone);
	put_process(p);
}

// The task of a host thread that touched the model without one: given back
// when the thread ends.
struct adopted_task {
	task_struct *task = nullptr;
	unsigned int gen = 0;
	~adopted_task() { release(); }
	void release()
	{
		task_struct *t = task;
		task = nullptr;
		if (t && gen == detail::generation())
			put_task_struct(t);
	}
};
thread_local adopted_task tls_adopted;

} // namespace

namespace detail {

unsigned int generation()
{
	return __atomic_load_n(&model_generation, __ATOMIC_SEQ_CST);
}

void (*process_files_gone)(process *p);

bool task_get(task_struct *t, const char *what)
{
	if (!usable(t, what))
		return false;
	atomic_inc(&t->usage);
	return true;
}

void task_exited(task_struct *t)
{
	__atomic_store_n(&t->exit_state, (long)EXIT_DEAD, __ATOMIC_SEQ_CST);
}

} // namespace detail

using detail::generation;

thread_state::~thread_state()
{
	if (task && gen == generation())
		put_task_struct(task);
}

process *process_create(const char *comm)
{
	sched_state &s = ss();
	process_impl *p = new process_impl();
	sighand_struct *sh = new sighand_struct();

	p->count = 1;
	atomic_set(&sh->count, 1);
	__spin_lock_init(&sh->siglock, &siglock_key);
	p->sighand = sh;
	std::strncpy(p->comm, comm ? comm : "", TASK_COMM_LEN - 1);
	p->comm[TASK_COMM_LEN - 1] = '\0';
	host::lock_guard<host::mutex> g(s.m);
	p->pid = s.next_pid++;
	s.procs.insert(p);
	return p;
}

void get_process(process *p)
{
	__atomic_add_fetch(&p->count, 1, __ATOMIC_SEQ_CST);
}

void put_process(process *p)
{
	sched_state &s = ss();
	{
		// Decided under the lock a shutdown takes to free what its boot
		// left: a put racing it (a host thread's task given back as the
		// thread ends) finds the process gone rather than freeing it twice.
		host::lock_guard<host::mutex> g(s.m);
		process_impl *pi = static_cast<process_impl *>(p);
		if (!s.procs.count(pi))
			return;
		if (__atomic_sub_fetch(&p->count, 1, __ATOMIC_SEQ_CST) != 0)
			return;
		s.procs.erase(pi);
	}
	if (detail::process_files_gone)
		detail::process_files_gone(p);
	if (p->uspace && p->uspace_free)
		p->uspace_free(p->uspace);
	delete p->sighand;
	delete static_cast<process_impl *>(p);
}

int live_tasks()
{
	sched_state &s = ss();
	host::lock_guard<host::mutex> g(s.m);
	return (int)s.tasks.size();
}

int live_processes()
{
	sched_state &s = ss();
	host::lock_guard<host::mutex> g(s.m);
	return (int)s.procs.size();
}

process *current_process()
{
	return current->process;
}

namespace detail {

task_struct *new_task(process *proc, const char *comm, int usage)
{
	sched_state &s = ss();
	process_impl *p = static_cast<process_impl *>(proc);
	task_struct *t = new task_struct();

	get_process(p);
	atomic_set(&t->usage, usage);
	t->ksim_magic = TASK_MAGIC_LIVE;
	t->state = TASK_RUNNING;
	std::strncpy(t->comm, comm ? comm : "", TASK_COMM_LEN - 1);
	t->comm[TASK_COMM_LEN - 1] = '\0';
	t->static_prio = 120;
	t->addr_limit = TASK_SIZE; // USER_DS
	t->sighand = p->sighand;
	t->process = p;
	t->host = new task_host();
	__spin_lock_init(&t->alloc_lock, &alloc_lock_key);

	host::lock_guard<host::mutex> g(s.m);
	t->host->generation = generation();
	if (!p->first_thread_started) {
		p->first_thread_started = true;
		t->pid = p->pid;
	} else {
		t->pid = s.next_pid++;
	}
	t->tgid = p->pid;
	s.tasks[t->pid] = t;
	s.alive.insert(t);
	return t;
}

void bind_current(task_struct *t)
{
	tls_current = t;
	tls_generation = generation();
}

binding save_binding()
{
	return {tls_current, tls_generation};
}

void restore_binding(binding b)
{
	tls_current = b.task;
	tls_generation = b.generation;
}

bool task_alive(task_struct *t)
{
	sched_state &s = ss();
	host::lock_guard<host::mutex> g(s.m);
	return s.alive.count(t) != 0;
}

bool task_known_locked(task_struct *t)
{
	return ss().alive.count(t) != 0;
}

void register_kthread(task_struct *t)
{
	sched_state &s = ss();
	host::lock_guard<host::mutex> g(s.m);
	s.kthreads.push_back(t);
}

// A new scale changes every sleeper's host deadline: let them recompute it.
void time_scale_changed()
{
	sched_state &s = ss();
	host::lock_guard<host::mutex> g(s.m);
	for (auto &e : s.tasks)
		task_host_wake(e.second);
}

void for_each_task(const std::function<void(task_struct *, bool ended)> &fn)
{
	sched_state &s = ss();
	host::lock_guard<host::mutex> g(s.m);
	for (auto &e : s.tasks)
		fn(e.second, __atomic_load_n(&e.second->exit_state, __ATOMIC_SEQ_CST) != 0);
}

void sched_reset()
{
	sched_state &s = ss();
	set_wake_spin_ns(WAKE_SPIN_NS_DEFAULT);
	host::lock_guard<host::mutex> g(s.m);
	s.next_pid = 1000;
}

// Ends what the last test left: reports kernel threads and threads still
// running, then frees every task and process of this boot.
void sched_shutdown()
{
	sched_state &s = ss();
	std::vector<task_struct *> kthreads;
	std::vector<std::shared_ptr<thread_state>> threads;
	std::unordered_set<task_struct *> leaked;
	{
		host::lock_guard<host::mutex> g(s.m);
		for (task_struct *t : s.kthreads)
			if (get_unless_zero(t))
				kthreads.push_back(t);
		threads = s.threads;
	}

	for (task_struct *t : kthreads) {
		task_host *h = t->host;
		host::unique_lock<host::mutex> lk(h->m);
		if (h->stopped) {
			lk.unlock();
			put_task_struct(t);
			continue;
		}
		if (!h->finished) {
			lk.unlock();
			debug_report("kernel thread %s (pid %d) still running at shutdown", t->comm, t->pid);
			lk.lock();
			h->should_stop = true;
			__atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
			task_host_wake(t);
			h->exit_cv.wait_for_ns(lk, 2000000000LL, [h] { return h->finished; });
		}
		h->stopped = true;
		bool finished = h->finished;
		lk.unlock();
		if (finished) {
			if (h->th.joinable())
				h->th.join();
			put_task_struct(t);
		} else {
			debug_report("kernel thread %s (pid %d) did not stop; left behind", t->comm, t->pid);
			if (h->th.joinable())
				h->th.detach();
			leaked.insert(t);
		}
	}

	for (auto &st : threads) {
		host::unique_lock<host::mutex> lk(st->m);
		bool done = st->done;
		lk.unlock();
		host::lock_guard<host::mutex> jg(st->join_m);
		if (done) {
			if (st->th.joinable())
				st->th.join();
			continue;
		}
		debug_report("thread %d of process %d (%s) still running at shutdown", st->task->pid,
			     st->task->tgid, st->task->comm);
		if (st->th.joinable())
			st->th.detach();
		leaked.insert(st->task);
	}

	host::lock_guard<host::mutex> g(s.m);
	// From here on, references to this boot's tasks are put by nobody.
	__atomic_add_fetch(&model_generation, 1, __ATOMIC_SEQ_CST);
	std::unordered_set<process *> keep;
	// A task still asleep belongs to a host thread blocked in the model: it
	// would wake on freed memory.
	for (auto &e : s.tasks)
		if (__atomic_load_n(&e.second->state, __ATOMIC_SEQ_CST) != TASK_RUNNING)
			leaked.insert(e.second);
	for (task_struct *t : leaked) {
		keep.insert(t->process);
		s.left_behind.push_back(t);
	}
	for (auto &e : s.tasks) {
		task_struct *t = e.second;
		if (leaked.count(t))
			continue;
		if (t->host->th.joinable())
			t->host->th.detach(); // never started: nothing runs on it
		delete t->host;
		delete t;
	}
	for (const freed_task &f : s.freed)
		delete_task(f.task);
	for (process_impl *p : s.procs) {
		if (keep.count(p))
			continue;
		if (p->uspace && p->uspace_free)
			p->uspace_free(p->uspace);
		delete p->sighand;
		delete p;
	}
	s.tasks.clear();
	s.procs.clear();
	s.threads.clear();
	s.kthreads.clear();
	s.alive.clear();
	s.freed.clear();
}

} // namespace detail

task_struct *current_slow()
{
	adopted_task &a = tls_adopted;
	if (a.task && a.gen == generation()) {
		detail::bind_current(a.task);
		return a.task;
	}
	a.task = nullptr; // of a boot that is gone
	process *p = process_create("host");
	task_struct *t = detail::new_task(p, "host");
	put_process(p); // the task holds it
	a.task = t;
	a.gen = generation();
	detail::bind_current(t);
	return t;
}

thread &thread::operator=(thread &&other)
{
	if (this != &other) {
		// Waits for the thread held so far, which would otherwise lose its handle while running.
		join();
		st_ = std::move(other.st_);
	}
	return *this;
}

thread::~thread()
{
	join();
}

void thread::join()
{
	if (!st_)
		return;
	// Only a task of this boot says what it joins: a host thread would get one made.
	std::optional<wait_note> note;
	if (tls_current && tls_generation == generation())
		note.emplace(WAIT_JOIN, st_->task, __builtin_return_address(0));
	bool joined = false;
	{
		host::lock_guard<host::mutex> g(st_->join_m);
		if (st_->th.joinable()) {
			st_->th.join();
			joined = true;
		}
	}
	if (joined) {
		sched_state &s = ss();
		host::lock_guard<host::mutex> g(s.m);
		s.threads.erase(std::remove(s.threads.begin(), s.threads.end(), st_), s.threads.end());
	}
}

bool thread::joinable() const
{
	if (!st_)
		return false;
	host::lock_guard<host::mutex> g(st_->join_m);
	return st_->th.joinable();
}

bool thread::finished() const
{
	if (!st_)
		return true;
	host::lock_guard<host::mutex> g(st_->m);
	return st_->done;
}

task_struct *thread::task() const
{
	return st_ ? st_->task : nullptr;
}

thread thread_start(process *p, std::function<void()> fn)
{
	sched_state &s = ss();
	auto st = std::make_shared<thread_state>();
	// its own reference while it runs, and the handle's
	task_struct *t = detail::new_task(p, p->comm, 2);
	unsigned int gen = t->host->generation;

	st->task = t;
	st->gen = gen;
	note_creation(t);
	{
		host::lock_guard<host::mutex> g(s.m);
		s.threads.push_back(st);
	}
	host::lock_guard<host::mutex> jg(st->join_m);
	st->th = host::thread([st, t, gen, fn = std::move(fn)]() mutable {
		tls_current = t;
		tls_generation = gen;
		fn();
		fn = nullptr; // what it holds goes while it is still the task
		debug_check_no_locks_held(t);
		detail::task_exited(t);
		{
			host::lock_guard<host::mutex> g(st->m);
			st->done = true;
			st->cv.notify_all();
		}
		// left running at a shutdown, the task is the model's no more
		if (generation() == gen) {
			tls_current = nullptr;
			put_task_struct(t);
		}
	});
	return thread(st);
}

void run_as(process *p, std::function<void()> fn)
{
	thread th = thread_start(p, std::move(fn));
	th.join();
}

int send_signal(task_struct *t, int sig)
{
	if (sig < 1 || sig > _NSIG)
		return -EINVAL;
	if (!usable(t, "send_signal"))
		return -ESRCH;
	sighand_struct *sh = t->sighand;
	__sighandler_t handler;
	unsigned long flags;

	spin_lock_irqsave(&sh->siglock, flags);
	handler = sh->action[sig - 1].sa.sa_handler;
	spin_unlock_irqrestore(&sh->siglock, flags);
	if (handler == SIG_IGN)
		return 0;
	__atomic_fetch_or(&t->pending_signals, 1ULL << (sig - 1), __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&t->blocked_signals, __ATOMIC_SEQ_CST) & (1ULL << (sig - 1)))
		return 0;
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	try_to_wake_up(t, TASK_INTERRUPTIBLE);
	return 0;
}

} // namespace ksim

using namespace ksim;

void get_task_struct(struct task_struct *t)
{
	if (usable(t, "get_task_struct"))
		atomic_inc(&t->usage);
}

void put_task_struct(struct task_struct *t)
{
	if (!usable(t, "put_task_struct"))
		return;
	if (atomic_dec_and_test(&t->usage))
		ksim::free_task(t);
}

int try_to_wake_up(struct task_struct *p, unsigned int mask)
{
	if (unlikely(!usable(p, "wake-up")))
		return 0;
	task_host *h = p->host;
	long st = __atomic_load_n(&p->state, __ATOMIC_SEQ_CST);

	do {
		if (!(st & (long)mask))
			return 0;
	} while (!__atomic_compare_exchange_n(&p->state, &st, (long)TASK_RUNNING, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));
	// A sleeper sets sleeping before it tests its state for the last
	// time: clear here, it will find TASK_RUNNING without a wake-up. One
	// between its test and its sleep finds the state changed and does not
	// sleep. A sleeper holds its own task: it cannot be freed meanwhile.
	if (__atomic_load_n(&h->sleeping, __ATOMIC_SEQ_CST))
		wake_task(p);
	return 1;
}

int wake_up_process(struct task_struct *p)
{
	return try_to_wake_up(p, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE);
}

namespace {

long wake_spin_ns = WAKE_SPIN_NS_DEFAULT;

// A spin only pays while the host has CPUs to spare: on a host with more
// runnable threads than CPUs it keeps the waker off the CPU it needs.
bool host_has_spare_cpus()
{
	static long long next_look;
	static int spare = 1;
	static const int cpus = host::ops->cpus();
	long long now = host::monotonic_ns();
	if (now >= __atomic_load_n(&next_look, __ATOMIC_RELAXED)) {
		__atomic_store_n(&next_look, now + 200000000LL, __ATOMIC_RELAXED);
		double load = host::ops->load();
		__atomic_store_n(&spare, load >= 0 && load < 0.75 * cpus, __ATOMIC_RELAXED);
	}
	return __atomic_load_n(&spare, __ATOMIC_RELAXED);
}

// Watches t's state for a while before the host sleep: a wake-up within the
// spin leaves schedule_timeout without touching the host's scheduler.
void spin_for_wake(task_struct *t, long timeout)
{
	long spin = __atomic_load_n(&wake_spin_ns, __ATOMIC_RELAXED);
	if (spin <= 0 || !timeout || !host_has_spare_cpus())
		return;
	if (timeout > 0)
		spin = std::min<long>(spin, (long)detail::ticks_to_host_ns((double)timeout));
	long long end = host::monotonic_ns() + spin;
	for (;;) {
		for (int i = 0; i < 32; i++) {
			long st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
			if (st == TASK_RUNNING || ((st & TASK_INTERRUPTIBLE) && signal_pending(t)))
				return;
			__builtin_ia32_pause();
		}
		if (host::monotonic_ns() >= end)
			return;
	}
}

} // namespace

void ksim::set_wake_spin_ns(long ns)
{
	__atomic_store_n(&wake_spin_ns, ns < 0 ? 0 : ns, __ATOMIC_RELAXED);
}

long schedule_timeout(long timeout)
{
	task_struct *t = current;
	task_host *h = t->host;

	__might_sleep("schedule_timeout", 0);
	// Runnable: the kernel returns at once unless another task needs the
	// CPU. Model tasks are host threads the host preempts on its own; a
	// host yield would only hand the CPU to other programs.
	if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
		return timeout;
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
		__atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
		return 0;
	}

	bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
	double deadline = forever ? 0 : detail::ticks_now() + (double)timeout;
	bool timed_out = false;
	wait_note note(WAIT_SLEEP, nullptr, __builtin_return_address(0));
	if (!forever)
		sleep_deadline_note(deadline);
	// what this task woke must not wait for its sleep
	if (tls_wakes_queued)
		flush_queued_wakes();
	spin_for_wake(t, forever ? -1 : timeout);
	__atomic_store_n(&h->sleeping, 1, __ATOMIC_SEQ_CST);

	for (;;) {
		long st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
		if (st == TASK_RUNNING)
			break;
		if ((st & TASK_INTERRUPTIBLE) && signal_pending(t))
			break;
		if (forever) {
			task_host_sleep(t, st, -1);
			continue;
		}
		double now = detail::ticks_now();
		if (now >= deadline) {
			timed_out = true;
			break;
		}
		task_host_sleep(t, st, detail::ticks_to_host_ns(deadline - now) + 1);
	}
	__atomic_store_n(&h->sleeping, 0, __ATOMIC_SEQ_CST);
	__atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);

	if (forever)
		return timeout;
	if (timed_out)
		return 0;
	long left = (long)std::ceil(deadline - detail::ticks_now());
	return left > 0 ? left : 1;
}

long schedule_timeout_interruptible(long timeout)
{
	wait_note note(WAIT_SLEEP, nullptr, __builtin_return_address(0));
	set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	wait_note note(WAIT_SLEEP, nullptr, __builtin_return_address(0));
	set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

void schedule(void)
{
	wait_note note(WAIT_SLEEP, nullptr, __builtin_return_address(0));
	schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

void yield(void)
{
	__might_sleep("yield", 0);
	host::yield();
}

// Nothing to give way to: the host preempts model tasks itself (see
// schedule_timeout), and on a busy host a yield costs milliseconds.
void cond_resched(void)
{
	__might_sleep("cond_resched", 0);
}

void msleep(unsigned int msecs)
{
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	wait_note note(WAIT_SLEEP, nullptr, __builtin_return_address(0));

	__might_sleep("msleep", 0);
	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long timeout = (long)msecs_to_jiffies(msecs) + 1;
	wait_note note(WAIT_SLEEP, nullptr, __builtin_return_address(0));

	__might_sleep("msleep_interruptible", 0);
	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs((unsigned long)timeout);
}

void ssleep(unsigned int seconds)
{
	msleep(seconds * 1000);
}

void flush_signals(struct task_struct *t)
{
	// Both go together: sleepers test only the flag, while recalc_sigpending rebuilds the flag
	// from these bits.
	__atomic_store_n(&t->pending_signals, 0ULL, __ATOMIC_SEQ_CST);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

void recalc_sigpending(void)
{
	task_struct *t = current;

	if (__atomic_load_n(&t->pending_signals, __ATOMIC_SEQ_CST) &
	    ~__atomic_load_n(&t->blocked_signals, __ATOMIC_SEQ_CST))
		set_tsk_thread_flag(t, TIF_SIGPENDING);
	else
		clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return ksim::send_signal(p, sig);
}

void allow_signal(int sig)
{
	if (sig < 1 || sig > _NSIG)
		return;
	__atomic_fetch_and(&current->blocked_signals, ~(1ULL << (sig - 1)), __ATOMIC_SEQ_CST);
	recalc_sigpending();
}

void disallow_signal(int sig)
{
	if (sig < 1 || sig > _NSIG)
		return;
	__atomic_fetch_or(&current->blocked_signals, 1ULL << (sig - 1), __ATOMIC_SEQ_CST);
	recalc_sigpending();
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	task_struct *t = current;
	sighand_struct *sh = t->sighand;
	unsigned long flags;

	if (sig < 1 || sig > _NSIG || (act && (sig == SIGKILL || sig == SIGSTOP)))
		return -EINVAL;
	spin_lock_irqsave(&sh->siglock, flags);
	if (oact)
		*oact = sh->action[sig - 1];
	if (act)
		sh->action[sig - 1] = *act;
	spin_unlock_irqrestore(&sh->siglock, flags);
	if (act && act->sa.sa_handler == SIG_IGN) {
		// as the kernel's: the pending flag of the others clears on
		// their next recalc_sigpending
		const unsigned long long bit = 1ULL << (sig - 1);
		detail::for_each_task([&](task_struct *o, bool ended) {
			if (!ended && o->sighand == sh)
				__atomic_fetch_and(&o->pending_signals, ~bit, __ATOMIC_SEQ_CST);
		});
		recalc_sigpending();
	}
	return 0;
}

void set_user_nice(struct task_struct *p, long nice)
{
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	// The clamped range -20 to 19 maps to 100 to 139, and task_nice subtracts the 120 again.
	__atomic_store_n(&p->static_prio, (int)(120 + nice), __ATOMIC_SEQ_CST);
}

int task_nice(const struct task_struct *p)
{
	return __atomic_load_n(&p->static_prio, __ATOMIC_SEQ_CST) - 120;
}

struct task_struct *find_task_by_pid(pid_t pid)
{
	sched_state &s = ss();
	host::lock_guard<host::mutex> g(s.m);
	auto it = s.tasks.find(pid);
	if (it == s.tasks.end() || __atomic_load_n(&it->second->exit_state, __ATOMIC_SEQ_CST))
		return nullptr;
	return it->second;
}
