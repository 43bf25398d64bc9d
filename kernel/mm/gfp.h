// Allocation classes. A class with __GFP_WAIT may sleep (the allocator
// checks might_sleep); __GFP_IO / __GFP_FS say whether reclaim may start
// block I/O or file-system work.
#pragma once

#include "kernel/types.h"

#define __GFP_DMA	((gfp_t)0x01u)
#define __GFP_HIGHMEM	((gfp_t)0x02u)
#define __GFP_WAIT	((gfp_t)0x10u)	// may sleep
#define __GFP_HIGH	((gfp_t)0x20u)	// may use the emergency reserve
#define __GFP_IO	((gfp_t)0x40u)	// may start block I/O
#define __GFP_FS	((gfp_t)0x80u)	// may call into file systems
#define __GFP_COLD	((gfp_t)0x100u)
#define __GFP_NOWARN	((gfp_t)0x200u)	// no failure warning
#define __GFP_REPEAT	((gfp_t)0x400u)	// try hard
#define __GFP_NOFAIL	((gfp_t)0x800u)
#define __GFP_NORETRY	((gfp_t)0x1000u)
#define __GFP_ZERO	((gfp_t)0x8000u)

#define GFP_ATOMIC	(__GFP_HIGH)
#define GFP_NOIO	(__GFP_WAIT)
#define GFP_NOFS	(__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL	(__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER	(__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_HIGHUSER	(__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HIGHMEM)
#define GFP_DMA		(__GFP_DMA)

static inline bool gfp_may_sleep(gfp_t flags) { return (flags & __GFP_WAIT) != 0; }
