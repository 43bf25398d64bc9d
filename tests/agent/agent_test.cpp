// The agent library's own failures: refused starts leave nothing running,
// and a session that fails under the agent is reported, not passed over.
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "kernel/fs/hostfile.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/mm/fault.h"
#include "kernel/time/time.h"
#include "tests/support/world.h"

namespace {

vlkagent::session_options origin(vlktest::world &w, unsigned major, unsigned minor)
{
	vlkagent::session_options o;
	o.origin_major = major;
	o.origin_minor = minor;
	o.origin_path = "/dev/sda1";
	o.cow_dir = w.cow_dir;
	o.workers = 2;
	return o;
}

int sessions(vlkagent::control &ctl)
{
	int n = -1;
	if (ctl.command(VLK_GET_VK_LIST_COUNT, &n) != 0)
		return -1;
	return n;
}

struct refused_case {
	const char *name;
	unsigned major, minor;
};

void PrintTo(const refused_case &c, std::ostream *os)
{
	*os << c.name;
}

class Refused : public testing::TestWithParam<refused_case> {};

TEST_P(Refused, StartFailsWithAReasonAndLeavesNoSession)
{
	const refused_case &c = GetParam();
	vlktest::world w;
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		vlkagent::snapshot s(ctl);
		EXPECT_EQ(s.start(origin(w, c.major, c.minor)), -1);
		EXPECT_NE(s.error().find("StartVK2"), std::string::npos) << s.error();
		EXPECT_FALSE(s.running());
		EXPECT_EQ(sessions(ctl), 0);
	});
}

INSTANTIATE_TEST_SUITE_P(Agent, Refused,
			 testing::Values(refused_case{"no_such_device", 8, 9},
					 refused_case{"snapshot_device", 121, 1}),
			 [](const testing::TestParamInfo<refused_case> &i) { return std::string(i.param.name); });

TEST(Agent, SnapshotStartsReadsAndStops)
{
	vlktest::world w;
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		vlkagent::snapshot s(ctl);
		ASSERT_EQ(s.start(origin(w, 8, 1)), 0) << s.error();
		EXPECT_EQ(s.size(), 61440ull * 512);
		EXPECT_EQ(sessions(ctl), 1);
		std::vector<unsigned char> buf(vlkagent::CHUNK_SIZE, 0xff);
		ASSERT_EQ(s.read(buf.data(), buf.size(), s.size() - buf.size()), 0) << s.error();
		EXPECT_EQ(buf[0], 0);
		// past the end is an error, not a short success
		EXPECT_EQ(s.read(buf.data(), buf.size(), s.size() - 512), -1);
		EXPECT_NE(s.error().find("ended early"), std::string::npos) << s.error();
		EXPECT_EQ(s.stop(), 0) << s.error();
		EXPECT_EQ(sessions(ctl), 0);
	});
}

// The workers' cow files refuse every write: the session fails, and the
// agent's stop says so with the driver's reason.
TEST(Agent, FailedSessionIsReportedAtStop)
{
	vlktest::world w;
	ksim::set_time_scale(100); // workers write after 5000 ticks at the latest
	ksim::simfs_writer writer(w.fs, 0, 512, 1, 16);
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		vlkagent::snapshot s(ctl);
		ASSERT_EQ(s.start(origin(w, 8, 1)), 0) << s.error();
		ksim::hostfile_fault f;
		f.dir = ksim::HOSTFILE_WRITE;
		f.times = -1;
		f.error = -ENOSPC;
		ksim::hostfile_inject(f);
		writer.start();
		while (s.failed() == 0)
			std::this_thread::yield();
		EXPECT_EQ(s.failed(), 1);
		writer.stop();
		EXPECT_EQ(s.stop(), -1);
		EXPECT_NE(s.error().find("FILE IO ERROR"), std::string::npos) << s.error();
		EXPECT_FALSE(s.running());
		EXPECT_EQ(sessions(ctl), 0);
	});
	ksim::hostfile_clear_faults();
	writer.stop();
	EXPECT_EQ(writer.error(), 0);
}

// The driver cannot hand out its session list at the stop: the agent says
// that, not that the session went missing, and still stops it.
TEST(Agent, UnreadableSessionListAtStopIsSaidSo)
{
	vlktest::world w;
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		vlkagent::snapshot s(ctl);
		ASSERT_EQ(s.start(origin(w, 8, 1)), 0) << s.error();
		int rule = ksim::fail_size(ksim::FAULT_KMALLOC, VLK_SESSION_LIST_MAX * sizeof(session_list));
		EXPECT_EQ(s.stop(), -1);
		EXPECT_GT(ksim::fault_hits(rule), 0u);
		ksim::fault_remove(rule);
		EXPECT_NE(s.error().find("session list could not be read"), std::string::npos) << s.error();
		EXPECT_FALSE(s.running());
		EXPECT_EQ(sessions(ctl), 0);
	});
}

} // namespace
