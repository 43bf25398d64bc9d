// vlkbackup's backups inside the model, into a repository: a partition that
// a live file system keeps writing, every snapshot restored and checked
// against the file system's snapshot moment; damage found; the fallbacks to
// reading the whole device; the self-check; bad input refused with nothing
// running afterwards.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "vlksim/backup.h"
#include "agent/sys.h"
#include "vlkbackup/changes.h"
#include "vlkbackup/repo/maintenance.h"
#include "vlkbackup/repo/repository.h"
#include "vlkbackup/run.h"
#include "vlkbackup/sessions.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/printk/printk.h"
#include "tests/support/world.h"

namespace {

namespace fs = std::filesystem;
namespace repo = vlkbackup::repo;
using vlkbackup::CHUNK;

std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

void flip_byte(const std::string &path, uint64_t at)
{
	int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0) << path;
	unsigned char c = 0;
	ASSERT_EQ(pread(fd, &c, 1, (off_t)at), 1) << path << " at " << at;
	c ^= 0x20;
	ASSERT_EQ(pwrite(fd, &c, 1, (off_t)at), 1);
	close(fd);
}

class Backups : public testing::Test {
public:
	// Blocks [256, 2304) of sda1: 128 of its 480 chunks, by default.
	explicit Backups(u64 first_block = 256) : first(first_block) {}
	vlktest::world w;
	const u64 first, blocks = 2048;
	std::unique_ptr<ksim::simfs_writer> writer;
	std::unique_ptr<vlkbackup::tracker> trk;
	std::string dir, state;

	void SetUp() override
	{
		writer = std::make_unique<ksim::simfs_writer>(w.fs, first, blocks, 2, 32);
		writer->start();
		dir = w.cow_dir + "/repo";
		state = w.cow_dir + "/state";
		repo::status st;
		auto store = repo::open_storage(dir, st);
		ASSERT_TRUE(store) << st.message;
		ASSERT_TRUE(st = repo::init(*store)) << st.message;
	}
	std::unique_ptr<repo::repository> open_repo()
	{
		repo::status st;
		auto r = repo::repository::open(dir, st);
		EXPECT_TRUE(r) << st.message;
		return r;
	}
	repo::snapshot snapshot_of(const std::string &id)
	{
		repo::snapshot snap;
		auto r = open_repo();
		if (r) {
			repo::status st = r->load_snapshot(id, snap);
			EXPECT_TRUE(st) << st.message;
		}
		return snap;
	}
	std::vector<repo::snapshot> snapshots()
	{
		std::vector<repo::snapshot> all;
		auto r = open_repo();
		if (r) {
			EXPECT_TRUE(r->list_snapshots(all));
		}
		return all;
	}
	// Restores snapshot id into a new file; the status back.
	repo::status restore_to(const std::string &id, const std::string &to)
	{
		auto r = open_repo();
		repo::snapshot snap;
		repo::status st = r->find_snapshot(id, "", snap);
		if (!st)
			return st;
		int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
		EXPECT_GE(fd, 0) << to;
		repo::restore_stats rs;
		st = repo::restore(*r, snap, fd, {}, rs);
		close(fd);
		if (!st)
			unlink(to.c_str());
		return st;
	}
	void TearDown() override
	{
		w.as_agent([&] { trk.reset(); });
		writer->stop();
		EXPECT_EQ(writer->error(), 0);
		writer.reset(); // before the world unmounts
	}

	void writes(u64 n)
	{
		u64 target = writer->writes() + n;
		while (writer->writes() < target && !writer->error())
			std::this_thread::yield();
	}

	vlkbackup::run_options options(bool full = false, bool successor = true)
	{
		vlkbackup::run_options o;
		o.force_full = full;
		o.major = (unsigned)(w.dev(1) >> 20);
		o.minor = (unsigned)(w.dev(1) & 0xfffff);
		o.source = "sda1";
		o.origin_path = "/dev/sda1";
		o.repo = dir;
		o.state = state;
		o.cow_dir = w.cow_dir;
		o.workers = 2;
		o.who = "test backup";
		if (successor)
			o.start_collector = [this](std::string &e) {
				trk = std::make_unique<vlkbackup::tracker>(vlkagent::model_sys(), state, "test tracker");
				return trk->start(e);
			};
		o.say = [this](const std::string &l) { said.push_back(l); };
		return o;
	}

