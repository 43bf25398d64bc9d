/*
 * Builds sessions straight in the driver's registry for the query tests and takes them down again.
 * add_session fills in a session, registers it and notes it in sessions_. remove_session undoes
 * this, and TearDown calls it until the list is empty.
 */
#include "tests/driver_query/fixture.h"

#include <algorithm>
#include <sched.h>

#include "kernel/fs/fs.h"
#include "kernel/lib/string.h"
#include "kernel/printk/printk.h"
#include "kernel/time/time.h"
#include "kernel/user/syscalls.h"

namespace dquery {

std::vector<std::string> klog_texts(size_t from, size_t to)
{
	std::vector<ksim::log_line> all = ksim::klog::lines();
	std::vector<std::string> out;
	// Also stops at the end of the log, so `to` may lie beyond it.
	for (size_t i = from; i < to && i < all.size(); i++)
		out.push_back(all[i].text);
	return out;
}

time_scale::time_scale(double ticks_per_ms)
{
	ksim::set_time_scale(ticks_per_ms);
}

time_scale::~time_scale()
{
	ksim::set_time_scale(1);
}

struct cow_session *QueryTest::add_session(int id, dev_t dev, unsigned have)
{
	struct cow_session *cs = dsess::make_session(have);
	if (!cs) {
		ADD_FAILURE() << "no session " << id;
		return nullptr;
	}
	cs->clone_id = id;
	if (dev)
		dsess::set_origin(cs, MAJOR(dev), MINOR(dev), 0, 0);
	if (cs->other_info) {
		snprintf(cs->other_info->device_path, sizeof(cs->other_info->device_path),
			 "/dev/origin%d", id);
		snprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file),
			 "/cow/base.cow_vlk%d", id);
	}

	dsess::register_as_start(cs);
	sessions_.push_back(cs);
	return cs;
}

void QueryTest::remove_session(struct cow_session *cs)
{
	// Unregistering comes first so that no new user can find the session while the last ones are
	// waited for.
	dsess::unregister_as_stop(cs);
	// a report may still hold it
	EXPECT_TRUE(dsess::wait_no_users(cs));
	if (cs->cow_file)
		fput(cs->cow_file);
	cs->cow_file = nullptr;
	put_cow_session(cs);
	sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), cs), sessions_.end());
}

long QueryTest::cmd(unsigned int command, const void *arg)
{
	return dsess::agent_cmd(w, command, arg);
}

void QueryTest::TearDown()
{
	while (!sessions_.empty())
		remove_session(sessions_.back());
}

} // namespace dquery
