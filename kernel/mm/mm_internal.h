// Allocation headers and counters shared by the memory model (not API).
#pragma once

#include <stddef.h>

#include <atomic>

#include "kernel/mm/gfp.h"
#include "kernel/module/owner.h"

struct kmem_cache;

namespace ksim {

// Lies right before every kmalloc, vmalloc and cache object.
struct mm_hdr {
	owned own;
	unsigned int magic;
	unsigned int offset;		// from the host block's start to the object
	struct kmem_cache *cache;	// cache objects only
};
static_assert(sizeof(mm_hdr) % 16 == 0, "objects stay 16-byte aligned");

enum : unsigned int {
	MM_KMALLOC = 0x6b6d616cu,
	MM_VMALLOC = 0x766d616cu,
	MM_SLAB = 0x736c6162u,
	MM_FREED = 0x66726565u,
	MM_PAGE = 0x70616765u, // page blocks (tag only: they have no header)
};

// What DEBUG_SLAB fills objects with: new ones (neither zeroed nor
// constructed) and freed ones.
constexpr unsigned char POISON_INUSE = 0x5a;
constexpr unsigned char POISON_FREE = 0x6b;

// Names what p, handed to a free of the allocator tagged want, is instead,
// reading only the allocation registry (never memory around p): null when
// p is a live allocation of that allocator.
const char *mm_misfree(const void *p, unsigned int want);

static inline mm_hdr *mm_hdr_of(const void *obj)
{
	return (mm_hdr *)((char *)obj - sizeof(mm_hdr));
}

// Host block of at least sizeof(mm_hdr) + size bytes whose object is
// aligned to align (a power of two); null when the host is out of memory.
void *mm_host_alloc(size_t size, size_t align, unsigned int magic, struct module *owner,
		    const char *kind, const char *name);
void mm_host_free(void *obj);

struct counters {
	std::atomic<long> kmalloc{0}, kmalloc_bytes{0};
	std::atomic<long> vmalloc{0}, vmalloc_bytes{0};
	std::atomic<long> pages{0};
	std::atomic<long> caches{0}, cache_objects{0}, cache_bytes{0};
	std::atomic<long> mempools{0};
};
extern counters mm_count;

// Called on the allocators' free paths now and then: once what the model
// holds has fallen to half of its high mark since the last reap, gives the
// host what the allocators keep free (mm_reap).
void mm_reap_check();
// A large area went back (a vfree): what its user freed before it goes too.
void mm_reap_after_release(unsigned long bytes);
// The parts of a reap: every thread's freed pages back to their regions and
// the free pages' bytes to the host; the nodes the registry of kernel
// memory keeps for reuse.
void page_reap();
void kernel_memory_trim();

static inline struct module *pick_owner(struct module *owner)
{
	return owner ? owner : default_owner();
}

} // namespace ksim
