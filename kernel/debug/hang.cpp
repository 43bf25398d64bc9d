// Bounds on runs, and the report a hang leaves.
#include "kernel/debug/hang.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"

namespace ksim {

struct hang_bound::state {
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	std::thread th;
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
	std::thread([] {
		std::this_thread::sleep_for(std::chrono::seconds(60));
		fputs("=== the task dump did not finish within 60 s ===\n", stderr);
		_exit(124);
	}).detach();
	std::string rep = hang_report(why);
	fwrite(rep.data(), 1, rep.size(), stderr);
	fflush(stderr);
	fflush(stdout);
	_exit(124);
}

hang_bound::hang_bound(double seconds, std::string what)
{
	if (!(seconds > 0))
		return;
	st_ = std::make_shared<state>();
	auto st = st_;
	st->th = std::thread([st, seconds, what = std::move(what)] {
		std::unique_lock<std::mutex> lk(st->m);
		auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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
		std::lock_guard<std::mutex> g(st_->m);
		st_->done = true;
	}
	st_->cv.notify_all();
	st_->th.join();
}

double seconds_from_env(const char *name, double def)
{
	const char *v = getenv(name);
	if (!v || !*v)
		return def;
	char *end = nullptr;
	double d = strtod(v, &end);
	if (end == v || *end || !(d > 0))
		return def;
	return d;
}

} // namespace ksim
