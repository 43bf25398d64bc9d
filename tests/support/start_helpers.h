// Starting and stopping sessions the way the agent does: through the
// control device, with whole snap_shot_request records.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backupdriver/cow.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/session.h"
#include "backupdriver/vlkdriver.h"
#include "kernel/block/bdev.h"
#include "kernel/block/blkdev.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sync/semaphore.h"
#include "kernel/user/syscalls.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/world.h"

namespace dstart {

constexpr int MODE_USER_FILE = VLK_MODE_USER_SPACE_FILE;

inline std::unique_ptr<snap_shot_request> request(dev_t dev, int mode, const std::string &backing)
{
	auto r = std::make_unique<snap_shot_request>();
	memset(r.get(), 0, sizeof(*r));
	r->major = (int)(dev >> 20);
	r->minor = (int)(dev & 0xfffff);
	r->mode = mode;
	strncpy(r->device_name, "origin", sizeof(r->device_name) - 1);
	strncpy(r->device_path, "/dev/origin", sizeof(r->device_path) - 1);
	strncpy(r->backing_file, backing.c_str(), sizeof(r->backing_file) - 1);
	strncpy(r->backing_dev, "/dev/backing", sizeof(r->backing_dev) - 1);
	r->bfree = 10;
	return r;
}

// The command's own result: sys_ioctl turns -1 into -1 with errno 1.
inline int command(vlktest::world &w, unsigned int cmd, void *rec)
{
	return (int)dsess::agent_cmd(w, cmd, rec);
}

inline int start(vlktest::world &w, void *r)
{
	return command(w, VLK_START_VK2, r);
}

inline int stop(vlktest::world &w, int id, snap_shot_request *out = nullptr)
{
	auto r = request(0, 0, "");
	r->id = id;
	int ret = command(w, VLK_STOP_VK, r.get());
	if (out)
		*out = *r;
	return ret;
}

// An agent thread inside RunIOThread for a session, with its own cow file
// and buffer; ret is the command's result once the thread left the driver.
struct agent_worker {
	int fd = -1;
	std::vector<char> buf;
	struct zq_thread_info zti = {};
	ksim::thread th;
	std::atomic<int> ret{INT_MIN};
};

inline std::unique_ptr<agent_worker> run_io_thread(vlktest::world &w, int slot, int id,
						   const std::string &cow_name, size_t buffer_size)
{
	auto wk = std::make_unique<agent_worker>();
	wk->fd = w.create_cow_file(cow_name);
	wk->buf.assign(buffer_size, 0);
	wk->zti = {slot, id, wk->fd, (int)buffer_size, (unsigned long)wk->buf.data()};
	agent_worker *p = wk.get();
	int ctl = w.control();
	wk->th = w.agent_thread([p, ctl] { p->ret = sys_ioctl(ctl, VLK_RUN_IO_THREAD, &p->zti); });
	return wk;
}

// ThreadWaitTimeout: 0 once a worker of session id has arrived.
inline int wait_for_worker(vlktest::world &w, int id)
{
	auto r = request(0, 0, "");
	r->id = id;
	return command(w, VLK_THREAD_WAIT_TIMEOUT, r.get());
}

// Registered sessions, walked as the query commands do.
inline int registered()
{
	int n = 0;
	struct cow_session *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
		n++;
	up(&session_list_lock);
	return n;
}

inline struct cow_session *registered_by_id(int id)
{
	struct cow_session *found = nullptr, *cs;
	down(&session_list_lock);
	list_for_each_entry(cs, &session_list_head, list)
		if (cs->clone_id == id)
			found = cs;
	up(&session_list_lock);
	return found;
}

// The origin disk's queue carries the driver's request function.
inline bool hooked(vlktest::world &w)
{
	return (make_request_fn *)w.disk->queue()->make_request_fn == (make_request_fn *)cow_request;
}

inline long module_allocs()
{
	return ksim::module_allocations(ksim::module_info("vlkdriver"));
}

inline long log_count_from(const std::string &needle, size_t from)
{
	return (long)dsess::klog_count_from(needle, from);
}

} // namespace dstart
