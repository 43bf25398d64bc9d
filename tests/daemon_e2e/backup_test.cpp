// vlkbackup through the daemon as an operator runs it: backups of a
// partition written all the time into a repository, the first reading
// everything and the next only what changed, every snapshot restored and
// equal to its snapshot moment (the model's writer, whose block generations
// the daemon records at each freeze; a real ext4 on the host under a file
// churn, judged by e2fsck and the files' checksums taken while it was
// frozen); a flipped byte in any object of the repository found by check;
// the daemon stopped in the middle of a backup releasing everything.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_needs.h"

#include "tests/support/e2e.h"

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::ran;

json parsed(const ran &r)
{
	return e2e::parsed(r.out);
}

// n backups of sda1 into the world's repository; each backup's summary.
// Between backups, between() lets the writers go on.
std::vector<json> take_backups(e2e::world &w, int n, const std::function<void()> &between)
{
	std::vector<json> out;
	for (int i = 0; i < n; i++) {
		if (i)
			between();
		ran r = w.vlkbackup({"--json", "backup", "sda1"});
		EXPECT_EQ(r.status, 0) << "backup " << i << ": " << r.err;
		if (r.status != 0)
			break;
		json j = parsed(r);
		EXPECT_EQ(j.value("snapshot", "").size(), 64u) << r.out;
		EXPECT_EQ(j.value("kind", ""), i ? "incremental" : "full") << r.out << r.err;
		EXPECT_TRUE(j.value("tracking_continues", false)) << r.err;
		if (i) {
			// Only what changed since the backup before is read.
			EXPECT_LT(j.value("chunks_read", 0ull), j.value("device_chunks", 0ull)) << r.out;
			EXPECT_EQ(j.value("parent", ""), out.back().value("snapshot", "")) << r.out;
			EXPECT_TRUE(j["self_check"].value("complete", false)) << r.out;
		} else {
			EXPECT_NE(j.value("note", "").find("there is no backup of sda1 in this repository yet"),
				  std::string::npos)
				<< r.out;
		}
		out.push_back(j);
	}
	return out;
}

// The repository's objects, each with one byte flipped in turn: check
// --read-data fails and names the object or its chunk; the byte put back,
// the check is clean again.
void expect_check_finds_every_flip(e2e::world &w)
{
	std::vector<std::string> files;
	// (The config, read by every command, is not among them: it carries no
	// checksum of its own.)
	for (const auto &e : fs::recursive_directory_iterator(w.repo)) {
		std::string rel = fs::relative(e.path(), w.repo).string();
		if (e.is_regular_file() && rel.rfind("locks/", 0) != 0 && rel != "config")
			files.push_back(rel);
	}
	std::sort(files.begin(), files.end());
	unsigned kinds = 0;
	for (const char *kind : {"index/", "snapshots/", "data/"})
		kinds += std::any_of(files.begin(), files.end(), [&](const std::string &f) { return f.rfind(kind, 0) == 0; });
	EXPECT_EQ(kinds, 3u) << "index objects, snapshot records and packs";
	for (const std::string &f : files) {
		SCOPED_TRACE(f);
		std::string path = w.repo + "/" + f;
		unsigned long long at = fs::file_size(path) / 2;
		ASSERT_TRUE(e2e::flip_byte(path, at));
		ran v = w.vlkbackup({"check", "--read-data"});
		EXPECT_NE(v.status, 0) << v.out << v.err;
		EXPECT_EQ(v.err.rfind("vlkbackup: ", 0), 0u) << v.err;
		EXPECT_EQ(vlkdtest::lines(v.err).size(), 1u) << v.err;
		std::string name = fs::path(f).filename().string();
		EXPECT_NE((v.out + v.err).find(name.substr(0, std::min<size_t>(name.size(), 8))), std::string::npos)
			<< "names what is damaged: " << v.out << v.err;
		ASSERT_TRUE(e2e::flip_byte(path, at));
		v = w.vlkbackup({"check", "--read-data"});
		EXPECT_EQ(v.status, 0) << v.out << v.err;
	}
}

