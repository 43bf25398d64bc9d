/*
 * Kills the process with SIGKILL when a chosen kind of write has happened the chosen number of
 * times; the environment is read once, at the first call.
 */
#include "vlkbackup/repo/crash.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vlkbackup::repo {

namespace {

struct armed {
	std::string kind;
	long nth = 1;
	std::atomic<long> seen{0};
};

armed *arm()
{
	static armed *a = [] {
		const char *v = getenv("VLK_REPO_CRASH_AT");
		if (!v || !*v)
			return (armed *)nullptr;
		auto *x = new armed;
		std::string s = v;
		size_t colon = s.find(':');
		x->kind = s.substr(0, colon);
		if (colon != std::string::npos)
			x->nth = std::max(1L, strtol(s.c_str() + colon + 1, nullptr, 10));
		return x;
	}();
	return a;
}

} // namespace

void crash_point(const char *kind)
{
	armed *a = arm();
	if (!a || a->kind != kind)
		return;
	// fetch_add gives the old count: with N = 2 the first hit yields 1 and passes, the second
	// yields 2 and kills.
	if (a->seen.fetch_add(1) + 1 == a->nth)
		for (;;)
			kill(getpid(), SIGKILL);
}

} // namespace vlkbackup::repo
