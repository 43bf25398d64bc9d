// Atomic integers and memory barriers.
#pragma once

#include "kernel/types.h"

// Provides integer counters with atomic operations, and memory barriers, on top of the compiler's
// __atomic builtins. One macro generates the same set of functions for each counter type, and the
// compound ones are built from add, sub and their _return forms. These operations are sequentially
// consistent. barrier() restrains only the compiler, whereas mb, rmb and wmb are all the same full
// fence. atomic_inc_not_zero builds on add_unless to raise a count only while it is not zero.
typedef struct {
	int counter;
} atomic_t;

typedef struct {
	long counter;
} atomic64_t;

// The same type as atomic64_t, so a counter may be passed to either family of functions.
typedef atomic64_t atomic_long_t;

// The braces make these usable in a declaration; an existing counter is changed with the _set
// functions.
#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) { (i) }

// Argument order varies: add and sub take the amount first, set and xchg the counter. The _return
// forms give the new value, xchg and cmpxchg the previous one. A failed exchange writes the value
// found into old, so with a counter of 5, cmpxchg(v, 5, 7) stores 7 and returns 5, while with 6 it
// stores nothing and returns 6. In add_unless that same reload makes the loop test the fresh value
// against u before trying again.
#define KSIM_ATOMIC_OPS(pfx, T, V)                                                               \
	static inline T pfx##_read(const V *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); } \
	static inline void pfx##_set(V *v, T i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }   \
	static inline void pfx##_add(T i, V *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static inline void pfx##_sub(T i, V *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static inline void pfx##_inc(V *v) { pfx##_add(1, v); }                                          \
	static inline void pfx##_dec(V *v) { pfx##_sub(1, v); }                                          \
	static inline T pfx##_add_return(T i, V *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static inline T pfx##_sub_return(T i, V *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static inline T pfx##_inc_return(V *v) { return pfx##_add_return(1, v); }                        \
	static inline T pfx##_dec_return(V *v) { return pfx##_sub_return(1, v); }                        \
	static inline int pfx##_dec_and_test(V *v) { return pfx##_sub_return(1, v) == 0; }               \
	static inline int pfx##_inc_and_test(V *v) { return pfx##_add_return(1, v) == 0; }               \
	static inline int pfx##_sub_and_test(T i, V *v) { return pfx##_sub_return(i, v) == 0; }          \
	static inline int pfx##_add_negative(T i, V *v) { return pfx##_add_return(i, v) < 0; }           \
	static inline T pfx##_xchg(V *v, T i) { return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST); } \
	static inline T pfx##_cmpxchg(V *v, T old, T nw)                                                 \
	{                                                                                                \
		__atomic_compare_exchange_n(&v->counter, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
		return old;                                                                              \
	}                                                                                                \
	/* Adds a unless the value is u; non-zero when it added. */                                      \
	static inline int pfx##_add_unless(V *v, T a, T u)                                               \
	{                                                                                                \
		T c = pfx##_read(v);                                                                     \
		while (c != u) {                                                                         \
			if (__atomic_compare_exchange_n(&v->counter, &c, c + a, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
				return 1;                                                                \
		}                                                                                        \
		return 0;                                                                                \
	}

// T must match the type of the counter field in V, since the builtins work on that field directly.
KSIM_ATOMIC_OPS(atomic, int, atomic_t)
KSIM_ATOMIC_OPS(atomic64, long, atomic64_t)
KSIM_ATOMIC_OPS(atomic_long, long, atomic_long_t)
#undef KSIM_ATOMIC_OPS

#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)

#define barrier() __asm__ __volatile__("" ::: "memory")
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define wmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#define smp_mb__before_atomic_dec() mb()
#define smp_mb__after_atomic_dec() mb()
#define smp_mb__before_atomic_inc() mb()
#define smp_mb__after_atomic_inc() mb()
