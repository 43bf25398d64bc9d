// The kernel log: printk into a ring buffer of lines, read by tests.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

// Level given to a line without a prefix.
#define DEFAULT_MESSAGE_LOGLEVEL 4

// Appends to the log as the kernel does: each newline ends a line; text
// after the last newline stays on an open line that the next printk (of
// any task) continues. A line's level is the "<N>" prefix it starts with
// (DEFAULT_MESSAGE_LOGLEVEL without one); a prefix inside a line is text.
// Returns the number of characters formatted.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
static inline int printk_ratelimit(void) { return 1; }

namespace ksim {

struct log_line {
	int level;
	std::string text; // after the level prefix
};

namespace klog {
std::vector<log_line> lines();
size_t size();
// Index of the first line at or after from whose text contains needle, or -1.
long find(const std::string &needle, size_t from = 0);
bool contains(const std::string &needle);
size_t count(const std::string &needle);
// Waits up to timeout_ms of real time for a line (at or after from) that
// contains needle; its index or -1.
long wait_for(const std::string &needle, long timeout_ms, size_t from = 0);
void clear();
// A point in the log, for what comes after it: a continued line gets more
// text without a new line.
struct mark_t {
	size_t line, offset;
};
mark_t mark();
// The text logged since m, lines joined by '\n', without the levels of new lines.
std::string since(mark_t m);
// Occurrences of needle in since(m).
size_t count_since(const std::string &needle, mark_t m);
// The whole log, one "<level>text" line each.
std::string dump();
// Echo every new line to stderr (also switched on by KSIM_LOG_ECHO=1).
void set_echo(bool on);
// Hands every line to fn as soon as its newline came, under the log's lock:
// fn must not log. An empty fn ends it; boot ends it too.
void set_sink(std::function<void(int level, const std::string &text)> fn);
} // namespace klog

} // namespace ksim
