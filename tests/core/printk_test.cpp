// The kernel log.
#include <cstdlib>
#include <gtest/gtest.h>

#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"

namespace {

// Writes lines with printk() and reads them back through ksim::klog, covering level parsing,
// searching, waiting for another thread and the echo to stderr. The expected indexes and counts
// are exact, so each of those tests relies on starting with an empty log.
TEST(Printk, OneLinePerCallWithLevelParsed)
{
	// The last newline is cut while an inner one stays within the same entry, and a format without
	// a level prefix is logged at level 4.
	struct row {
		const char *fmt;
		int level;
		const char *text;
	} rows[] = {
		{ KERN_ERR "%s: ERROR: ioctl command not found.\n", 3, "vlk: ERROR: ioctl command not found." },
		{ KERN_INFO "%s: INFO: driver unloaded.\n", 6, "vlk: INFO: driver unloaded." },
		{ KERN_WARNING "%s: INFO: two\nlines\n", 4, "vlk: INFO: two\nlines" },
		{ "%s without a level", 4, "vlk without a level" },
		{ KERN_ERR "%s: no newline", 3, "vlk: no newline" },
	};
	for (const row &r : rows)
		printk(r.fmt, "vlk");

	auto lines = ksim::klog::lines();
	// This has to stop the test on a mismatch, because the loop below uses the index of a line to
	// pick its row.
	ASSERT_EQ(lines.size(), sizeof(rows) / sizeof(rows[0]));
	for (size_t i = 0; i < lines.size(); i++) {
		EXPECT_EQ(lines[i].level, rows[i].level) << rows[i].fmt;
		EXPECT_EQ(lines[i].text, rows[i].text) << rows[i].fmt;
	}
}

TEST(Printk, FindCountAndClear)
{
	printk(KERN_INFO "alpha 1\n");
	printk(KERN_INFO "beta\n");
	printk(KERN_INFO "alpha 2\n");
	EXPECT_EQ(ksim::klog::find("alpha"), 0);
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
	// Lines already in the log count too, so it does not matter whether the writer prints before
	// or after this wait begins.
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

TEST(Printk, EchoSwitchedOnByTheEnvironmentAtBoot)
{
	setenv("KSIM_LOG_ECHO", "1", 1);
	ksim::boot();
	testing::internal::CaptureStderr();
	printk(KERN_INFO "from the environment\n");
	std::string err = testing::internal::GetCapturedStderr();
	unsetenv("KSIM_LOG_ECHO");
	// Echo is decided at boot, so removing the variable is not enough; a second boot turns it off
	// for later tests.
	ksim::boot();
	EXPECT_NE(err.find("from the environment"), std::string::npos);
}

} // namespace
