// User copies. The kernel checks the page tables; we let the host do it:
// the calling task's process says where its user memory is
// (kernel/user/uspace.h), and a copy there stops at the first page that is
// unmapped or lacks the access, instead of faulting.
#include "kernel/uaccess/uaccess.h"

#include <string.h>

#include "kernel/debug/debug.h"
#include "kernel/host/host.h"
#include "kernel/mm/kmem.h"
#include "kernel/mm/page.h"
#include "kernel/sched/sched.h"
#include "kernel/user/uspace.h"

namespace ksim {

namespace {

void *map_pages(size_t n)
{
	return host::ops->map(n * PAGE_SIZE);
}

} // namespace

void *user_fault_page()
{
	static void *p = [] {
		void *q = map_pages(1);
		host::ops->protect(q, PAGE_SIZE, 0);
		return q;
	}();
	return p;
}

void *user_readonly_page()
{
	static void *p = [] {
		void *q = map_pages(1);
		host::ops->protect(q, PAGE_SIZE, host::ACC_READ);
		return q;
	}();
	return p;
}

void *user_edge(size_t valid, bool readonly)
{
	size_t n = (valid + PAGE_SIZE - 1) / PAGE_SIZE;
	if (n == 0)
		n = 1;
	char *p = (char *)map_pages(n + 1);
	if (!p)
		return nullptr;
	host::ops->protect(p + n * PAGE_SIZE, PAGE_SIZE, readonly ? host::ACC_READ : 0);
	return p + n * PAGE_SIZE - valid;
}

} // namespace ksim

mm_segment_t get_fs(void)
{
	return MAKE_MM_SEG(current->addr_limit);
}

void set_fs(mm_segment_t fs)
{
	current->addr_limit = fs.seg;
}

int access_ok(int type, const void *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr, limit = current->addr_limit;

	if (a + size < a || a + size > limit)
		return 0;
	if (limit == KERNEL_DS.seg)
		return 1;
	// Kernel memory is ours: another host process's addresses are all its
	// user memory, whatever of ours lies at the same numbers.
	return !ksim::current_user_space()->own() || !ksim::kernel_memory(addr, size);
}

// Under KERNEL_DS a kernel buffer is copied as kernel memory.
static bool kernel_buffer(const void *p, unsigned long n)
{
	return current->addr_limit == KERNEL_DS.seg && ksim::kernel_memory(p, n);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	might_sleep();
	if (n == 0)
		return 0;
	if (!access_ok(VERIFY_WRITE, to, n))
		return n;
	if (kernel_buffer(to, n)) {
		memcpy(to, from, n);
		return 0;
	}
	return n - ksim::current_user_space()->copy_out((unsigned long)to, from, n);
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	might_sleep();
	if (n == 0)
		return 0;
	if (!access_ok(VERIFY_READ, from, n)) {
		memset(to, 0, n);
		return n;
	}
	if (kernel_buffer(from, n)) {
		memcpy(to, from, n);
		return 0;
	}
	unsigned long done = ksim::current_user_space()->copy_in(to, (unsigned long)from, n);
	// Like the kernel: what could not be read is zeroed.
	if (done < n)
		memset((char *)to + done, 0, n - done);
	return n - done;
}

unsigned long clear_user(void *to, unsigned long n)
{
	static const char zero[PAGE_SIZE] = {};
	unsigned long done = 0;
	while (done < n) {
		unsigned long take = n - done < PAGE_SIZE ? n - done : PAGE_SIZE;
		unsigned long left = copy_to_user((char *)to + done, zero, take);
		done += take - left;
		if (left)
			break;
	}
	return n - done;
}

// A byte at a time: nothing past the string's end is touched, so a string
// at the end of a host object stays within it. Rare and short.
long strnlen_user(const char *s, long n)
{
	might_sleep();
	for (long i = 0; i <= n; i++) {
		char c;
		if (copy_from_user(&c, s + i, 1))
			return 0;
		if (c == 0)
			return i + 1;
	}
	return n + 1;
}
