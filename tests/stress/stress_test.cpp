// Several sessions at once under live file systems: workers, readers of the
// snapshot devices (the agent's and ordinary processes'), snapshot writes,
// change records, lock reports, stops and failures, all at the same time.
#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/debug/debug.h"
#include "kernel/fs/hostfile.h"
#include "kernel/ksim.h"
#include "kernel/mm/fault.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/user/syscalls.h"
#include "tests/stress/harness.h"

namespace {

using namespace stress;

// A window of a snapshot device that the readers check.
struct window {
	u64 first, n;
};

// A snapshot's readers: every window by an agent thread and by an ordinary
// process, `passes` times each, half of them across chunk boundaries.
struct readers {
	std::vector<ksim::thread> th;
	std::mutex m;
	long bad = 0;
	std::vector<std::string> why;
	void run(vlktest::world &w, const session &s, const std::vector<window> &wins, int passes)
	{
		for (ksim::process *p : {w.agent, w.user})
			th.push_back(ksim::thread_start(p, [this, &s, wins, passes, p] {
				for (int i = 0; i < passes; i++)
					for (const window &win : wins) {
						std::string y;
						// every other pass off the chunk grid, by whole sectors,
						// unless that would run past the device's end
						bool at_end = (win.first + win.n) * BLOCKS_PER_CHUNK >= s.blocks;
						u64 shift = i % 2 && !at_end ? 2560 : 0;
						long r = read_check(s, win.first, win.n, &y, nullptr, shift);
						std::lock_guard<std::mutex> g(m);
						if (r < 0)
							why.push_back(std::string(p->comm) + " read failed: " + std::to_string(r));
						else if (r > 0)
							why.push_back(y);
						bad += r < 0 ? 1 : r;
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

struct session_case {
	const char *name;
	int parts[3];		// origin of each session (-1: none); 0 the whole disk
	int workers[3];
	int buffer;		// bytes of each worker's buffer
	bool disk_fs;		// a file system on the whole disk (in sda2's area)
	bool part2_fs;		// one on sda2
	unsigned partial = 0;	// the disk completes bios in pieces of this many bytes
};

void PrintTo(const session_case &c, std::ostream *os) { *os << c.name; }

class Sessions : public testing::TestWithParam<session_case> {};

TEST_P(Sessions, EveryReadIsTheSnapshotMomentAndEveryChangeIsRecorded)
{
	const session_case &c = GetParam();
	vlktest::world w(busy_disk());
	w.disk->set_partial_completion(c.partial);
	ksim::set_time_scale(FAST_CLOCK);
	rig r(w);
	// sda1 chunks 16..80 written; sda2 the same; the disk's own file system
	// writes disk chunks 512..576 (inside sda2, which then has none)
	origin_fs *fs1 = r.add_fs(1, 256, 1024);
	origin_fs *fs2 = c.part2_fs ? r.add_fs(2, 256, 1024) : nullptr;
	origin_fs *fsd = c.disk_fs ? r.add_fs(0, 8192, 1024) : nullptr;
	ASSERT_TRUE(fs1->fs && (!c.part2_fs || fs2->fs) && (!c.disk_fs || fsd->fs));
	// and sda1 chunks 88..100 in spans of two and a half chunks
	origin_fs *spans = r.add_bulk(1408, 192, 40);
	// and through the whole disk, in spans of a chunk and a half, across
	// the start of sda1 and across its end into sda2
	origin_fs *into1 = r.add_disk_writer(224, 64, 24);
	origin_fs *out_of1 = r.add_disk_writer(7904, 64, 24);
	r.start_writers();
	wait_writes(fs1, 200);

	collector col(r, 64, true);
	std::vector<session *> ss;
	for (int i = 0; i < 3 && c.parts[i] >= 0; i++) {
		std::vector<origin_fs *> held;
		if (c.parts[i] == 0)
			held.push_back(fs1);	// its blocks on the disk are known at the moment
		session *s = r.start(c.parts[i], c.workers[i], held, c.buffer);
		ASSERT_NE(s, nullptr);
		ss.push_back(s);
		wait_writes(fs1, 300);
		wait_writes(spans, 4);
		wait_writes(into1, 4);
		wait_writes(out_of1, 4);
	}
	// the first session's owned blocks straddle the end of the written area
	ss[0]->writes.init(79 * 16 + 4, 24);
	// the second one's lie among the block writer's, written by an ordinary process
	ss[1]->writes.init((ss[1]->dev == w.dev(0) ? 8192 : 256) + 100, 24);

	readers rd;
	for (session *s : ss) {
		// the disk writers' chunks too: disk 14..18 and 494..498
		std::vector<window> wins;
		if (s->dev == w.dev(0))
			wins = {{12, 108}, {492, 88}};
		else if (s->dev == w.dev(1))
			wins = {{0, 104}, {476, 4}};	// its last chunks
		else
			wins = {{0, 104}};
		rd.run(w, *s, wins, 2);
	}
	long wrote = -1, wrote_user = -1;
	ksim::thread writer = w.agent_thread([&] { wrote = write_snapshot(*ss[0]); });
	ksim::thread user_writer = w.user_thread([&] { wrote_user = write_snapshot(*ss[1]); });
	std::vector<int> lokcs;
	ksim::thread lister = w.agent_thread([&] {
		for (int i = 0; i < 3; i++) {
			int arg = 0;
			lokcs.push_back(sys_ioctl(w.control(), VLK_LIST_LOKCS, (unsigned long)&arg));
		}
	});
	rd.join();
	writer.join();
	user_writer.join();
	lister.join();
	EXPECT_EQ(wrote, 0);
	EXPECT_EQ(wrote_user, 0);
	EXPECT_EQ(rd.bad, 0) << (rd.why.empty() ? "" : rd.why[0]);
	for (int l : lokcs)
		EXPECT_EQ(l, 0);

	// once the writers are done everything they wrote has been recorded
	r.stop_writers();
	col.finish();
	EXPECT_EQ(col.failures, 0);
	EXPECT_EQ(col.bad_tracking, 0);
	EXPECT_GT(col.answers, 0);
	for (session *s : ss) {
		u64 changed = 0;
		EXPECT_EQ(uncovered(col, *s, &changed), 0u) << "vlk" << s->id;
		EXPECT_GT(changed, 0u) << "vlk" << s->id << ": the origin moved on";
		EXPECT_EQ(r.session_error(s->id), "") << "vlk" << s->id;
	}
	// and the snapshots did not move meanwhile
	std::string why;
	long bad = -1;
	w.as_agent([&] { bad = read_check(*ss[0], 0, 104, &why); });
	EXPECT_EQ(bad, 0) << why;

	for (session *s : ss)
		EXPECT_EQ(r.stop(s), 0) << "vlk" << s->id;
	EXPECT_EQ(r.session_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
	Origins, Sessions,
	testing::Values(session_case{"same_partition", {1, 1, -1}, {2, 4, 0}, 1 << 20, false, false},
			session_case{"partition_and_disk", {1, 0, -1}, {3, 2, 0}, 1 << 20, true, false},
			session_case{"two_partitions", {1, 2, 1}, {2, 3, 4}, 1 << 20, false, true},
			// transfers through buffers smaller than a chunk
			session_case{"small_buffers", {1, 2, -1}, {3, 2, 0}, 16384, false, true},
			// every bio ends in bio_endio calls of one page
			session_case{"partial_completions", {1, 0, -1}, {3, 2, 0}, 1 << 20, true, false, 4096}),
	[](const testing::TestParamInfo<session_case> &i) { return i.param.name; });

} // namespace
