// The fuzzer's sequence engine as a seeded storm in every build: the seed
// corpus, then random sequences from fixed seeds. Each must leave the world
// sound (see engine.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/engine.h"

namespace {

TEST(Storm, SeedCorpusLeavesTheWorldSound)
{
	storm::engine e;
	int files = 0;
	for (const auto &f : std::filesystem::directory_iterator(VLK_CORPUS_DIR)) {
		std::ifstream in(f.path(), std::ios::binary);
		std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::string problem = e.play(data.data(), data.size());
		EXPECT_EQ(problem, "") << f.path();
		files++;
	}
	EXPECT_GT(files, 0) << "the corpus is in " << VLK_CORPUS_DIR;
	EXPECT_GT(e.commands(), (unsigned long)files);
}

TEST(Storm, SeededSequencesLeaveTheWorldSound)
{
	storm::engine e;
	for (unsigned seed = 1; seed <= VLK_STORM_SEQUENCES; seed++) {
		std::mt19937_64 rng(seed);
		std::vector<uint8_t> data(64 + rng() % 2048);
		for (uint8_t &b : data)
			b = (uint8_t)rng();
		std::string problem = e.play(data.data(), data.size());
		ASSERT_EQ(problem, "") << "seed " << seed;
	}
	EXPECT_EQ(e.sequences(), (unsigned long)VLK_STORM_SEQUENCES);
}

} // namespace
