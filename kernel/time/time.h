// Ticks (HZ 1000) and wall-clock time. Ticks follow a monotonic host clock
// multiplied by the model's time scale (ksim::set_time_scale).
#pragma once

#include <ctime>
#include <sys/time.h>

#include "kernel/types.h"

#define HZ 1000
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

namespace ksim {
unsigned long get_jiffies();
struct timespec get_xtime();
// Ticks advance this many per real millisecond (default 1: real time).
void set_time_scale(double ticks_per_ms);
double time_scale();
// The model's monotonic clock in nanoseconds since boot: ticks × 10^6, so
// it follows the time scale. Device costs are counted in it.
u64 model_ns();
// Host nanoseconds that the given model nanoseconds take at the current scale.
u64 model_to_host_ns(u64 ns);
// A clock the test moves by hand, for checks that nothing happens within a
// span: ticks stand still (from their value now) until advance_ticks, which
// also wakes every sleeper to look at its deadline. Off again: ticks go on
// from where they stood, at the time scale. Boot turns it off.
void set_manual_clock(bool on);
bool manual_clock();
void advance_ticks(unsigned long ticks);
} // namespace ksim

#define jiffies (ksim::get_jiffies())
#define xtime (ksim::get_xtime())

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

static inline unsigned long msecs_to_jiffies(unsigned int m) { return (unsigned long)m * HZ / 1000; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * 1000 / HZ); }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return ((unsigned long)u * HZ + 999999) / 1000000; }

// Wall-clock time: seconds and nanoseconds.
struct timespec current_kernel_time(void);
void do_gettimeofday(struct timeval *tv);
unsigned long get_seconds(void);
