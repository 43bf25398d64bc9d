// Bounds on runs, and the report a hang leaves.
#include "kernel/debug/hang.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/host/sync.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"

namespace ksim {

// Watches a run from a second thread, which the constructor starts and which sleeps on cv until
// the destructor sets done or the bound passes. If the bound passes first, fire prints the report
// and ends the process with status 124. Both threads share this state, with done guarded by m.
struct hang_bound::state {
	host::mutex m;
	host::cond cv;
	bool done = false;
	host::thread th;
};

std::string hang_report(const std::string &why)
{
	std::string out = "=== " + why + " ===\n";
	out += show_tasks();
	out += "--- kernel log ---\n";
	out += klog::dump();
	out += "--- end of kernel log ---\n";
	return out;
}

static void fire(const std::string &why)
{
	// The dump reads what the hung tasks hold; should it hang too, end anyway.
	host::thread([] {
		host::sleep_ns(60000000000LL);
		static const char msg[] = "=== the task dump did not finish within 60 s ===\n";
		host::ops->print(msg, sizeof(msg) - 1);
		host::ops->exit_now(124);
	}).detach();
	std::string rep = hang_report(why);
	host::ops->print(rep.data(), rep.size());
	host::ops->exit_now(124);
}

hang_bound::hang_bound(double seconds, std::string what)
{
	// Negated so that NaN also means no bound; st_ then stays null and the destructor has nothing
	// to join.
	if (!(seconds > 0))
		return;
	st_ = std::make_shared<state>();
	auto st = st_;
	st->th = host::thread([st, seconds, what = std::move(what)] {
		host::unique_lock<host::mutex> lk(st->m);
		long long until = host::monotonic_ns() + (long long)(seconds * 1e9);
		if (st->cv.wait_until(lk, until, [&] { return st->done; }))
			return;
		lk.unlock();
		char buf[64];
		snprintf(buf, sizeof(buf), "%.0f s", seconds);
		fire(what + " ran past its bound of " + buf);
	});
}

hang_bound::~hang_bound()
{
	if (!st_)
		return;
	{
		host::lock_guard<host::mutex> g(st_->m);
		// Set under m, so the watcher cannot miss it between testing done and going to sleep.
		st_->done = true;
	}
	st_->cv.notify_all();
	st_->th.join();
}

double seconds_from_env(const char *name, double def)
{
	const char *v = host::ops->getenv(name);
	if (!v || !*v)
		return def;
	char *end = nullptr;
	double d = strtod(v, &end);
	// "30" gives 30; "30s" stops at the s and "nan" fails the comparison, so both give def.
	if (end == v || *end || !(d > 0))
		return def;
	return d;
}

} // namespace ksim