TEST(DaemonBackup, SnapshotsOfAPartitionTheModelWritesRestoreEach)
{
	VLK_NEED_DAEMON(false);
	e2e::world w;
	ASSERT_TRUE(w.start_with_writer()) << w.d.err();
	// The writer never stops: nothing to wait for between backups.
	std::vector<json> taken = take_backups(w, 3, [] {});
	ASSERT_EQ(taken.size(), 3u);
	std::vector<json> recs = w.wait_records(3);
	ASSERT_EQ(recs.size(), 3u) << "one freeze for each backup";
	EXPECT_NE(recs[0]["generations"], recs[2]["generations"]) << "the writer went on between backups";

	ran v = w.vlkbackup({"check", "--read-data"});
	EXPECT_EQ(v.status, 0) << v.err;
	EXPECT_NE(v.out.find("3 snapshots"), std::string::npos) << v.out;
	for (int at = 0; at < 3; at++) {
		SCOPED_TRACE("restore of backup " + std::to_string(at));
		std::string img = w.tmp + "/at" + std::to_string(at) + ".img";
		ran r = w.vlkbackup({"restore", taken[(size_t)at]["snapshot"], "--to", img});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(fs::file_size(img), 32u << 20);
		EXPECT_EQ(e2e::check_writer_image(img, recs[(size_t)at]), "");
		if (at == 0) {
			EXPECT_NE(e2e::check_writer_image(img, recs[2]), "") << "the check tells moments apart";
		}
		fs::remove(img);
	}
	expect_check_finds_every_flip(w);
	w.stop_cleanly();
}

TEST(DaemonBackup, SnapshotsOfARealExt4UnderAFileChurnRestoreEach)
{
	VLK_NEED_DAEMON(true);
	e2e::world w;
	ASSERT_TRUE(w.start_with_ext4(128)) << w.d.err();
	EXPECT_NE(w.d.err().find("vlkd: ext4 on sda1 (made afresh) mounted on " + w.mnt), std::string::npos)
		<< w.d.err();
	vlkbridge::workload::churn churn(w.mnt + "/churn", 2, 7, 24ull << 20);
	ASSERT_EQ(churn.start(), 0);
	auto churn_on = [&](unsigned long long n) {
		unsigned long long target = churn.ops() + n;
		EXPECT_TRUE(e2e::wait_for([&] { return churn.ops() >= target || churn.error(); }))
			<< "the churn stalled";
	};
	churn_on(100);
	std::vector<json> taken = take_backups(w, 3, [&] { churn_on(100); });
	churn.stop();
	EXPECT_EQ(churn.error(), 0) << churn.error_text();
	ASSERT_EQ(taken.size(), 3u);
	std::vector<json> recs = w.wait_records(3);
	ASSERT_EQ(recs.size(), 3u) << "one freeze for each backup";
	EXPECT_NE(recs[0]["files"], recs[2]["files"]) << "the churn went on between backups";

	ran v = w.vlkbackup({"check", "--read-data"});
	EXPECT_EQ(v.status, 0) << v.err;
	for (int at = 0; at < 3; at++) {
		SCOPED_TRACE("restore of backup " + std::to_string(at));
		std::string img = w.tmp + "/at" + std::to_string(at) + ".img";
		ran r = w.vlkbackup({"restore", taken[(size_t)at]["snapshot"], "--to", img});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(e2e::judge_ext4_image(img, recs[(size_t)at], w.tmp), "");
		// The judge can tell moments apart: the first point is not the last.
		if (at == 0) {
			EXPECT_NE(e2e::judge_ext4_image(img, recs[2], w.tmp), "");
		}
		fs::remove(img);
	}
	w.stop_cleanly();
}

