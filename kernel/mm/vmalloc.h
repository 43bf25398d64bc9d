// Virtually contiguous allocations (page aligned, may sleep).
#pragma once

#include <stddef.h>

#include "kernel/module/owner.h"

void *vmalloc(unsigned long size);
void vfree(void *addr);

namespace ksim {
void *vmalloc_owner(unsigned long size, struct module *owner);
}

#ifdef MODULE
#define vmalloc(size) ksim::vmalloc_owner((size), KSIM_OWNER)
#endif
