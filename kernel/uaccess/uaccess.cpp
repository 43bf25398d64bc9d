// User copies. The kernel checks the page tables; we let the host kernel do
// it: process_vm_readv/process_vm_writev on our own pid fail with EFAULT on
// a page that is unmapped or lacks the access, instead of faulting. Where
// those calls are not allowed, a pipe does the same check page by page.
#include "kernel/uaccess/uaccess.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "kernel/debug/debug.h"
#include "kernel/mm/page.h"
#include "kernel/uaccess/uaccess_internal.h"

namespace ksim {

namespace {

// 0 unknown, 1 process_vm_*, 2 pipe
std::atomic<int> copy_method{0};

const size_t batch_pages = 64;

// Our own pid, asked of the host once. A forked child asks again: a stale
// pid would copy into the parent.
std::atomic<pid_t> self_pid{0};

void forget_pid()
{
	self_pid.store(0, std::memory_order_relaxed);
}

pid_t own_pid()
{
	pid_t pid = self_pid.load(std::memory_order_relaxed);
	if (pid)
		return pid;
	static int registered = pthread_atfork(nullptr, nullptr, forget_pid);
	(void)registered;
	pid = getpid();
	self_pid.store(pid, std::memory_order_relaxed);
	return pid;
}

// Moves n bytes between local and user memory; the user side is cut at page
// boundaries so that a fault stops the copy exactly where the bad page
// begins. Returns the bytes moved, or -1 when the calls are not permitted.
long vm_copy(void *user, void *local, size_t n, bool to_user)
{
	pid_t pid = own_pid();
	size_t done = 0;
	while (done < n) {
		struct iovec remote[batch_pages];
		size_t cnt = 0, len = 0;
		unsigned long a = (unsigned long)user + done;
		while (cnt < batch_pages && done + len < n) {
			unsigned long room = PAGE_SIZE - ((a + len) & (PAGE_SIZE - 1));
			size_t take = n - done - len < room ? n - done - len : room;
			remote[cnt].iov_base = (void *)(a + len);
			remote[cnt].iov_len = take;
			cnt++;
			len += take;
		}
		struct iovec lo = {(char *)local + done, len};
		ssize_t r = to_user ? process_vm_writev(pid, &lo, 1, remote, cnt, 0)
				    : process_vm_readv(pid, &lo, 1, remote, cnt, 0);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			if (errno == ENOSYS || errno == EPERM)
				return done == 0 ? -1 : (long)done;
			return (long)done;
		}
		done += (size_t)r;
		if ((size_t)r < len)
			break;
	}
	return (long)done;
}

struct pipe_pair {
	int fd[2] = {-1, -1};
	~pipe_pair()
	{
		if (fd[0] >= 0) {
			close(fd[0]);
			close(fd[1]);
		}
	}
};

// The pipe route: write() reads the source, read() writes the destination;
// either fails with EFAULT on a bad user page. One page at a time, so that
// the pipe never holds more than it can take.
long pipe_copy(void *user, void *local, size_t n, bool to_user)
{
	static thread_local pipe_pair p;
	if (p.fd[0] < 0 && pipe2(p.fd, O_CLOEXEC) != 0)
		return 0;
	size_t done = 0;
	while (done < n) {
		unsigned long a = (unsigned long)user + done;
		size_t room = PAGE_SIZE - (a & (PAGE_SIZE - 1));
		size_t take = n - done < room ? n - done : room;
		char *src = to_user ? (char *)local + done : (char *)a;
		char *dst = to_user ? (char *)a : (char *)local + done;
		ssize_t w = write(p.fd[1], src, take);
		if (w != (ssize_t)take) {
			if (w > 0) {
				char sink[PAGE_SIZE];
				if (read(p.fd[0], sink, (size_t)w) < 0)
					break;
			}
			break;
		}
		ssize_t r = read(p.fd[0], dst, take);
		if (r != (ssize_t)take) {
			char sink[PAGE_SIZE];
			size_t left = take - (r > 0 ? (size_t)r : 0);
			if (read(p.fd[0], sink, left) < 0)
				break;
			break;
		}
		done += take;
	}
	return (long)done;
}

size_t user_copy(void *user, void *local, size_t n, bool to_user)
{
	int m = copy_method.load(std::memory_order_relaxed);
	if (m != 2) {
		long r = vm_copy(user, local, n, to_user);
		if (r >= 0) {
			if (m == 0)
				copy_method.store(1, std::memory_order_relaxed);
			return (size_t)r;
		}
		copy_method.store(2, std::memory_order_relaxed);
	}
	return (size_t)pipe_copy(user, local, n, to_user);
}

void *map_pages(size_t n)
{
	void *p = mmap(nullptr, n * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
		       -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

} // namespace

void uaccess_use_pipe(bool on)
{
	copy_method.store(on ? 2 : 0, std::memory_order_relaxed);
}

bool uaccess_uses_pipe()
{
	return copy_method.load(std::memory_order_relaxed) == 2;
}

void *user_fault_page()
{
	static void *p = [] {
		void *q = map_pages(1);
		mprotect(q, PAGE_SIZE, PROT_NONE);
		return q;
	}();
	return p;
}

void *user_readonly_page()
{
	static void *p = [] {
		void *q = map_pages(1);
		mprotect(q, PAGE_SIZE, PROT_READ);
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
	mprotect(p + n * PAGE_SIZE, PAGE_SIZE, readonly ? PROT_READ : PROT_NONE);
	return p + n * PAGE_SIZE - valid;
}

} // namespace ksim

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	might_sleep();
	if (n == 0)
		return 0;
	if (!access_ok(VERIFY_WRITE, to, n))
		return n;
	return n - ksim::user_copy(to, (void *)from, n, true);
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
	unsigned long done = ksim::user_copy((void *)from, to, n, false);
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