// A full backup of an ext4 with deleted files reads only the chunks its
// block bitmaps call used: restored, the file system is the one of the
// freeze to e2fsck and in every file, as the backup that read every chunk.
TEST(DaemonBackup, AFullBackupOfAnExt4ReadsOnlyTheChunksItUses)
{
	VLK_NEED_DAEMON(true);
	e2e::world w;
	ASSERT_TRUE(w.start_with_ext4(128)) << w.d.err();
	for (int i = 0; i < 6; i++) {
		std::string s((size_t)(3 + i) << 20, '\0');
		for (size_t k = 0; k < s.size(); k++)
			s[k] = (char)((k * 31 + (size_t)i * 7 + k / 4093) & 0xff);
		e2e::spit(w.mnt + "/f" + std::to_string(i), s);
	}
	// Deleted: their blocks keep their bytes but are free.
	fs::remove(w.mnt + "/f1");
	fs::remove(w.mnt + "/f4");

	ran a = w.vlkbackup({"--json", "full", "sda1"});
	ASSERT_EQ(a.status, 0) << a.err;
	ran b = w.vlkbackup({"--json", "full", "--all-blocks", "sda1"});
	ASSERT_EQ(b.status, 0) << b.err;
	json ja = parsed(a), jb = parsed(b);
	uint64_t chunks = ja.value("device_chunks", 0ull);
	EXPECT_EQ(ja.value("file_system", ""), "ext4") << a.out;
	EXPECT_GT(ja.value("unused_chunks", 0ull), chunks / 4) << a.out;
	EXPECT_EQ(ja.value("chunks_read", 0ull) + ja.value("unused_chunks", 0ull), chunks) << a.out;
	EXPECT_EQ(jb.value("chunks_read", 0ull), chunks) << b.out;
	EXPECT_EQ(jb.value("unused_chunks", 1ull), 0u) << b.out;
	std::printf("used blocks only: %llu of %llu chunks read (%llu bytes); all blocks: %llu bytes read, "
		    "%llu bytes stored\n",
		    (unsigned long long)ja.value("chunks_read", 0ull), (unsigned long long)chunks,
		    (unsigned long long)ja.value("bytes_read", 0ull), (unsigned long long)jb.value("bytes_read", 0ull),
		    (unsigned long long)jb.value("stored_bytes", 0ull));

	std::vector<json> recs = w.wait_records(2);
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0]["files"], recs[1]["files"]) << "nothing wrote between the backups";
	for (auto &[j, rec] : {std::pair{ja, recs[0]}, std::pair{jb, recs[1]}}) {
		std::string img = w.tmp + "/" + j.value("snapshot", "x").substr(0, 8) + ".img";
		ran r = w.vlkbackup({"restore", j.value("snapshot", ""), "--to", img});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(e2e::judge_ext4_image(img, rec, w.tmp), "") << j.value("command", "");
		fs::remove(img);
	}
	w.stop_cleanly();
}

// SIGTERM to the daemon while a backup is under way (its worker in the
// driver, the snapshot half read, the program stopped so it cannot finish
// first): the daemon releases everything and exits 0; the backup fails with
// one line and leaves no backup in the repository.
class DaemonStops : public testing::TestWithParam<bool> {};

