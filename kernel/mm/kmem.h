// Which addresses are kernel memory: everything the model's allocators hand
// out (kmalloc, object caches, pages, vmalloc) while it is allocated. The
// user copies and the file transfers refuse such an address as a user one,
// as the kernel refuses an address above the user range, unless the caller
// switched to kernel addressing (set_fs(KERNEL_DS)).
#pragma once

#include <stddef.h>

namespace ksim {

// True when any byte of [p, p + n) lies in a live kernel allocation.
bool kernel_memory(const void *p, size_t n);

// The allocators' side.
void kernel_memory_add(const void *p, size_t n);
void kernel_memory_del(const void *p, size_t n);
// Live ranges (for tests).
long kernel_memory_ranges();

} // namespace ksim
