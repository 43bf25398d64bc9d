// The storage promises, checked alike on every backend from one table; then
// what only S3 has: credentials, addresses, a gateway that dies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vlkbackup/repo/s3.h"
#include "tests/support/s3_env.h"
#include "tests/repo_s3/own_cluster.h"

using namespace vlkbackup::repo;

namespace {

// Deterministic bytes, every value present.
std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	// Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same bytes on every
	// platform; a test can rebuild the expected data instead of keeping it.
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		// Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps:
		// the lowest one just alternates.
		s[i] = char(x >> 16);
	}
	return s;
}

// An object name's last part: 64 digits padded with zeros, plus the terminating NUL, fill the 65
// bytes exactly.
std::string hex64(unsigned i)
{
	char buf[65];
	snprintf(buf, sizeof(buf), "%064x", i);
	return buf;
}

// Small parts, small list pages: the multipart and continuation paths run
// with small objects.
s3_options test_options()
{
	s3_options o;
	o.multipart_threshold = 8ull << 20;
	// 5 MiB is the least S3 accepts for a part other than the last, so the parts can't be made
	// smaller to speed the tests up.
	o.part_size = 5ull << 20;
	o.list_page = 3;
	return o;
}

struct backend {
	const char *name;
	bool s3;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of backend.
// Without it a failing case would show the struct's raw bytes.
void PrintTo(const backend &b, std::ostream *os)
{
	*os << b.name;
}

const backend backends[] = {
	{"local", false},
	{"s3", true},
};

// Runs each case against a store created for it alone, a new bucket or a new temporary directory.
// Cases may therefore compare the listing of the whole store and reuse each other's object names.
class storage_test : public testing::TestWithParam<backend> {
protected:
	void SetUp() override
	{
		if (GetParam().s3) {
			VLK_NEED_S3(endpoint_);
			spec_ = vlktest::s3_new_bucket(endpoint_);
			status st;
			store_ = open_s3(spec_, test_options(), st);
			ASSERT_TRUE(store_) << st.message;
		} else {
			char d[] = "/tmp/vlkstore.XXXXXX";
			ASSERT_TRUE(mkdtemp(d));
			dir_ = d;
			status st;
			store_ = open_storage(dir_ + "/store", st);
			ASSERT_TRUE(store_) << st.message;
		}
		status st = store_->create();
		ASSERT_TRUE(st) << "create: " << st.message;
	}

	void TearDown() override
	{
		// The store goes first, so nothing still uses the directory when it is deleted. dir_ is
		// set only for the local backend; the error_code form of remove_all reports a failure
		// without throwing out of the teardown.
		store_.reset();
		if (!dir_.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(dir_, ec);
		}
	}

	// Returns a set, so the order in which a backend lists is left open. The insert fails when the
	// same name and size come twice, as they would if two list pages overlapped.
	std::set<std::pair<std::string, uint64_t>> listed(const std::string &prefix)
	{
		std::vector<object_info> v;
		status st = store_->list(prefix, v);
		EXPECT_TRUE(st) << st.message;
		std::set<std::pair<std::string, uint64_t>> r;
		for (auto &o : v)
			EXPECT_TRUE(r.insert({o.name, o.size}).second) << "listed twice: " << o.name;
		return r;
	}

