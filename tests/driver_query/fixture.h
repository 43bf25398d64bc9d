// The driver loaded in a world, sessions put straight into the registry the
// way a start registers them, and the agent's commands on the control device.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backupdriver/session.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/world.h"

namespace dquery {

using dsess::klog_count_from;
// Texts of the kernel log lines in [from, to).
std::vector<std::string> klog_texts(size_t from, size_t to);

// Restores real time when it goes.
struct time_scale {
	explicit time_scale(double ticks_per_ms);
	~time_scale();
};

class QueryTest : public testing::Test {
public:
	// The result of one command issued by the agent.
	long cmd(unsigned int command, const void *arg);

protected:
	vlktest::world w;

	// A registered session (appended: start order), with the members in
	// `have`; id, origin device and names set. The fixture removes it.
	struct cow_session *add_session(int id, dev_t dev = 0,
					unsigned have = light);
	// Unregisters, waits until the last user has gone, then frees.
	void remove_session(struct cow_session *cs);

	void TearDown() override;

	static constexpr unsigned light = dsess::HAVE_ERRORMSG | dsess::HAVE_SNAP_INFO |
					  dsess::HAVE_OTHER_INFO | dsess::HAVE_THREAD_INFO |
					  dsess::HAVE_IO_THREADS;
	static constexpr unsigned full = dsess::HAVE_ALL;

private:
	std::vector<struct cow_session *> sessions_;
};

} // namespace dquery
