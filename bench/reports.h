#pragma once
// A benchmark's numbers count only when the model reported nothing while it
// ran: every case ends by taking the model's debug reports (lock order,
// sleeping in atomic context, leaks at rmmod or at shutdown), and a case
// with any fails with their lines. Reports still untaken when main ends (a
// world shared by cases, a teardown's) make the run's exit status 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kernel/debug/debug.h"
#include "kernel/printk/printk.h"

namespace vlkbench {

inline int reports_seen = 0;

// The report lines of the kernel log (it lasts until the next boot).
inline std::string report_lines()
{
	std::string out;
	for (const ksim::log_line &l : ksim::klog::lines())
		if (l.text.rfind("ksim: BUG: ", 0) == 0)
			out += "  " + l.text + "\n";
	return out;
}

// After the case's world is down. Threaded cases call it from thread 0 only.
inline void check_reports(benchmark::State &state, const char *what)
{
	int n = ksim::take_debug_reports();
	if (!n)
		return;
	reports_seen += n;
	fprintf(stderr, "%s: %d debug report(s) of the model:\n%s", what, n,
		report_lines().c_str());
	state.SkipWithError((std::to_string(n) + " debug report(s) of the model").c_str());
}

// The exit status of main: status, or 1 when any report came.
inline int finish(const char *prog, int status = 0)
{
	if (int n = ksim::take_debug_reports()) {
		reports_seen += n;
		fprintf(stderr, "%s: %d debug report(s) of the model outside the cases:\n%s", prog, n,
			report_lines().c_str());
	}
	if (reports_seen) {
		fprintf(stderr, "%s: the model reported %d fault(s): these numbers do not count\n", prog,
			reports_seen);
		return status ? status : 1;
	}
	return status;
}

} // namespace vlkbench
