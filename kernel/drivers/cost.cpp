// The device cost model and its service thread.
#include "kernel/drivers/cost.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/host/sync.h"
#include "kernel/sched/kthread.h"
#include "kernel/sync/completion.h"
#include "kernel/time/time.h"

namespace ksim {

bool io_cost_preset(const std::string &name, io_cost *out)
{
	io_cost c;
	if (name == "ram") {
	} else if (name == "ssd") {
		c.io_ns = c.seq_io_ns = 80000;
		c.bytes_per_sec = 1000000000ULL;
		c.depth = 32;
	} else if (name == "hdd") {
		c.io_ns = 5000000;
		c.seq_io_ns = 100000;
		c.bytes_per_sec = 150000000ULL;
		c.depth = 1;
	} else {
		return false;
	}
	*out = c;
	return true;
}

static u64 transfer_ns(const io_cost &c, u64 bytes)
{
	if (!c.bytes_per_sec)
		return 0;
	return (u64)((long double)bytes * 1e9L / (long double)c.bytes_per_sec);
}

u64 io_cost_ns(const io_cost &c, u64 bytes, bool sequential)
{
	return (sequential ? c.seq_io_ns : c.io_ns) + transfer_ns(c, bytes);
}

struct cost_engine::impl {
	io_cost c;
	mutable host::mutex m;
	host::cond cv;
	bool stop = false;
	int depth;
	// Waiting ops, in order of submission.
	cost_op *head = nullptr, *tail = nullptr;
	// Ops in service, earliest end first.
	struct later {
		bool operator()(const cost_op *a, const cost_op *b) const { return a->end_ns > b->end_ns; }
	};
	std::priority_queue<cost_op *, std::vector<cost_op *>, later> serving;
	// When each slot comes free, earliest first; and the shared channel.
	std::priority_queue<u64, std::vector<u64>, std::greater<u64>> slots;
	u64 channel_free = 0;
	u64 next_pos = ~0ULL; // where the last op started in service ended
	int busy = 0;         // submitted, not yet done
	int self_served = 0;  // charged ops in service that their callers wait out
	int delivering = 0;   // done, completion still running
	host::cond idle;
	cost_stats st{};
	// Busy spans a later op may still reach into, disjoint, start -> end:
	// an op handed over late can start before one placed earlier.
	std::map<u64, u64> open_busy;
	struct task_struct *task = nullptr;
	// The service thread's sleep, under m: until due (model ns), or until
	// notified when idle.
	bool sleeping = false;
	u64 sleep_due = 0;
	u64 late_ns = 0;                 // what timed sleeps overshoot, on average
	std::vector<cost_op *> to_begin; // started, begin not yet called
	bool wake_owed = false;          // a submit's wake-up, left for kick()

	// Ops in service, the charged ones included; m held.
	int in_service() const { return (int)serving.size() + self_served; }

	// Gives op its slot and times; m held.
	void start(cost_op *op, u64 now)
	{
		place(op, now);
		serving.push(op);
		if (op->begin)
			to_begin.push_back(op);
	}

	// The slot and times alone; m held.
	void place(cost_op *op, u64 now)
	{
		u64 slot = slots.top();
		slots.pop();
		u64 t = std::max({op->ready_ns ? op->ready_ns : now, slot});
		bool seq = op->pos == next_pos;
		u64 fixed = seq ? c.seq_io_ns : c.io_ns;
		u64 xfer = transfer_ns(c, op->bytes);
		u64 begin = std::max(t + fixed, xfer ? channel_free : 0);
		op->start_ns = t;
		op->end_ns = begin + xfer;
		if (xfer)
			channel_free = op->end_ns;
		next_pos = op->pos + op->bytes;
		slots.push(op->end_ns);
		st.ops++;
		st.bytes += op->bytes;
		st.seq_ops += seq;
		add_busy(t, op->end_ns);
	}

	// Adds [s, e) to the device's busy time; m held. Spans that end before
	// the earliest slot comes free are final: every later op starts there
	// or after.
	void add_busy(u64 s, u64 e)
	{
		auto it = open_busy.upper_bound(s);
		if (it != open_busy.begin()) {
			auto prev = std::prev(it);
			if (prev->second >= s) {
				s = prev->first;
				e = std::max(e, prev->second);
				open_busy.erase(prev);
			}
		}
		while (it != open_busy.end() && it->first <= e) {
			e = std::max(e, it->second);
			it = open_busy.erase(it);
		}
		open_busy[s] = e;
		u64 floor = slots.top();
		while (!open_busy.empty() && open_busy.begin()->second <= floor) {
			st.busy_ns += open_busy.begin()->second - open_busy.begin()->first;
			open_busy.erase(open_busy.begin());
		}
	}