TEST_P(DaemonStops, MidBackupAndReleasesEverything)
{
	bool ext4 = GetParam();
	VLK_NEED_DAEMON(ext4);
	e2e::world w;
	ASSERT_TRUE(ext4 ? w.start_with_ext4(128) : w.start_with_writer()) << w.d.err();
	if (ext4) {
		// the workload writes while the snapshot is taken, and is stopped
		// before the daemon, as an operator would
		vlkbridge::workload::churn churn(w.mnt + "/churn", 2, 3, 8ull << 20);
		ASSERT_EQ(churn.start(), 0);
		ASSERT_TRUE(e2e::wait_for([&] { return churn.ops() >= 50; }));
		churn.stop();
	}
	e2e::child b;
	ASSERT_TRUE(b.start(w.vlkbackup_argv({"full", "sda1", "--workers", "2"}), w.tmp));
	ASSERT_TRUE(w.wait_klog("vlk_io: Thread(1)")) << w.klog_text();
	b.signal(SIGSTOP);
	ASSERT_TRUE(b.running()) << "the backup ended before it could be stopped";

	int st = w.d.stop(SIGTERM);
	std::string err = w.d.err(), log = w.klog_text();
	EXPECT_EQ(st, 0) << err;
	EXPECT_NE(err.find("vlkd: session vlk1 was still running: stopped\n"), std::string::npos) << err;
	EXPECT_NE(err.find("vlkd: stopped\n"), std::string::npos) << err;
	EXPECT_EQ(err.find("debug reports"), std::string::npos) << err;
	EXPECT_EQ(log.find("ksim: BUG"), std::string::npos) << log;
	EXPECT_NE(log.find("vlk driver has been shutdown."), std::string::npos) << log;
	w.expect_nothing_left();

	b.signal(SIGCONT);
	ran r = b.wait();
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(r.err.rfind("vlkbackup: ", 0), 0u) << r.err;
	EXPECT_EQ(vlkdtest::lines(r.err).size(), 1u) << r.err;
	ran l = w.vlkbackup({"--json", "snapshots"});
	ASSERT_EQ(l.status, 0) << l.err;
	EXPECT_EQ(parsed(l)["snapshots"], json::array()) << "a backup that failed is in no repository";
	// The collector it may have started finds no daemon and ends.
	json st_json;
	try {
		st_json = json::parse(e2e::slurp(w.state + "/state.json"));
	} catch (const std::exception &) {
	}
	long pid = st_json.is_object() ? st_json.value("pid", 0L) : 0L;
	if (pid > 0 && pid != (long)getpid()) {
		EXPECT_TRUE(e2e::wait_for([&] { return kill((pid_t)pid, 0) != 0; }, 60000)) << "collector " << pid;
	}
}

INSTANTIATE_TEST_SUITE_P(DaemonBackup, DaemonStops, testing::Values(false, true),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "ext4" : "model_writer"; });

} // namespace

namespace {

// An ext4 kept in an image disk: made once, mounted again by the next run
// without --mkfs-ext4, its files still there.
TEST(DaemonExt4, AnImageKeepsItsExt4FromRunToRun)
{
	VLK_NEED_DAEMON(true);
	e2e::world first, second;
	std::string img = first.tmp + "/disk.img";
	{
		std::ofstream f(img, std::ios::binary);
	}
	fs::resize_file(img, 64ull << 20);
	fs::permissions(img, fs::perms(0600)); // vlkd serves private images only
	ASSERT_TRUE(first.start({"--image", "sda:" + img + ":+", "--ext4", "sda1:" + first.mnt, "--mkfs-ext4"}))
		<< first.d.err();
	e2e::spit(first.mnt + "/kept", "bytes of the first run\n");
	first.stop_cleanly();
	EXPECT_FALSE(fs::exists(first.mnt)) << "the mount directory vlkd made is gone";

	ASSERT_TRUE(second.start({"--image", "sda:" + img + ":+", "--ext4", "sda1:" + second.mnt})) << second.d.err();
	EXPECT_NE(second.d.err().find("vlkd: ext4 on sda1 mounted on " + second.mnt), std::string::npos)
		<< second.d.err();
	EXPECT_EQ(e2e::slurp(second.mnt + "/kept"), "bytes of the first run\n");
	second.stop_cleanly();
}

} // namespace

