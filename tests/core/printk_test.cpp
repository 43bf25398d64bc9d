// The kernel log.
#include <cstdlib>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"

namespace {

// Feeds printk() in pieces and reads the result back through ksim::klog as lines, marks, searches,
// echo and a sink. The log has one open line at a time: text is added to it, whichever task
// writes, until a newline closes it. Cases that expect fixed indexes or a line count rely on an
// empty log at their start, though only the table test clears it before use.
TEST(Printk, LinesEndAtNewlinesWithTheLevelOfTheirFirstPiece)
{
	struct row {
		const char *name;
		std::vector<const char *> pieces; // printk calls, "%s" is "vlk"
		// Level and text of each expected line. A leading level marker is taken off, a line
		// without one gets level 4, and a marker that arrives inside an open line stays in the
		// text, as in "no newline.<6>vlk: next".
		std::vector<std::pair<int, const char *>> lines;
	} rows[] = {
		{ "one line", { KERN_ERR "%s: ERROR: ioctl command not found.\n" },
		  { { 3, "vlk: ERROR: ioctl command not found." } } },
		{ "no level", { "%s without a level\n" }, { { 4, "vlk without a level" } } },
		{ "two lines in one call", { KERN_INFO "%s: two\n" KERN_ERR "lines\n", KERN_INFO "x\n" },
		  { { 6, "vlk: two" }, { 3, "lines" }, { 6, "x" } } },
		{ "second line of a call without level", { KERN_ERR "%s: a\n, b\n" }, { { 3, "vlk: a" }, { 4, ", b" } } },
		{ "continued", { KERN_ERR "%s: no newline.", KERN_INFO "%s: next\n", KERN_INFO "after\n" },
		  { { 3, "vlk: no newline.<6>vlk: next" }, { 6, "after" } } },
		{ "continued twice", { KERN_WARNING "%s", " a", " b\n" }, { { 4, "vlk a b" } } },
		{ "empty line", { KERN_INFO "\n" }, { { 6, "" } } },
		{ "newline ends an open line", { KERN_ERR "%s: open", "\n", KERN_INFO "new\n" },
		  { { 3, "vlk: open" }, { 6, "new" } } },
	};
	for (const row &r : rows) {
		// Each row ends with a newline, so no open line is carried into the next one.
		ksim::klog::clear();
		for (const char *p : r.pieces)
			printk(p, "vlk");
		auto lines = ksim::klog::lines();
		// A wrong count ends the test here, before the loop could index past r.lines.
		ASSERT_EQ(lines.size(), r.lines.size()) << r.name;
		for (size_t i = 0; i < lines.size(); i++) {
			EXPECT_EQ(lines[i].level, r.lines[i].first) << r.name << " line " << i;
			EXPECT_EQ(lines[i].text, r.lines[i].second) << r.name << " line " << i;
		}
	}
}

TEST(Printk, AnOpenLineIsContinuedByAnotherTask)
{
	printk(KERN_ERR "vlk: ERROR: could not create affected chunks list for sector 8 + 4096.");
	ksim::klog::mark_t mark = ksim::klog::mark();
	ksim::run_as(ksim::process_create("other"), [] { printk(KERN_INFO "vlk: INFO: elsewhere\n"); });
	auto lines = ksim::klog::lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[0].text, "vlk: ERROR: could not create affected chunks list for sector 8 + 4096."
				 "<6>vlk: INFO: elsewhere");
	// what came after the mark, also inside the continued line
	printk(KERN_INFO "next\n");
	EXPECT_EQ(ksim::klog::since(mark), "<6>vlk: INFO: elsewhere\nnext");
	EXPECT_EQ(ksim::klog::count_since("vlk:", mark), 1u);
}

TEST(Printk, FindCountAndClear)
{
	printk(KERN_INFO "alpha 1\n");
	printk(KERN_INFO "beta\n");
	printk(KERN_INFO "alpha 2\n");
	EXPECT_EQ(ksim::klog::find("alpha"), 0);
	// The search starts at index 1, which is beta, so the match is index 2.
	EXPECT_EQ(ksim::klog::find("alpha", 1), 2);
	EXPECT_EQ(ksim::klog::find("gamma"), -1);
	EXPECT_EQ(ksim::klog::count("alpha"), 2u);
	EXPECT_TRUE(ksim::klog::contains("beta"));
	EXPECT_NE(ksim::klog::dump().find("<6>beta\n"), std::string::npos);
	ksim::klog::clear();
	EXPECT_EQ(ksim::klog::size(), 0u);
}

TEST(Printk, WaitForSeesALineFromAnotherThread)
{
	printk(KERN_INFO "vlk_watchdog: started.\n");
	ksim::thread writer = ksim::thread_start(ksim::process_create("writer"), [] {
		printk(KERN_INFO "vlk_watchdog: stopped.\n");
	});
	// The writer may print before or after this call starts; both must give index 1, the line
	// after "started".
	long idx = ksim::klog::wait_for("stopped", 60000);
	writer.join();
	EXPECT_EQ(idx, 1);
	EXPECT_EQ(ksim::klog::wait_for("never written", 20), -1);
	EXPECT_EQ(ksim::klog::wait_for("started", 20, 1), -1); // only before from
}

TEST(Printk, EchoWritesLinesToStderr)
{
	testing::internal::CaptureStderr();
	ksim::klog::set_echo(true);
	printk(KERN_ERR "echoed line\n");
	ksim::klog::set_echo(false);
	printk(KERN_ERR "quiet line\n");
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("echoed line"), std::string::npos);
	EXPECT_EQ(err.find("quiet line"), std::string::npos);
}

// A sink sees each line once, whole, when its newline comes; boot ends it.
TEST(Printk, SinkGetsEveryLineWhenItEnds)
{
	std::vector<std::pair<int, std::string>> got;
	ksim::klog::set_sink([&](int level, const std::string &text) { got.emplace_back(level, text); });
	printk(KERN_ERR "vlk: ERROR: open");
	EXPECT_TRUE(got.empty()) << "an open line is not done";
	// One call closes the open line, adds "two" and then an empty line, which has no marker and so
	// gets level 4.
	printk(" and continued\n" KERN_INFO "two\n\n");
	ksim::klog::set_sink(nullptr);
	printk(KERN_INFO "after\n");
	std::vector<std::pair<int, std::string>> want = {{3, "vlk: ERROR: open and continued"}, {6, "two"}, {4, ""}};
	EXPECT_EQ(got, want);
	got.clear();
	// The sink refers to the local got, so it must not outlive this test; the boot below has to
	// drop it.
	ksim::klog::set_sink([&](int level, const std::string &text) { got.emplace_back(level, text); });
	ksim::boot();
	printk(KERN_INFO "booted again\n");
	EXPECT_TRUE(got.empty());
}

TEST(Printk, EchoSwitchedOnByTheEnvironmentAtBoot)
{
	// The variable is read at boot, so it is set before one boot and removed before the next,
	// which keeps it from later tests.
	setenv("KSIM_LOG_ECHO", "1", 1);
	ksim::boot();
	testing::internal::CaptureStderr();
	printk(KERN_INFO "from the environment\n");
	std::string err = testing::internal::GetCapturedStderr();
	unsetenv("KSIM_LOG_ECHO");
	ksim::boot();
	EXPECT_NE(err.find("from the environment"), std::string::npos);
}

} // namespace
