// The test main of every suite: a fresh kernel model per test case. A case
// fails when it leaves debug reports it did not take; the kernel log is
// printed for every failed case. A case that runs past its bound
// (KSIM_TEST_BOUND seconds, 240 by default: below CTest's kill) ends the
// process with the task dump and the kernel log.
#include <cstdio>
#include <memory>
#include <gtest/gtest.h>

#include "kernel/debug/debug.h"
#include "kernel/debug/hang.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"

namespace {

class model_listener : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &info) override
	{
		bound_ = std::make_unique<ksim::hang_bound>(ksim::seconds_from_env("KSIM_TEST_BOUND", 240),
							    std::string("test case ") + info.test_suite_name() + "." +
								    info.name());
		ksim::boot();
	}

	void OnTestEnd(const testing::TestInfo &info) override
	{
		ksim::shutdown();
		int reports = ksim::take_debug_reports();
		if (reports)
			ADD_FAILURE() << reports << " debug report(s) not taken by the test (lines \"ksim: BUG: \" in the kernel log)";
		if (reports || info.result()->Failed()) {
			std::string log = ksim::klog::dump();
			std::fprintf(stderr, "--- kernel log of %s.%s ---\n%s--- end of kernel log ---\n",
				     info.test_suite_name(), info.name(), log.c_str());
		}
		bound_.reset();
	}

	std::unique_ptr<ksim::hang_bound> bound_;
};

} // namespace

int main(int argc, char **argv)
{
	// Model threads run in every case: death tests re-run the binary rather than fork it.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	testing::InitGoogleTest(&argc, argv);
	testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
	// End events go to listeners last-appended first: ours ends a case before
	// the result printer reports it, so a failure added here counts.
	listeners.Append(new model_listener);
	return RUN_ALL_TESTS();
}
