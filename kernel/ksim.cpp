// Boot and shutdown of the kernel model.
#include "kernel/ksim.h"

#include <string>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/host/sync.h"
#include "kernel/printk/printk.h"

namespace ksim {

namespace detail {
// Brings the model up and down around hooks that other areas register. boot() ends a running model
// first, rescues unread bug reports, resets the subsystems, then runs the boot hooks in order.
// shutdown() runs its hooks in reverse and then stops the scheduler. One lock guards the hook
// lists and the booted flag.
void printk_reset();
void debug_reset();
void time_reset();
void kthread_reset();
void sched_reset();
void sched_shutdown();
void mm_boot_mark();
void mm_shutdown_check();
void debug_keep_reports(int n);
} // namespace detail

namespace {

struct hooks {
	host::mutex m;
	std::vector<std::function<void()>> boot, shutdown;
	bool booted = false;
};

hooks &hk()
{
	// Created on first use, so registration from static initialisers works in any order, and not
	// destroyed at exit.
	static hooks *h = new hooks;
	return *h;
}

} // namespace

void on_boot(std::function<void()> fn)
{
	host::lock_guard<host::mutex> g(hk().m);
	hk().boot.push_back(std::move(fn));
}

void on_shutdown(std::function<void()> fn)
{
	host::lock_guard<host::mutex> g(hk().m);
	hk().shutdown.push_back(std::move(fn));
}

bool booted()
{
	host::lock_guard<host::mutex> g(hk().m);
	return hk().booted;
}

void boot()
{
	if (booted())
		shutdown();
	// Reports of the last boot (its shutdown's among them) that nobody took
	// yet survive the fresh log.
	int pending = debug_reports_pending();
	// Copied before printk_reset clears the log. If five lines match and two reports are pending,
	// the last two are kept.
	std::vector<std::string> lines;
	if (pending)
		for (const log_line &l : klog::lines())
			if (l.text.rfind("ksim: BUG: ", 0) == 0)
				lines.push_back(l.text);
	if (lines.size() > (size_t)pending)
		lines.erase(lines.begin(), lines.end() - pending);
	detail::printk_reset();
	detail::debug_reset();
	for (const std::string &l : lines)
		printk(KERN_ERR "%s\n", l.c_str());
	detail::debug_keep_reports(pending);
	detail::time_reset();
	detail::kthread_reset();
	detail::sched_reset();
	std::vector<std::function<void()>> fns;
	{
		host::lock_guard<host::mutex> g(hk().m);
		hk().booted = true;
		// Hooks run from a copy without the lock, since on_boot() and booted() take it themselves.
		fns = hk().boot;
	}
	for (auto &fn : fns)
		fn();
	detail::mm_boot_mark();
}

void shutdown()
{
	std::vector<std::function<void()>> fns;
	{
		host::lock_guard<host::mutex> g(hk().m);
		if (!hk().booted)
			return;
		fns = hk().shutdown;
	}
	for (auto it = fns.rbegin(); it != fns.rend(); ++it)
		(*it)();
	detail::sched_shutdown();
	detail::mm_shutdown_check();
	host::lock_guard<host::mutex> g(hk().m);
	hk().booted = false;
}

} // namespace ksim
