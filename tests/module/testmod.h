// Knobs and probes of the test modules (plain code on both sides).
#pragma once

#include <stddef.h>

struct module;

// What mmtest's init allocates and exit frees; set before insmod.
struct testmod_ctl {
	int init_result;		// returned by init (after allocating)
	bool leak_on_failure;		// a failing init keeps what it allocated
	bool leak_kmalloc, leak_vmalloc, leak_page, leak_object, leak_cache, leak_pool;
	int inits, exits;
};
extern testmod_ctl testmod;

struct module *testmod_module();
void *testmod_kmalloc(size_t n);
// Frees whatever init allocated and exit left (after an rmmod that leaked).
void testmod_free_leftovers();

struct module *othermod_module();
void *othermod_kmalloc(size_t n);

// The pool and cache mmtest made at load.
struct mempool_s;
struct kmem_cache;
struct mempool_s *testmod_pool();
struct kmem_cache *testmod_cache();
// Module allocations from several threads at once: n rounds of kmalloc,
// alloc_page and cache objects, all freed again.
void testmod_churn(int rounds);

// mmother's kernel thread: started at load when asked, stopped at exit
// unless told to leave it running.
struct othermod_ctl {
	bool thread_at_load;
	bool leave_thread;
	struct task_struct *thread;
};
extern othermod_ctl othermod;
