// vmalloc: pages mapped from the host for each area, the common header in
// the page before the area, all unmapped again by vfree (a use after it
// faults).
#include "kernel/mm/vmalloc.h"

#include "kernel/debug/debug.h"
#include "kernel/host/host.h"
#include "kernel/mm/kmem.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/mm_internal.h"
#include "kernel/mm/page.h"
#include "kernel/sched/sched.h"

void *ksim::vmalloc_owner(unsigned long size, struct module *owner)
{
	might_sleep();
	owner = pick_owner(owner);
	if (size == 0)
		return nullptr;
	if (fault_check(FAULT_VMALLOC, size, nullptr, GFP_KERNEL | __GFP_HIGHMEM, owner))
		return nullptr;
	unsigned long bytes = PAGE_SIZE + PAGE_ALIGN(size);
	if (bytes < size)
		return nullptr;
	char *base = (char *)host::ops->map(bytes);
	if (!base)
		return nullptr;
	void *p = base + PAGE_SIZE;
	mm_hdr *h = mm_hdr_of(p);
	h->magic = MM_VMALLOC;
	h->offset = PAGE_SIZE;
	h->cache = nullptr;
	owner_add(&h->own, owner, "vmalloc", size);
	kernel_memory_add(p, size, MM_VMALLOC);
	mm_count.vmalloc.fetch_add(1, std::memory_order_relaxed);
	mm_count.vmalloc_bytes.fetch_add((long)size, std::memory_order_relaxed);
	return p;
}

void *vmalloc(unsigned long size)
{
	return ksim::vmalloc_owner(size, nullptr);
}

void vfree(void *addr)
{
	using namespace ksim;
	if (!addr)
		return;
	if (const char *what = mm_misfree(addr, MM_VMALLOC)) {
		debug_report("vfree: %p was not allocated by vmalloc (%s)", addr, what);
		return;
	}
	mm_hdr *h = mm_hdr_of(addr);
	// vfree sleeps in the kernel: never from an interrupt
	if (in_interrupt())
		debug_report("vfree of %p in completion context (task %s, pid %d)", addr, current->comm,
			     current->pid);
	debug_check_no_locks_freed(addr, h->own.size);
	mm_count.vmalloc.fetch_sub(1, std::memory_order_relaxed);
	mm_count.vmalloc_bytes.fetch_sub((long)h->own.size, std::memory_order_relaxed);
	unsigned long size = h->own.size;
	kernel_memory_del(addr, size);
	owner_del(&h->own);
	h->magic = MM_FREED;
	host::ops->unmap((char *)addr - PAGE_SIZE, PAGE_SIZE + PAGE_ALIGN(size));
	mm_reap_after_release(size);
}
