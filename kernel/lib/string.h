// String and memory helpers for kernel code.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/types.h"

using std::memcmp;
using std::memcpy;
using std::memmove;
using std::memset;
using std::snprintf;
using std::sprintf;
using std::strcmp;
using std::strlen;
using std::strncmp;
using std::strncpy;
using std::vsnprintf;
using std::sscanf;
using std::strcpy;
using std::strcat;
using std::strncat;
using std::strchr;
using std::strrchr;
using std::strstr;
using ::strnlen;

// Copies at most size-1 bytes and always terminates; returns strlen(src).
static inline size_t ksim_strlcpy(char *dest, const char *src, size_t size)
{
	size_t len = std::strlen(src);

	if (size) {
		size_t n = len >= size ? size - 1 : len;
		std::memcpy(dest, src, n);
		dest[n] = '\0';
	}
	return len;
}
#define strlcpy ksim_strlcpy