namespace {

// vlksum64 as vlkd(8) defines it, written here from the page alone.
std::string vlksum64(const std::string &bytes)
{
	unsigned long long h = 0x9e3779b97f4a7c15ull;
	size_t i = 0;
	for (; i + 8 <= bytes.size(); i += 8) {
		unsigned long long w = 0;
		for (int b = 7; b >= 0; b--)
			w = (w << 8) | (unsigned char)bytes[i + (size_t)b];
		h = (h ^ w) * 0x100000001b3ull;
		h ^= h >> 29;
	}
	for (; i < bytes.size(); i++)
		h = (h ^ (unsigned char)bytes[i]) * 0x100000001b3ull;
	char hex[24];
	snprintf(hex, sizeof(hex), "%016llx", h);
	return hex;
}

// Each freeze's line of --ext4-record names its time and session, sums
// the files as they were at the freeze with the checksum the page names,
// and the record is root's alone.
TEST(DaemonExt4, TheRecordNamesItsSessionTimeAndChecksum)
{
	VLK_NEED_DAEMON(true);
	e2e::world w;
	ASSERT_TRUE(w.start_with_ext4(64)) << w.d.err();
	std::string a(1000003, '\0');
	for (size_t i = 0; i < a.size(); i++)
		a[i] = (char)((i * 131 + i / 4093) & 0xff);
	e2e::spit(w.mnt + "/a", a);
	std::string cow = w.tmp + "/cow";
	fs::create_directories(cow);
	for (int n = 1; n <= 2; n++) {
		SCOPED_TRACE("snapshot " + std::to_string(n));
		// (the C example leaves its buffers to the exit)
		ran m = vlkdtest::run({MINIMAL_PATH, w.bridge, "8", "1", cow}, {"ASAN_OPTIONS=detect_leaks=0"});
		ASSERT_EQ(m.status, 0) << m.out << m.err;
		std::vector<json> recs = w.wait_records((size_t)n);
		ASSERT_EQ(recs.size(), (size_t)n);
		const json &l = recs.back();
		EXPECT_EQ(l.value("freeze", 0), n);
		EXPECT_EQ(l.value("session", 0), 1) << l.dump() << " (the one session of each run of the C example)";
		std::string t = l.value("time", "");
		EXPECT_EQ(t.size(), 24u) << t;
		EXPECT_EQ(t.substr(0, 2), "20") << t;
		EXPECT_EQ(t.back(), 'Z') << t;
		EXPECT_FALSE(l.contains("error")) << l.dump();
		ASSERT_TRUE(l["files"].contains("a")) << l.dump();
		EXPECT_EQ(l["files"]["a"]["size"], a.size());
		EXPECT_EQ(l["files"]["a"]["hash"], vlksum64(a));
		// what comes after a freeze is not in its line
		a[n] ^= 1;
		e2e::spit(w.mnt + "/a", a);
	}
	EXPECT_EQ(fs::status(w.record).permissions(), fs::perms(0600));
	w.stop_cleanly();
}

} // namespace

