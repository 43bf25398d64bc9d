// Pages of PAGE_SIZE bytes, and the per-zone page statistics.
#pragma once

#include "kernel/mm/gfp.h"
#include "kernel/module/owner.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)
#define MAX_ORDER 11

// One page frame. For a block of 2^order pages, alloc_pages returns the
// first of 2^order consecutive structs; page + i describes page i.
struct page {
	unsigned long flags;
	int _count;			// references; get_page / put_page
	unsigned int order;		// set on the first page of a block
	unsigned long private_;		// page_private / set_page_private
	void *virtual_;			// the page's bytes
	ksim::owned ksim_own;		// first page of a block only
	void *ksim_region;		// the host region of a single page
};

#define page_private(page) ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (unsigned long)(v))

static inline void *page_address(const struct page *page) { return page->virtual_; }
static inline void *kmap(struct page *page) { return page->virtual_; }
static inline void kunmap(struct page *) {}

enum km_type { KM_BOUNCE_READ, KM_USER0, KM_USER1, KM_BIO_SRC_IRQ, KM_BIO_DST_IRQ, KM_IRQ0, KM_IRQ1, KM_TYPE_NR };
static inline void *kmap_atomic(struct page *page, enum km_type) { return page->virtual_; }
static inline void kunmap_atomic(void *, enum km_type) {}

struct page *alloc_pages(gfp_t gfp, unsigned int order);
struct page *alloc_page(gfp_t gfp);
void __free_pages(struct page *page, unsigned int order);
void __free_page(struct page *page);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
void free_pages(unsigned long addr, unsigned int order);
void free_page(unsigned long addr);

static inline int page_count(const struct page *page)
{
	return __atomic_load_n(&page->_count, __ATOMIC_RELAXED);
}
static inline void get_page(struct page *page)
{
	__atomic_add_fetch(&page->_count, 1, __ATOMIC_RELAXED);
}
// Drops a reference; the last one frees the page block.
void put_page(struct page *page);

// Page frame number: the page's address in page units.
static inline unsigned long page_to_pfn(const struct page *page)
{
	return (unsigned long)page->virtual_ >> PAGE_SHIFT;
}

// Per-zone page statistics. Only the count matters to the model.
enum zone_stat_item {
	NR_UNSTABLE_NFS = 7,	// pages committed to a server but not yet stable
	NR_VM_ZONE_STAT_ITEMS = 16,
};

void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_zone_page_state(struct page *page, enum zone_stat_item item, int delta);
// Sum over all zones, 0 when it went negative.
unsigned long global_page_state(enum zone_stat_item item);

namespace ksim {
struct page *alloc_pages_owner(gfp_t gfp, unsigned int order, struct module *owner);
// The signed sum, for tests that look for underflow.
long zone_page_state_raw(enum zone_stat_item item);
// Host regions of single pages mapped now (for tests).
long page_regions_mapped();
}

#ifdef MODULE
#define alloc_pages(gfp, order) ksim::alloc_pages_owner((gfp), (order), KSIM_OWNER)
#define alloc_page(gfp) ksim::alloc_pages_owner((gfp), 0, KSIM_OWNER)
#endif