	std::string endpoint_, spec_, dir_;
	std::unique_ptr<storage> store_;
};

TEST_P(storage_test, objects_round_trip_and_replace)
{
	const std::pair<std::string, std::string> objs[] = {
		{"config", "version 1\n"},
		{"keys/empty", ""},
		{"data/ab/" + hex64(1), pattern(70000, 1)},
		{"snapshots/" + hex64(2), pattern(1, 2)},
	};
	for (auto &[n, d] : objs)
		ASSERT_TRUE(store_->put(n, d)) << n;
	for (auto &[n, d] : objs) {
		std::string got;
		status st = store_->get(n, got);
		ASSERT_TRUE(st) << n << ": " << st.message;
		EXPECT_EQ(got, d) << n;
		object_info info;
		ASSERT_TRUE(store_->stat(n, info)) << n;
		EXPECT_EQ(info.size, d.size()) << n;
	}
	// Shorter than the first version, so a tail left over from the old bytes would show.
	ASSERT_TRUE(store_->put("config", "v2"));
	std::string got;
	ASSERT_TRUE(store_->get("config", got));
	EXPECT_EQ(got, "v2");
}

TEST_P(storage_test, missing_objects_and_removal)
{
	std::string got = "untouched";
	object_info info;
	EXPECT_EQ(store_->get("index/" + hex64(9), got).what, fail::not_found);
	EXPECT_EQ(store_->stat("index/" + hex64(9), info).what, fail::not_found);
	EXPECT_EQ(store_->get_range("index/" + hex64(9), 0, 10, got).what, fail::not_found);
	// Removal is idempotent: a missing object counts as success, unlike in the reads above, which
	// must tell not_found from other failures.
	EXPECT_TRUE(store_->remove("index/" + hex64(9))) << "removing what is not there";

	ASSERT_TRUE(store_->put("locks/" + hex64(3), "held"));
	ASSERT_TRUE(store_->remove("locks/" + hex64(3)));
	EXPECT_EQ(store_->get("locks/" + hex64(3), got).what, fail::not_found);
	// Holds only if create() itself leaves no object that a listing shows.
	EXPECT_TRUE(listed("").empty());
}

// A range that runs past the end is cut, and one that starts at or past it is empty; neither is an
// error. So 995 with length 10 gives the last 5 of the 1000 bytes.
TEST_P(storage_test, ranges)
{
	const std::string obj = pattern(1000, 7);
	ASSERT_TRUE(store_->put("data/00/r", obj));
	// The empty rows use want_off 1000 because substr throws for a start beyond the size, even
	// with length 0. In the last row off + len wraps around to 2, so a backend can't find the end
	// by plain addition.
	struct {
		uint64_t off, len;
		size_t want_off, want_len;
	} cases[] = {
		{0, 10, 0, 10},	      {990, 10, 990, 10}, {995, 10, 995, 5},   {500, 500, 500, 500},
		{1000, 5, 1000, 0},   {5000, 1, 1000, 0}, {0, 0, 0, 0},	       {3, UINT64_MAX, 3, 997},
	};
	for (auto &c : cases) {
		// Starts filled, so a backend that leaves the output alone on an empty range fails.
		std::string got = "junk";
		status st = store_->get_range("data/00/r", c.off, c.len, got);
		ASSERT_TRUE(st) << "off " << c.off << " len " << c.len << ": " << st.message;
		EXPECT_EQ(got, obj.substr(c.want_off, c.want_len)) << "off " << c.off << " len " << c.len;
	}
}

TEST_P(storage_test, list_by_prefix)
{
	std::set<std::pair<std::string, uint64_t>> all;
	for (unsigned i = 0; i < 7; i++) {
		// Even numbers go under data/00 and odd ones under data/01, four and three objects. With
		// the three below that makes ten, which at a list_page of 3 needs four pages; the object
		// for 0 is empty and must be listed too.
		std::string n = std::string("data/0") + char('0' + i % 2) + "/" + hex64(i);
		ASSERT_TRUE(store_->put(n, pattern(i * 10, i)));
		all.insert({n, i * 10});
	}
	for (std::string n : {"index/" + hex64(1), "snapshots/" + hex64(2), std::string("config")}) {
		ASSERT_TRUE(store_->put(n, "x"));
		all.insert({n, 1});
	}
	// The expected answer: a prefix is a plain start of the name, not a folder. rfind from
	// position 0 can match only there, and an empty prefix matches every name. For "keys/" the
	// listing has to succeed with nothing in it.
	auto under = [&](const std::string &p) {
		std::set<std::pair<std::string, uint64_t>> r;
		for (auto &o : all)
			if (o.first.rfind(p, 0) == 0)
				r.insert(o);
		return r;
	};
	for (std::string p : {"", "data/", "data/01/", "index/", "snapshots/", "keys/"})
		EXPECT_EQ(listed(p), under(p)) << "prefix '" << p << "'";
}

TEST_P(storage_test, big_objects)
{
	// At a part_size of 5 MiB this is four full parts and a shorter last one, so both kinds get
	// uploaded.
	const std::string big = pattern((21u << 20) + 12345, 3);
	ASSERT_TRUE(store_->put("data/ff/big", big));
	object_info info;
	ASSERT_TRUE(store_->stat("data/ff/big", info));
	EXPECT_EQ(info.size, big.size());
	std::string got;
	ASSERT_TRUE(store_->get("data/ff/big", got));
	// Compared inside EXPECT_TRUE so that a difference doesn't print megabytes of binary data.
	EXPECT_TRUE(got == big) << "whole big object differs";
	// across the first part boundary
	ASSERT_TRUE(store_->get_range("data/ff/big", (5u << 20) - 100, 200, got));
	EXPECT_EQ(got, big.substr((5u << 20) - 100, 200));
	// replaced by a small one, whole
	ASSERT_TRUE(store_->put("data/ff/big", "small"));
	ASSERT_TRUE(store_->get("data/ff/big", got));
	EXPECT_EQ(got, "small");
	// Exactly one entry with the new size: neither the old version nor its parts may remain
	// visible.
	EXPECT_EQ(listed("data/"), (std::set<std::pair<std::string, uint64_t>>{{"data/ff/big", 5}}));
}

// A reader never sees a mix of two versions, nor a part of one.
TEST_P(storage_test, whole_or_nothing_while_replaced)
{
	const size_t n = 9u << 20;	// above the multipart threshold
	// Stored before the reader starts, since the reader counts a missing object as bad.
	ASSERT_TRUE(store_->put("packs/x", std::string(n, 'a')));
	std::atomic<bool> done{false};
	std::atomic<int> bad{0}, reads{0};
	std::thread reader([&] {
		// Asks for at least three reads even when the writes finish first; otherwise the test
		// could pass without having read anything.
		while (!done.load() || reads.load() < 3) {
			std::string got;
			status st = store_->get("packs/x", got);
			reads++;
			// The versions differ in both letter and length: 'a' has n bytes, 'b' has n + 1. The
			// first byte thus tells which size is right, and one foreign letter later on reveals a
			// mix, so old bytes under a new length are caught as well.
			if (!st || got.empty() || got.size() != n + (got[0] == 'b') ||
			    got.find_first_not_of(got[0]) != std::string::npos)
				bad++;
		}
	});
	// Even rounds write 'b' and odd ones 'a', so each put changes both content and size.
	for (int i = 0; i < 6; i++)
		ASSERT_TRUE(store_->put("packs/x", i % 2 ? std::string(n, 'a') : std::string(n + 1, 'b')));
	done = true;
	reader.join();
	EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST_P(storage_test, bad_names_refused_nothing_written)
{
	// Each name breaks a different rule, such as an empty name, an absolute path, a capital
	// letter, an empty or dot component or a space. Both backends must refuse the same names, or a
	// repository could not move between them.
	for (std::string n : {"", "/abs", "Config", "a//b", "../x", "a/", "a b", "a/./b"}) {
		status st = store_->put(n, "x");
		EXPECT_FALSE(st) << "'" << n << "' accepted";
		EXPECT_FALSE(st.message.empty()) << "'" << n << "'";
	}
	EXPECT_TRUE(listed("").empty());
}

// The last argument names the instances after the backend, as in backends/storage_test.ranges/s3,
// so that a filter can pick one backend. gtest needs these names to be unique and free of
// punctuation such as dashes.
INSTANTIATE_TEST_SUITE_P(backends, storage_test, testing::ValuesIn(backends),
			 [](const testing::TestParamInfo<backend> &i) { return std::string(i.param.name); });

// --- S3 only ---

std::string free_port()
{
	// Binding to port 0, which a{} leaves in sin_port, makes the kernel choose a free port, and
	// getsockname reads it back. The socket never listens and is closed before the return.
	int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(s, (sockaddr *)&a, sizeof(a));
	socklen_t l = sizeof(a);
	getsockname(s, (sockaddr *)&a, &l);
	close(s);
	return std::to_string(ntohs(a.sin_port));
}

// Keeps the working keys from the environment, because several cases overwrite or unset the
// variables. There is no TearDown to put them back: a case that changes them must do so itself.
class s3_test : public testing::Test {
protected:
	void SetUp() override
	{
		VLK_NEED_S3(endpoint_);
		spec_ = vlktest::s3_new_bucket(endpoint_);
		key_ = getenv("AWS_ACCESS_KEY_ID");
		secret_ = getenv("AWS_SECRET_ACCESS_KEY");
	}

	void expect_no_secret(const std::string &text, const std::string &row)
	{
		EXPECT_EQ(text.find(secret_), std::string::npos) << row << ": the secret key in '" << text << "'";
		EXPECT_EQ(text.find(key_), std::string::npos) << row << ": the access key id in '" << text << "'";
	}

	// Opens a store of its own with the keys in the environment at that moment, so a case has to
	// restore the right ones before calling it.
	std::vector<object_info> everything()
	{
		status st;
		auto s = open_s3(spec_, st);
		std::vector<object_info> v;
		EXPECT_TRUE(s && s->list("", v));
		return v;
	}

	std::string endpoint_, spec_, key_, secret_;
};

// Each refusal: one clear message, the right kind, no secret, nothing written.
TEST_F(s3_test, refusals)
{
	// The wrong secret keeps its length and changes only the first character, so just the
	// signature can be at fault. A missing bucket must come back as unreachable, not as not_found,
	// which a caller would take for a missing object in a working repository.
	struct row {
		const char *name;
		std::string spec, key, secret;
		fail want;
		const char *says;
	} rows[] = {
		{"wrong secret", spec_, key_, "x" + secret_.substr(1), fail::denied, "credentials were refused"},
		{"unknown key", spec_, "NOSUCHKEY0000000000", secret_, fail::denied, "credentials were refused"},
		{"missing bucket", "s3:" + endpoint_ + "/vlk-missing-" + vlktest::random_hex(8) + "/repo", key_, secret_,
		 fail::unreachable, "no bucket vlk-missing-"},
		{"unreachable", "s3:http://127.0.0.1:" + free_port() + "/bucket/repo", key_, secret_, fail::unreachable,
		 "cannot reach s3:http://127.0.0.1:"},
	};
	for (auto &r : rows) {
		setenv("AWS_ACCESS_KEY_ID", r.key.c_str(), 1);
		setenv("AWS_SECRET_ACCESS_KEY", r.secret.c_str(), 1);
		s3_options o;
		// Few tries and a short pause keep the unreachable row quick.
		o.tries = 2;
		o.backoff_ms = 10;
		status st;
		auto s = open_s3(r.spec, o, st);
		// Opening succeeds even with wrong keys or a dead address; the refusal has to come from
		// each of the three requests below.
		ASSERT_TRUE(s) << r.name << ": " << st.message;
		std::string got;
		status g = s->get("config", got);
		status p = s->put("config", "x");
		status c = s->create();
		for (const status *x : {&g, &p, &c}) {
			EXPECT_EQ(x->what, r.want) << r.name << ": " << x->message;
			EXPECT_NE(x->message.find(r.says), std::string::npos) << r.name << ": " << x->message;
			EXPECT_EQ(x->message.find('\n'), std::string::npos) << r.name << ": " << x->message;
			expect_no_secret(x->message, r.name);
			expect_no_secret(x->message, r.name);
		}
	}
	setenv("AWS_ACCESS_KEY_ID", key_.c_str(), 1);
	setenv("AWS_SECRET_ACCESS_KEY", secret_.c_str(), 1);
	EXPECT_TRUE(everything().empty());
}

TEST_F(s3_test, credentials_file_must_be_private)
{
	char dir[] = "/tmp/vlks3.XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string path = std::string(dir) + "/credentials";
	{
		std::ofstream f(path);
		// The wrong keys stand first, so a parser that ignores section names would pick them. The
		// two right lines differ in the spaces around "=", and both forms must be read.
		f << "[other]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n\n[default]\n"
		  << "aws_access_key_id = " << key_ << "\naws_secret_access_key=" << secret_ << "\n";
	}
	// With the variables gone, the keys can come only from a file.
	unsetenv("AWS_ACCESS_KEY_ID");
	unsetenv("AWS_SECRET_ACCESS_KEY");
	s3_options o;
	o.credentials_file = path;
	// Read permission for the group, for others or for both is enough to be refused. chmod sets
	// the exact mode, which creating the file would not, because of the umask.
	for (mode_t m : {0644, 0640, 0604}) {
		chmod(path.c_str(), m);
		status st;
		auto s = open_s3(spec_, o, st);
		EXPECT_FALSE(s) << std::oct << m;
		EXPECT_EQ(st.what, fail::denied) << st.message;
		EXPECT_NE(st.message.find("mode 0600"), std::string::npos) << st.message;
		EXPECT_NE(st.message.find(path), std::string::npos) << st.message;
		expect_no_secret(st.message, "open");
	}
	chmod(path.c_str(), 0600);
	status st;
	auto s = open_s3(spec_, o, st);
	ASSERT_TRUE(s) << st.message;
	EXPECT_TRUE(s->put("config", "c"));
	std::string got;
	EXPECT_TRUE(s->get("config", got));
	EXPECT_EQ(got, "c");
	// no credentials at all
	o.credentials_file.clear();
	// HOME points to the temporary directory, which has no .aws/credentials, so the keys of
	// whoever runs the test can't be picked up. The old value is kept for the end of the case.
	std::string home = getenv("HOME") ? getenv("HOME") : "/";
	setenv("HOME", dir, 1);
	unsetenv("AWS_SHARED_CREDENTIALS_FILE");
	EXPECT_FALSE(open_s3(spec_, o, st));
	EXPECT_EQ(st.what, fail::denied);
	EXPECT_NE(st.message.find("no S3 credentials"), std::string::npos) << st.message;
	unlink(path.c_str());
	rmdir(dir);
	setenv("HOME", home.c_str(), 1);
	setenv("AWS_ACCESS_KEY_ID", key_.c_str(), 1);
	setenv("AWS_SECRET_ACCESS_KEY", secret_.c_str(), 1);
}

// Checks the parsing alone: no row sends a request, and the accepted hosts need not exist. where()
// gives the address back without its trailing slash.
TEST_F(s3_test, addresses)
{
	struct {
		const char *spec;
		const char *where;	// empty: refused
	} rows[] = {
		{"s3:http://127.0.0.1:7480/bucket", "s3:http://127.0.0.1:7480/bucket"},
		{"s3:https://s3.example:443/bucket/a/b/", "s3:https://s3.example:443/bucket/a/b"},
		{"s3:ftp://h:1/bucket", ""},
		{"s3:http://h:1", ""},
		{"s3:http://KEYID:hunter2@h:1/bucket", ""},
		{"s3:http://h:1/Bad_Bucket", ""},
		{"s3:http://h:1/bucket/../x", ""},
		{"s3:http://h:1/bucket?x=1", ""},
		{"http://h:1/bucket", ""},
	};
	for (auto &r : rows) {
		status st;
		auto s = open_s3(r.spec, st);
		if (*r.where) {
			ASSERT_TRUE(s) << r.spec << ": " << st.message;
			EXPECT_EQ(s->where(), r.where);
		} else {
			EXPECT_FALSE(s) << r.spec;
			EXPECT_NE(st.message.find("bad S3 repository address"), std::string::npos) << st.message;
			// One refused address carries a password, which the message must not repeat.
			EXPECT_EQ(st.message.find("hunter2"), std::string::npos) << st.message;
		}
	}
}

TEST_F(s3_test, any_region_name_signs)
{
	for (const char *region : {"us-east-1", "eu-west-3", "default"}) {
		s3_options o;
		o.region = region;
		status st;
		auto s = open_s3(spec_, o, st);
		ASSERT_TRUE(s) << st.message;
		// Each round overwrites the object with its region's name, so "default", the last one, is
		// what the read further down expects.
		EXPECT_TRUE(s->put("config", region)) << region;
	}
	s3_options o;
	// A region that can't be valid is refused on opening, before any request.
	o.region = "us:east";
	status st;
	EXPECT_FALSE(open_s3(spec_, o, st));
	// The options passed next name no region, which leaves it to this variable.
	setenv("AWS_REGION", "eu-central-1", 1);
	auto s = open_s3(spec_, st);
	ASSERT_TRUE(s) << st.message;
	std::string got;
	EXPECT_TRUE(s->get("config", got));
	EXPECT_EQ(got, "default");
	unsetenv("AWS_REGION");
}

using gateway = vlktest::own_cluster;

// Killed under a stream of uploads and started again: each put either
// succeeded (after retries) or failed with a clear message; every success
// reads back whole; puts work afterwards.
TEST_F(gateway, killed_and_restarted_under_uploads)
{
	s3_options o = test_options();
	o.tries = 8;
	o.backoff_ms = 100;
	status st;
	auto s = open_s3(spec_, o, st);
	ASSERT_TRUE(s) << st.message;
	const int n = 40;
	// -1 marks a put not yet made; afterwards it is 1 or 0. The writer alone fills both vectors
	// and they are read only after join(), so they need no lock; only started is shared while it
	// runs.
	std::vector<int> ok(n, -1);
	std::vector<std::string> why(n);
	std::atomic<int> started{0};
	std::thread writer([&] {
		for (int i = 0; i < n; i++) {
			// Set before the put, so a value of 5 means that the put for i = 4 is starting. That
			// is the first 9 MiB object, above the multipart threshold, and so the kill comes
			// around a multipart upload.
			started = i + 1;
			status p = s->put("data/00/" + hex64(i), pattern((i % 5 == 4 ? 9u << 20 : 1u << 20) + i, i));
			ok[i] = bool(p);
			why[i] = p.message;
		}
	});
	while (started.load() < 5)
		std::this_thread::yield();
	kill_gateway();
	// down for a moment (the length of the outage, not a wait for anything)
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	start_gateway();
	writer.join();
	int good = 0;
	for (int i = 0; i < n; i++) {
		std::string name = "data/00/" + hex64(i), got;
		// Rebuilt from the same size and seed as in the writer; the two expressions have to stay
		// alike.
		std::string want = pattern((i % 5 == 4 ? 9u << 20 : 1u << 20) + i, i);
		status g = s->get(name, got);
		if (ok[i] == 1) {
			good++;
			ASSERT_TRUE(g) << name << ": " << g.message;
			EXPECT_TRUE(got == want) << name << " differs after the restart";
		} else {
			// Even a failed put must name the repository in its message.
			EXPECT_NE(why[i].find(s->where()), std::string::npos) << why[i];
			// a failed put may have landed, but only whole
			if (g) {
				EXPECT_TRUE(got == want) << name << " is a part";
			}
		}
	}
	// At least 38 of the 40 puts have to succeed, so failing clearly is not enough here.
	EXPECT_GE(good, n - 2) << "retries rode over a short outage";
	EXPECT_TRUE(s->put("config", "after"));
}

// Down for good: a put fails within its bounded tries with a clear message,
// and the next one after the restart works.
TEST_F(gateway, down_for_good_fails_clearly_then_recovers)
{
	s3_options o;
	o.tries = 3;
	o.backoff_ms = 50;
	status st;
	auto s = open_s3(spec_, o, st);
	ASSERT_TRUE(s) << st.message;
	ASSERT_TRUE(s->put("config", "before"));
	kill_gateway();
	status p = s->put("index/" + hex64(1), "x");
	EXPECT_EQ(p.what, fail::unreachable) << p.message;
	// The number is o.tries from above, so the two must change together.
	EXPECT_NE(p.message.find("after 3 tries"), std::string::npos) << p.message;
	start_gateway();
	// Uses the same store object as the failed put: a failure must not leave it unusable.
	EXPECT_TRUE(s->put("index/" + hex64(1), "x"));
	std::string got;
	EXPECT_TRUE(s->get("config", got));
	// What was stored before the kill has to outlive it.
	EXPECT_EQ(got, "before");
}

} // namespace
