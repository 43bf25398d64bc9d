// Stops and failures in the middle of the load: the agent's reads end, the
// writes go on reaching the disk, nothing is left behind, and the partition
// can be snapshotted again.
#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/block/bdev.h"
#include "kernel/debug/debug.h"
#include "kernel/fs/hostfile.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/module/module.h"
#include "kernel/user/syscalls.h"
#include "tests/stress/harness.h"

namespace {

using namespace stress;

// Agent threads reading a window of the snapshot over and over until a read
// fails; every pass that completes must check out.
struct agent_readers {
	std::vector<ksim::thread> th;
	std::atomic<int> passes{0};
	std::atomic<long> bad{0};
	std::atomic<int> ended_by_error{0};
	std::atomic<bool> quit{false};
	std::mutex m;
	std::string why;

	void run(vlktest::world &w, const session &s, int n, u64 first, u64 count)
	{
		for (int i = 0; i < n; i++)
			th.push_back(w.agent_thread([this, &s, first, count] {
				for (int pass = 0; pass < 100000 && !quit.load(); pass++) {
					std::string y;
					long r = read_check(s, first, count, &y, &quit, pass % 2 ? 1536 : 0);
					if (r < 0) {
						ended_by_error++;
						return;
					}
					if (r > 0) {
						bad += r;
						std::lock_guard<std::mutex> g(m);
						why = y;
					}
					passes++;
				}
			}));
	}
	void join()
	{
		for (auto &t : th)
			t.join();
		th.clear();
	}
};

// The origin holds every write the writer made: read below the file system.
long origin_bad_blocks(vlktest::world &w, origin_fs *o, const char *node = "/dev/sda1")
{
	long bad = 0;
	w.as_user([&] {
		int fd = sys_open(node, O_RDONLY);
		ASSERT_GE(fd, 0);
		std::vector<unsigned char> buf(BLOCK);
		for (u64 i = 0; i < o->count; i++) {
			u64 b = o->first + i, g = 0;
			ASSERT_EQ(sys_pread64(fd, buf.data(), BLOCK, (long long)(b * BLOCK)), (long)BLOCK);
			if (!ksim::simfs_pattern_check(buf.data(), b, &g) || g != o->writer->generation(i))
				bad++;
		}
		sys_close(fd);
	});
	return bad;
}

TEST(StopUnderLoad, AgentReadsEndAndTheNextSnapshotTracksAgain)
{
	vlktest::world w(busy_disk());
	ksim::set_time_scale(FAST_CLOCK);
	rig r(w);
	origin_fs *fs1 = r.add_fs(1, 256, 1024);
	r.start_writers();
	wait_writes(fs1, 200);
	collector col(r, 32);

	// a sibling on the same partition, read all along
	session *keep = r.start(1, 2, {});
	ASSERT_NE(keep, nullptr);
	agent_readers kr;
	kr.run(w, *keep, 1, 0, 96);

	session *a = r.start(1, 3, {});
	ASSERT_NE(a, nullptr);
	a->writes.init(40 * 16, 32);
	agent_readers ar;
	ar.run(w, *a, 2, 0, 96);
	long wrote = -1;
	ksim::thread sw = w.agent_thread([&] { wrote = write_snapshot(*a); });
	// an ordinary reader is done before the stop: its handle would hold it
	std::string uwhy;
	long ubad = -1;
	w.as_user([&] { ubad = read_check(*a, 0, 96, &uwhy); });
	EXPECT_EQ(ubad, 0) << uwhy;
	sw.join();
	EXPECT_EQ(wrote, 0);
	wait_until([&] { return ar.passes.load() >= 2; });

	EXPECT_EQ(r.stop(a), 0);
	ar.join();
	EXPECT_EQ(ar.bad.load(), 0) << ar.why;
	EXPECT_EQ(ar.ended_by_error.load(), 2);
	EXPECT_EQ(r.session_count(), 1);
	EXPECT_EQ(ksim::find_block_node(("vlk" + std::to_string(a->id)).c_str()), 0u);
	EXPECT_EQ(ksim::take_debug_reports(), 0);

	// the same partition again while the writers go on
	wait_writes(fs1, 300);
	session *b = r.start(1, 2, {});
	ASSERT_NE(b, nullptr);
	std::string why;
	long bad = -1;
	w.as_agent([&] { bad = read_check(*b, 0, 96, &why); });
	EXPECT_EQ(bad, 0) << why;

	r.stop_writers();
	col.finish();
	EXPECT_EQ(col.failures, 0);
	EXPECT_EQ(col.bad_tracking, 0);
	u64 changed = 0;
	EXPECT_EQ(uncovered(col, *b, &changed), 0u);
	EXPECT_GT(changed, 0u);
	EXPECT_EQ(uncovered(col, *a), 0u) << "changes across the stop";
	EXPECT_EQ(r.session_error(b->id), "");
	EXPECT_EQ(r.stop(b), 0);

	int before = kr.passes.load();
	wait_until([&] { return kr.passes.load() > before; });
	kr.quit = true;
	kr.join();
	EXPECT_EQ(kr.bad.load(), 0) << kr.why;
	EXPECT_EQ(kr.ended_by_error.load(), 0);
	EXPECT_EQ(r.session_error(keep->id), "");
	EXPECT_EQ(r.stop(keep), 0);
	EXPECT_EQ(r.session_count(), 0);
}

// Unload with sessions of two partitions under load: every session goes,
// the hooks come off, and the writes keep reaching the disk.
TEST(UnloadUnderLoad, EverySessionEndsAndTheDiskKeepsEveryWrite)
{
	vlktest::world w(busy_disk());
	ksim::set_time_scale(FAST_CLOCK);
	rig r(w);
	origin_fs *fs1 = r.add_fs(1, 256, 1024);
	origin_fs *fs2 = r.add_fs(2, 256, 1024);
	ASSERT_NE(fs2->fs, nullptr);
	r.start_writers();
	wait_writes(fs1, 200);
	collector col(r, 32);

	session *a = r.start(1, 3, {});
	session *b = r.start(2, 2, {});
	ASSERT_TRUE(a && b);
	agent_readers ar;
	ar.run(w, *a, 1, 0, 96);
	ar.run(w, *b, 1, 0, 96);
	wait_until([&] { return ar.passes.load() >= 2; });

	int arg = 0;
	EXPECT_EQ(r.command(VLK_UNLOAD, &arg), 0);
	ar.join();
	EXPECT_EQ(ar.bad.load(), 0) << ar.why;
	EXPECT_EQ(ar.ended_by_error.load(), 2);
	for (session *s : {a, b})
		for (auto &wk : s->workers) {
			wk->th.join();
			EXPECT_EQ(wk->result.load(), 0);
		}
	EXPECT_EQ(r.session_count(), 0);

	wait_writes(fs1, 300);
	wait_writes(fs2, 300);
	r.stop_writers();
	col.finish();
	EXPECT_EQ(col.failures, 0);
	EXPECT_EQ(origin_bad_blocks(w, fs1, "/dev/sda1"), 0);
	EXPECT_EQ(origin_bad_blocks(w, fs2, "/dev/sda2"), 0);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

// One session stops while another starts on the same disk, under writes and
// reads of a third: the hook changes hands without losing a write.
TEST(StartBesideStop, TheNewSnapshotHoldsItsMomentAndTheOtherIsUntouched)
{
	vlktest::world w(busy_disk());
	ksim::set_time_scale(FAST_CLOCK);
	rig r(w);
	origin_fs *fs1 = r.add_fs(1, 256, 1024);
	origin_fs *fs2 = r.add_fs(2, 256, 1024);
	ASSERT_NE(fs2->fs, nullptr);
	r.start_writers();
	wait_writes(fs1, 200);
	collector col(r, 16);

	session *a = r.start(1, 2, {});
	session *b = r.start(2, 3, {});
	ASSERT_TRUE(a && b);
	agent_readers ar, br;
	ar.run(w, *a, 1, 0, 96);
	br.run(w, *b, 1, 0, 96);
	wait_until([&] { return ar.passes.load() >= 1 && br.passes.load() >= 1; });

	session *c = nullptr;
	std::thread starter([&] { c = r.start(1, 3, {}); });
	EXPECT_EQ(r.stop(a), 0);
	starter.join();
	ar.join();
	EXPECT_EQ(ar.bad.load(), 0) << ar.why;
	ASSERT_NE(c, nullptr);

	wait_writes(fs1, 300);
	std::string why;
	long bad = -1;
	w.as_agent([&] { bad = read_check(*c, 0, 96, &why, nullptr, 3584); });
	EXPECT_EQ(bad, 0) << why;
	int before = br.passes.load();
	wait_until([&] { return br.passes.load() > before + 1; });
	br.quit = true;
	br.join();
	EXPECT_EQ(br.bad.load(), 0) << br.why;
	EXPECT_EQ(br.ended_by_error.load(), 0);

	r.stop_writers();
	col.finish();
	EXPECT_EQ(col.bad_tracking, 0);
	EXPECT_EQ(uncovered(col, *b), 0u);
	EXPECT_EQ(uncovered(col, *c), 0u);
	EXPECT_EQ(r.session_error(b->id), "");
	EXPECT_EQ(r.session_error(c->id), "");
	EXPECT_EQ(r.stop(b), 0);
	EXPECT_EQ(r.stop(c), 0);
	EXPECT_EQ(r.session_count(), 0);
}

// A worker's cow-file write fails at its k-th transfer (nothing written, a
// short write, the file system full, an I/O error) while the agent and an
// ordinary process read the snapshot: every read that completes holds the
// snapshot moment, the others fail with EIO; the session fails with
// "FILE IO ERROR" and stops cleanly, and the next one takes over.
struct transfer_fault {
	const char *name;
	long error;		// 0: max_bytes are written instead
	size_t max_bytes;
};

TEST(CowFileFault, AtEveryTransferReadsAreTheSnapshotOrEIO)
{
	const transfer_fault kinds[] = {
		{"nothing written", 0, 0}, {"short", 0, 4096}, {"full", -ENOSPC, 0}, {"io error", -EIO, 0}};
	vlktest::world w(busy_disk());
	ksim::set_time_scale(FAST_CLOCK);
	rig r(w);
	origin_fs *fs1 = r.add_fs(1, 256, 1024);
	r.start_writers();
	wait_writes(fs1, 200);

	for (const transfer_fault &f : kinds)
		for (int k = 0; k < 4; k++) {
			SCOPED_TRACE(std::string(f.name) + " at transfer " + std::to_string(k));
			// buffers of four chunks: each transfer of a worker carries several
			session *s = r.start(1, 2, {}, 4 * (int)CHUNK);
			ASSERT_NE(s, nullptr);
			ksim::hostfile_fault hf;
			hf.dir = ksim::HOSTFILE_WRITE;
			hf.match_fd = s->workers[k % 2]->fd;
			hf.skip = k;
			hf.times = 1;
			hf.error = f.error;
			hf.max_bytes = f.max_bytes;
			int id = ksim::hostfile_inject(hf);

			agent_readers ar, ur;
			ar.run(w, *s, 2, 0, 160);
			ur.th.push_back(w.user_thread([&] {
				for (int pass = 0; pass < 100000 && !ur.quit.load(); pass++) {
					std::string y;
					long got = read_check(*s, 0, 160, &y, &ur.quit, pass % 2 ? 2560 : 0);
					if (got < 0) {
						ur.ended_by_error++;
						return;
					}
					ur.bad += got;
					if (got > 0) {
						std::lock_guard<std::mutex> g(ur.m);
						ur.why = y;
					}
				}
			}));
			// chunks nobody touched yet keep the workers writing
			std::vector<unsigned char> blk(BLOCK);
			for (u64 ch = 100; ch < 460 && r.session_error(s->id).empty(); ch += 3) {
				ksim::simfs_pattern_fill(blk.data(), ch * BLOCKS_PER_CHUNK, 1);
				EXPECT_EQ(fs1->fs->write(ch * CHUNK, blk.data(), BLOCK), (long)BLOCK);
				if (ch % 12 == 1) {
					EXPECT_EQ(fs1->fs->flush(), 0);
				}
			}
			EXPECT_EQ(fs1->fs->flush(), 0);
			wait_until([&] { return !r.session_error(s->id).empty(); });
			EXPECT_EQ(ksim::hostfile_fault_hits(id), 1);
			EXPECT_EQ(r.session_error(s->id), "FILE IO ERROR");

			ar.join();
			long after = 1;
			w.as_user([&] { after = read_check(*s, 0, 4, nullptr); });
			EXPECT_EQ(after, -EIO);
			ur.quit = true;
			ur.join();
			EXPECT_EQ(ar.bad.load(), 0) << ar.why;
			EXPECT_EQ(ur.bad.load(), 0) << ur.why;
			EXPECT_EQ(ar.ended_by_error.load(), 2);
			ksim::hostfile_clear_faults();
			EXPECT_EQ(r.stop(s), 0);
			EXPECT_EQ(r.session_count(), 0);
			// put the chunks back as untouched for the next round
			std::vector<unsigned char> zero(BLOCK, 0);
			for (u64 ch = 100; ch < 460; ch += 3) {
				EXPECT_EQ(fs1->fs->write(ch * CHUNK, zero.data(), BLOCK), (long)BLOCK);
			}
			EXPECT_EQ(fs1->fs->flush(), 0);
		}
	r.stop_writers();
	EXPECT_EQ(origin_bad_blocks(w, fs1), 0);
}

// A failure in the middle of the load.
struct failure_case {
	const char *name;
	const char *reason;
	// arms the fault; returns a function that disarms it
	std::function<std::function<void()>(session *)> inject;
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class FailureUnderLoad : public testing::TestWithParam<failure_case> {};

TEST_P(FailureUnderLoad, TheSessionFailsAndEverythingElseGoesOn)
{
	const failure_case &c = GetParam();
	vlktest::world w(busy_disk());
	ksim::set_time_scale(FAST_CLOCK);
	rig r(w);
	origin_fs *fs1 = r.add_fs(1, 256, 1024);
	r.start_writers();
	wait_writes(fs1, 200);

	// Buffers of one chunk: every copy the workers take is written to their
	// file at once. With a larger buffer the new chunks below could wait in a
	// window that nothing flushes, and the full file would go unnoticed.
	session *s = r.start(1, 3, {}, (int)CHUNK);
	ASSERT_NE(s, nullptr);
	agent_readers ar;
	ar.run(w, *s, 2, 0, 96);
	wait_until([&] { return ar.passes.load() >= 1; });

	std::function<void()> disarm = c.inject(s);
	// chunks nobody touched yet: each needs a copy, one for every worker
	std::vector<unsigned char> blk(BLOCK);
	for (u64 ch = 200; ch < 206; ch++) {
		ksim::simfs_pattern_fill(blk.data(), ch * BLOCKS_PER_CHUNK, 1);
		EXPECT_EQ(fs1->fs->write(ch * CHUNK, blk.data(), BLOCK), (long)BLOCK);
	}
	EXPECT_EQ(fs1->fs->flush(), 0);
	wait_until([&] { return r.session_error(s->id) != ""; });
	disarm();
	EXPECT_EQ(r.session_error(s->id), c.reason);

	// the agent is told, and so is an ordinary reader or writer
	ar.join();
	EXPECT_EQ(ar.bad.load(), 0) << ar.why;
	EXPECT_EQ(ar.ended_by_error.load(), 2);
	long ures = 1;
	w.as_user([&] { ures = read_check(*s, 0, 96, nullptr); });
	EXPECT_EQ(ures, -EIO);
	long eio = 0;
	w.as_agent([&] { eio = read_check(*s, 0, 4, nullptr); });
	EXPECT_EQ(eio, -EIO);
	std::vector<unsigned char> mine(BLOCK), back(BLOCK), before(BLOCK), after(BLOCK);
	snap_fill(mine.data(), 33);
	w.disk->read((2048 + 33 * 8) * 512ULL, before.data(), BLOCK);
	for (ksim::process *p : {w.user, w.agent})
		ksim::run_as(p, [&] {
			int fd = sys_open(("/dev/vlk" + std::to_string(s->id)).c_str(), O_RDWR);
			ASSERT_GE(fd, 0);
			EXPECT_EQ(sys_pwrite64(fd, mine.data(), BLOCK, 33 * BLOCK), -1);
			EXPECT_EQ(errno, EIO);
			EXPECT_EQ(sys_pread64(fd, back.data(), BLOCK, 33 * BLOCK), -1);
			EXPECT_EQ(errno, EIO);
			sys_close(fd);
		});
	w.disk->read((2048 + 33 * 8) * 512ULL, after.data(), BLOCK);
	EXPECT_TRUE(after == before) << "the origin is not written through a snapshot";

	// the writes went on reaching the disk
	wait_writes(fs1, 300);
	r.stop_writers();
	EXPECT_EQ(origin_bad_blocks(w, fs1), 0);

	auto rq = std::make_unique<snap_shot_request>();
	memset(rq.get(), 0, sizeof(*rq));
	rq->id = s->id;
	EXPECT_EQ(r.command(VLK_STOP_VK, rq.get()), 0);
	for (auto &wk : s->workers)
		wk->th.join();
	EXPECT_EQ(r.session_count(), 0);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
}

std::function<void()> page_burst(session *)
{
	const struct module *m = ksim::module_info("vlkdriver");
	int id = ksim::fail_alloc({.kinds = ksim::FAULT_PAGE,
				   .pred = [m](const ksim::alloc_site &a) { return a.owner == m; }});
	return [id] { ksim::fault_remove(id); };
}

std::function<void()> cow_file_full(session *s)
{
	ksim::hostfile_fault f;
	f.dir = ksim::HOSTFILE_WRITE;
	f.match_fd = s->workers[1]->fd;
	f.times = -1;
	f.error = -ENOSPC;
	ksim::hostfile_inject(f);
	return [] { ksim::hostfile_clear_faults(); };
}

INSTANTIATE_TEST_SUITE_P(Faults, FailureUnderLoad,
			 testing::Values(failure_case{"page_allocations", "OUT OF MEMORY", page_burst},
					 failure_case{"cow_file_full", "FILE IO ERROR", cow_file_full}),
			 [](const testing::TestParamInfo<failure_case> &i) { return i.param.name; });

// Memory short for a while: allocations that may not start I/O fail at a
// rate. The snapshot stays true to its moment or fails as out of memory, and
// the change records are complete or an answer says they are not.
class MemoryPressure : public testing::TestWithParam<double> {};

TEST_P(MemoryPressure, SnapshotStaysTrueOrFailsAsOutOfMemory)
{
	vlktest::world w(busy_disk());
	ksim::set_time_scale(FAST_CLOCK);
	rig r(w);
	origin_fs *fs1 = r.add_fs(1, 256, 1024);
	r.start_writers();
	wait_writes(fs1, 200);

	collector col(r, 64, true);
	session *s = r.start(1, 3, {});
	ASSERT_NE(s, nullptr);
	agent_readers ar;
	ar.run(w, *s, 2, 0, 96);
	wait_until([&] { return ar.passes.load() >= 1; });

	ksim::set_memory_pressure(GetParam(), 3);
	wait_writes(fs1, 600);
	ksim::set_memory_pressure(0);
	EXPECT_GT(ksim::memory_pressure_failures(), 0u);
	wait_writes(fs1, 200);
	ar.quit = true;
	ar.join();
	EXPECT_EQ(ar.bad.load(), 0) << ar.why;

	std::string err = r.session_error(s->id);
	EXPECT_TRUE(err == "" || err == "OUT OF MEMORY") << err;
	if (err == "") {
		std::string why;
		long bad = -1;
		w.as_agent([&] { bad = read_check(*s, 0, 96, &why); });
		EXPECT_EQ(bad, 0) << why;
	}
	r.stop_writers();
	col.finish();
	EXPECT_EQ(col.failures, 0);
	if (col.bad_tracking == 0) {
		EXPECT_EQ(uncovered(col, *s), 0u) << "records lost without saying so";
	}

	auto rq = std::make_unique<snap_shot_request>();
	memset(rq.get(), 0, sizeof(*rq));
	rq->id = s->id;
	EXPECT_EQ(r.command(VLK_STOP_VK, rq.get()), 0);
	for (auto &wk : s->workers)
		wk->th.join();
	EXPECT_EQ(r.session_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, MemoryPressure, testing::Values(0.2, 0.9),
			 [](const testing::TestParamInfo<double> &i) { return i.param < 0.5 ? "some" : "most"; });

} // namespace
