#pragma once
// The S3 suites' cluster: a real Ceph gateway named by VLK_S3_ENDPOINT
// (http://127.0.0.1:PORT) with AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY,
// as `tools/ceph-dev up DIR` prints them and .ci/run exports them. Where it
// is not there a case skips with one loud line, unless VLK_S3=require (as
// CI sets it) makes that a failure. Each case works in a bucket of its own.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "vlkbackup/repo/s3.h"

namespace vlktest {

inline bool s3_required()
{
	const char *v = getenv("VLK_S3");
	return v && !strcmp(v, "require");
}

// The endpoint, or why there is none.
inline std::string s3_endpoint(std::string *why)
{
	const char *e = getenv("VLK_S3_ENDPOINT");
	if (!e || !*e) {
		*why = "VLK_S3_ENDPOINT is not set (tools/ceph-dev up DIR starts a cluster and prints it)";
		return "";
	}
	if (!getenv("AWS_ACCESS_KEY_ID") || !getenv("AWS_SECRET_ACCESS_KEY")) {
		*why = "AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY are not set";
		return "";
	}
	return e;
}

inline std::string random_hex(int n)
{
	std::random_device rd;
	static const char hex[] = "0123456789abcdef";
	std::string s;
	for (int i = 0; i < n; i++)
		s += hex[rd() % 16];
	return s;
}

// A new bucket on the cluster, as a repository spec with a prefix.
inline std::string s3_new_bucket(const std::string &endpoint, const std::string &prefix = "repo")
{
	std::string bucket = "vlk-" + random_hex(16);
	vlkbackup::repo::status st = vlkbackup::repo::s3_make_bucket("s3:" + endpoint + "/" + bucket);
	EXPECT_TRUE(st) << st.message;
	return "s3:" + endpoint + "/" + bucket + (prefix.empty() ? "" : "/" + prefix);
}

// A new bucket's spec for a backend table's row, or "" with why in skip;
// where the cluster is required its lack fails the case.
inline std::string s3_place(std::string &skip)
{
	std::string ep = s3_endpoint(&skip);
	if (ep.empty()) {
		if (s3_required())
			ADD_FAILURE() << "the S3 cluster is required here: " << skip;
		else
			fprintf(stderr, "!!! S3 suite skipped: %s\n", skip.c_str());
		skip = "S3 suite skipped: " + skip;
		return "";
	}
	return s3_new_bucket(ep);
}

} // namespace vlktest

// Sets `endpoint_var` to the cluster's endpoint, or skips the case loudly
// (fails it where the cluster is required).
#define VLK_NEED_S3(endpoint_var)                                                            \
	do {                                                                                 \
		std::string why_;                                                            \
		endpoint_var = vlktest::s3_endpoint(&why_);                                  \
		if (endpoint_var.empty()) {                                                  \
			if (vlktest::s3_required())                                          \
				FAIL() << "the S3 cluster is required here: " << why_;       \
			fprintf(stderr, "!!! S3 suite skipped: %s\n", why_.c_str());         \
			GTEST_SKIP() << "S3 suite skipped: " << why_;                        \
		}                                                                            \
	} while (0)
