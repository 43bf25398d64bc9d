// vlkbackup's backups inside the model: a chain of a partition that a live
// file system keeps writing, every point of it restored and checked against
// the file system's snapshot moment; verification; the fallbacks to a full
// backup; bad input refused with nothing running afterwards.
#include <fcntl.h>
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
#include "agent/backup.h"
#include "agent/sys.h"
#include "agent/vlkbackup/chain.h"
#include "agent/vlkbackup/changes.h"
#include "agent/vlkbackup/run.h"
#include "agent/vlkbackup/sessions.h"
#include "kernel/fs/simfs/simfs.h"
#include "tests/support/world.h"

namespace {

namespace fs = std::filesystem;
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

class Chain : public testing::Test {
public:
	// Blocks [256, 2304) of sda1: 128 of its 480 chunks, by default.
	explicit Chain(u64 first_block = 256) : first(first_block) {}
	vlktest::world w;
	const u64 first, blocks = 2048;
	std::unique_ptr<ksim::simfs_writer> writer;
	std::unique_ptr<vlkbackup::tracker> trk;
	std::string dir, state;

	void SetUp() override
	{
		writer = std::make_unique<ksim::simfs_writer>(w.fs, first, blocks, 2, 32);
		writer->start();
		dir = w.cow_dir + "/chain";
		state = w.cow_dir + "/state";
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

	vlkbackup::run_options options(bool incremental, bool successor = true)
	{
		vlkbackup::run_options o;
		o.incremental = incremental;
		o.major = (unsigned)(w.dev(1) >> 20);
		o.minor = (unsigned)(w.dev(1) & 0xfffff);
		o.source = "sda1";
		o.origin_path = "/dev/sda1";
		o.out = dir;
		o.state = state;
		o.workers = 2;
		o.who = "test backup";
		if (successor)
			o.start_successor = [this](std::string &e) {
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

	// The restored image at point `at` against the moment's generations.
	void expect_restores(long at, const std::vector<u64> &gens)
	{
		std::string to = w.cow_dir + "/restored-" + std::to_string(at);
		vlkbackup::restore_result rr;
		std::string err;
		ASSERT_EQ(vlkbackup::chain_restore(dir, at, to, false, rr, err), 0) << err;
		std::vector<unsigned char> img = read_file(to);
		ASSERT_EQ(img.size(), 480 * CHUNK);
		unsigned bad = 0;
		for (u64 c = 0; c < 480; c++) {
			std::string why;
			if (vlksim::check_chunk(&img[c * CHUNK], c, first, gens, &why) && bad++ < 3)
				ADD_FAILURE() << "restore --at " << at << ": " << why;
		}
		EXPECT_EQ(bad, 0u) << "restore --at " << at;
		unlink(to.c_str());
	}

	std::vector<std::string> said;
};

TEST_F(Chain, FullThenIncrementalsRestoreEveryPoint)
{
	std::vector<std::vector<u64>> gens(3);
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(false), r, err, &gens[0]), 0) << err;
	EXPECT_EQ(r.kind, "full");
	EXPECT_EQ(r.chunks_read, 480u);
	RecordProperty("full_seconds", std::to_string(r.seconds));
	EXPECT_TRUE(r.tracking_continues);
	for (unsigned i = 1; i < 3; i++) {
		writes(300);
		ASSERT_EQ(backup(options(true), r, err, &gens[i]), 0) << err;
		EXPECT_EQ(r.kind, "incremental") << r.note;
		EXPECT_EQ(r.index, i);
		EXPECT_GT(r.chunks_read, 0u);
		// Only the written area changed, and only once each.
		EXPECT_LE(r.chunks_read, 128u + 2);
		RecordProperty("incremental_" + std::to_string(i), std::to_string(r.chunks_read) + " chunks in " +
									   std::to_string(r.seconds) + " s");
	}
	EXPECT_TRUE(said.empty()) << said.front();
	for (long at = 0; at < 3; at++)
		expect_restores(at, gens[(size_t)at]);
	expect_restores(-1, gens[2]);

	vlkbackup::verify_result vr;
	EXPECT_EQ(vlkbackup::chain_verify(dir, vr, err), 0) << (vr.problems.empty() ? err : vr.problems.front());
	EXPECT_EQ(vr.backups, 3u);
}

// The writer's area ends with sda1: the device's last chunk changes between
// the points, and the incremental must read it.
class ChainAtTheEnd : public Chain {
public:
	ChainAtTheEnd() : Chain(480 * 16 - 2048) {}
};

TEST_F(ChainAtTheEnd, AnIncrementalReadsTheDevicesLastChunk)
{
	std::vector<std::vector<u64>> gens(2);
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(false), r, err, &gens[0]), 0) << err;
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
	auto o = options(true);
	o.check_unchanged = 0; // the records alone decide what is read
	ASSERT_EQ(backup(o, r, err, &gens[1]), 0) << err;
	ASSERT_EQ(r.kind, "incremental") << r.note;
	expect_restores(0, gens[0]);
	expect_restores(1, gens[1]);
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

class StolenRecords : public Chain, public testing::WithParamInterface<stolen_case> {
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
	ASSERT_EQ(backup(options(false), r, err, &gens[0]), 0) << err;
	ASSERT_TRUE(r.tracking_continues);
	EXPECT_GT(steal_during(300), 0u) << "the other program took no record";