	// One backup as the agent; the writer's generations at its moment.
	int backup(const vlkbackup::run_options &o, vlkbackup::run_result &r, std::string &err,
		   std::vector<u64> *gens = nullptr)
	{
		int ret = -2;
		u64 freezes = writer->freezes();
		w.as_agent([&] {
			// The tracker of the last backup hands over to this one.
			ret = vlkbackup::run_backup(vlkagent::model_sys(), o, r, err);
			int n = -1;
			vlkagent::control ctl;
			EXPECT_EQ(ctl.open(), 0);
			EXPECT_EQ(ctl.command(VLK_GET_VK_LIST_COUNT, &n), 0);
			EXPECT_EQ(n, 0) << "a session is left running";
		});
		if (ret == 0 && gens) {
			EXPECT_EQ(writer->freezes(), freezes + 1);
			*gens = writer->frozen_generations();
		}
		return ret;
	}

	// Chunks of the restored snapshot id that differ from the moment's
	// generations (the first few reported when report).
	unsigned bad_chunks(const std::string &id, const std::vector<u64> &gens, bool report = true)
	{
		std::string to = w.cow_dir + "/restored-" + id;
		repo::status st = restore_to(id, to);
		EXPECT_TRUE(st) << st.message;
		if (!st)
			return 480;
		std::vector<unsigned char> img = read_file(to);
		unlink(to.c_str());
		EXPECT_EQ(img.size(), 480 * CHUNK);
		if (img.size() != 480 * CHUNK)
			return 480;
		unsigned bad = 0;
		for (u64 c = 0; c < 480; c++) {
			std::string why;
			if (vlksim::check_chunk(&img[c * CHUNK], c, first, gens, &why) && bad++ < 3 && report)
				ADD_FAILURE() << "restore of " << id.substr(0, 8) << ": " << why;
		}
		return bad;
	}
	void expect_restores(const std::string &id, const std::vector<u64> &gens)
	{
		EXPECT_EQ(bad_chunks(id, gens), 0u) << "restore of " << id.substr(0, 8);
	}

	std::vector<std::string> said;
};

TEST_F(Backups, FirstReadsEverythingThenOnlyTheChangesAndEverySnapshotRestores)
{
	std::vector<std::vector<u64>> gens(3);
	std::vector<std::string> ids;
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(), r, err, &gens[0]), 0) << err;
	EXPECT_EQ(r.kind, "full");
	EXPECT_EQ(r.chunks_read, 480u);
	EXPECT_NE(r.note.find("there is no backup of sda1 in this repository yet"), std::string::npos) << r.note;
	ASSERT_EQ(said.size(), 1u);
	EXPECT_NE(said[0].find(": reading the whole device"), std::string::npos) << said[0];
	said.clear();
	EXPECT_GT(r.zero_chunks, 0u) << "sda1 past the written area is zeros";
	RecordProperty("full_seconds", std::to_string(r.seconds));
	EXPECT_TRUE(r.tracking_continues);
	ids.push_back(r.snapshot);
	for (unsigned i = 1; i < 3; i++) {
		writes(300);
		ASSERT_EQ(backup(options(), r, err, &gens[i]), 0) << err;
		EXPECT_EQ(r.kind, "incremental") << r.note;
		EXPECT_EQ(r.parent, ids.back());
		EXPECT_GT(r.chunks_read, 0u);
		// Only the written area changed, and only once each.
		EXPECT_LE(r.chunks_read, 128u + 2);
		EXPECT_GE(r.reused_chunks + r.zero_chunks, 480u - 130) << "the unchanged chunks come from the snapshot before";
		EXPECT_GE(r.unchanged_checked, 1u) << "the default self-check samples 1%";
		RecordProperty("incremental_" + std::to_string(i), std::to_string(r.chunks_read) + " chunks in " +
									   std::to_string(r.seconds) + " s");
		ids.push_back(r.snapshot);
	}
	EXPECT_TRUE(said.empty()) << said.front();
	ASSERT_EQ(snapshots().size(), 3u);
	EXPECT_FALSE(snapshot_of(ids[0]).tracking_complete);
	EXPECT_TRUE(snapshot_of(ids[2]).tracking_complete);
	EXPECT_EQ(snapshot_of(ids[2]).parent, ids[1]);
	for (size_t i = 0; i < 3; i++)
		expect_restores(ids[i], gens[i]);

	auto rp = open_repo();
	repo::check_options co;
	co.read_data = true;
	repo::check_result cr;
	ASSERT_TRUE(repo::check(*rp, co, cr));
	EXPECT_TRUE(cr.clean()) << cr.damage.front();
	EXPECT_TRUE(cr.unreferenced.empty()) << cr.unreferenced.front();
	EXPECT_EQ(cr.snapshots, 3u);
}

