// Memory still allocated when the model shuts down that no module owns:
// test or model code that forgot to free, reported as module leftovers are.
#include <string.h>

#include <string>

#include "kernel/debug/debug.h"
#include "kernel/mm/mm_internal.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/module/module.h"
#include "kernel/module/owner_internal.h"

namespace ksim {

namespace {

// The counters less what removed modules left behind: those are reported
// at their removal and stay allocated for good.
mm_counts unowned_counts()
{
	mm_counts c = mm_counters();
	std::lock_guard<owner_spinlock> g(owner_lock);
	for (owned *o = orphan_module.ksim_owned; o; o = o->next) {
		if (!strcmp(o->kind, "kmalloc")) {
			c.kmalloc--;
			c.kmalloc_bytes -= (long)o->size;
		} else if (!strcmp(o->kind, "vmalloc")) {
			c.vmalloc--;
			c.vmalloc_bytes -= (long)o->size;
		} else if (!strcmp(o->kind, "slab")) {
			c.cache_objects--;
		} else if (!strcmp(o->kind, "page")) {
			c.pages -= (long)(o->size / PAGE_SIZE);
		} else if (!strcmp(o->kind, "kmem_cache")) {
			c.caches--;
		} else if (!strcmp(o->kind, "mempool")) {
			c.mempools--;
		}
	}
	return c;
}

mm_counts at_boot;

void report(const char *what, long n, long bytes)
{
	if (n <= 0)
		return;
	if (bytes >= 0)
		debug_report("shutdown: test or model code left %ld %s (%ld bytes)", n, what, bytes);
	else
		debug_report("shutdown: test or model code left %ld %s", n, what);
}

} // namespace

namespace detail {

void mm_boot_mark()
{
	at_boot = unowned_counts();
}

// After every module is gone and every thread ended.
void mm_shutdown_check()
{
	mm_counts now = unowned_counts();
	report("kmalloc allocations", now.kmalloc - at_boot.kmalloc, now.kmalloc_bytes - at_boot.kmalloc_bytes);
	report("vmalloc allocations", now.vmalloc - at_boot.vmalloc, now.vmalloc_bytes - at_boot.vmalloc_bytes);
	report("pages", now.pages - at_boot.pages, (now.pages - at_boot.pages) * (long)PAGE_SIZE);
	report("cache objects", now.cache_objects - at_boot.cache_objects, -1);
	report("object caches", now.caches - at_boot.caches, -1);
	report("memory pools", now.mempools - at_boot.mempools, -1);
	// What stays is counted in the next boot's mark, and reported once.
}

} // namespace detail

} // namespace ksim
