// The model's own host process as a user space. A copy is an ordinary one
// whose faults the host recovers from, as the kernel's exception table lets
// its copies recover; where the host cannot (sanitizer builds),
// process_vm_* on our own pid fails cleanly on a bad page, and where those
// calls are not allowed, the host's pipe route does the same check page by
// page.
#include "kernel/user/uspace.h"

#include <atomic>

#include "kernel/host/host.h"
#include "kernel/sched/sched.h"
#include "kernel/uaccess/uaccess_internal.h"

namespace ksim {
namespace {

std::atomic<copy_route> route{copy_route::pick};

long copy_by(copy_route m, unsigned long user, void *local, size_t n, bool to_user)
{
	switch (m) {
	case copy_route::fault_fixup:
		return to_user ? host::ops->fault_copy((void *)user, local, n)
			       : host::ops->fault_copy(local, (const void *)user, n);
	case copy_route::process_vm: {
		int pid = host::ops->getpid();
		return to_user ? host::ops->process_write(pid, user, local, n)
			       : host::ops->process_read(pid, local, user, n);
	}
	default:
		return to_user ? host::ops->local_copy((void *)user, local, n)
			       : host::ops->local_copy(local, (const void *)user, n);
	}
}

size_t own_copy(unsigned long user, void *local, size_t n, bool to_user)
{
	copy_route m = route.load(std::memory_order_relaxed);
	if (m == copy_route::pick) {
		// the first route the host has, tried once
		for (copy_route c : {copy_route::fault_fixup, copy_route::process_vm}) {
			long r = copy_by(c, user, local, n, to_user);
			if (r == -EPERM || r == -ENOSYS)
				continue;
			route.store(c, std::memory_order_relaxed);
			return r > 0 ? (size_t)r : 0;
		}
		route.store(copy_route::pipe, std::memory_order_relaxed);
		m = copy_route::pipe;
	}
	long r = copy_by(m, user, local, n, to_user);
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

bool uaccess_use_route(copy_route r)
{
	if (r == copy_route::fault_fixup || r == copy_route::process_vm) {
		char probe = 0, into = 1;
		if (copy_by(r, (unsigned long)&into, &probe, 1, true) != 1)
			return false;
	}
	route.store(r, std::memory_order_relaxed);
	return true;
}

copy_route uaccess_route()
{
	return route.load(std::memory_order_relaxed);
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