// A device nobody wrote since its last backup adds its snapshot record only;
// a full backup of it reads everything and stores no chunk again.
TEST_F(Backups, AnUnchangedDeviceAddsOnlyItsRecord)
{
	writer->stop();
	std::vector<u64> gens;
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(), r, err, &gens), 0) << err;
	EXPECT_GT(r.new_chunks, 0u);
	ASSERT_EQ(backup(options(), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "incremental") << r.note;
	EXPECT_EQ(r.chunks_read, 0u);
	EXPECT_EQ(r.new_chunks, 0u);
	ASSERT_EQ(backup(options(true), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "full");
	EXPECT_EQ(r.chunks_read, 480u);
	EXPECT_EQ(r.new_chunks, 0u) << "every chunk is in the repository already";
	EXPECT_EQ(r.note, "a full backup was asked for");
	expect_restores(r.snapshot, gens);
}

// The writer's area ends with sda1: the device's last chunk changes between
// the snapshots, and the incremental must read it.
class BackupsAtTheEnd : public Backups {
public:
	BackupsAtTheEnd() : Backups(480 * 16 - 2048) {}
};

TEST_F(BackupsAtTheEnd, AnIncrementalReadsTheDevicesLastChunk)
{
	std::vector<std::vector<u64>> gens(2);
	std::vector<std::string> ids;
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(), r, err, &gens[0]), 0) << err;
	ids.push_back(r.snapshot);
	// Until the writer has written into the last chunk since the moment.
	auto last_written = [&] {
		for (u64 b = blocks - 16; b < blocks; b++)
			if (writer->generation(b) != gens[0][b])
				return true;
		return false;
	};
	for (int i = 0; i < 1000 && !last_written(); i++)
		writes(20);
	ASSERT_TRUE(last_written());
	auto o = options();
	o.check_unchanged = 0; // the records alone decide what is read
	ASSERT_EQ(backup(o, r, err, &gens[1]), 0) << err;
	ASSERT_EQ(r.kind, "incremental") << r.note;
	ids.push_back(r.snapshot);
	expect_restores(ids[0], gens[0]);
	expect_restores(ids[1], gens[1]);
}

// Another program takes change records between two backups (one record at
// a time, so it gets nearly all of them before the collector's batch
// fills): the records the next incremental gets are not complete.
struct stolen_case {
	const char *name;
	double check_unchanged;
	bool found;		// the self-check sees it
};

void PrintTo(const stolen_case &c, std::ostream *os)
{
	*os << c.name;
}

