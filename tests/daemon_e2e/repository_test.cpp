// The repository as vlkbackup keeps it through the daemon, when things go
// wrong: a backup killed (SIGKILL) after each kind of repository write and
// at each phase of its snapshot, after which check is clean but for
// leftovers, every listed snapshot restores equal to the writer's state at
// its freeze, the killed run's session is listed and stopped, the next
// backup works and removes the killed run's files, and prune the leftovers;
// two backups at once; the guards before the freeze.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_needs.h"

#include "tests/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::parsed;
using e2e::ran;

using e2e::restored_against;

std::vector<std::string> snapshot_ids(e2e::world &w)
{
	ran l = w.vlkbackup({"--json", "snapshots"});
	EXPECT_EQ(l.status, 0) << l.err;
	json j = parsed(l.out);
	EXPECT_TRUE(j.contains("snapshots")) << l.out;
	std::vector<std::string> ids;
	for (const json &s : j["snapshots"])
		ids.push_back(s.value("id", ""));
	return ids;
}

struct kill_case {
	const char *name;
	const char *at;		// VLK_REPO_CRASH_AT
	bool frozen;		// the killed run took its snapshot
	bool kept;		// its snapshot record was stored
	bool session_left;	// its session was still running
};

void PrintTo(const kill_case &c, std::ostream *os)
{
	*os << c.name;
}

const kill_case KILLS[] = {
	{"lock_stored", "lock", false, false, false},
	{"session_started", "started", true, false, true},
	{"half_read", "reading", true, false, true},
	{"session_stopped", "stopped", true, false, false},
	{"pack_written", "pack-data", true, false, false},
	{"pack_synced", "pack-sync", true, false, false},
	{"pack_renamed", "rename:2", true, false, false},
	{"index_stored", "index", true, false, false},
	{"snapshot_stored", "snapshot", true, true, false},
};

class KillPoint : public testing::TestWithParam<kill_case> {};

TEST_P(KillPoint, LeavesARepositoryThatChecksRestoresAndGoesOn)
{
	const kill_case &c = GetParam();
	VLK_NEED_DAEMON(false);
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer()) << w.d.err();
	ran first = w.vlkbackup({"--json", "backup", "sda1"});
	ASSERT_EQ(first.status, 0) << first.err;
	std::string first_id = parsed(first.out).value("snapshot", "");
	ASSERT_EQ(w.wait_records(1).size(), 1u);

	setenv("VLK_REPO_CRASH_AT", c.at, 1);
	ran killed = w.vlkbackup({"--json", "backup", "sda1"});
	unsetenv("VLK_REPO_CRASH_AT");
	ASSERT_EQ(killed.status, 128 + SIGKILL) << "the run was not killed at " << c.at << ": " << killed.out << killed.err;
	std::vector<json> recs = w.wait_records(c.frozen ? 2 : 1);
	ASSERT_EQ(recs.size(), c.frozen ? 2u : 1u) << "one freeze per snapshot taken";

	// The repository is consistent: nothing damaged, at most leftovers.
	ran ck = w.vlkbackup({"--json", "check", "--read-data"});
	EXPECT_EQ(ck.status, 0) << ck.out << ck.err;
	json cj = parsed(ck.out);
	EXPECT_EQ(cj["damage"], json::array()) << ck.out;
	std::vector<std::string> ids = snapshot_ids(w);
	EXPECT_EQ(ids.size(), c.kept ? 2u : 1u);
	for (const std::string &id : ids) {
		SCOPED_TRACE("snapshot " + id);
		EXPECT_EQ(restored_against(w, id, id == first_id ? recs[0] : recs[1]), "");
	}

	// Its session, when it was running, is listed as failed; the next
	// backup works beside it and says how to stop it, and it is stopped.
	json left = w.sessions();
	ASSERT_TRUE(left.is_array()) << left.dump();
	EXPECT_EQ(left.size(), c.session_left ? 1u : 0u) << left.dump();
	ran next = w.vlkbackup({"--json", "backup", "sda1"});
	ASSERT_EQ(next.status, 0) << next.err;
	json nj = parsed(next.out);
	std::string next_id = nj.value("snapshot", "");
	recs = w.wait_records(c.frozen ? 3 : 2);
	EXPECT_EQ(restored_against(w, next_id, recs.back()), "");
	std::string said = nj["messages"].dump();
	EXPECT_EQ(said.find("(THREAD KILLED), left by a run that ended: vlkbackup sessions --stop ") != std::string::npos,
		  c.session_left)
		<< said;
	for (const json &s : left) {
		ASSERT_TRUE(s.contains("id")) << s.dump();
		EXPECT_TRUE(s.value("failed", false)) << s.dump();
		EXPECT_EQ(s.value("error", ""), "THREAD KILLED") << s.dump();
		ran st = w.vlkbackup({"sessions", "--stop", std::to_string(s["id"].get<int>())});
		EXPECT_EQ(st.status, 0) << st.err;
		EXPECT_NE(st.out.find("stopped vlk"), std::string::npos) << st.out;
	}
	EXPECT_EQ(w.sessions(), json::array());

	// The next backup took the killed run's files away.
	for (const auto &e : fs::directory_iterator(w.state))
		EXPECT_NE(e.path().filename().string().rfind(".vlkbackup-run-", 0), 0u)
			<< e.path() << " is left of a run";
	for (const auto &e : fs::recursive_directory_iterator(w.repo + "/tmp", fs::directory_options::skip_permission_denied))
		ADD_FAILURE() << e.path() << " is a temporary left behind";

	// prune takes the leftovers; the check is clean, every snapshot restores.
	ran pr = w.vlkbackup({"--json", "prune"});
	ASSERT_EQ(pr.status, 0) << pr.err;
	ck = w.vlkbackup({"--json", "check", "--read-data"});
	EXPECT_EQ(ck.status, 0) << ck.out << ck.err;
	EXPECT_EQ(parsed(ck.out)["unreferenced"], json::array()) << ck.out;
	EXPECT_EQ(restored_against(w, first_id, recs[0]), "");
	EXPECT_EQ(restored_against(w, next_id, recs.back()), "");
	w.stop_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Repository, KillPoint, testing::ValuesIn(KILLS),
			 [](const testing::TestParamInfo<kill_case> &i) { return std::string(i.param.name); });

