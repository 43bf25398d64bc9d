// The kernel log ring buffer.
#include "kernel/printk/printk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "kernel/host/sync.h"

#include "kernel/debug/stack.h"

namespace ksim {
namespace {

// Counts lines, not bytes: 262144 of them. Once full, each new line drops the oldest, so indexes
// and marks taken earlier then point one line too far.
constexpr size_t kLogCapacity = 1 << 18;

// m guards everything else here, and cv is used with it. While open is true, lines is not empty:
// whatever empties lines also clears open.
struct klog_state {
	host::mutex m;
	host::cond cv;
	std::deque<log_line> lines;
	bool open = false; // the last line has not seen its newline yet
	bool echo = false;
	std::function<void(int, const std::string &)> sink;
};

klog_state &klog_st()
{
	static klog_state *s = new klog_state; // outlives static destructors
	return *s;
}

// The caller holds s.m. A line still open is searched too, and a from past the end gives -1.
long find_locked(klog_state &s, const std::string &needle, size_t from)
{
	for (size_t i = from; i < s.lines.size(); i++)
		if (s.lines[i].text.find(needle) != std::string::npos)
			return (long)i;
	return -1;
}

// As the kernel's log buffer: a piece without a newline leaves its line
// open and the next printk, from any task, continues it; a level prefix
// counts only at the start of a line, elsewhere it is text.
void emit_locked(klog_state &s, const std::string &text)
{
	size_t pos = 0;

	while (pos < text.size()) {
		if (!s.open) {
			int level = DEFAULT_MESSAGE_LOGLEVEL;
			// All three characters must be in this piece: "<3>disk" gives level 3 and text "disk",
			// while "<8>disk" stays whole at the default level.
			if (text.size() - pos >= 3 && text[pos] == '<' && text[pos + 1] >= '0' &&
			    text[pos + 1] <= '7' && text[pos + 2] == '>') {
				level = text[pos + 1] - '0';
				pos += 3;
			}
			if (s.lines.size() >= kLogCapacity)
				s.lines.pop_front();
			s.lines.push_back({ level, std::string() });
			s.open = true;
			if (s.echo) {
				std::string head = "[klog <" + std::to_string(level) + ">] ";
				host::ops->print(head.data(), head.size());
			}
		}
		// Each pass handles one line. With no line open, "a\n<3>b" first stores and closes "a",
		// then starts again at the prefix and leaves "b" open at level 3.
		size_t nl = text.find('\n', pos);
		size_t end = nl == std::string::npos ? text.size() : nl;
		s.lines.back().text.append(text, pos, end - pos);
		if (s.echo)
			host::ops->print(text.data() + pos, end - pos + (nl == std::string::npos ? 0 : 1));
		if (nl == std::string::npos)
			break;
		// The sink gets the whole line, including pieces from earlier calls; an unfinished line is
		// held back.
		if (s.sink)
			s.sink(s.lines.back().level, s.lines.back().text);
		s.open = false;
		pos = nl + 1;
	}
}

} // namespace

namespace detail {
void printk_reset()
{
	klog_state &s = klog_st();
	const char *e = host::ops->getenv("KSIM_LOG_ECHO");
	host::lock_guard<host::mutex> g(s.m);
	s.lines.clear();
	s.open = false;
	// Unset, empty or exactly "0" means off; other values, even "00", switch the echo on.
	s.echo = e && std::strcmp(e, "0") != 0 && *e;
	s.sink = nullptr;
}
} // namespace detail

namespace klog {

std::vector<log_line> lines()
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	return std::vector<log_line>(s.lines.begin(), s.lines.end());
}

size_t size()
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	return s.lines.size();
}

long find(const std::string &needle, size_t from)
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	return find_locked(s, needle, from);
}

bool contains(const std::string &needle)
{
	return find(needle) >= 0;
}

size_t count(const std::string &needle)
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	size_t n = 0;
	for (const log_line &l : s.lines)
		if (l.text.find(needle) != std::string::npos)
			n++;
	return n;
}

long wait_for(const std::string &needle, long timeout_ms, size_t from)
{
	klog_state &s = klog_st();
	host::unique_lock<host::mutex> g(s.m);
	// Fixed once, so wake-ups for unrelated lines do not extend the wait.
	long long deadline = host::monotonic_ns() + (long long)timeout_ms * 1000000LL;
	long idx;

	while ((idx = find_locked(s, needle, from)) < 0) {
		// One last search catches a line that arrived just as the time ran out.
		if (!s.cv.wait_until(g, deadline))
			return find_locked(s, needle, from);
	}
	return idx;
}

void clear()
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	s.lines.clear();
	s.open = false;
}

mark_t mark()
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	if (s.lines.empty())
		return { 0, 0 };
	// With three lines, the last an open "abc", the mark is {2, 3}; were it closed, {3, 0}.
	if (s.open)
		return { s.lines.size() - 1, s.lines.back().text.size() };
	return { s.lines.size(), 0 };
}

std::string since(mark_t m)
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	std::string out;
	for (size_t i = m.line; i < s.lines.size(); i++) {
		const std::string &t = s.lines[i].text;
		if (i > m.line)
			out.push_back('\n');
		// From mark {2, 3}, a line grown to "abcdef" yields "def". The min keeps append from
		// throwing when the line there is now shorter, as after clear().
		if (i == m.line)
			out.append(t, std::min(m.offset, t.size()), std::string::npos);
		else
			out.append(t);
	}
	return out;
}

size_t count_since(const std::string &needle, mark_t m)
{
	std::string text = since(m);
	size_t n = 0;
	// An empty needle would never advance the search below.
	if (needle.empty())
		return 0;
	// Matches do not overlap: "aa" occurs twice in "aaaa". Unlike count(), this counts repeats
	// within a line.
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
		n++;
	return n;
}

std::string dump()
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	std::string out;
	for (const log_line &l : s.lines) {
		char level[8];
		snprintf(level, sizeof(level), "<%d>", l.level);
		out.append(level);
		out.append(l.text);
		// An open last line gets a newline too, so the dump does not show whether it was finished.
		out.push_back('\n');
	}
	return out;
}

void set_echo(bool on)
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	s.echo = on;
}

void set_sink(std::function<void(int level, const std::string &text)> fn)
{
	klog_state &s = klog_st();
	host::lock_guard<host::mutex> g(s.m);
	// Lines are delivered under the same lock, so once this returns the previous sink is no longer
	// running.
	s.sink = std::move(fn);
}

} // namespace klog
} // namespace ksim

int vprintk(const char *fmt, va_list args)
{
	ksim::stack_sample();
	char small[512];
	std::string text;
	va_list copy;

	// The first pass consumes its va_list; args must stay unused for a possible second pass.
	va_copy(copy, args);
	int n = std::vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (n < 0)
		return n;
	// n leaves out the terminator: 511 characters fit, 512 take the longer path, which allocates
	// one extra byte and trims it afterwards.
	if ((size_t)n < sizeof(small)) {
		text.assign(small, (size_t)n);
	} else {
		text.resize((size_t)n + 1);
		std::vsnprintf(text.data(), text.size(), fmt, args);
		text.resize((size_t)n);
	}

	ksim::klog_state &s = ksim::klog_st();
	{
		ksim::host::lock_guard<ksim::host::mutex> g(s.m);
		ksim::emit_locked(s, text);
	}
	// Wakes all waiters, since each may look for a different needle, and does so after the lock is
	// released so they can take it at once.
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
