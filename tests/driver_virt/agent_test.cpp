// A backup as the agent makes it: StartVK2 on a file system that keeps
// writing, workers inside RunIOThread, the whole snapshot read back through
// vlk<N> by the agent and by an ordinary process, StopVK.
#include "tests/driver_virt/virt_test.h"

#include <climits>

#include "backupdriver/clone.h"
#include "backupdriver/vlkdriver.h"
#include "kernel/fs/simfs/simfs.h"
#include "tests/support/start_helpers.h"

namespace dvirt {
namespace {

constexpr u64 BLOCKS = 1024;	// 4 MiB of sda1: 64 chunks
constexpr int WORKERS = 2;

TEST(AgentBackup, SnapshotOfLiveFileSystem)
{
	vlktest::world w(threaded_world());
	ksim::simfs_writer writer(w.fs, 0, BLOCKS, 2, 8);
	writer.start();
	while (writer.writes() < 2 * BLOCKS)
		std::this_thread::yield();

	auto req = dstart::request(w.dev(1), dstart::MODE_USER_FILE, w.cow_path("snap"));
	ASSERT_EQ(dstart::start(w, req.get()), 0);
	int id = req->id;
	ASSERT_EQ(writer.freezes(), 1u);
	std::vector<u64> frozen = writer.frozen_generations();
	std::string node = "/dev/vlk" + std::to_string(id);

	std::vector<std::unique_ptr<dstart::agent_worker>> workers;
	for (int i = 0; i < WORKERS; i++)
		workers.push_back(dstart::run_io_thread(w, i, id, "worker" + std::to_string(i), CHUNK));
	for (int i = 0; i < WORKERS; i++)
		ASSERT_EQ(dstart::wait_for_worker(w, id), 0);

	u64 before = writer.writes();
	ksim::thread other = w.user_thread([&] { EXPECT_EQ(check_blocks(w.user, node, frozen, 2), 0); });
	EXPECT_EQ(check_blocks(w.agent, node, frozen, 1), 0);
	other.join();
	EXPECT_GT(writer.writes(), before);
	writer.stop();
	EXPECT_EQ(writer.error(), 0);
	ASSERT_EQ(w.fs->flush(), 0);
	EXPECT_EQ(check_blocks(w.agent, node, frozen, 3), 0);
	struct cow_session *cs = dstart::registered_by_id(id);
	ASSERT_NE(cs, nullptr);
	EXPECT_FALSE(is_error(cs)) << cs->errorMsg;

	EXPECT_EQ(dstart::stop(w, id), 0);
	for (auto &wk : workers) {
		wk->th.join();
		EXPECT_EQ(wk->ret.load(), 0);
	}
}

} // namespace
} // namespace dvirt

namespace dvirt {
namespace {

// StopVK while an agent read waits for a copy in flight: the stop waits
// for the read, which still returns the snapshot's bytes.
TEST(AgentBackup, StopWaitsForReadInProgress)
{
	vlktest::world w(threaded_world());
	fill_pattern(w, 8);
	auto req = dstart::request(w.dev(1), dstart::MODE_USER_FILE, w.cow_path("snap"));
	ASSERT_EQ(dstart::start(w, req.get()), 0);
	int id = req->id;
	struct cow_session *cs = dstart::registered_by_id(id);
	ASSERT_NE(cs, nullptr);
	std::string node = "/dev/vlk" + std::to_string(id);
	auto in_flight_refs = [cs] {
		unsigned long flags;
		spin_lock_irqsave(&cs->if_lock, flags);
		struct if_chunk *ic = get_if_chunk(&cs->if_table, 2);
		int n = ic ? atomic_read(&ic->count) : 0;
		spin_unlock_irqrestore(&cs->if_lock, flags);
		return n;
	};

	std::vector<unsigned char> data(4096, 0x71), got(4096);
	w.disk->pause();
	ksim::thread writer = w.user_thread(
		[&] { EXPECT_EQ(node_io(w.user, "/dev/sda1", data.data(), 4096, 2 * CHUNK, true), 4096); });
	w.disk->wait_queued(1);
	ksim::thread reader = w.agent_thread(
		[&] { EXPECT_EQ(node_io(w.agent, node, got.data(), 4096, 2 * CHUNK + 4096, false), 4096); });
	while (in_flight_refs() < 2)
		std::this_thread::yield();
	std::atomic<int> stopped{INT_MIN};
	ksim::thread stopper = w.user_thread([&] { stopped = dstart::stop(w, id); });
	while (get_blkdev_replica(id))	// the stop is under way
		std::this_thread::yield();
	w.disk->resume();
	reader.join();
	writer.join();
	stopper.join();
	EXPECT_EQ(stopped.load(), 0);
	EXPECT_TRUE(got == pattern(2 * CHUNK + 4096, 4096));
	EXPECT_EQ(dstart::registered(), 0);
}

} // namespace
} // namespace dvirt

namespace dvirt {
namespace {

std::vector<change_record_usr_v2> collect(vlktest::world &w)
{
	std::vector<change_record_usr_v2> cru(16);
	struct change_recrod_request_v2 req = {(int)cru.size(), 0, 0, cru.data()};
	EXPECT_EQ(dstart::command(w, VLK_UNBLOCK_CHANGE_RECORDS, &req), 0);
	int n = dstart::command(w, VLK_GET_CHANGED_RECORDS_V2, &req);
	EXPECT_GE(n, 0);
	cru.resize(n > 0 ? n : 0);
	return cru;
}

// Writes to the snapshot device of a tracking session are recorded with
// the snapshot device's numbers and its own sectors; writes after the
// session failed are not.
TEST(AgentBackup, SnapshotWritesAreTracked)
{
	vlktest::world w(threaded_world());
	auto req = dstart::request(w.dev(1), dstart::MODE_USER_FILE | VLK_MODE_CHANGE_TRACKING, w.cow_path("snap"));
	ASSERT_EQ(dstart::start(w, req.get()), 0);
	int id = req->id;
	std::string node = "/dev/vlk" + std::to_string(id);
	collect(w);

	std::vector<unsigned char> data(4096, 0x12);
	ASSERT_EQ(node_io(w.user, node, data.data(), 4096, 500 * 512, true), 4096);
	std::vector<change_record_usr_v2> got = collect(w);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].major, 121u);
	EXPECT_EQ(got[0].minor, (unsigned long long)id);
	EXPECT_EQ(got[0].start_sector, 500u);
	EXPECT_EQ(got[0].num_sectors, 8u);

	invalidate_session(dstart::registered_by_id(id), "NO COPY");
	ASSERT_EQ(node_io(w.user, node, data.data(), 4096, 600 * 512, true), -EIO);
	EXPECT_TRUE(collect(w).empty());
	EXPECT_EQ(dstart::stop(w, id), 0);
}

} // namespace
} // namespace dvirt
