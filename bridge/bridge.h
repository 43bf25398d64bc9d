#pragma once
// The host bridge: a FUSE directory on the host in which the model publishes
// its block devices as files (each disk and partition, each snapshot device
// vlk<N>, from add_disk to del_gendisk), and any further node a program adds
// (name, mode, owner, operations). Host requests are served by threads of
// one model process, so a node's operations may make the model's system
// calls: a read of a block device file is sys_pread64 on the model's node.
//
// This header is neutral: it includes neither libfuse nor the model, so both
// sides (and programs) can use it.
//
//   vlkbridge::server br;
//   vlkbridge::options o;
//   o.mountpoint = dir;
//   if (br.start(o, &err) != 0) ...
//   ... host programs use dir/sda1, dir/vlk1 ...
//   br.stop();   // after the host let go of every file (loops detached)

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vlkbridge {

// Who made a host request. pid is the host thread's id (its tid: the
// host names the thread); 0 when the bridge itself ends a file.
struct caller {
	pid_t pid = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	// The host request while it runs on a thread of its own (an ioctl of
	// a node with ioctl_thread): names the call in interrupt and
	// call_ended. 0 otherwise.
	uint64_t call = 0;
};

// Lets a node tell a host poll() waiter that its file is ready; any thread
// may call wake(), once.
class poll_waker {
public:
	virtual ~poll_waker() = default;
	virtual void wake() = 0;
};

// An ioctl as the host kernel hands it over: the command, the caller's raw
// argument (an address in the caller's memory for most commands), the bytes
// the host kernel copied in for the command's write direction and the room
// for the bytes it copies back for its read direction.
struct ioctl_request {
	unsigned int cmd = 0;
	unsigned long arg = 0;
	const void *in = nullptr;
	size_t in_size = 0;
	size_t out_size = 0;
};

// The operations of a node. Each runs on a serving thread (a thread of the
// bridge's model process) with the host caller of the request. Results are
// >= 0 or a negative errno. handle is what open stored.
class node_ops {
public:
	virtual ~node_ops();
	virtual int open(const caller &c, int flags, uint64_t *handle);
	virtual void release(const caller &c, uint64_t handle);
	virtual long read(const caller &c, uint64_t handle, void *buf, size_t count, long long pos);
	virtual long write(const caller &c, uint64_t handle, const void *buf, size_t count, long long pos);
	virtual int fsync(const caller &c, uint64_t handle);
	// The result goes back as the ioctl's return value; out (out_size
	// bytes) back to the caller for the read direction.
	virtual long ioctl(const caller &c, uint64_t handle, const ioctl_request &rq, void *out);
	// Ready events (POLLIN, POLLOUT, ...) now; when none, keep the waker
	// and wake it once something is ready.
	virtual unsigned int poll(const caller &c, uint64_t handle, std::shared_ptr<poll_waker> waker);
	// A call of c on handle is in progress (an ioctl of a node with
	// ioctl_thread) and should end soon: the host interrupted it (a signal
	// to the caller), or, with stopping, the bridge is going away.
	// It may come before the call began on its thread (queue it then), and
	// comes once per request whatever the signals after the first.
	virtual void interrupt(const caller &c, uint64_t handle, bool stopping);
	// The call c.call has replied: no interrupt names it any more.
	virtual void call_ended(const caller &c, uint64_t handle);
};

struct node_spec {
	std::string name;		// one path component
	unsigned int mode = 0600;	// permission bits of a regular file
	uid_t uid = 0;
	gid_t gid = 0;
	unsigned long long size = 0;	// bytes
	// The size now, for a node whose text grows (set: size is not used).
	std::function<unsigned long long()> size_now;
	// Read-only extended attributes; a block device's "user.vlk.dev" is its
	// device number as "major:minor", which agents need to name it.
	std::vector<std::pair<std::string, std::string>> xattrs;
	bool direct_io = true;		// no host page cache for the file
	bool nonseekable = false;
	// Each ioctl runs on a thread of its own, so that one which blocks
	// for a whole backup holds no serving thread.
	bool ioctl_thread = false;
	// The node moves the caller's bytes itself, at the caller's address
	// (ioctl_request.arg): nothing goes back through the reply, whatever
	// the command's direction and size field say.
	bool ioctl_direct = false;
	std::shared_ptr<node_ops> ops;
};

struct options {
	std::string mountpoint;		// an existing empty directory
	int threads = 4;		// serving threads
	std::string process_name = "vlkbridge"; // the model process serving
	bool publish_block_devices = true;
	bool snapshots_writable = false; // vlk<N> files open for writing too
	unsigned int max_io = 1u << 20;	// largest host read or write request
	// The directory is root's and 0700: nobody else lists the devices.
	// With a group, it is that group's and 0750, for a group of operators
	// (the files in it stay root's 0600).
	gid_t group = (gid_t)-1;
	// The model's kernel log as the read-only file "kmsg", for programs
	// that quote the driver's lines of their own calls.
	bool publish_kmsg = true;
	// The host checks modes and owners before a request reaches a node
	// (default_permissions). Only tests turn it off, to reach the nodes'
	// own checks behind it.
	bool host_permission_checks = true;
	// Called for every line the bridge logs (default: stderr).
	std::function<void(const std::string &)> log;
};

struct stats {
	unsigned long long reads = 0, read_bytes = 0;
	unsigned long long writes = 0, write_bytes = 0;
	unsigned long long requests = 0;
	unsigned long long opens = 0; // open requests that reached the bridge
};

class server {
public:
	server();
	~server();	// stops
	server(const server &) = delete;
	server &operator=(const server &) = delete;

	// Mounts the FUSE directory on options.mountpoint, starts the serving
	// threads and publishes the model's block devices. The model must be
	// booted. 0, or -errno with *err saying what failed.
	int start(const options &o, std::string *err);
	// FUSE unmount, end the calls still running in the model (see
	// node_ops::interrupt), join the serving threads, end the FUSE session.
	// Host files still open (a loop device not detached) are cut off after
	// stop_grace_ms rather than waited for. Safe to call more than once.
	void stop(int stop_grace_ms = 5000);
	bool running() const;

	// Further nodes. -EEXIST for a name in use, -EINVAL for a bad name.
	int add_node(const node_spec &spec);
	int remove_node(const std::string &name);
	std::vector<std::string> node_names() const;

	const std::string &mountpoint() const;
	std::string path(const std::string &name) const;
	// Host opens of the named node now (0 when there is no such node).
	int open_count(const std::string &name) const;
	// Waits until the node has no host opens (release requests come after
	// the host's close returns); false on time-out.
	bool wait_closed(const std::string &name, int timeout_ms) const;
	// Waits until the node exists (or, with present false, is gone).
	bool wait_node(const std::string &name, bool present, int timeout_ms) const;
	stats counters() const;

	struct impl;

private:
	std::unique_ptr<impl> p_;
};

// Whether FUSE works here: /dev/fuse opens and a trial mount in a fresh
// temporary directory succeeds (and is gone again). false with *why.
bool fuse_available(std::string *why);

} // namespace vlkbridge
