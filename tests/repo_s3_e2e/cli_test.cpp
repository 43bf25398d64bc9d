// vlkbackup's refusals of an S3 repository it cannot use: one clear
// message each (one JSON object with --json), exit 10 where the repository
// cannot be reached, nothing written, and never a credential in any output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vlkbackup/repo/s3.h"
#include "tests/support/s3_env.h"
#include "tests/support/vlkd_daemon.h"

namespace {

using json = nlohmann::json;
using namespace vlkbackup::repo;

// Runs the vlkbackup program against a bucket address made for each test and judges exit status,
// stdout and stderr. SetUp takes the good credentials from the environment, and no_secret looks
// for them in what a run printed. The refusals test steers the program by changing those same
// environment variables, so it must put the good values back after each row, before the next row
// and before objects lists the bucket through the library.
struct cli : testing::Test {
	void SetUp() override
	{
		VLK_NEED_S3(endpoint);
		spec = vlktest::s3_new_bucket(endpoint);
		key = getenv("AWS_ACCESS_KEY_ID");
		secret = getenv("AWS_SECRET_ACCESS_KEY");
	}

	void no_secret(const vlkdtest::ran &r, const std::string &row)
	{
		// An empty key or secret would be found at position 0 of any text and fail here, so both
		// must be set.
		for (const std::string *s : {&key, &secret}) {
			EXPECT_EQ(r.out.find(*s), std::string::npos) << row << ": a credential on stdout: " << r.out;
			EXPECT_EQ(r.err.find(*s), std::string::npos) << row << ": a credential on stderr: " << r.err;
		}
	}

	// Gives an empty list for a repository without objects and also for one that does not open.
	std::vector<object_info> objects(const std::string &where)
	{
		status st;
		auto s = open_s3(where, st);
		std::vector<object_info> v;
		if (s)
			s->list("", v);
		return v;
	}

	std::string endpoint, spec, key, secret;
};

TEST_F(cli, refusals_say_one_thing_and_write_nothing)
{
	std::string missing = "s3:" + endpoint + "/vlk-missing-" + vlktest::random_hex(8) + "/repo";
	std::string free_port;
	{
		// a port nobody listens on
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		// sin_port stays 0, so bind picks a free port and getsockname reads it back; once fd is
		// closed, connecting there is refused.
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, (sockaddr *)&a, sizeof(a));
		socklen_t l = sizeof(a);
		getsockname(fd, (sockaddr *)&a, &l);
		close(fd);
		free_port = std::to_string(ntohs(a.sin_port));
	}
	struct row {
		const char *name;
		std::string repo;
		std::vector<std::string> env;
		// 0 stands for any failure: the status must then be nonzero, and the code in the JSON is
		// not compared.
		int exit;	// of the commands that open it
		const char *says;
	} rows[] = {
		{"wrong secret", spec, {"AWS_SECRET_ACCESS_KEY=x" + secret.substr(1)}, 1, "the credentials were refused"},
		{"unknown key", spec, {"AWS_ACCESS_KEY_ID=NOSUCHKEY0000000000"}, 1, "the credentials were refused"},
		{"missing bucket", missing, {}, 10, "no bucket vlk-missing-"},
		{"unreachable", "s3:http://127.0.0.1:" + free_port + "/bucket/repo", {}, 10, "cannot reach s3:http://127.0.0.1:"},
		{"a secret in the address", "s3:http://" + key + ":" + secret + "@127.0.0.1:1/bucket", {}, 0,
		 "credentials do not belong in the address"},
	};
	setenv("VLK_S3_RETRIES", "2", 1);
	for (const row &r : rows) {
		// the row's credentials in place of the good ones
		for (const std::string &e : r.env)
			setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
		for (std::vector<std::string> args : {std::vector<std::string>{"--json", "init", r.repo},
						      {"--json", "--repo", r.repo, "snapshots"},
						      {"--json", "--repo", r.repo, "check"}}) {
			std::string what = std::string(r.name) + ", " + args[1] + " " + args[2];
			// init too cannot reach a place that is not there (exit 10)
			int want = r.exit;
			args.insert(args.begin(), VLKBACKUP_PATH);
			vlkdtest::ran out = vlkdtest::run(args);
			if (want) {
				EXPECT_EQ(out.status, want) << what << ": " << out.err;
			} else {
				EXPECT_NE(out.status, 0) << what << ": " << out.err;
			}
			EXPECT_EQ(out.out, "") << what;
			// With exceptions off, bad text gives a discarded value; so does anything but white
			// space after the first object, which is how a second message would show.
			json e = json::parse(out.err, nullptr, false);
			ASSERT_FALSE(e.is_discarded()) << what << ": not one JSON object: " << out.err;
			EXPECT_NE(e.value("message", "").find(r.says), std::string::npos) << what << ": " << out.err;
			if (want) {
				EXPECT_EQ(e.value("code", 0), want) << what;
			}
			no_secret(out, what);
		}
		setenv("AWS_ACCESS_KEY_ID", key.c_str(), 1);
		setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1);
	}
	unsetenv("VLK_S3_RETRIES");
	// Needs the good credentials back: with a row's wrong ones the list would be empty whatever
	// the bucket held.
	EXPECT_TRUE(objects(spec).empty()) << "something was written";
}

// What works prints no credential either: init, snapshots, check.
TEST_F(cli, a_working_repository_shows_no_credential)
{
	// init has to come first, as the later commands open what it made; the plain-text init gets an
	// address of its own.
	for (std::vector<std::string> args : {std::vector<std::string>{"--json", "init", spec},
					      {"init", spec + "2"},
					      {"--json", "--repo", spec, "snapshots"},
					      {"--repo", spec, "snapshots"},
					      {"--json", "--repo", spec, "check", "--read-data"},
					      {"--repo", spec, "check"}}) {
		args.insert(args.begin(), VLKBACKUP_PATH);
		vlkdtest::ran out = vlkdtest::run(args);
		EXPECT_EQ(out.status, 0) << args[2] << ": " << out.err;
		no_secret(out, args[2]);
	}
	// The counterpart of the empty list in the refusals test: objects does see what a successful
	// init leaves.
	EXPECT_FALSE(objects(spec).empty());
}

} // namespace
