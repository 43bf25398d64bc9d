#pragma once
// Inside the FUSE side of the bridge: what its node table, its operations
// and its session loop share. These three files (fuse_dir_*.cpp) and this
// header are the only ones that include libfuse; fuse_dir.h is what the
// rest of the bridge sees.

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/fuse_dir.h"

namespace vlkbridge::detail {

constexpr fuse_ino_t ROOT = FUSE_ROOT_ID;

struct node {
	fuse_ino_t ino;
	node_spec spec;
	int opens = 0; // under state::m
};

struct open_file {
	std::shared_ptr<node> n;
	uint64_t handle;
};

struct dir_listing {
	std::vector<std::pair<std::string, fuse_ino_t>> entries;
};

// An ioctl running on a thread of its own (node_spec::ioctl_thread).
struct call {
	std::shared_ptr<node> n;
	uint64_t handle;
	caller c;
};

struct fuse_dir::state {
	std::function<void(const std::string &)> log;
	struct fuse_session *se = nullptr;
	std::string mountpoint, fsname;
	unsigned int max_io = 1u << 20;
	unsigned int root_mode = 0700;
	gid_t root_gid = 0;
	bool host_checks = true;
	bool mounted = false;
	std::atomic<bool> leaving{false};
	std::atomic<bool> ended{false};
	std::set<pthread_t> readers; // threads in serve() (under m)
	// The reading role: held by one thread, or by none when all are busy.
	struct idler {
		std::condition_variable cv;
		bool handed = false;
	};
	std::mutex role_m;
	bool reading = false;
	std::vector<idler *> idle; // the last to go idle at the back

	mutable std::mutex m;
	mutable std::condition_variable cv;
	std::map<std::string, std::shared_ptr<node>> by_name;
	std::map<fuse_ino_t, std::shared_ptr<node>> by_ino;
	fuse_ino_t next_ino = 2;
	std::set<open_file *> files; // open host files, freed at destroy if never released
	std::set<dir_listing *> listings; // open listings, the same
	// ioctls on threads of their own, by request. Interrupts reach their
	// nodes under calls_m, and a call leaves under it, so none comes for
	// a call that has ended.
	std::mutex calls_m;
	std::map<fuse_req_t, call> calls;
	int call_threads = 0;		   // threads of those not yet done (under m)

	std::atomic<unsigned long long> reads{0}, read_bytes{0}, writes{0}, write_bytes{0}, requests{0}, opens{0};

	void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		if (log)
			log(buf);
		else
			fprintf(stderr, "%s\n", buf);
	}

	std::shared_ptr<node> find(fuse_ino_t ino)
	{
		std::lock_guard<std::mutex> g(m);
		auto it = by_ino.find(ino);
		return it == by_ino.end() ? nullptr : it->second;
	}
};

// The requests the session serves (fuse_dir_ops.cpp).
const struct fuse_lowlevel_ops &dir_ops();

} // namespace vlkbridge::detail
