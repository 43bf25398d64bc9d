// Two machines, one repository: two vlkd daemons on image disks of their
// own, each vlkbackup with its own host name, backing up into one bucket at
// once, each snapshot naming its host; a prune from one while the other
// backs up is kept out by the other's lock; every snapshot of both
// restores exactly (the writer's record at its freeze).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"
#include "tests/support/host_needs.h"
#include "tests/support/s3_env.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::parsed;
using e2e::ran;

// A machine's disk: an image file of zeros (what the writer's oracle reads
// as generation 0 everywhere).
void make_image(const std::string &path, uint64_t bytes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd >= 0) {
		EXPECT_EQ(ftruncate(fd, (off_t)bytes), 0);
		close(fd);
	}
}

struct machine {
	const char *host;
	e2e::world w;

	bool start(const std::string &repo)
	{
		w.repo = repo;
		std::string img = w.tmp + "/disk.img";
		make_image(img, 64u << 20);
		return w.start({"--image", "sda:" + img + ":32M,+", "--writer", "sda1", "--writer-record", w.record});
	}

	std::vector<std::string> argv(const std::vector<std::string> &args)
	{
		setenv("VLK_HOST", host, 1);
		return w.vlkbackup_argv(args);
	}

	ran run(const std::vector<std::string> &args)
	{
		return vlkdtest::run(w.vlkbackup_argv(args), {std::string("VLK_HOST=") + host});
	}
};

TEST(TwoHosts, OneBucketAtOncePruneKeptOutByTheOthersLockEverySnapshotExact)
{
	std::string endpoint;
	VLK_NEED_S3(endpoint);
	std::string why;
	if (!e2e::host_ready(false, &why)) {
		if (vlktest::host_required())
			FAIL() << "the daemon suite is required here: " << why;
		GTEST_SKIP() << "no daemon on this host: " << why;
	}
	std::string repo = vlktest::s3_new_bucket(endpoint, "hosts");
	machine a{"alpha"}, b{"beta"};
	ASSERT_EQ(a.run({"init", repo}).status, 0);
	ASSERT_TRUE(a.start(repo)) << a.w.d.err();
	ASSERT_TRUE(b.start(repo)) << b.w.d.err();

	// alpha first; then at once beta (most of its disk already stored by
	// alpha: the seeded bytes the writer has not touched) and alpha again
	ran first = a.run({"--json", "backup", "sda1", "--no-track"});
	ASSERT_EQ(first.status, 0) << first.err;
	json j0 = parsed(first.out);
	ASSERT_GT(j0.value("new_chunks", 0), 0) << first.out;
	e2e::child c1, c2;
	fs::create_directories(a.w.tmp + "/c1");
	fs::create_directories(a.w.tmp + "/c2");
	ASSERT_TRUE(c1.start(b.argv({"--json", "backup", "sda1", "--no-track"}), a.w.tmp + "/c1"));
	ASSERT_TRUE(c2.start(a.argv({"--json", "backup", "sda1", "--no-track"}), a.w.tmp + "/c2"));
	ran r1 = c1.wait(), r2 = c2.wait();
	ASSERT_EQ(r1.status, 0) << r1.err;
	ASSERT_EQ(r2.status, 0) << r2.err;
	json j1 = parsed(r1.out);
	// each stored only what the repository lacked (the same content on two
	// devices stored once is the repository suite's, on this bucket too)
	for (const json *j : {&j0, &j1}) {
		EXPECT_EQ(j->value("new_chunks", 0) + j->value("dedup_chunks", 0) + j->value("zero_chunks", 0),
			  j->value("chunks_read", -1))
			<< j->dump();
	}

	// beta backs up again, held inside its snapshot; alpha's prune is kept
	// out by beta's lock, naming it; once beta is done, the prune runs
	e2e::child held;
	fs::create_directories(b.w.tmp + "/held");
	size_t klog_at = b.w.klog_text().size();
	ASSERT_TRUE(held.start(b.argv({"--json", "backup", "sda1", "--no-track"}), b.w.tmp + "/held"));
	ASSERT_TRUE(b.w.wait_klog("vlk_io: Thread(", 60000, klog_at)) << b.w.klog_text();
	held.signal(SIGSTOP);
	ran pr = a.run({"--json", "--lock-wait", "1", "prune"});
	EXPECT_EQ(pr.status, 11) << pr.err;
	std::string msg = parsed(pr.err).value("message", "");
	EXPECT_NE(msg.find("is locked"), std::string::npos) << pr.err;
	EXPECT_NE(msg.find("by beta pid"), std::string::npos) << "names the other machine: " << pr.err;
	held.signal(SIGCONT);
	ran rh = held.wait();
	ASSERT_EQ(rh.status, 0) << rh.err;
	pr = a.run({"--json", "prune"});
	ASSERT_EQ(pr.status, 0) << pr.err;
	ran ck = b.run({"--json", "check", "--read-data"});
	EXPECT_EQ(ck.status, 0) << ck.out << ck.err;

	// every snapshot of both machines, exactly: against its writer's record
	// at the freeze of that backup
	struct want {
		machine *m;
		int record;
	};
	std::vector<json> ra = a.w.wait_records(2), rb = b.w.wait_records(2);
	ASSERT_EQ(ra.size(), 2u);
	ASSERT_EQ(rb.size(), 2u);
	std::map<std::string, want> wants = {
		{j0.value("snapshot", ""), {&a, 0}},
		{parsed(r2.out).value("snapshot", ""), {&a, 1}},
		{j1.value("snapshot", ""), {&b, 0}},
		{parsed(rh.out).value("snapshot", ""), {&b, 1}},
	};
	ran l = a.run({"--json", "snapshots"});
	ASSERT_EQ(l.status, 0) << l.err;
	json snaps = parsed(l.out)["snapshots"];
	ASSERT_EQ(snaps.size(), wants.size()) << l.out;
	for (const json &s : snaps) {
		std::string id = s.value("id", "");
		SCOPED_TRACE(s.value("host", "") + " " + s.value("device", "") + " " + id);
		ASSERT_TRUE(wants.count(id)) << "a snapshot nobody made";
		want &w = wants[id];
		EXPECT_EQ(s.value("host", ""), w.m->host);
		std::string img = w.m->w.tmp + "/restored.img";
		fs::remove(img);
		ran r = w.m->run({"restore", id, "--to", img});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(e2e::check_writer_image(img, (w.m == &a ? ra : rb)[w.record]), "");
		fs::remove(img);
	}
	for (const ran *r : {&first, &r1, &r2, &rh, &pr, &ck, &l})
		for (const char *v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) {
			EXPECT_EQ(r->out.find(getenv(v)), std::string::npos) << v << " in " << r->out;
			EXPECT_EQ(r->err.find(getenv(v)), std::string::npos) << v << " in " << r->err;
		}
	unsetenv("VLK_HOST");
	a.w.stop_cleanly();
	b.w.stop_cleanly();
}

} // namespace