class StolenRecords : public Backups, public testing::WithParamInterface<stolen_case> {
public:
	// Records taken while the writer makes n writes and they reach the
	// disk; the writer is stopped before and after.
	u64 steal_during(u64 n)
	{
		std::atomic<bool> stop{false}, flushed{false}, drained{false}, ended{false};
		std::atomic<u64> taken{0};
		ksim::thread th = w.agent_thread([&] {
			vlkagent::control ctl;
			ASSERT_EQ(ctl.open(), 0) << ctl.error();
			change_record_usr_v2 rec;
			while (!stop.load()) {
				bool after_flush = flushed.load();
				change_recrod_request_v2 rq;
				memset(&rq, 0, sizeof(rq));
				rq.size = 1;
				rq.cru = &rec;
				int got = ctl.command(VLK_GET_CHANGED_RECORDS_V2, &rq);
				if (got > 0)
					taken += (u64)got;
				if (after_flush && rq.inqueue == 0)
					drained.store(true);
			}
			ended.store(true);
		});
		writer->start();
		writes(n);
		writer->stop();
		w.as_agent([&] { EXPECT_EQ(w.fs->flush(), 0); });
		flushed.store(true);
		w.as_agent([&] {
			vlkagent::control ctl;
			int dummy = 0;
			ASSERT_EQ(ctl.open(), 0);
			// Its wait ends with nothing queued once everything is taken;
			// an unblock may reach the collector's wait instead.
			while (!drained.load()) {
				ctl.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
				std::this_thread::yield();
			}
			stop.store(true);
			while (!ended.load()) {
				ctl.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
				std::this_thread::yield();
			}
		});
		th.join();
		return taken.load();
	}
};

TEST_P(StolenRecords, AreFoundBySamplingTheUnchangedChunks)
{
	const stolen_case &c = GetParam();
	std::vector<std::vector<u64>> gens(3);
	vlkbackup::run_result r;
	std::string err;
	// Only the writes made while the other program takes records lie
	// between the two moments.
	writer->stop();
	ASSERT_EQ(backup(options(), r, err, &gens[0]), 0) << err;
	ASSERT_TRUE(r.tracking_continues);
	std::string first = r.snapshot;
	said.clear();
	EXPECT_GT(steal_during(300), 0u) << "the other program took no record";

	auto o = options();
	o.check_unchanged = c.check_unchanged;
	ASSERT_EQ(backup(o, r, err, &gens[1]), 0) << err;
	if (!c.found) {
		// Unchecked, the incremental trusts what it got and is wrong: the
		// check is what stands between the theft and the user.
		EXPECT_EQ(r.kind, "incremental");
		EXPECT_EQ(r.unchanged_checked, 0u);
		EXPECT_GT(bad_chunks(r.snapshot, gens[1], false), 0u) << "the stolen records left no trace";
		return;
	}
	EXPECT_EQ(r.kind, "full") << "the whole device read";
	EXPECT_EQ(r.chunks_read, 480u);
	EXPECT_GT(r.unchanged_checked, 0u);
	EXPECT_GE(r.unchanged_mismatch, 0);
	EXPECT_NE(r.self_check.find("changed though the change records call it unchanged"), std::string::npos)
		<< r.self_check;
	ASSERT_EQ(said.size(), 1u);
	EXPECT_NE(said[0].find("the records since snapshot " + first.substr(0, 8) +
			       " are not complete: reading the whole device"),
		  std::string::npos)
		<< said[0];
	expect_restores(r.snapshot, gens[1]);
	repo::snapshot snap = snapshot_of(r.snapshot);
	ASSERT_EQ(snap.notes.size(), 1u);
	EXPECT_EQ(snap.notes[0], r.self_check) << "the incident stays in the snapshot's record";
	EXPECT_FALSE(snap.tracking_complete);

	// Nobody steals now: the next one is an incremental again.
	said.clear();
	writer->start();
	writes(200);
	ASSERT_EQ(backup(options(), r, err, &gens[2]), 0) << err;
	EXPECT_EQ(r.kind, "incremental") << r.note;
	EXPECT_EQ(r.self_check, "");
	expect_restores(r.snapshot, gens[2]);
}

INSTANTIATE_TEST_SUITE_P(Backups, StolenRecords,
			 testing::Values(stolen_case{"every_unchanged_chunk_checked", 100, true},
					 stolen_case{"check_off", 0, false}),
			 [](const testing::TestParamInfo<stolen_case> &i) { return std::string(i.param.name); });

