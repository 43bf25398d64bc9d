#pragma once
// The repository's storage on S3 object storage: path-style requests to
// http(s)://HOST:PORT/BUCKET/PREFIX/<name>, signed with AWS Signature V4 by
// libcurl. Objects appear whole or not at all: a put is one PUT, or for a
// big object a multipart upload that names nothing until it completes.
//
// Credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with
// AWS_SESSION_TOKEN), else a credentials file (AWS_SHARED_CREDENTIALS_FILE,
// else ~/.aws/credentials; profile AWS_PROFILE, else "default") that must
// be the user's own with no group or other access bits. Region:
// AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1". Retries:
// VLK_S3_RETRIES (tries per request). A CA bundle for https: AWS_CA_BUNDLE.
// No secret is ever part of a message.

#include "vlkbackup/repo/storage.h"

#include <memory>
#include <string>

namespace vlkbackup::repo {

struct s3_options {
	std::string region;		// empty: from the environment
	std::string credentials_file;	// empty: from the environment
	int tries = 0;			// per request; 0: VLK_S3_RETRIES or 6
	int backoff_ms = 200;		// first wait between tries, doubled up to 5 s
	uint64_t multipart_threshold = 8ull << 20;	// bigger objects go in parts
	uint64_t part_size = 8ull << 20;		// at least 5 MiB
	int list_page = 1000;		// keys per list request
};

// spec: "s3:http://HOST:PORT/BUCKET[/PREFIX]" (or https). Fails with
// usage-like io errors for a bad spec, denied for unusable credentials.
// Makes no request.
std::unique_ptr<storage> open_s3(const std::string &spec, status &st);
std::unique_ptr<storage> open_s3(const std::string &spec, const s3_options &opt, status &st);

// Makes the bucket the address names (for tests and set-up scripts; the repository
// itself never makes buckets). An existing bucket of ours is not an error.
status s3_make_bucket(const std::string &spec, const s3_options &opt = {});

} // namespace vlkbackup::repo
