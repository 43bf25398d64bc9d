// Ticks and wall-clock time from a monotonic host clock and the time scale.
#include "kernel/time/time.h"

#include <cmath>

#include "kernel/host/sync.h"

namespace ksim {
namespace {

struct time_state {
	host::mutex m;
	long long base = 0;        // host monotonic ns of the last re-anchoring
	double base_ticks = 0;    // ticks since boot at base
	double scale = 1.0;       // ticks per real ms
	bool manual = false;      // ticks stay at base_ticks
	long long wall_boot_ns = 0; // wall clock at boot
};

time_state &ts()
{
	static time_state *s = [] {
		time_state *t = new time_state;
		t->base = host::monotonic_ns();
		t->wall_boot_ns = host::realtime_ns();
		return t;
	}();
	return *s;
}

double ticks_locked(time_state &s, long long now)
{
	if (s.manual)
		return s.base_ticks;
	double ms = (double)(now - s.base) / 1e6;
	return s.base_ticks + ms * s.scale;
}

} // namespace

namespace detail {

void time_reset()
{
	time_state &s = ts();
	host::lock_guard<host::mutex> g(s.m);
	s.base = host::monotonic_ns();
	s.base_ticks = 0;
	s.scale = 1.0;
	s.manual = false;
	s.wall_boot_ns = host::realtime_ns();
}

// Ticks since boot, with fraction.
double ticks_now()
{
	time_state &s = ts();
	host::lock_guard<host::mutex> g(s.m);
	return ticks_locked(s, host::monotonic_ns());
}

// Host duration, in nanoseconds, of the given number of ticks at the current scale.
long long ticks_to_host_ns(double ticks)
{
	time_state &s = ts();
	double scale;
	{
		host::lock_guard<host::mutex> g(s.m);
		// Sleepers are woken by advance_ticks; look again now and then anyway.
		if (s.manual)
			return 1000000000LL;
		scale = s.scale;
	}
	double ns = ticks / scale * 1e6;
	if (ns > 9e15)
		ns = 9e15;
	return (long long)ns;
}

} // namespace detail

unsigned long get_jiffies()
{
	return INITIAL_JIFFIES + (unsigned long)detail::ticks_now();
}

namespace detail {
void time_scale_changed();
}

void set_time_scale(double ticks_per_ms)
{
	if (!(ticks_per_ms > 0))
		return;
	time_state &s = ts();
	{
		host::lock_guard<host::mutex> g(s.m);
		long long now = host::monotonic_ns();
		s.base_ticks = ticks_locked(s, now);
		s.base = now;
		s.scale = ticks_per_ms;
	}
	detail::time_scale_changed();
}

void set_manual_clock(bool on)
{
	time_state &s = ts();
	{
		host::lock_guard<host::mutex> g(s.m);
		long long now = host::monotonic_ns();
		s.base_ticks = ticks_locked(s, now);
		// A whole tick, a little ahead: deadlines and what is left of them
		// come out exact.
		if (on && !s.manual)
			s.base_ticks = std::ceil(s.base_ticks);
		s.base = now;
		s.manual = on;
	}
	detail::time_scale_changed();
}

bool manual_clock()
{
	time_state &s = ts();
	host::lock_guard<host::mutex> g(s.m);
	return s.manual;
}

void advance_ticks(unsigned long ticks)
{
	time_state &s = ts();
	{
		host::lock_guard<host::mutex> g(s.m);
		if (!s.manual)
			return;
		s.base_ticks += (double)ticks;
	}
	detail::time_scale_changed();
}

double time_scale()
{
	time_state &s = ts();
	host::lock_guard<host::mutex> g(s.m);
	return s.scale;
}

u64 model_ns()
{
	double t = detail::ticks_now() * 1e6;
	return t > 0 ? (u64)t : 0;
}

u64 model_to_host_ns(u64 ns)
{
	return (u64)detail::ticks_to_host_ns((double)ns / 1e6);
}

struct timespec get_xtime()
{
	return current_kernel_time();
}

} // namespace ksim

struct timespec current_kernel_time(void)
{
	ksim::time_state &s = ksim::ts();
	long long wall;
	{
		ksim::host::lock_guard<ksim::host::mutex> g(s.m);
		double ticks = ksim::ticks_locked(s, ksim::host::monotonic_ns());
		wall = s.wall_boot_ns + (long long)(ticks * (1000000000.0 / HZ));
	}
	struct timespec t;
	t.tv_sec = wall / 1000000000LL;
	t.tv_nsec = wall % 1000000000LL;
	return t;
}

void do_gettimeofday(struct timeval *tv)
{
	struct timespec t = current_kernel_time();
	tv->tv_sec = t.tv_sec;
	tv->tv_usec = t.tv_nsec / 1000;
}

unsigned long get_seconds(void)
{
	return (unsigned long)current_kernel_time().tv_sec;
}
