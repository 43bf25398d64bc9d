/*
 * Runs shell commands and builds on them a gtest fixture that gives each test a fresh cluster in
 * its own temporary directory. That directory is the handle for the later tool calls, which kill
 * or start the gateway and take the cluster down. Setup reads the endpoint and keys from the
 * NAME=value lines the tool prints, exports the keys and makes a bucket; teardown sets the saved
 * keys back, then stops the cluster before deleting its directory.
 */
#pragma once
// A Ceph cluster of the case's own (tools/ceph-dev in a private folder), for
// the cases that kill its gateway: the other cases' gateway stays up.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/s3_env.h"

namespace vlktest {

// Gives the command's exit status, or -1 when it couldn't be started or a signal ended the shell.
// Only stdout is captured, hence the 2>&1 in the callers.
inline int run(const std::string &cmd, std::string *out = nullptr)
{
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return -1;
	char buf[512];
	std::string o;
	while (fgets(buf, sizeof(buf), p))
		o += buf;
	if (out)
		*out = o;
	int rc = pclose(p);
	return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class own_cluster : public testing::Test {
protected:
	void SetUp() override
	{
		std::string ep;
		VLK_NEED_S3(ep);
		char d[] = "/tmp/vlkceph.XXXXXX";
		ASSERT_TRUE(mkdtemp(d));
		dir_ = d;
		std::string out;
		ASSERT_EQ(run(tool_ + " up " + dir_ + " 2>&1", &out), 0) << out;
		std::istringstream in(out);
		std::string line;
		std::map<std::string, std::string> env;
		while (std::getline(in, line))
			if (size_t eq = line.find('='); eq != std::string::npos)
				env[line.substr(0, eq)] = line.substr(eq + 1);
		// A name the tool didn't print yields an empty string here, which the next line turns into
		// a failure showing the output.
		endpoint_ = env["VLK_S3_ENDPOINT"];
		ASSERT_FALSE(endpoint_.empty()) << out;
		saved_key_ = getenv("AWS_ACCESS_KEY_ID");
		saved_secret_ = getenv("AWS_SECRET_ACCESS_KEY");
		setenv("AWS_ACCESS_KEY_ID", env["AWS_ACCESS_KEY_ID"].c_str(), 1);
		setenv("AWS_SECRET_ACCESS_KEY", env["AWS_SECRET_ACCESS_KEY"].c_str(), 1);
		spec_ = s3_new_bucket(endpoint_);
	}

	void TearDown() override
	{
		// gtest calls TearDown even after a failed SetUp; with no directory made there is no
		// cluster to stop.
		if (dir_.empty())
			return;
		setenv("AWS_ACCESS_KEY_ID", saved_key_.c_str(), 1);
		setenv("AWS_SECRET_ACCESS_KEY", saved_secret_.c_str(), 1);
		EXPECT_EQ(run(tool_ + " down " + dir_ + " 2>&1"), 0);
		run("rm -rf -- " + dir_);
	}

	void kill_gateway() { ASSERT_EQ(run(tool_ + " rgw-kill " + dir_ + " 2>&1"), 0); }

	void start_gateway()
	{
		std::string out;
		ASSERT_EQ(run(tool_ + " rgw-start " + dir_ + " 2>&1", &out), 0) << out;
	}

	const std::string tool_ = std::string(VLK_SOURCE_DIR) + "/tools/ceph-dev";
	std::string dir_, endpoint_, spec_, saved_key_, saved_secret_;
};

} // namespace vlktest
