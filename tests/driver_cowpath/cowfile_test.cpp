// The whole road of a write as the agent drives it: a session started
// through the control device, a worker in RunIOThread, origin writes from
// an ordinary process, and the old chunks found in the worker's cow file.
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "kernel/block/bdev.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/mm/page.h"
#include "kernel/time/time.h"
#include "tests/support/start_helpers.h"

namespace {

using namespace dstart;

constexpr u64 kChunk = 65536;
constexpr u64 kSda1 = 2048ull << 9;	// byte position of sda1 on the disk

unsigned char old_byte(u64 pos)
{
	return (unsigned char)((pos >> 9) * 13 + (pos & 511) * 5) % 253 + 1;
}

class CowFile : public vlktest::world_test {};

struct cowfile_case {
	const char *name;
	unsigned max_sectors;	// transfers per chunk: 1, or 2 at 64
};

TEST_F(CowFile, WorkerWritesTheOldChunksIntoItsFileInOrderOfCopy)
{
	const cowfile_case cases[] = {{"one transfer", 1024}, {"two transfers", 64}};
	ksim::set_time_scale(1000);	// the worker's idle wait
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ksim::simdisk_limits lim;
		lim.max_sectors = lim.max_hw_sectors = c.max_sectors;
		w.disk->set_limits(lim);
		std::vector<unsigned char> old(16 * kChunk);
		for (size_t i = 0; i < old.size(); i++)
			old[i] = old_byte(kSda1 + 10 * kChunk + i);
		w.disk->write(kSda1 + 10 * kChunk, old.data(), old.size());

		auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("snap"));
		ASSERT_EQ(start(w, r.get()), 0);
		int id = r->id;
		struct cow_session *cs = registered_by_id(id);
		ASSERT_NE(cs, nullptr);

		auto worker = run_io_thread(w, 1, id, std::string("w0") + c.name, 65536);
		int fd = worker->fd;
		// real time for the arrival: a busy machine may start the thread late
		ksim::set_time_scale(1);
		ASSERT_EQ(wait_for_worker(w, id), 0);
		ksim::set_time_scale(1000);

		struct block_device *bdev = bdget(w.dev(1));
		ASSERT_EQ(ksim::blkdev_get(bdev, nullptr, nullptr), 0);
		std::vector<char> data(kChunk, 0x5e);
		w.as_user([&] {
			// chunk 10 in part; chunk 11 whole; chunk 12 from its last page on
			EXPECT_EQ(ksim::blkdev_transfer(bdev, data.data(), 4096, 10 * kChunk + 8192, true), 4096);
			EXPECT_EQ(ksim::blkdev_transfer(bdev, data.data(), kChunk, 11 * kChunk, true), (ssize_t)kChunk);
			EXPECT_EQ(ksim::blkdev_transfer(bdev, data.data(), 8192, 13 * kChunk - 4096, true), 8192);
		});
		while (atomic_read(&cs->fc_count) != 0)
			std::this_thread::yield();
		EXPECT_EQ(atomic_read(&total_cow_pages), 0) << "the worker let the copy pages go";
		EXPECT_EQ(ksim::zone_page_state_raw(NR_UNSTABLE_NFS), 0);
		EXPECT_FALSE(is_error(cs));

		ASSERT_EQ(stop(w, id), 0);
		worker->th.join();
		EXPECT_EQ(worker->ret.load(), 0);
		ksim::blkdev_put(bdev, nullptr, nullptr);
		bdput(bdev);

		// slots in the order the chunks were queued: 10, 11, 12, 13
		std::vector<unsigned char> file(4 * kChunk);
		ASSERT_EQ(pread(fd, file.data(), file.size(), 0), (ssize_t)file.size());
		for (int slot = 0; slot < 4; slot++)
			EXPECT_EQ(memcmp(&file[slot * kChunk], &old[slot * kChunk], kChunk), 0) << "slot " << slot;
		std::vector<unsigned char> now(kChunk);
		w.disk->read(kSda1 + 11 * kChunk, now.data(), kChunk);
		EXPECT_EQ(now, std::vector<unsigned char>(kChunk, 0x5e));
	}
}

} // namespace