// Two backups of one device at once: the second waits for the lock, then
// exits 11 naming the holder; the first is kept. None is lost silently.
TEST(Repository, ASecondBackupOfTheSameDeviceWaitsThenExitsElevenAndNothingIsLost)
{
	VLK_NEED_DAEMON(false);
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer()) << w.d.err();
	e2e::child a;
	fs::create_directories(w.tmp + "/a");
	ASSERT_TRUE(a.start(w.vlkbackup_argv({"--json", "backup", "sda1", "--no-track"}), w.tmp + "/a"));
	ASSERT_TRUE(w.wait_klog("vlk_io: Thread(")) << w.klog_text();
	a.signal(SIGSTOP); // holds its lock, inside its snapshot
	ASSERT_TRUE(a.running());
	ran b = w.vlkbackup({"--json", "--lock-wait", "1", "backup", "sda1", "--no-track"});
	EXPECT_EQ(b.status, 11) << b.err;
	json e = parsed(b.err);
	EXPECT_EQ(e.value("code", 0), 11) << b.err;
	EXPECT_NE(e.value("message", "").find("is locked"), std::string::npos) << b.err;
	EXPECT_NE(e.value("message", "").find("backup (sda1)"), std::string::npos) << "names the holder: " << b.err;
	a.signal(SIGCONT);
	ran ra = a.wait();
	ASSERT_EQ(ra.status, 0) << ra.err;
	std::string id = parsed(ra.out).value("snapshot", "");
	EXPECT_EQ(snapshot_ids(w), std::vector<std::string>{id});
	std::vector<json> recs = w.wait_records(1);
	ASSERT_EQ(recs.size(), 1u) << "the second took no snapshot";
	EXPECT_EQ(restored_against(w, id, recs[0]), "");
	w.stop_cleanly();
}