	auto o = options(true);
	o.check_unchanged = c.check_unchanged;
	ASSERT_EQ(backup(o, r, err, &gens[1]), 0) << err;
	if (!c.found) {
		// Unchecked, the incremental trusts what it got and is wrong: the
		// check below is what stands between the theft and the user.
		EXPECT_EQ(r.kind, "incremental");
		EXPECT_EQ(r.unchanged_checked, 0u);
		std::string to = w.cow_dir + "/restored";
		vlkbackup::restore_result rr;
		ASSERT_EQ(vlkbackup::chain_restore(dir, 1, to, false, rr, err), 0) << err;
		std::vector<unsigned char> img = read_file(to);
		unsigned bad = 0;
		for (u64 n = 0; n < 480; n++)
			bad += vlksim::check_chunk(&img[n * CHUNK], n, first, gens[1], nullptr) ? 1 : 0;
		EXPECT_GT(bad, 0u) << "the stolen records left no trace";
		return;
	}
	EXPECT_EQ(r.kind, "full") << "the whole device read";
	EXPECT_EQ(r.chunks_read, 480u);
	EXPECT_GT(r.unchanged_checked, 0u);
	EXPECT_GE(r.unchanged_mismatch, 0);
	EXPECT_NE(r.self_check.find("changed though the change records call it unchanged"), std::string::npos)
		<< r.self_check;
	ASSERT_EQ(said.size(), 1u);
	EXPECT_NE(said[0].find("the records since backup 0 are not complete: taking a full backup instead"),
		  std::string::npos)
		<< said[0];
	expect_restores(1, gens[1]);
	vlkbackup::chain ch;
	ASSERT_EQ(vlkbackup::chain_load(dir, ch, err), 0) << err;
	EXPECT_EQ(ch.backups[1].note, r.self_check) << "the incident stays in the chain's history";

	// Nobody steals now: the next one is an incremental again.
	said.clear();
	writer->start();
	writes(200);
	ASSERT_EQ(backup(options(true), r, err, &gens[2]), 0) << err;
	EXPECT_EQ(r.kind, "incremental") << r.note;
	EXPECT_EQ(r.self_check, "");
	expect_restores(2, gens[2]);
}

INSTANTIATE_TEST_SUITE_P(Chain, StolenRecords,
			 testing::Values(stolen_case{"every_unchanged_chunk_checked", 100, true},
					 stolen_case{"check_off", 0, false}),
			 [](const testing::TestParamInfo<stolen_case> &i) { return std::string(i.param.name); });

TEST_F(Chain, VerifyCatchesOneFlippedByteInAnyFile)
{
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(false), r, err), 0) << err;
	writes(300);
	ASSERT_EQ(backup(options(true), r, err), 0) << err;
	ASSERT_EQ(r.kind, "incremental");

	unsigned files = 0;
	for (const auto &e : fs::directory_iterator(dir)) {
		std::string name = e.path().filename();
		if (name.rfind(".vlkbackup", 0) == 0)
			continue;
		files++;
		uint64_t size = fs::file_size(e.path());
		ASSERT_GT(size, 0u) << name;
		// First, middle and last byte; in the image also a hole (a chunk
		// of sda1 past the written area reads as zeros).
		std::vector<uint64_t> at = {0, size / 2, size - 1};
		if (name == "0000-full.img")
			at.push_back(400 * CHUNK + 7);
		for (uint64_t a : at) {
			std::vector<unsigned char> before = read_file(e.path());
			flip_byte(e.path(), a);
			vlkbackup::verify_result vr;
			std::string verr;
			EXPECT_NE(vlkbackup::chain_verify(dir, vr, verr), 0) << name << " byte " << a;
			std::ofstream(e.path(), std::ios::binary | std::ios::trunc)
				.write((const char *)before.data(), (std::streamsize)before.size());
		}
	}
	EXPECT_EQ(files, 5u); // manifest, its sum, image, chunks, map
	vlkbackup::verify_result vr;
	EXPECT_EQ(vlkbackup::chain_verify(dir, vr, err), 0) << err;

	// Restore will not write out a damaged chunk, and leaves no file.
	flip_byte(dir + "/0001-incr.chunks", 5);
	vlkbackup::restore_result rr;
	std::string to = w.cow_dir + "/restored";
	EXPECT_EQ(vlkbackup::chain_restore(dir, 1, to, false, rr, err), -1);
	EXPECT_NE(err.find("does not match its checksum"), std::string::npos) << err;
	EXPECT_FALSE(fs::exists(to));
}

