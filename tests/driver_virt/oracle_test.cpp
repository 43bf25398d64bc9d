// The consistency oracle: while a file system keeps writing the origin and
// a worker serves the session, every byte read from the snapshot device is
// the origin's content at the snapshot moment.
#include "tests/driver_virt/virt_test.h"

#include "kernel/fs/simfs/simfs.h"

namespace dvirt {
namespace {

constexpr u64 BLOCKS = 1024;	// 4 MiB of sda1: 64 chunks

class Oracle : public ::testing::Test {
protected:
	vlktest::world w{threaded_world()};
};

TEST_F(Oracle, SnapshotReadsFrozenContent)
{
	ksim::simfs_writer writer(w.fs, 0, BLOCKS, 2, 8);
	writer.start();
	while (writer.writes() < 2 * BLOCKS)
		std::this_thread::yield();

	snapshot snap(w, true);
	ASSERT_GT(snap.id, 0);
	ASSERT_EQ(writer.freezes(), 1u);
	std::vector<u64> frozen = writer.frozen_generations();
	ASSERT_EQ(frozen.size(), BLOCKS);
	worker wk(w, snap.cs);

	auto check_pass = [&](ksim::process *p, unsigned seed) {
		return check_blocks(p, snap.node(), frozen, seed);
	};

	u64 before = writer.writes();
	ksim::thread other = w.user_thread([&] { EXPECT_EQ(check_pass(w.user, 2), 0); });
	EXPECT_EQ(check_pass(w.agent, 1), 0);
	other.join();
	EXPECT_GT(writer.writes(), before);	// the origin kept changing meanwhile
	writer.stop();
	EXPECT_EQ(writer.error(), 0);
	ASSERT_EQ(w.fs->flush(), 0);
	EXPECT_EQ(check_pass(w.agent, 3), 0);
	EXPECT_GT(snap.cs->pos, 0u);
	EXPECT_FALSE(is_error(snap.cs));
	wk.wait_idle();
}

} // namespace
} // namespace dvirt