	cost_stats stats() const
	{
		cost_stats r = st;
		for (const auto &b : open_busy)
			r.busy_ns += b.second - b.first;
		return r;
	}

	// Starts waiting ops while slots are free; m held.
	void start_waiting(u64 now)
	{
		while (head && in_service() < depth) {
			cost_op *op = head;
			head = op->next;
			if (!head)
				tail = nullptr;
			op->next = nullptr;
			start(op, now);
		}
	}

	// Host ns the thread stays awake before a completion: twice what its
	// timed sleeps overshoot lately, so that it wakes in time on a busy host.
	u64 margin_ns() const { return std::clamp<u64>(2 * late_ns + 10000, 20000, 300000); }

	void run()
	{
		// Completions are due at microsecond times: no timer slack.
		host::ops->set_timer_slack(1);
		host::unique_lock<host::mutex> lk(m);
		for (;;) {
			u64 now = model_ns();
			start_waiting(now);
			if (!to_begin.empty()) {
				// The data moves while the op is in service, not after.
				std::vector<cost_op *> ops;
				ops.swap(to_begin);
				lk.unlock();
				for (cost_op *op : ops)
					op->begin(op);
				lk.lock();
				continue;
			}
			if (serving.empty()) {
				if (stop)
					break;
				sleeping = true;
				sleep_due = ~0ULL;
				// bounded: a wake-up owed by a submit(wake=false)
				// whose kick never came costs 10 ms, not a hang
				cv.wait_for_ns(lk, 10000000);
				sleeping = false;
				continue;
			}
			u64 due = serving.top()->end_ns;
			if (due > now) {
				u64 ns = std::min<u64>(model_to_host_ns(due - now), 10000000);
				u64 margin = margin_ns();
				if (ns > margin) {
					sleeping = true;
					sleep_due = due;
					long long want = host::monotonic_ns() + (long long)(ns - margin);
					if (!cv.wait_until(lk, want)) {
						long long late = host::monotonic_ns() - want;
						late_ns = (late_ns * 7 + (u64)std::max(late, 0LL)) / 8;
					}
					sleeping = false;
				} else {
					// The last stretch is waited out awake: a sleep
					// would overshoot it.
					lk.unlock();
					long long until = host::monotonic_ns() + (long long)ns;
					while (host::monotonic_ns() < until)
						__builtin_ia32_pause();
					lk.lock();
				}
				continue;
			}
			cost_op *done = nullptr, **tailp = &done;
			while (!serving.empty() && serving.top()->end_ns <= now) {
				cost_op *op = serving.top();
				serving.pop();
				*tailp = op;
				tailp = &op->next;
			}
			*tailp = nullptr;
			// Their slots are free for what the completions let in.
			int n = 0;
			for (cost_op *op = done; op; op = op->next)
				n++;
			busy -= n;
			delivering += n;
			lk.unlock();
			{
				completion_context cc;
				while (done) {
					cost_op *op = done;
					done = op->next;
					op->next = nullptr;
					op->done(op);
				}
			}
			lk.lock();
			delivering -= n;
			if (!busy && !delivering)
				idle.notify_all();
		}
	}
};

namespace {
int engine_thread(void *data)
{
	((cost_engine::impl *)data)->run();
	ksim::kthread_wait_for_stop();
	return 0;
}
} // namespace

cost_engine *cost_engine::create(const io_cost &c, const char *name)
{
	cost_engine *e = new cost_engine();
	e->cost_ = c;
	e->impl_ = new impl();
	impl *im = e->impl_;
	im->c = c;
	im->depth = std::max(c.depth, 1);
	for (int i = 0; i < im->depth; i++)
		im->slots.push(0);
	struct task_struct *t = kthread_create(engine_thread, im, "%s", name);
	if (IS_ERR(t)) {
		delete im;
		delete e;
		return nullptr;
	}
	im->task = t;
	wake_up_process(t);
	return e;
}

void cost_engine::destroy()
{
	{
		host::unique_lock<host::mutex> lk(impl_->m);
		impl_->idle.wait(lk, [this] { return !impl_->busy && !impl_->delivering; });
		impl_->stop = true;
		impl_->cv.notify_all();
	}
	kthread_stop(impl_->task);
	delete impl_;
	delete this;
}

int cost_engine::busy() const
{
	host::lock_guard<host::mutex> g(impl_->m);
	return impl_->busy;
}

int cost_engine::room() const
{
	host::lock_guard<host::mutex> g(impl_->m);
	int waiting = impl_->busy - impl_->in_service();
	return std::max(impl_->depth - impl_->in_service() - waiting, 0);
}

void cost_engine::submit(cost_op *op, bool wake)
{
	op->next = nullptr;
	host::lock_guard<host::mutex> g(impl_->m);
	impl_->busy++;
	if (!impl_->head && impl_->in_service() < impl_->depth) {
		impl_->start(op, model_ns());
		// a thread asleep until an earlier completion sees this one then
		if (!impl_->sleeping || op->end_ns < impl_->sleep_due) {
			if (wake)
				impl_->cv.notify_one();
			else
				impl_->wake_owed = true;
		}
	} else {
		if (!op->ready_ns)
			op->ready_ns = model_ns();
		if (impl_->tail)
			impl_->tail->next = op;
		else
			impl_->head = op;
		impl_->tail = op;
	}
}

void cost_engine::kick()
{
	host::lock_guard<host::mutex> g(impl_->m);
	if (impl_->wake_owed) {
		impl_->wake_owed = false;
		impl_->cv.notify_one();
	}
}

namespace {
void charge_done(cost_op *op)
{
	complete((struct completion *)op->data);
}
} // namespace

namespace {
// Waits until the model's clock reaches end: asleep until margin host ns
// before it, awake for the last stretch, as the service thread waits. The
// thread's timed sleeps keep to their deadline (no timer slack) from then on.
void wait_until_model(u64 end, u64 margin)
{
	static thread_local bool precise = false;
	if (!precise) {
		host::ops->set_timer_slack(1);
		precise = true;
	}
	for (;;) {
		u64 now = model_ns();
		if (now >= end)
			return;
		u64 ns = std::min<u64>(model_to_host_ns(end - now), 10000000);
		if (ns > margin) {
			host::sleep_ns((long long)(ns - margin));
			continue;
		}
		long long until = host::monotonic_ns() + (long long)ns;
		while (host::monotonic_ns() < until)
			__builtin_ia32_pause();
	}
}
} // namespace

// A charge that finds a slot free knows when it ends: its caller waits that
// out itself rather than for the service thread to wake it, which would only
// add a wake-up to every charged transfer. Its slot and the shared channel
// are the device's as for any other op.
void cost_engine::charge(u64 pos, u64 bytes, u64 began)
{
	cost_op op{};
	u64 margin = 0;
	op.pos = pos;
	op.bytes = bytes;
	op.ready_ns = began;
	{
		host::lock_guard<host::mutex> g(impl_->m);
		margin = impl_->margin_ns();
		if (!impl_->head && impl_->in_service() < impl_->depth) {
			impl_->busy++;
			impl_->self_served++;
			impl_->place(&op, model_ns());
		} else {
			op.bytes = ~0ULL; // not placed
		}
	}
	if (op.bytes == ~0ULL) {
		struct completion done;
		init_completion(&done);
		op.bytes = bytes;
		op.done = charge_done;
		op.data = &done;
		submit(&op);
		wait_for_completion(&done);
		return;
	}
	wait_until_model(op.end_ns, margin);
	host::lock_guard<host::mutex> g(impl_->m);
	impl_->self_served--;
	impl_->busy--;
	// the slot is free for an op that waits
	if (impl_->head)
		impl_->cv.notify_one();
	if (!impl_->busy && !impl_->delivering)
		impl_->idle.notify_all();
}

cost_stats cost_engine::stats() const
{
	host::lock_guard<host::mutex> g(impl_->m);
	return impl_->stats();
}

void cost_engine::reset_stats()
{
	host::lock_guard<host::mutex> g(impl_->m);
	impl_->st = cost_stats{};
	impl_->open_busy.clear();
}

} // namespace ksim
