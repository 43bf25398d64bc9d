// One change collector per driver: with the tracker of one state directory
// collecting on a bridge, vlkbackup of any other state fails at once and
// names the running collector; the first one's backups go on incremental.

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"
#include "tests/support/host_needs.h"

namespace {

using e2e::ran;

TEST(OneCollector, AnotherStateIsRefusedAtOnceNamingTheRunningOne)
{
	std::string why;
	if (!e2e::host_ready(false, &why)) {
		if (vlktest::host_required())
			FAIL() << "the daemon suite is required here: " << why;
		GTEST_SKIP() << "no daemon on this host: " << why;
	}
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer());
	std::string run = "VLKBACKUP_RUN_DIR=" + w.tmp + "/run";
	auto backup = [&](const std::vector<std::string> &args) {
		std::vector<std::string> a = {VLKBACKUP_PATH, "--bridge", w.bridge, "--repo", w.repo};
		a.insert(a.end(), args.begin(), args.end());
		return vlkdtest::run(a, {run});
	};
	std::string other = w.tmp + "/other-state";
	ran r = backup({"--state", w.state, "full", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;

	// The tracker after it collects now; another state's backup and
	// tracker are turned away.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--state", other, "full", "sda1"},
	      std::vector<std::string>{"--state", other, "track"}}) {
		auto t0 = std::chrono::steady_clock::now();
		ran x = backup(args);
		double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		EXPECT_EQ(x.status, 1) << args[2] << ": " << x.err;
		EXPECT_EQ(vlkdtest::lines(x.err).size(), 1u) << x.err;
		EXPECT_NE(x.err.find("another change collector runs on this driver: vlkbackup track (pid "),
			  std::string::npos)
			<< x.err;
		EXPECT_NE(x.err.find("state " + w.state), std::string::npos) << x.err;
		EXPECT_LT(s, 10.0) << args[2] << " was not refused at once";
	}

	// The line of the first state held: its next backup is incremental.
	r = backup({"--state", w.state, "--json", "incremental", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\"kind\": \"incremental\""), std::string::npos) << r.out << r.err;
	EXPECT_EQ(r.out.find("reading the whole device"), std::string::npos) << r.out;
	vlkdtest::run({VLKBACKUP_PATH, "--bridge", w.bridge, "--state", w.state, "track", "--stop"}, {run});
}

} // namespace
