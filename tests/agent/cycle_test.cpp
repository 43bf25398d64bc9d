// The agent's full and incremental backup of a partition that a live file
// system keeps writing, checked against the file system's snapshot moments.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "vlksim/backup.h"
#include "kernel/fs/simfs/simfs.h"
#include "tests/support/world.h"

namespace {

class Cycle : public testing::Test {
protected:
	vlktest::world w;
	// Blocks [256, 2304) of sda1: 128 of its 480 chunks.
	const u64 first = 256, blocks = 2048;
	std::unique_ptr<ksim::simfs_writer> writer;

	void SetUp() override
	{
		writer = std::make_unique<ksim::simfs_writer>(w.fs, first, blocks, 2, 32);
		writer->start();
	}
	void TearDown() override
	{
		writer->stop();
		EXPECT_EQ(writer->error(), 0);
		writer.reset(); // before the world unmounts
	}

	vlksim::cycle_options options()
	{
		vlksim::cycle_options o;
		o.major = w.dev(1) >> 20;
		o.minor = w.dev(1) & 0xfffff;
		o.origin_path = "/dev/sda1";
		o.cow_dir = w.cow_dir;
		o.workers = 2;
		o.writer = writer.get();
		o.first_block = first;
		o.blocks = blocks;
		o.writes_between = 500;
		return o;
	}

	int run(const vlksim::cycle_options &o, vlksim::cycle_result &res)
	{
		int r = -2;
		w.as_agent([&] {
			vlkagent::control ctl;
			ASSERT_EQ(ctl.open(), 0) << ctl.error();
			r = vlksim::run_cycle(ctl, o, res);
		});
		for (const auto &p : res.problems)
			ADD_FAILURE() << "problem: " << p;
		return r;
	}
};

TEST_F(Cycle, IncrementalCopiesOnlyChangedChunksAndTheImageIsTheSecondMoment)
{
	vlksim::cycle_result res;
	ASSERT_EQ(run(options(), res), 0) << res.error;
	EXPECT_TRUE(res.verified);
	EXPECT_EQ(res.chunks, 480u);
	EXPECT_EQ(res.full.chunks_read, res.chunks);
	EXPECT_EQ(res.full.bad_chunks, 0u);
	EXPECT_TRUE(res.tracking_complete);
	EXPECT_GT(res.records, 0u);
	// The writer only touches its own 128 chunks.
	EXPECT_GT(res.changed_chunks, 0u);
	EXPECT_LE(res.changed_chunks, blocks / 16);
	EXPECT_EQ(res.incremental.chunks_read, res.changed_chunks);
	EXPECT_EQ(res.image_bad_chunks, 0u);
	EXPECT_GE(writer->freezes(), 2u);
}

// Tracking disabled between the backups: the agent must not trust the
// records and copies everything instead, and the image is still right.
TEST_F(Cycle, LostTrackingFallsBackToAWholeCopy)
{
	vlksim::cycle_options o = options();
	int cts = -2;
	o.between_backups = [&](vlkagent::control &ctl) {
		int arg = 0;
		cts = ctl.command(VLK_ERROR_CTS, &arg);
	};
	vlksim::cycle_result res;
	int r = run(o, res);
	EXPECT_EQ(cts, 0);
	ASSERT_EQ(r, 0) << res.error;
	EXPECT_FALSE(res.tracking_complete);
	EXPECT_EQ(res.incremental.chunks_read, res.chunks);
	EXPECT_TRUE(res.verified);
}

TEST_F(Cycle, ASpoiledImageFailsTheCheck)
{
	vlksim::cycle_options o = options();
	o.before_image = [](unsigned long long c, unsigned char *data) {
		if (c == 7)
			data[3] ^= 1;
	};
	vlksim::cycle_result res;
	int r = -2;
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0);
		r = vlksim::run_cycle(ctl, o, res);
	});
	EXPECT_EQ(r, -1);
	EXPECT_FALSE(res.verified);
	EXPECT_EQ(res.image_bad_chunks, 1u);
	ASSERT_FALSE(res.problems.empty());
	EXPECT_NE(res.problems[0].find("chunk 7 "), std::string::npos) << res.problems[0];
}

// The chunk check itself: right generations pass, a stale block is named.
TEST(CheckChunk, NamesTheFirstWrongBlock)
{
	std::vector<unsigned char> data(vlkagent::CHUNK_SIZE);
	std::vector<u64> gens(32, 0);
	// chunk 1 = blocks 16..31; the writer's range starts at block 8
	for (unsigned i = 0; i < 16; i++) {
		gens[8 + i] = 3 + i;
		ksim::simfs_pattern_fill(&data[i * 4096], 16 + i, 3 + i);
	}
	std::string why;
	EXPECT_EQ(vlksim::check_chunk(data.data(), 1, 8, gens, &why), 0u);
	gens[8 + 5]++;
	EXPECT_EQ(vlksim::check_chunk(data.data(), 1, 8, gens, &why), 1u);
	EXPECT_EQ(why, "chunk 1 block 21: generation 8, expected 9");
	// outside the writer's range only zeroes pass
	EXPECT_EQ(vlksim::check_chunk(data.data(), 1, 100, gens, &why), 16u);
}

} // namespace