namespace {

// vlkbackup of world at, with the change book of state and the repository
// repo (kept across runs).
ran backup_with(e2e::world &at, const std::string &state, const std::string &repo,
		const std::vector<std::string> &args)
{
	std::vector<std::string> a = {VLKBACKUP_PATH, "--bridge", at.bridge, "--state", state, "--repo", repo};
	a.insert(a.end(), args.begin(), args.end());
	return vlkdtest::run(a);
}

// SIGTERM with the change collector still running, as a user stops vlkd:
// the collector takes its last records at "stopping" and closes in time.
void stop_with_its_collector(e2e::world &w)
{
	int st = w.d.stop(SIGTERM);
	std::string err = w.d.err();
	EXPECT_EQ(st, 0) << err;
	EXPECT_NE(err.find("vlkd: stopped\n"), std::string::npos) << err;
	EXPECT_NE(err.find("no write missed)"), std::string::npos) << err;
	w.expect_nothing_left();
}

// The change book goes on across a clean restart of vlkd on an untouched
// image: the backup after it is incremental and restores to the ext4 as
// it was at its freeze. After an image written while vlkd was down, the
// next backup reads the whole device and says why.
TEST(DaemonRestart, ACleanRestartKeepsTheNextBackupIncremental)
{
	VLK_NEED_DAEMON(true);
	e2e::world a, b, c;
	std::string img = a.tmp + "/sda.img", repo = a.repo, state = a.state;
	ASSERT_TRUE(vlkdtest::make_image(img, 96ull << 20));
	auto ext4_of = [&](e2e::world &w, bool mkfs) {
		std::vector<std::string> args = {"--image", "sda:" + img + ":+", "--ext4", "sda1:" + w.mnt, "--ext4-record",
						 w.record};
		if (mkfs)
			args.push_back("--mkfs-ext4");
		return w.start(args);
	};
	auto fill = [](e2e::world &w, const std::string &name, size_t bytes, int seed) {
		std::string s(bytes, '\0');
		for (size_t i = 0; i < bytes; i++)
			s[i] = (char)((i * 7 + (size_t)seed * 13 + i / 509) & 0xff);
		e2e::spit(w.mnt + "/" + name, s);
	};
	auto json_of = [](const ran &r) {
		try {
			return json::parse(r.out);
		} catch (const std::exception &) {
			return json();
		}
	};

	ASSERT_TRUE(ext4_of(a, true)) << a.d.err();
	fill(a, "one", 3 << 20, 1);
	ran r = backup_with(a, state, repo, {"--json", "full", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;
	fill(a, "two", 1 << 20, 2); // after the backup, before the stop: the next one must have it
	stop_with_its_collector(a);

	ASSERT_TRUE(ext4_of(b, false)) << b.d.err();
	EXPECT_NE(e2e::slurp(b.bridge + "/lifecycle").find("\ndisk sda resumed "), std::string::npos)
		<< e2e::slurp(b.bridge + "/lifecycle");
	fill(b, "three", 1 << 20, 3);
	r = backup_with(b, state, repo, {"--json", "incremental", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;
	json j = json_of(r);
	std::string second = j.value("snapshot", "");
	EXPECT_EQ(j.value("kind", ""), "incremental") << r.out << r.err;
	EXPECT_LT(j.value("chunks_read", 0ull), j.value("device_chunks", 0ull)) << r.out;
	std::vector<json> recs = b.wait_records(1);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0]["files"]["three"]["hash"], vlksum64(e2e::slurp(b.mnt + "/three"))) << "the record holds the file as written, nothing wrote it since";
	EXPECT_EQ(recs[0]["files"]["two"]["hash"], vlksum64(e2e::slurp(b.mnt + "/two"))) << "the record holds the file as written, nothing wrote it since";
	std::string at1 = a.tmp + "/at1.img";
	ran rs = backup_with(b, state, repo, {"restore", second, "--to", at1});
	ASSERT_EQ(rs.status, 0) << rs.err;
	EXPECT_EQ(e2e::judge_ext4_image(at1, recs[0], a.tmp), "");
	fs::remove(at1);
	stop_with_its_collector(b);

	// Outside the partition, so the ext4 stays whole: the image is still
	// another than the stop left.
	ASSERT_EQ(vlkdtest::put(img, "written while vlkd was down", 4096), 0);
	ASSERT_TRUE(ext4_of(c, false)) << c.d.err();
	EXPECT_NE(e2e::slurp(c.bridge + "/lifecycle")
			  .find("\ndisk sda lost the image " + img +
				" was written while vlkd was down (modification time changed)\n"),
		  std::string::npos)
		<< e2e::slurp(c.bridge + "/lifecycle");
	r = backup_with(c, state, repo, {"--json", "incremental", "sda1"});
	ASSERT_EQ(r.status, 0) << r.err;
	j = json_of(r);
	std::string third = j.value("snapshot", "");
	// The whole device: every chunk read, or left out as one the ext4 uses
	// none of (the restore below is judged by the ext4 itself).
	EXPECT_EQ(j.value("chunks_read", 0ull) + j.value("unused_chunks", 0ull), j.value("device_chunks", 1ull))
		<< "the whole device: " << r.out;
	EXPECT_EQ(j.value("kind", ""), "full") << r.out;
	EXPECT_NE((r.out + r.err).find("was written while vlkd was down"), std::string::npos) << r.out << r.err;
	recs = c.wait_records(1);
	ASSERT_EQ(recs.size(), 1u);
	std::string at2 = a.tmp + "/at2.img";
	rs = backup_with(c, state, repo, {"restore", third, "--to", at2});
	ASSERT_EQ(rs.status, 0) << rs.err;
	EXPECT_EQ(e2e::judge_ext4_image(at2, recs[0], a.tmp), "");
	fs::remove(at2);
	c.stop_cleanly();
}

} // namespace

namespace {

// A freeze somebody else holds: FIFREEZE says EBUSY, a freeze that may end
// at any moment and is not ours, so the snapshot start fails with the
// reason (vlkbackup says it and records nothing), and vlkd never thaws
// what it did not freeze. Once that freeze is gone, a backup works.
TEST(DaemonExt4, AFreezeHeldByAnotherFailsTheStartAndIsNeverThawedByVlkd)
{
	VLK_NEED_DAEMON(true);
	std::string fsfreeze;
	for (const char *p : {"/usr/sbin/fsfreeze", "/sbin/fsfreeze"})
		if (fsfreeze.empty() && fs::exists(p))
			fsfreeze = p;
	if (fsfreeze.empty())
		GTEST_SKIP() << "no fsfreeze (util-linux)";
	e2e::world w;
	ASSERT_TRUE(w.start_with_ext4(64)) << w.d.err();
	e2e::spit(w.mnt + "/a", "written before the other's freeze\n");
	ASSERT_EQ(vlkdtest::run({fsfreeze, "-f", w.mnt}).status, 0);
	// Thawed whatever happens, from a thread of its own should a call hang.
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	std::thread thaw([&] {
		std::unique_lock<std::mutex> g(m);
		cv.wait_for(g, std::chrono::seconds(120), [&] { return done; });
		vlkdtest::run({fsfreeze, "-u", w.mnt});
	});
	std::string cow = w.tmp + "/cow";
	fs::create_directories(cow);
	ran snap = vlkdtest::run({MINIMAL_PATH, w.bridge, "8", "1", cow}, {"ASAN_OPTIONS=detect_leaks=0"});
	ran backup = w.vlkbackup({"backup", "sda1"});
	ran listed = w.vlkbackup({"--json", "snapshots"});
	// Still frozen: only a frozen file system thaws without an error.
	ran unfreeze = vlkdtest::run({fsfreeze, "-u", w.mnt});
	{
		std::lock_guard<std::mutex> g(m);
		done = true;
	}
	cv.notify_all();
	thaw.join();
	EXPECT_NE(snap.status, 0) << "a snapshot start on a freeze that was not ours: " << snap.out << snap.err;
	EXPECT_EQ(unfreeze.status, 0) << "vlkd thawed a freeze that was not its own: " << unfreeze.err;
	EXPECT_NE(w.d.err().find("FIFREEZE of " + w.mnt + " failed: Device or resource busy"), std::string::npos)
		<< w.d.err();
	EXPECT_EQ(backup.status, 1) << backup.out << backup.err;
	for (const std::string &said : {std::string("cannot take a snapshot of sda1"),
					std::string("the driver says: "),
					std::string("\"could not freeze block device (8,1).\""),
					"the bridge says: \"cannot freeze " + w.mnt +
						" (FIFREEZE: Device or resource busy): frozen by another program\""})
		EXPECT_NE(backup.err.find(said), std::string::npos) << said << " in: " << backup.err;
	ASSERT_EQ(listed.status, 0) << listed.err;
	EXPECT_EQ(parsed(listed)["snapshots"], json::array()) << "the failed backup is in no repository";
	// The other freeze gone, the next backup freezes and is recorded.
	ran again = w.vlkbackup({"--json", "backup", "sda1"});
	EXPECT_EQ(again.status, 0) << again.err;
	listed = w.vlkbackup({"--json", "snapshots"});
	EXPECT_EQ(parsed(listed)["snapshots"].size(), 1u) << listed.out;
	w.stop_cleanly();
}

} // namespace

namespace {

// A whole disk with partitions backed up as a device (the model's writer
// on it, so that it carries a file system): across a clean restart its set
// goes on only with every write in it, those through its partitions too
// (vlkd tracks the disk from the driver's load on, as each partition). The
// restore holds the writer's state at the freeze and each partition write.
TEST(DaemonRestart, AWholeDiskMissesNoWriteThroughItsPartitionsAcrossARestart)
{
	VLK_NEED_DAEMON(false);
	e2e::world a, b;
	std::string img = a.tmp + "/sda.img", repo = a.repo, state = a.state;
	ASSERT_TRUE(vlkdtest::make_image(img, 64ull << 20));
	auto serve = [&](e2e::world &w) {
		return w.start({"--image", "sda:" + img + ":32M,+", "--writer", "sda", "--writer-record", w.record});
	};
	auto pattern = [](int seed) {
		std::string s(3 * 65536, '\0');
		for (size_t i = 0; i < s.size(); i++)
			s[i] = (char)((i * 11 + (size_t)seed * 29 + i / 251) & 0xff);
		return s;
	};

	// what each write replaced, outside the writer's blocks
	std::map<int, std::string> was;
	auto write_at = [&](e2e::world &w, const std::string &part, int k, size_t at) {
		was[k] = e2e::slurp(w.bridge + "/" + part).substr(at, pattern(k).size());
		return vlkdtest::put(w.bridge + "/" + part, pattern(k), (off_t)at) == 0;
	};

	ASSERT_TRUE(serve(a)) << a.d.err();
	ran r = backup_with(a, state, repo, {"--json", "full", "sda"});
	ASSERT_EQ(r.status, 0) << r.err;
	// after the backup, before the stop; then after the start: in chunks
	// of each partition past the writer's blocks
	ASSERT_TRUE(write_at(a, "sda1", 1, 20 << 20));
	ASSERT_TRUE(write_at(a, "sda2", 2, 1 << 20));
	stop_with_its_collector(a);

	ASSERT_TRUE(serve(b)) << b.d.err();
	ASSERT_NE(e2e::slurp(b.bridge + "/lifecycle").find("\ndisk sda resumed "), std::string::npos)
		<< e2e::slurp(b.bridge + "/lifecycle");
	ASSERT_TRUE(write_at(b, "sda1", 3, 24 << 20));
	ASSERT_TRUE(write_at(b, "sda2", 4, 7 << 20));
	r = backup_with(b, state, repo, {"--json", "incremental", "sda"});
	ASSERT_EQ(r.status, 0) << r.err;
	json j = parsed(r);
	EXPECT_EQ(j.value("kind", ""), "incremental") << r.out << r.err;
	EXPECT_LT(j.value("chunks_read", 0ull), j.value("device_chunks", 0ull)) << r.out;
	std::vector<json> recs = b.wait_records(1);
	ASSERT_EQ(recs.size(), 1u);
	std::string at = a.tmp + "/at.img";
	ran rs = backup_with(b, state, repo, {"restore", j.value("snapshot", "?"), "--to", at});
	ASSERT_EQ(rs.status, 0) << rs.err;
	std::string now = e2e::slurp(b.bridge + "/sda"), restored = e2e::slurp(at);
	for (int k = 1; k <= 4; k++) {
		SCOPED_TRACE("partition write " + std::to_string(k));
		size_t off = now.find(pattern(k));
		ASSERT_NE(off, std::string::npos);
		EXPECT_TRUE(restored.compare(off, pattern(k).size(), pattern(k)) == 0) << "missing from the restore";
		// put back what it replaced: the rest is the writer's oracle's
		ASSERT_EQ(vlkdtest::put(at, was[k], (off_t)off), 0);
	}
	EXPECT_EQ(e2e::check_writer_image(at, recs.back()), "");
	fs::remove(at);
	stop_with_its_collector(b);
}

} // namespace