// A flipped byte in any pack: the check that reads data names it, the
// restore of a snapshot that needs it fails naming the chunk and leaves no
// file; the byte put back, all is well.
TEST_F(Backups, AFlippedByteInAnyPackIsFoundAndNoRestoreWritesIt)
{
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(), r, err), 0) << err;
	writes(300);
	ASSERT_EQ(backup(options(), r, err), 0) << err;
	ASSERT_EQ(r.kind, "incremental");
	std::string id = r.snapshot;

	unsigned packs = 0;
	for (const auto &e : fs::recursive_directory_iterator(dir + "/data")) {
		if (!e.is_regular_file())
			continue;
		packs++;
		uint64_t at = 8 + 7; // in the first blob
		flip_byte(e.path(), at);
		auto rp = open_repo();
		repo::check_options co;
		co.read_data = true;
		repo::check_result cr;
		ASSERT_TRUE(repo::check(*rp, co, cr));
		EXPECT_FALSE(cr.clean()) << e.path();
		bool named = false;
		for (const std::string &d : cr.damage)
			named |= d.find(e.path().filename().string().substr(0, 8)) != std::string::npos;
		EXPECT_TRUE(named) << "the damage names the pack " << e.path();
		if (!cr.damaged_snapshots.empty()) {
			std::string to = w.cow_dir + "/restored";
			repo::status st = restore_to(cr.damaged_snapshots[0], to);
			EXPECT_FALSE(st);
			EXPECT_NE(st.message.find("chunk"), std::string::npos) << st.message;
			EXPECT_FALSE(fs::exists(to));
		}
		flip_byte(e.path(), at);
	}
	EXPECT_GT(packs, 0u);
	auto rp = open_repo();
	repo::check_options co;
	co.read_data = true;
	repo::check_result cr;
	ASSERT_TRUE(repo::check(*rp, co, cr));
	EXPECT_TRUE(cr.clean()) << cr.damage.front();
}

TEST_F(Backups, AnInterruptedBackupLeavesTheRepositoryAndItsChangesAsTheyWere)
{
	std::vector<u64> gens;
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(), r, err), 0) << err;
	std::string first = r.snapshot;
	writes(300);
	std::atomic<bool> stop{false};
	auto o = options();
	o.interrupted = &stop;
	o.readers = 1;
	o.read_size = CHUNK;
	o.progress = [&](uint64_t done, uint64_t) {
		if (done == 3)
			stop.store(true);
	};
	EXPECT_EQ(backup(o, r, err), vlkbackup::EXIT_INTERRUPTED);
	EXPECT_EQ(err, "interrupted");
	ASSERT_EQ(snapshots().size(), 1u);
	auto rp = open_repo();
	repo::check_result cr;
	ASSERT_TRUE(repo::check(*rp, {}, cr));
	EXPECT_TRUE(cr.clean()) << cr.damage.front();
	EXPECT_TRUE(cr.unreferenced.empty()) << "an interrupted backup takes its packs back: " << cr.unreferenced.front();

	// The next one still has every change since the first backup.
	writes(300);
	ASSERT_EQ(backup(options(), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "incremental") << r.note;
	EXPECT_EQ(r.parent, first);
	expect_restores(r.snapshot, gens);
}

