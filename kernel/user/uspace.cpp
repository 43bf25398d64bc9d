// The model's own host process as a user space: process_vm_* on our own pid
// fails cleanly on a bad page; where those calls are not allowed, the host's
// pipe route does the same check page by page.
#include "kernel/user/uspace.h"

#include <atomic>

#include "kernel/host/host.h"
#include "kernel/sched/sched.h"
#include "kernel/uaccess/uaccess_internal.h"

namespace ksim {
namespace {

// 0 unknown, 1 process_vm_*, 2 pipe
std::atomic<int> copy_method{0};

size_t own_copy(unsigned long user, void *local, size_t n, bool to_user)
{
	int m = copy_method.load(std::memory_order_relaxed);
	if (m != 2) {
		int pid = host::ops->getpid();
		long r = to_user ? host::ops->process_write(pid, user, local, n)
				 : host::ops->process_read(pid, local, user, n);
		if (r >= 0) {
			if (m == 0)
				copy_method.store(1, std::memory_order_relaxed);
			return (size_t)r;
		}
		if (r != -EPERM && r != -ENOSYS)
			return 0;
		copy_method.store(2, std::memory_order_relaxed);
	}
	long r = to_user ? host::ops->local_copy((void *)user, local, n)
			 : host::ops->local_copy(local, (const void *)user, n);
	return r > 0 ? (size_t)r : 0;
}

class own_space final : public user_space {
public:
	size_t copy_in(void *to, unsigned long from, size_t n) override
	{
		return own_copy(from, to, n, false);
	}
	size_t copy_out(unsigned long to, const void *from, size_t n) override
	{
		return own_copy(to, (void *)from, n, true);
	}
	int get_fd(int fd) override { return host::dup_fd(fd); }
	bool own() const override { return true; }
};

} // namespace

void uaccess_use_pipe(bool on)
{
	copy_method.store(on ? 2 : 0, std::memory_order_relaxed);
}

bool uaccess_uses_pipe()
{
	return copy_method.load(std::memory_order_relaxed) == 2;
}

user_space *own_user_space()
{
	static own_space *s = new own_space; // outlives static destructors
	return s;
}

user_space *current_user_space()
{
	process *p = current->process;
	return p && p->uspace ? p->uspace : own_user_space();
}

} // namespace ksim
