// A bound in real time on a run of the model: a test case, a tool's job.
// When the bound passes first, the task dump (ksim::show_tasks) and the
// kernel log go to stderr and the process ends with status 124, as
// timeout(1) would end it, instead of waiting in silence for a kill.
#pragma once

#include <memory>
#include <string>

namespace ksim {

class hang_bound {
public:
	// seconds <= 0: no bound.
	hang_bound(double seconds, std::string what);
	~hang_bound();
	hang_bound(const hang_bound &) = delete;
	hang_bound &operator=(const hang_bound &) = delete;

	struct state;

private:
	std::shared_ptr<state> st_;
};

// The dump a bound prints: the reason, every task, the kernel log.
std::string hang_report(const std::string &why);

// Seconds from the environment variable `name` (a positive number), else def.
double seconds_from_env(const char *name, double def);

} // namespace ksim
