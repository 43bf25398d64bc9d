// The test main of every suite: a fresh kernel model per test case. A case
// fails when it leaves debug reports it did not take; the kernel log is
// printed for every failed case. A case that runs past its bound
// (KSIM_TEST_BOUND seconds, 240 by default: below CTest's kill) ends the
// process with the task dump and the kernel log. Whatever ends the process,
// its guardian takes what it left running and mounted with it.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <gtest/gtest.h>

#include "kernel/debug/debug.h"
#include "kernel/debug/hang.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "tests/support/guardian.h"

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
		summarize(info);
	}

	// With VLK_CASE_SUMMARY=FILE, one line a case for the test command's
	// count: "SUITE CASE ran|skipped|failed". One append a line, so that
	// suites running side by side do not mix their lines.
	static void summarize(const testing::TestInfo &info)
	{
		const char *file = std::getenv("VLK_CASE_SUMMARY");
		if (!file || !*file)
			return;
		const char *how = info.result()->Skipped() ? "skipped" : info.result()->Failed() ? "failed" : "ran";
		std::string line = std::string(program_invocation_short_name) + " " + info.test_suite_name() + "." +
				   info.name() + " " + how + "\n";
		int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
		if (fd < 0)
			return;
		ssize_t n = write(fd, line.data(), line.size());
		(void)n;
		close(fd);
	}

	std::unique_ptr<ksim::hang_bound> bound_;
};

} // namespace

int main(int argc, char **argv)
{
	bool listing = false;
	for (int i = 1; i < argc; i++)
		listing |= std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
	if (!listing)
		vlktest::start_guardian();
	// Model threads run in every case: death tests re-run the binary rather than fork it.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	testing::InitGoogleTest(&argc, argv);
	testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
	// End events go to listeners last-appended first: ours ends a case before
	// the result printer reports it, so a failure added here counts.
	listeners.Append(new model_listener);
	return RUN_ALL_TESTS();
}
