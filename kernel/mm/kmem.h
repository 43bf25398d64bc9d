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

// The allocators' side. tag names the allocator (mm_internal.h).
void kernel_memory_add(const void *p, size_t n, unsigned int tag = 0);
void kernel_memory_del(const void *p, size_t n);
// The tag of the live allocation that starts exactly at p, 0 if none: lets
// a free check what it was given without reading memory around it.
unsigned int kernel_memory_tag(const void *p);
// True when an allocation that started at p was freed lately and nothing
// has been allocated there since (a record of the last ones only).
bool kernel_memory_freed(const void *p);
// Live ranges (for tests).
long kernel_memory_ranges();

} // namespace ksim
