#pragma once
// Between the FUSE side (fuse_dir_*.cpp and fuse_dir_state.h, the only files
// that include libfuse) and the model side of the bridge: the node table and
// one FUSE session.
// Neutral: no libfuse and no model header here.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace vlkbridge::detail {

// True on a thread inside fuse_dir::serve: such a thread must never wait
// on the host's file systems (a freeze or sync would wait for itself).
bool on_serving_thread();

class fuse_dir {
public:
	explicit fuse_dir(std::function<void(const std::string &)> log);
	~fuse_dir();
	fuse_dir(const fuse_dir &) = delete;
	fuse_dir &operator=(const fuse_dir &) = delete;

	// Creates the session and mounts it. 0 or -errno with *err.
	int mount(const std::string &mountpoint, unsigned int max_io, std::string *err);
	// What the directory is: its mode and group (root owns it), and
	// whether the host checks modes before requests reach us. Before mount.
	void set_root(unsigned int mode, gid_t gid, bool host_checks);
	// One serving thread's loop: returns once the connection has ended or
	// leave() was called.
	void serve();
	// Unmounts our own mount (checked in /proc/mounts); lazily when busy.
	void unmount();
	// Waits up to ms for the host to end the connection (every file closed).
	bool wait_ended(int ms);
	// Makes every serve() return, ended connection or not; returns once
	// they have.
	void leave();
	// Asks the ioctls still running on threads of their own to end
	// (node_ops::interrupt, stopping) until every one has replied.
	void end_calls();
	// After every serve() returned: ends the calls still running, closes
	// the session and releases the files the host still holds open, which
	// fail from now on.
	void destroy();

	int add(const node_spec &spec);
	int remove(const std::string &name);
	std::vector<std::string> names() const;
	const std::string &mountpoint() const;
	const std::string &fsname() const; // the mount's source in /proc/mounts
	int open_count(const std::string &name) const;
	bool wait_closed(const std::string &name, int timeout_ms) const;
	bool wait_node(const std::string &name, bool present, int timeout_ms) const;
	stats counters() const;

	struct state;

private:
	std::unique_ptr<state> st_;
};

// A read-only text node's reads: a read at offset 0 (or the first read of
// an open) takes a fresh text, later offsets continue the one taken, so a
// reader sees one consistent text however many reads it takes.
class text_snapshots {
public:
	void open(uint64_t *handle);
	void release(uint64_t handle);
	long read(uint64_t handle, void *buf, size_t count, long long pos, const std::function<std::string()> &text);

private:
	std::mutex m_;
	uint64_t next_ = 0;
	struct text {
		std::string text;
		bool taken = false;
	};
	std::map<uint64_t, text> texts_;
};

} // namespace vlkbridge::detail