// Backups of two devices into one repository at the same time both succeed
// and both restore: sda1 with the model's writer, sda2 a host ext4.
TEST(Repository, BackupsOfTwoDevicesAtOnceBothSucceed)
{
	VLK_NEED_DAEMON(true);
	e2e::world w;
	std::string rec2 = w.tmp + "/record2";
	ASSERT_TRUE(w.start({"--disk", "sda:128M:32M,+", "--writer", "sda1", "--writer-record", w.record, "--ext4",
			     "sda2:" + w.mnt, "--mkfs-ext4", "--ext4-record", rec2}))
		<< w.d.err();
	e2e::spit(w.mnt + "/kept", "a file of sda2\n");
	e2e::child a, b;
	fs::create_directories(w.tmp + "/a");
	fs::create_directories(w.tmp + "/b");
	ASSERT_TRUE(a.start(w.vlkbackup_argv({"--json", "backup", "sda1"}), w.tmp + "/a"));
	ASSERT_TRUE(b.start(w.vlkbackup_argv({"--json", "backup", "sda2"}), w.tmp + "/b"));
	ran ra = a.wait(), rb = b.wait();
	ASSERT_EQ(ra.status, 0) << ra.err;
	ASSERT_EQ(rb.status, 0) << rb.err;
	std::string ida = parsed(ra.out).value("snapshot", ""), idb = parsed(rb.out).value("snapshot", "");
	std::vector<std::string> ids = snapshot_ids(w);
	EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{ida, idb}));
	std::vector<json> recs = w.wait_records(1);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(restored_against(w, ida, recs[0]), "");
	ASSERT_TRUE(e2e::wait_for([&] { return e2e::records(rec2).size() >= 1; }));
	std::string img = w.tmp + "/sda2.img";
	ran r = w.vlkbackup({"restore", idb, "--to", img});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(e2e::judge_ext4_image(img, e2e::records(rec2)[0], w.tmp), "");
	w.stop_cleanly();
}

// A repository, cow or state directory on the device being backed up is
// refused before the freeze, naming the device; so is a repository that
// cannot be written. Nothing is left behind.
TEST(Repository, PlacesOnTheDeviceItselfAndAnUnwritableRepositoryAreRefusedBeforeTheFreeze)
{
	VLK_NEED_DAEMON(true);
	e2e::world w;
	ASSERT_TRUE(w.start_with_ext4(128)) << w.d.err();
	std::string on = w.mnt + "/backup";
	fs::create_directories(on);
	chmod(on.c_str(), 0700);
	ASSERT_EQ(w.vlkbackup({"init", on + "/repo"}).status, 0);
	struct refusal {
		const char *what;
		std::vector<std::string> args;
	};
	const refusal cases[] = {
		{"repository", {"--repo", on + "/repo", "backup", "sda1"}},
		{"cow directory", {"backup", "sda1", "--cow-dir", on}},
		{"state directory", {"--state", on + "/state", "backup", "sda1"}},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.what);
		ran r = w.vlkbackup(c.args);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_NE(r.err.find(std::string("the ") + c.what + " "), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("is on sda1, the device being backed up"), std::string::npos) << r.err;
		EXPECT_EQ(vlkdtest::lines(r.err).size(), 1u) << r.err;
	}
	EXPECT_EQ(e2e::records(w.record).size(), 0u) << "no freeze";
	EXPECT_EQ(w.sessions(), json::array());
	EXPECT_FALSE(fs::exists(on + "/state"));
	std::vector<std::string> there;
	for (const auto &e : fs::directory_iterator(on))
		there.push_back(e.path().filename());
	EXPECT_EQ(there, std::vector<std::string>{"repo"}) << "nothing made on the device";

	// A repository that cannot be written (locks/ a file, as a read-only
	// place would refuse it): found before the snapshot.
	std::string ro = w.tmp + "/ro";
	ASSERT_EQ(w.vlkbackup({"init", ro}).status, 0);
	fs::remove_all(ro + "/locks");
	e2e::spit(ro + "/locks", "");
	ran r = w.vlkbackup({"--repo", ro, "backup", "sda1"});
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("cannot lock the repository " + ro), std::string::npos) << r.err;
	EXPECT_EQ(e2e::records(w.record).size(), 0u) << "no freeze";
	EXPECT_EQ(w.sessions(), json::array());
	w.stop_cleanly();
}

} // namespace
