// Symbols from the program's own debug information (libbacktrace, shipped
// with the compiler), or from the dynamic symbol table when that is missing.
#include "kernel/debug/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#if KSIM_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace ksim {

namespace {

// Turns a code or data address into readable text for reports. Both lookups go from the most
// detailed source to the least: libbacktrace if built in, then dladdr, then the bare address as
// printed here. The libbacktrace callbacks fill a small record on the caller's stack, and an empty
// record sends the lookup on to the next source. One lock covers the shared libbacktrace state.
std::string hex(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

std::string demangle(const char *name)
{
	if (!name)
		return "";
	int status = 0;
	// Fails for names that aren't mangled, such as those of C functions, which are then returned
	// as they are. The result is malloc'd, so it has to be released with free().
	char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
	if (!d)
		return name;
	std::string out = d;
	free(d);
	return out;
}

// Paths from the repository root.
std::string short_path(const char *file)
{
	if (!file)
		return "";
#ifdef KSIM_SOURCE_ROOT
	size_t n = strlen(KSIM_SOURCE_ROOT);
	if (strncmp(file, KSIM_SOURCE_ROOT, n) == 0)
		return file + n;
#endif
	return file;
}

#if KSIM_HAVE_LIBBACKTRACE

std::mutex sym_lock;
backtrace_state *state;

// Errors are dropped on purpose: the record stays empty and the caller falls back.
void on_error(void *, const char *, int)
{
}

backtrace_state *get_state()
{
	// Created on first use under sym_lock and kept. After a failure state stays null, so the next
	// lookup tries again.
	if (!state)
		state = backtrace_create_state(nullptr, 1, on_error, nullptr);
	return state;
}

struct code_info {
	std::string inner, inner_fn, outer;
	int frames = 0;
};

// Called once per function inlined at the address, innermost first. The first call sets inner, and
// later ones overwrite outer, so it ends up as the outermost function. Returning 0 asks for the
// next frame.
int on_pc(void *data, uintptr_t, const char *file, int line, const char *function)
{
	code_info *ci = (code_info *)data;
	if (!function && !file)
		return 0;
	std::string where = demangle(function);
	if (file)
		where += " (" + short_path(file) + ":" + std::to_string(line) + ")";
	if (ci->frames++ == 0) {
		ci->inner = where;
		ci->inner_fn = demangle(function);
	} else
		ci->outer = demangle(function);
	return 0;
}

struct data_info {
	std::string name;
	uintptr_t value = 0;
};

void on_sym(void *data, uintptr_t, const char *symname, uintptr_t symval, uintptr_t)
{
	data_info *di = (data_info *)data;
	if (symname) {
		di->name = demangle(symname);
		di->value = symval;
	}
}

#endif

} // namespace

std::string describe_code(const void *pc)
{
	if (!pc)
		return "?";
	// Return addresses point past the call, which may already be another line or, after a final
	// call, another function. One byte back lies within the call.
	uintptr_t at = (uintptr_t)pc - 1;
#if KSIM_HAVE_LIBBACKTRACE
	{
		std::lock_guard<std::mutex> g(sym_lock);
		if (backtrace_state *st = get_state()) {
			code_info ci;
			backtrace_pcinfo(st, at, on_pc, on_error, &ci);
			if (ci.frames) {
				if (!ci.outer.empty() && ci.outer != ci.inner_fn)
					return ci.inner + " in " + ci.outer;
				return ci.inner;
			}
			data_info di;
			backtrace_syminfo(st, at, on_sym, on_error, &di);
			if (!di.name.empty())
				return di.name;
		}
	}
#endif
	Dl_info dl;
	if (dladdr((void *)at, &dl) && dl.dli_sname)
		return demangle(dl.dli_sname);
	return hex(pc);
}

std::string describe_data(const void *addr)
{
	if (!addr)
		return "(null)";
	std::string name;
	uintptr_t base = 0;
#if KSIM_HAVE_LIBBACKTRACE
	{
		std::lock_guard<std::mutex> g(sym_lock);
		if (backtrace_state *st = get_state()) {
			data_info di;
			backtrace_syminfo(st, (uintptr_t)addr, on_sym, on_error, &di);
			name = di.name;
			base = di.value;
		}
	}
#endif
	if (name.empty()) {
		Dl_info dl;
		if (dladdr(addr, &dl) && dl.dli_sname) {
			name = demangle(dl.dli_sname);
			base = (uintptr_t)dl.dli_saddr;
		}
	}
	if (name.empty())
		return hex(addr);
	if ((uintptr_t)addr != base) {
		char off[32];
		// An address 16 bytes into a symbol gets "+0x10"; its first byte gets the bare name.
		snprintf(off, sizeof(off), "+0x%lx", (unsigned long)((uintptr_t)addr - base));
		name += off;
	}
	return name;
}

} // namespace ksim