TEST_F(Backups, SessionsAreListedWithTheirTextsAndStopped)
{
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		std::vector<vlkbackup::session_info> ss;
		std::string err;
		ASSERT_EQ(vlkbackup::list_sessions(ctl, ss, err), 0) << err;
		EXPECT_TRUE(ss.empty());
		EXPECT_EQ(vlkbackup::stop_session(ctl, 1, err), -1);
		EXPECT_EQ(err, "no session vlk1 is running");
		vlkagent::snapshot s(ctl);
		vlkagent::session_options so;
		so.origin_major = 8;
		so.origin_minor = 1;
		so.origin_path = "/dev/sda1";
		so.cow_dir = w.cow_dir;
		so.cow_name = "listed";
		ASSERT_EQ(s.start(so), 0) << s.error();
		ASSERT_EQ(vlkbackup::list_sessions(ctl, ss, err), 0) << err;
		ASSERT_EQ(ss.size(), 1u);
		EXPECT_EQ(ss[0].id, s.id());
		EXPECT_EQ(ss[0].origin, "/dev/sda1");
		// In the session's private directory of the cow directory.
		EXPECT_EQ(ss[0].backing_file.rfind(w.cow_dir + "/.vlk-", 0), 0u) << ss[0].backing_file;
		EXPECT_NE(ss[0].backing_file.find("/listed.cow_vlk" + std::to_string(s.id()) + "."), std::string::npos)
			<< ss[0].backing_file;
		EXPECT_EQ(ss[0].moment, s.time());
		EXPECT_FALSE(ss[0].failed);
		EXPECT_EQ(ss[0].error, "");
		EXPECT_EQ(s.stop(), 0) << s.error();
		ASSERT_EQ(vlkbackup::list_sessions(ctl, ss, err), 0) << err;
		EXPECT_TRUE(ss.empty());
	});
}

// What breaks the line of change collectors; the next backup reads the
// whole device.
struct fallback_case {
	const char *name;
	bool successor;				// a tracker follows the first backup
	void (*between)(Backups &t);		// after the first backup
	const char *reason;			// in the fallback line
};

void PrintTo(const fallback_case &c, std::ostream *os)
{
	*os << c.name;
}

class Fallback : public Backups, public testing::WithParamInterface<fallback_case> {};

