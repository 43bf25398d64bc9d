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

using Consistency = CowPath;

TEST_F(Consistency, PreservedChunksHoldTheSnapshotMomentUnderAWriter)
{
	const u64 blocks = 256;	// 16 chunks at the start of sda1
	const u64 base = SDA1_START << 9;
	std::vector<unsigned char> zero(blocks * 4096, 0);
	w->disk->write(base, zero.data(), zero.size());
	w->disk->log_bios(false);

	ksim::simfs_writer writer(w->fs, 0, blocks, 3, 5);
	writer.start();
	while (writer.writes() < 500)
		cond_resched();

	struct super_block *sb = freeze_bdev(bd[1]);
	ASSERT_NE(sb, nullptr);
	struct cow_session *cs = add_session(1);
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

	std::map<sector_t, std::vector<unsigned char>> copies;
	for (struct if_chunk *ic : queued(cs))
		copies[ic->chunk] = chunk_data(ic);
	EXPECT_GT(copies.size(), 8u) << "the writer touched most chunks";

	int bad = 0, changed = 0;
	for (u64 b = 0; b < blocks; b++) {
		unsigned char buf[4096];
		sector_t chunk = b / 16;
		auto it = copies.find(chunk);
		if (it != copies.end()) {
			memcpy(buf, &it->second[(b % 16) * 4096], 4096);
		} else {
			w->disk->read(base + b * 4096, buf, 4096);
		}
		u64 gen = ~0ull;
		bool ok = ksim::simfs_pattern_check(buf, b, &gen);
		if (!ok || gen != frozen[b]) {
			if (bad++ < 5)
				ADD_FAILURE() << "block " << b << (ok ? "" : " unparsable") << " generation " << gen
					      << ", at the snapshot " << frozen[b];
		}
		changed += writer.generation(b) != frozen[b];
	}
	EXPECT_EQ(bad, 0);
	EXPECT_GT(changed, 0) << "the origin moved on after the snapshot";
	EXPECT_EQ(reason(cs), "");
}

} // namespace
} // namespace cowpath
