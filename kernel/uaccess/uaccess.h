// Copies between kernel memory and user memory. User addresses are host
// addresses; an unmapped or protected address fails cleanly, and the copy
// returns the bytes it could not move. A kernel address (memory of the
// model's allocators) is refused as a user one, unless the task switched to
// KERNEL_DS. Copies may sleep.
#pragma once

#include <stddef.h>

#include "kernel/errno.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

// End of the user address range (x86-64, 4-level page tables).
#define TASK_SIZE 0x00007ffffffff000UL

unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long clear_user(void *to, unsigned long n);
// Length of the user string including its NUL, at most n+1 bytes; 0 on a fault.
long strnlen_user(const char *s, long n);

// The address limit of the calling task, as 2.6.18 keeps it: user addresses
// only (USER_DS), or any (KERNEL_DS), for a kernel caller that hands a
// kernel buffer to code written for user ones (a file's read and write).
typedef struct {
	unsigned long seg;
} mm_segment_t;
#define MAKE_MM_SEG(s) (mm_segment_t{ (s) })
#define KERNEL_DS MAKE_MM_SEG(~0UL)
#define USER_DS MAKE_MM_SEG(TASK_SIZE)
#define get_ds() (KERNEL_DS)
#define segment_eq(a, b) ((a).seg == (b).seg)
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);

// Under USER_DS: the range lies below TASK_SIZE and holds no kernel memory
// (what the model's allocators handed out, kernel/mm/kmem.h), which the
// kernel keeps above the user range.
int access_ok(int type, const void *addr, unsigned long size);

// 0 or -EFAULT; x gets 0 on a fault.
#define get_user(x, ptr)                                                          \
	({                                                                        \
		__typeof__(*(ptr)) ksim_gu_v;                                     \
		int ksim_gu_r = copy_from_user(&ksim_gu_v, (ptr), sizeof(ksim_gu_v)) ? -EFAULT : 0; \
		if (ksim_gu_r)                                                    \
			__builtin_memset(&ksim_gu_v, 0, sizeof(ksim_gu_v));       \
		(x) = ksim_gu_v;                                                  \
		ksim_gu_r;                                                        \
	})
#define put_user(x, ptr)                                                          \
	({                                                                        \
		__typeof__(*(ptr)) ksim_pu_v = (x);                               \
		copy_to_user((ptr), &ksim_pu_v, sizeof(ksim_pu_v)) ? -EFAULT : 0;     \
	})
#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)
#define __copy_to_user(to, from, n) copy_to_user(to, from, n)
#define __copy_from_user(to, from, n) copy_from_user(to, from, n)

namespace ksim {
// Addresses for tests of faulting copies; each stays mapped for the life of
// the process. user_fault_page: PROT_NONE. user_readonly_page: readable,
// zero-filled, not writable.
void *user_fault_page();
void *user_readonly_page();
// A buffer of `valid` writable bytes that ends right where a PROT_NONE
// page begins; with readonly, the next page is readable but not writable
// instead.
void *user_edge(size_t valid, bool readonly = false);
} // namespace ksim