TEST_P(Fallback, TheWholeDeviceIsReadWithAClearLine)
{
	const fallback_case &c = GetParam();
	std::vector<u64> gens;
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(false, c.successor), r, err), 0) << err;
	EXPECT_EQ(r.tracking_continues, c.successor);
	said.clear();
	if (c.between)
		c.between(*this);
	writes(200);
	ASSERT_EQ(backup(options(), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "full");
	EXPECT_EQ(r.chunks_read, 480u);
	ASSERT_EQ(said.size(), 1u);
	EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
	EXPECT_NE(said[0].find("reading the whole device"), std::string::npos) << said[0];
	EXPECT_NE(r.note.find(c.reason), std::string::npos) << r.note;
	EXPECT_LE(r.new_chunks, 128u) << "only chunks the repository lacks are stored";
	EXPECT_EQ(r.new_chunks + r.dedup_chunks + r.zero_chunks, 480u);
	expect_restores(r.snapshot, gens);
	repo::snapshot snap = snapshot_of(r.snapshot);
	ASSERT_EQ(snap.notes.size(), 1u);
	EXPECT_EQ(snap.notes[0], r.note);
	EXPECT_FALSE(snap.tracking_complete);

	// The line holds again after it.
	said.clear();
	writes(200);
	ASSERT_EQ(backup(options(), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "incremental") << r.note;
	expect_restores(r.snapshot, gens);
}

INSTANTIATE_TEST_SUITE_P(
	Backups, Fallback,
	testing::Values(fallback_case{"no_collector_after_the_backup", false, nullptr, "no change collector after it"},
			fallback_case{"collector_stopped", true,
				      [](Backups &t) { t.w.as_agent([&] { t.trk.reset(); }); }, "was stopped"},
			fallback_case{"driver_lost_changes", true,
				      [](Backups &t) {
					      t.w.as_agent([&] {
						      vlkagent::control ctl;
						      ASSERT_EQ(ctl.open(), 0);
						      int dummy = 0;
						      ASSERT_EQ(ctl.command(VLK_ERROR_CTS, &dummy), 0);
					      });
				      },
				      "missed writes"},
			fallback_case{"collector_state_lost", true,
				      [](Backups &t) {
					      t.w.as_agent([&] { t.trk.reset(); });
					      fs::remove(t.state + "/state.json");
				      },
				      "state is missing"},
			fallback_case{"last_snapshot_forgotten", true,
				      [](Backups &t) {
					      std::vector<repo::snapshot> all = t.snapshots();
					      ASSERT_EQ(all.size(), 1u);
					      auto r = t.open_repo();
					      ASSERT_TRUE(r->remove_snapshot(all[0].id));
				      },
				      "there is no backup of sda1 in this repository yet"}),
	[](const testing::TestParamInfo<fallback_case> &i) { return std::string(i.param.name); });

TEST_F(Backups, BadInputIsRefusedAndLeavesNothingRunning)
{
	vlkbackup::run_result r;
	std::string err;
	// No repository there.
	auto o = options();
	o.repo = w.cow_dir + "/nothing";
	EXPECT_EQ(backup(o, r, err), vlkbackup::EXIT_NO_REPOSITORY);
	EXPECT_NE(err.find("no repository at " + o.repo), std::string::npos) << err;
	EXPECT_FALSE(fs::exists(o.repo));
	// A device the driver refuses: the start's reason comes back, with the
	// driver's own lines of the call from the kernel log file.
	std::string kmsg = w.cow_dir + "/kmsg";
	{
		std::ofstream(kmsg) << "<6>vlk: INFO: an older line\n";
		ksim::klog::set_sink([kmsg](int level, const std::string &text) {
			std::ofstream(kmsg, std::ios::app) << "<" << level << ">" << text << "\n";
		});
	}
	o = options();
	o.minor = 9;
	o.kmsg = kmsg;
	EXPECT_EQ(backup(o, r, err), vlkbackup::EXIT_FAILED);
	ksim::klog::set_sink({});
	EXPECT_NE(err.find("cannot take a snapshot"), std::string::npos) << err;
	EXPECT_NE(err.find("the driver says: \"please check that the device (8,9) is mounted!\""), std::string::npos)
		<< err;
	EXPECT_EQ(err.find("an older line"), std::string::npos) << err;
	EXPECT_TRUE(snapshots().empty());
	// A cow directory anyone may write: refused before the snapshot.
	std::string open_dir = w.cow_dir + "/open";
	fs::create_directories(open_dir);
	chmod(open_dir.c_str(), 0777);
	o = options();
	o.cow_dir = open_dir;
	EXPECT_EQ(backup(o, r, err), vlkbackup::EXIT_FAILED);
	EXPECT_NE(err.find(open_dir), std::string::npos) << err;
	EXPECT_TRUE(fs::is_empty(open_dir));
	EXPECT_TRUE(snapshots().empty());

	ASSERT_EQ(backup(options(), r, err), 0) << err;
	repo::status st = restore_to("abcdef01", w.cow_dir + "/new");
	EXPECT_FALSE(st);
	EXPECT_NE(st.message.find("no snapshot abcdef01"), std::string::npos) << st.message;
	EXPECT_FALSE(fs::exists(w.cow_dir + "/new"));
}

// A killed run's directory in the cow directory is removed by the next
// run; a live one's is not.
TEST_F(Backups, TheNextRunRemovesWhatAKilledRunLeftInTheCowDirectory)
{
	std::string dead = w.cow_dir + "/.vlkbackup-run-0123456789abcdef";
	fs::create_directories(dead + "/.vlk-00000000000000aa");
	std::ofstream(dead + "/.vlk-00000000000000aa/vlkbackup.vlk1.w0.x") << "old contents of the device";
	std::ofstream(dead + "/run") << "";
	std::string live = w.cow_dir + "/.vlkbackup-run-fedcba9876543210";
	fs::create_directories(live);
	int fd = open((live + "/run").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(), r, err), 0) << err;
	EXPECT_FALSE(fs::exists(dead));
	EXPECT_TRUE(fs::exists(live)) << "a running one's files stay";
	bool told = false;
	for (const std::string &l : said)
		told |= l == "removed " + dead + ", left by a run that was killed";
	EXPECT_TRUE(told);
	close(fd);
	// Nothing of this run is left either.
	for (const auto &e : fs::directory_iterator(w.cow_dir))
		EXPECT_NE(e.path().filename().string().rfind(".vlkbackup-run-", 0) == 0 && e.path() != live, true)
			<< e.path();
}

} // namespace
