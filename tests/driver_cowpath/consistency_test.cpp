// While a live file system keeps writing the origin, the chunk copies plus
// the chunks never copied hold exactly what the origin held at the snapshot.
#include "tests/driver_cowpath/fixture.h"

#include <cstring>
#include <map>

#include "kernel/fs/simfs/simfs.h"
#include "kernel/fs/super.h"
#include "kernel/sched/sched.h"

namespace cowpath {
namespace {

// Completions out of order and late, as on a busy disk.
class Consistency : public CowPath {
protected:
	vlktest::world_options options() override
	{
		vlktest::world_options o = world_opts();
		o.disk.completion_threads = 3;
		o.disk.max_delay_us = 50;
		return o;
	}
};

struct snapshot_case {
	const char *name;
	std::vector<int> partitions;	// one session each, in this order
};

// The snapshot of session cs over the writer's blocks, checked against the
// generations the writer had at the freeze. Returns the blocks that differ.
using chunk_copies = std::map<sector_t, std::vector<unsigned char>>;

int check_snapshot(ksim::simdisk *disk, struct cow_session *cs, const std::vector<u64> &frozen,
		   const chunk_copies &copies)
{
	const u64 fs_base = SDA1_START << 9;	// byte 0 of the writer's device
	const u64 dev_base = cs->part.start_sect << 9;
	int bad = 0;
	for (u64 b = 0; b < frozen.size(); b++) {
		unsigned char buf[4096];
		u64 pos = fs_base + b * 4096 - dev_base;	// in the session's device
		auto it = copies.find(pos / CHUNK);
		if (it != copies.end())
			memcpy(buf, &it->second[pos % CHUNK], 4096);
		else
			disk->read(fs_base + b * 4096, buf, 4096);
		u64 gen = ~0ull;
		bool ok = ksim::simfs_pattern_check(buf, b, &gen);
		if (!ok || gen != frozen[b]) {
			if (bad++ < 5)
				ADD_FAILURE() << "block " << b << (ok ? "" : " unparsable") << " generation " << gen
					      << ", at the snapshot " << frozen[b];
		}
	}
	return bad;
}

TEST_F(Consistency, PreservedChunksHoldTheSnapshotMomentUnderAWriter)
{
	const snapshot_case cases[] = {
		{"one session", {1}},
		{"two sessions on the partition", {1, 1}},
		{"partition and whole disk", {1, 0}},
	};
	const u64 blocks = 256;	// 16 chunks at the start of sda1
	const u64 base = SDA1_START << 9;
	w->disk->log_bios(false);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<unsigned char> zero(blocks * 4096, 0);
		w->fs->drop_clean();
		w->disk->write(base, zero.data(), zero.size());

		ksim::simfs_writer writer(w->fs, 0, blocks, 3, 5);
		writer.start();
		while (writer.writes() < 500)
			cond_resched();

		struct super_block *sb = freeze_bdev(bd[1]);
		ASSERT_NE(sb, nullptr);
		std::vector<struct cow_session *> snap;
		for (int part : c.partitions)
			snap.push_back(add_session(part));
		thaw_bdev(bd[1], sb);

		u64 at_thaw = writer.writes();
		while (writer.writes() < at_thaw + 4000)
			cond_resched();
		writer.stop();
		ASSERT_EQ(writer.error(), 0);
		ASSERT_EQ(w->fs->flush(), 0);
		ASSERT_EQ(writer.freezes(), 1u);
		std::vector<u64> frozen = writer.frozen_generations();
		ASSERT_EQ(frozen.size(), blocks);

		int changed = 0;
		for (u64 b = 0; b < blocks; b++)
			changed += writer.generation(b) != frozen[b];
		EXPECT_GT(changed, 0) << "the origin moved on after the snapshot";
		for (struct cow_session *cs : snap) {
			chunk_copies copies;
			for (struct if_chunk *ic : queued(cs))
				copies[ic->chunk] = chunk_data(ic);
			EXPECT_GT(copies.size(), 8u) << "the writer touched most chunks";
			EXPECT_EQ(check_snapshot(w->disk, cs, frozen, copies), 0);
			EXPECT_EQ(reason(cs), "");
		}
		while (!sessions.empty())
			release_session(sessions.back());
	}
}

} // namespace
} // namespace cowpath
