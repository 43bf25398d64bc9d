#pragma once
// Where a model process's user memory and descriptors are. Every process
// made with ksim::process_create uses the model's own host process (its
// memory, its descriptor table shared by all of them); a host process
// served through the bridge uses that process's, reached by pid
// (kernel/user/host_process.h). The user copies and fget() of the calling
// task go to its process's space.

#include <cstddef>

namespace ksim {

class user_space {
public:
	virtual ~user_space() = default;
	// Bytes moved, up to n; a copy stops at the first address that is
	// unmapped or lacks the access.
	virtual size_t copy_in(void *to, unsigned long from, size_t n) = 0;
	virtual size_t copy_out(unsigned long to, const void *from, size_t n) = 0;
	// A new close-on-exec host descriptor of ours for the process's
	// descriptor fd, or -errno (-EBADF when fd names nothing).
	virtual int get_fd(int fd) = 0;
	// True for the model's own host process: its descriptors are ours
	// (device-node descriptors and host files side by side) and its user
	// buffers can be handed to host calls as they are.
	virtual bool own() const = 0;
};

// The model's own host process.
user_space *own_user_space();

// The space of the calling task's process.
user_space *current_user_space();

} // namespace ksim
