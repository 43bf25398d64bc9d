// The resident collector through the daemon, as an operator runs it: the
// first backup starts it, backups of two devices then run at the same time
// and both are incremental from the second round on, every snapshot
// restored equal to its device at the freeze; a collector killed (SIGKILL)
// while a backup is in its turn leaves that backup kept and exact, and the
// next one says why it reads the whole device and restores exactly too.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::parsed;
using e2e::ran;

// The collector's pid as its state says.
long collector_pid(e2e::world &w)
{
	return parsed(e2e::slurp(w.state + "/state.json")).value("pid", 0L);
}

// Running: a zombie not yet reaped is not.
bool alive(long pid)
{
	if (pid <= 0 || kill((pid_t)pid, 0) != 0)
		return false;
	std::string st = e2e::slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t p = st.rfind(')');
	return p != std::string::npos && p + 2 < st.size() && st[p + 2] != 'Z';
}

TEST(ResidentCollector, BackupsOfTwoDevicesAtOnceAreIncrementalAndRestoreExactly)
{
	VLK_NEED_DAEMON(true);
	e2e::world w;
	std::string rec2 = w.tmp + "/record2";
	ASSERT_TRUE(w.start({"--disk", "sda:128M:32M,+", "--writer", "sda1", "--writer-record", w.record, "--ext4",
			     "sda2:" + w.mnt, "--mkfs-ext4", "--ext4-record", rec2}))
		<< w.d.err();
	long pid = 0;
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		for (int f = 0; f <= round; f++)
			e2e::spit(w.mnt + "/file" + std::to_string(round) + "-" + std::to_string(f),
				  std::string(70000 * (f + 1), (char)('a' + round)));
		e2e::child a, b;
		fs::create_directories(w.tmp + "/a" + std::to_string(round));
		fs::create_directories(w.tmp + "/b" + std::to_string(round));
		ASSERT_TRUE(a.start(w.vlkbackup_argv({"--json", "backup", "sda1"}), w.tmp + "/a" + std::to_string(round)));
		ASSERT_TRUE(b.start(w.vlkbackup_argv({"--json", "backup", "sda2"}), w.tmp + "/b" + std::to_string(round)));
		ran ra = a.wait(), rb = b.wait();
		ASSERT_EQ(ra.status, 0) << ra.err;
		ASSERT_EQ(rb.status, 0) << rb.err;
		json ja = parsed(ra.out), jb = parsed(rb.out);
		const char *kind = round ? "incremental" : "full";
		EXPECT_EQ(ja.value("kind", ""), kind) << ra.out << ra.err;
		EXPECT_EQ(jb.value("kind", ""), kind) << rb.out << rb.err;
		EXPECT_TRUE(ja.value("tracking_continues", false)) << ra.out;
		EXPECT_TRUE(jb.value("tracking_continues", false)) << rb.out;
		if (round == 0) {
			// Either or both may have read the whole device for want of
			// a previous backup; none for want of a collector.
			EXPECT_EQ(ra.err.find("collector"), std::string::npos) << ra.err;
			EXPECT_EQ(rb.err.find("collector"), std::string::npos) << rb.err;
		} else {
			EXPECT_EQ(ra.err, "");
			EXPECT_EQ(rb.err, "");
		}
		// One collector, the first round's, serves every round.
		if (!pid)
			pid = collector_pid(w);
		EXPECT_TRUE(alive(pid));
		EXPECT_EQ(collector_pid(w), pid);

		std::vector<json> recs = w.wait_records((size_t)round + 1);
		ASSERT_EQ(recs.size(), (size_t)round + 1);
		EXPECT_EQ(e2e::restored_against(w, ja.value("snapshot", ""), recs[(size_t)round]), "");
		ASSERT_TRUE(e2e::wait_for([&] { return e2e::records(rec2).size() >= (size_t)round + 1; }));
		std::string img = w.tmp + "/sda2.img";
		fs::remove(img);
		ran r = w.vlkbackup({"restore", jb.value("snapshot", ""), "--to", img});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(e2e::judge_ext4_image(img, e2e::records(rec2)[(size_t)round], w.tmp), "");
		fs::remove(img);
	}
	w.stop_cleanly();
}

TEST(ResidentCollector, ACollectorKilledMidRunTheNextBackupSaysWhyAndRestoresExactly)
{
	VLK_NEED_DAEMON(false);
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer()) << w.d.err();
	ran r = w.vlkbackup({"--json", "full", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;
	long pid = collector_pid(w);
	ASSERT_TRUE(alive(pid)) << "no collector after the first backup";

	// Killed once the next backup's snapshot runs: inside its turn.
	e2e::child b;
	fs::create_directories(w.tmp + "/b");
	ASSERT_TRUE(b.start(w.vlkbackup_argv({"--json", "backup", "sda1"}), w.tmp + "/b"));
	ASSERT_TRUE(e2e::wait_for([&] { return !w.sessions().empty() || !b.running(); }));
	ASSERT_EQ(kill((pid_t)pid, SIGKILL), 0);
	ASSERT_TRUE(e2e::wait_for([&] { return !alive(pid); }));
	ran rb = b.wait();
	ASSERT_EQ(rb.status, 0) << rb.err;
	std::string id = parsed(rb.out).value("snapshot", "");
	std::vector<json> recs = w.wait_records(2);
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(e2e::restored_against(w, id, recs[1]), "");

	// The next backup starts a collector of its own, which was told the
	// line broke: the whole device is read, with one line saying why.
	r = w.vlkbackup({"--json", "backup", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;
	json j = parsed(r.out);
	EXPECT_EQ(j.value("kind", ""), "full");
	std::string note = j.value("note", "");
	EXPECT_NE(note.find("the change collector vlkbackup track (pid " + std::to_string(pid) +
			    ") ended without handing over"),
		  std::string::npos)
		<< note;
	ASSERT_EQ(j["messages"].size(), 1u) << r.out;
	EXPECT_NE(j["messages"][0].get<std::string>().find("reading the whole device"), std::string::npos) << r.out;
	recs = w.wait_records(3);
	ASSERT_EQ(recs.size(), 3u);
	EXPECT_EQ(e2e::restored_against(w, j.value("snapshot", ""), recs[2]), "");
	long next = collector_pid(w);
	EXPECT_NE(next, pid);
	EXPECT_TRUE(alive(next));

	// And the new line holds.
	r = w.vlkbackup({"--json", "backup", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(parsed(r.out).value("kind", ""), "incremental") << r.out;
	recs = w.wait_records(4);
	ASSERT_EQ(recs.size(), 4u);
	EXPECT_EQ(e2e::restored_against(w, parsed(r.out).value("snapshot", ""), recs[3]), "");
	w.stop_cleanly();
}

} // namespace