TEST_F(Chain, AnInterruptedBackupLeavesTheChainAndItsChangesAsTheyWere)
{
	std::vector<u64> gens;
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(false), r, err), 0) << err;
	writes(300);
	std::atomic<bool> stop{false};
	auto o = options(true);
	o.interrupted = &stop;
	o.progress = [&](uint64_t done, uint64_t) {
		if (done == 3)
			stop.store(true);
	};
	EXPECT_EQ(backup(o, r, err), -1);
	EXPECT_EQ(err, "interrupted");
	vlkbackup::chain c;
	ASSERT_EQ(vlkbackup::chain_load(dir, c, err), 0) << err;
	EXPECT_EQ(c.backups.size(), 1u);
	EXPECT_FALSE(fs::exists(dir + "/0001-incr.chunks"));
	EXPECT_FALSE(fs::exists(dir + "/0001-incr.map"));

	// The next one still has every change since the full backup.
	writes(300);
	ASSERT_EQ(backup(options(true), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "incremental") << r.note;
	EXPECT_EQ(r.index, 1u);
	expect_restores(1, gens);
}

TEST_F(Chain, ASaveCutShortBetweenItsRenamesIsFinished)
{
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(false), r, err), 0) << err;
	std::vector<unsigned char> old_sum = read_file(dir + "/manifest.sum");
	vlkbackup::chain c;
	ASSERT_EQ(vlkbackup::chain_load(dir, c, err), 0) << err;
	c.backups[0].note = "saved again";
	ASSERT_EQ(vlkbackup::chain_save(c, err), 0) << err;
	// As if the save had stopped after renaming the manifest.
	fs::rename(dir + "/manifest.sum", dir + "/manifest.sum.tmp");
	std::ofstream(dir + "/manifest.sum", std::ios::binary).write((const char *)old_sum.data(), (std::streamsize)old_sum.size());
	ASSERT_EQ(vlkbackup::chain_load(dir, c, err), 0) << err;
	EXPECT_EQ(c.backups[0].note, "saved again");
	EXPECT_FALSE(fs::exists(dir + "/manifest.sum.tmp"));
	vlkbackup::verify_result vr;
	EXPECT_EQ(vlkbackup::chain_verify(dir, vr, err), 0) << err;

	// A sum that matches nothing is still damage.
	std::ofstream(dir + "/manifest.sum.tmp") << "0000  manifest.json\n";
	flip_byte(dir + "/manifest.json", 10);
	EXPECT_EQ(vlkbackup::chain_load(dir, c, err), -1);
	EXPECT_NE(err.find("does not match manifest.sum"), std::string::npos) << err;
}

