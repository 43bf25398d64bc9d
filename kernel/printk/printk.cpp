// The kernel log ring buffer.
#include "kernel/printk/printk.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace ksim {
namespace {

// Keeps the kernel log as a bounded queue of parsed lines that can be searched, counted, waited on
// and dumped. printk formats through vprintk, which splits off level and newline, appends the line
// under the state's mutex and then wakes the callers of wait_for. Readers take the same mutex and
// get copies or indices. An index is a position in the current queue, so clearing the log or
// dropping its oldest line shifts it; that drop starts at 262144 lines.
constexpr size_t kLogCapacity = 1 << 18;

struct klog_state {
	std::mutex m;
	std::condition_variable cv;
	std::deque<log_line> lines;
	bool echo = false;
};

klog_state &klog_st()
{
	static klog_state *s = new klog_state; // outlives static destructors
	return *s;
}

// The caller must hold s.m. A from at or past the end gives -1, and an empty needle matches the
// first line looked at.
long find_locked(klog_state &s, const std::string &needle, size_t from)
{
	for (size_t i = from; i < s.lines.size(); i++)
		if (s.lines[i].text.find(needle) != std::string::npos)
			return (long)i;
	return -1;
}

} // namespace

namespace detail {
void printk_reset()
{
	klog_state &s = klog_st();
	const char *e = std::getenv("KSIM_LOG_ECHO");
	std::lock_guard<std::mutex> g(s.m);
	s.lines.clear();
	// An empty value leaves echo off, just as "0" does.
	s.echo = e && std::strcmp(e, "0") != 0 && *e;
}
} // namespace detail

namespace klog {

std::vector<log_line> lines()
{
	klog_state &s = klog_st();
	std::lock_guard<std::mutex> g(s.m);
	return std::vector<log_line>(s.lines.begin(), s.lines.end());
}

size_t size()
{
	klog_state &s = klog_st();
	std::lock_guard<std::mutex> g(s.m);
	return s.lines.size();
}

long find(const std::string &needle, size_t from)
{
	klog_state &s = klog_st();
	std::lock_guard<std::mutex> g(s.m);
	return find_locked(s, needle, from);
}

bool contains(const std::string &needle)
{
	return find(needle) >= 0;
}

size_t count(const std::string &needle)
{
	klog_state &s = klog_st();
	std::lock_guard<std::mutex> g(s.m);
	size_t n = 0;
	for (const log_line &l : s.lines)
		if (l.text.find(needle) != std::string::npos)
			n++;
	return n;
}

long wait_for(const std::string &needle, long timeout_ms, size_t from)
{
	klog_state &s = klog_st();
	std::unique_lock<std::mutex> g(s.m);
	// Fixed once, so wake-ups for lines that do not match cannot prolong the wait.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	long idx;

	while ((idx = find_locked(s, needle, from)) < 0) {
		// On timeout one last search catches a line that came in just as the time ran out.
		if (s.cv.wait_until(g, deadline) == std::cv_status::timeout)
			return find_locked(s, needle, from);
	}
	return idx;
}

void clear()
{
	klog_state &s = klog_st();
	std::lock_guard<std::mutex> g(s.m);
	s.lines.clear();
}

std::string dump()
{
	klog_state &s = klog_st();
	std::lock_guard<std::mutex> g(s.m);
	std::string out;
	for (const log_line &l : s.lines) {
		char level[8];
		snprintf(level, sizeof(level), "<%d>", l.level);
		out.append(level);
		out.append(l.text);
		out.push_back('\n');
	}
	return out;
}

void set_echo(bool on)
{
	klog_state &s = klog_st();
	std::lock_guard<std::mutex> g(s.m);
	s.echo = on;
}

} // namespace klog
} // namespace ksim

int vprintk(const char *fmt, va_list args)
{
	char small[512];
	std::string text;
	va_list copy;

	// The first pass uses up the copy and leaves args intact for a second pass over longer text.
	va_copy(copy, args);
	int n = std::vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (n < 0)
		return n;
	if ((size_t)n < sizeof(small)) {
		text.assign(small, (size_t)n);
	} else {
		// The extra byte holds the terminating NUL and is cut off again below.
		text.resize((size_t)n + 1);
		std::vsnprintf(text.data(), text.size(), fmt, args);
		text.resize((size_t)n);
	}

	int level = DEFAULT_MESSAGE_LOGLEVEL;
	size_t start = 0;
	// For "<3>disk\n" n is 8, level becomes 3, start 3 and end 7, so "disk" is stored while 8 is
	// returned.
	if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
		level = text[1] - '0';
		start = 3;
	}
	size_t end = text.size();
	if (end > start && text[end - 1] == '\n')
		end--;

	ksim::klog_state &s = ksim::klog_st();
	{
		std::lock_guard<std::mutex> g(s.m);
		if (s.lines.size() >= ksim::kLogCapacity)
			s.lines.pop_front();
		s.lines.push_back({ level, text.substr(start, end - start) });
		if (s.echo)
			std::fprintf(stderr, "[klog <%d>] %s\n", level, s.lines.back().text.c_str());
	}
	s.cv.notify_all();
	return n;
}

int printk(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}
