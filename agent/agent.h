#pragma once
// The backup agent: drives the snapshot driver through its control device
// and device nodes only, the way an agent process in user space does.
//
// Every call is made from a thread of the agent's own process (device-node
// descriptors belong to the process that opened them); worker threads are
// started in that same process. Failures come back as -1 with a readable
// reason in error(), including the session's own error text when the driver
// has one.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/sys.h"
#include "backupdriver/vlkdriver.h"

namespace vlkagent {

class private_dir;

constexpr unsigned long long CHUNK_SIZE = 65536;
constexpr unsigned long long CHUNK_SECTORS = CHUNK_SIZE / 512;

// The control device, open for as long as the agent lives: its last close
// drops every queued change record, so it stays open across backups.
class control {
public:
	// In the model's process (defined by the model's library, vlkagent).
	control();
	// Through the given system calls, which must outlive the control.
	explicit control(const sys &s) : sys_(&s) {}
	~control();
	control(const control &) = delete;
	control &operator=(const control &) = delete;

	int open();
	void close();
	int fd() const { return fd_; }
	// The command's result as the driver gave it (-1 with errno 1 comes back
	// as -1, other negative results as -errno).
	int command(unsigned int cmd, void *rec) const;
	// The session's failure text, "" while it is sound.
	std::string session_error(int id) const;

	const std::string &error() const { return err_; }
	void set_error(const std::string &e) { err_ = e; }
	// The system calls the agent makes through this control.
	const sys &os() const { return *sys_; }

private:
	const sys *sys_;
	int fd_ = -1;
	std::string err_;
};

struct session_options {
	unsigned int origin_major = 0;
	unsigned int origin_minor = 0;
	std::string origin_path;	// kept by the driver, e.g. "/dev/sda1"
	// The cow files go into a private directory (0700, a random name) that
	// the session makes in cow_dir, which may be shared with other users
	// only as /tmp is: a cow_dir that others could write without the sticky
	// bit, or that belongs to neither root nor us, is refused.
	std::string cow_dir;
	std::string cow_name = "vlk";	// first part of the cow files' names
	int workers = 2;
	// Each worker's transfer buffer: one chunk. The driver refills it
	// whole for every snapshot read it serves from a cow file that misses
	// it, so a bigger one reads more than asked for whenever the agent's
	// reads do not follow the cow file's order.
	int buffer_size = (int)CHUNK_SIZE;
	unsigned long long bfree = 0;	// free blocks that must remain
	bool track_changes = true;
};

// One I/O worker's stay in the driver: lends it the cow file file_fd and
// buffer for session session_id and returns only when the session no longer
// needs the worker (RunIOThread's result; err gets its errno, 0 when it
// did not fail). Called on a thread of the process that holds ctl_fd.
int run_io_worker(const sys &os, int ctl_fd, int session_id, int number, int file_fd, std::vector<char> &buffer,
		  int &err);

// One snapshot session: started, served by its own workers, read, stopped.
class snapshot {
public:
	explicit snapshot(control &ctl);
	~snapshot();	// stops a session still running
	snapshot(const snapshot &) = delete;
	snapshot &operator=(const snapshot &) = delete;

	// StartVK2, the session's cow file, the workers, ThreadWaitTimeout per
	// worker and the snapshot device opened for reading. On failure the
	// session is taken down again.
	int start(const session_options &opt);
	// Reads len bytes of the snapshot device at pos; all or -1.
	int read(void *buf, size_t len, unsigned long long pos);
	// Closes the device, StopVK, joins the workers. 0 when everything,
	// including every worker's RunIOThread, ended cleanly.
	int stop();

	int id() const { return id_; }
	bool running() const { return running_; }
	unsigned long long size() const { return size_; }	// device bytes
	unsigned long long chunks() const { return (size_ + CHUNK_SIZE - 1) / CHUNK_SIZE; }
	unsigned long time() const { return time_; }
	double freeze_seconds() const { return freeze_s_; }	// freeze itself
	double frozen_seconds() const { return frozen_s_; }	// freeze to thaw
	const std::string &error() const { return err_; }
	std::string session_error() const { return ctl_.session_error(id_); }
	// 1 once the driver has marked the session failed, 0 while sound, -1
	// when the session list cannot be read.
	int failed();
	// Chunks the driver has preserved in the cow files so far (at the stop,
	// once stopped); -1 when the session list cannot be read.
	long long preserved_chunks();

private:
	struct worker;
	int fail(const std::string &what);
	void take_down();

	control &ctl_;
	session_options opt_;
	int id_ = 0;
	bool running_ = false;
	int dev_fd_ = -1;
	int cow_fd_ = -1;
	std::unique_ptr<private_dir> dir_;	// the cow files'
	unsigned long long size_ = 0;
	unsigned long time_ = 0;
	long long preserved_ = -1;
	double freeze_s_ = 0, frozen_s_ = 0;
	std::vector<std::unique_ptr<worker>> workers_;
	std::string err_;
};

// Changed areas of one origin device, as chunk numbers of that device.
struct change_set {
	std::set<unsigned long long> chunks;
	unsigned long long records = 0;	// records taken for this device
	unsigned long long other = 0;	// records of other devices
	bool complete = true;		// false: changes may have been missed
};

// Collects change records on a thread of the agent's process while the
// origin is written, and hands out what it has when asked.
class change_collector {
public:
	change_collector(control &ctl, unsigned int major, unsigned int minor, int batch = 256);
	~change_collector();
	change_collector(const change_collector &) = delete;
	change_collector &operator=(const change_collector &) = delete;

	int start();
	// Takes every record queued before the call (and perhaps some after),
	// returns the changes collected since the last take. Collection goes on
	// afterwards when it was running. -1 on a failed command.
	int take(change_set &out);
	// Ends the collecting thread (queued records stay queued).
	int stop();
	const std::string &error() const { return err_; }

private:
	struct impl;
	std::unique_ptr<impl> p_;
	std::string err_;
};

} // namespace vlkagent