TEST_F(Chain, SessionsAreListedWithTheirTexts)
{
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		std::vector<vlkbackup::session_info> ss;
		std::string err;
		ASSERT_EQ(vlkbackup::list_sessions(ctl, ss, err), 0) << err;
		EXPECT_TRUE(ss.empty());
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

// What breaks the line of change collectors; the next incremental is full.
struct fallback_case {
	const char *name;
	bool successor;				// a tracker follows the full backup
	void (*between)(Chain &t);		// after the full backup
	const char *reason;			// in the fallback line
};

void PrintTo(const fallback_case &c, std::ostream *os)
{
	*os << c.name;
}

class Fallback : public Chain, public testing::WithParamInterface<fallback_case> {};

TEST_P(Fallback, IncrementalBecomesFullWithAClearLine)
{
	const fallback_case &c = GetParam();
	std::vector<u64> gens;
	vlkbackup::run_result r;
	std::string err;
	ASSERT_EQ(backup(options(false, c.successor), r, err), 0) << err;
	EXPECT_EQ(r.tracking_continues, c.successor);
	if (c.between)
		c.between(*this);
	writes(200);
	ASSERT_EQ(backup(options(true), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "full");
	EXPECT_EQ(r.chunks_read, 480u);
	ASSERT_EQ(said.size(), 1u);
	EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
	EXPECT_NE(said[0].find("taking a full backup instead"), std::string::npos) << said[0];
	EXPECT_NE(r.note.find(c.reason), std::string::npos) << r.note;
	expect_restores(1, gens);

	// The line holds again after the full one.
	said.clear();
	writes(200);
	ASSERT_EQ(backup(options(true), r, err, &gens), 0) << err;
	EXPECT_EQ(r.kind, "incremental") << r.note;
	expect_restores(2, gens);
}

INSTANTIATE_TEST_SUITE_P(
	Chain, Fallback,
	testing::Values(fallback_case{"no_collector_after_the_backup", false, nullptr, "no change collector after it"},
			fallback_case{"collector_stopped", true,
				      [](Chain &t) { t.w.as_agent([&] { t.trk.reset(); }); }, "was stopped"},
			fallback_case{"driver_lost_changes", true,
				      [](Chain &t) {
					      t.w.as_agent([&] {
						      vlkagent::control ctl;
						      ASSERT_EQ(ctl.open(), 0);
						      int dummy = 0;
						      ASSERT_EQ(ctl.command(VLK_ERROR_CTS, &dummy), 0);
					      });
				      },
				      "missed writes"},
			fallback_case{"collector_state_lost", true,
				      [](Chain &t) {
					      t.w.as_agent([&] { t.trk.reset(); });
					      fs::remove(t.state + "/state.json");
				      },
				      "state is missing"}),
	[](const testing::TestParamInfo<fallback_case> &i) { return std::string(i.param.name); });

TEST_F(Chain, BadInputIsRefusedAndLeavesNothingRunning)
{
	vlkbackup::run_result r;
	std::string err;
	// No chain yet.
	EXPECT_EQ(backup(options(true), r, err), -1);
	EXPECT_NE(err.find("holds no backup chain"), std::string::npos) << err;
	// A directory with something else in it.
	fs::create_directories(dir);
	std::ofstream(dir + "/precious") << "keep me";
	EXPECT_EQ(backup(options(false), r, err), -1);
	EXPECT_NE(err.find("is not a backup chain"), std::string::npos) << err;
	EXPECT_TRUE(fs::exists(dir + "/precious"));
	fs::remove_all(dir);
	// A device the driver refuses: the start's reason comes back.
	auto o = options(false);
	o.minor = 9;
	EXPECT_EQ(backup(o, r, err), -1);
	EXPECT_NE(err.find("cannot take a snapshot"), std::string::npos) << err;
	EXPECT_FALSE(vlkbackup::chain_exists(dir));

	ASSERT_EQ(backup(options(false), r, err), 0) << err;
	// The chain is of sda1, not sda2.
	o = options(true);
	o.minor = 2;
	EXPECT_EQ(backup(o, r, err), -1);
	EXPECT_NE(err.find("is a chain of device 8:1"), std::string::npos) << err;

	vlkbackup::restore_result rr;
	std::string to = w.cow_dir + "/existing";
	std::ofstream(to) << "keep me";
	EXPECT_EQ(vlkbackup::chain_restore(dir, 0, to, false, rr, err), -1);
	EXPECT_NE(err.find("--force"), std::string::npos) << err;
	EXPECT_EQ(fs::file_size(to), 7u);
	EXPECT_EQ(vlkbackup::chain_restore(dir, 4, w.cow_dir + "/new", false, rr, err), -1);
	EXPECT_NE(err.find("no backup 4"), std::string::npos) << err;
	EXPECT_FALSE(fs::exists(w.cow_dir + "/new"));
	EXPECT_EQ(vlkbackup::chain_restore(dir, 0, to, true, rr, err), 0) << err;
	EXPECT_EQ(fs::file_size(to), 480 * CHUNK);
}

} // namespace
