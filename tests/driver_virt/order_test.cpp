// Snapshot reads against origin writes of the same chunk: a read that is
// reading the origin holds the write back; a read of a chunk being copied
// waits for the copy.
#include "tests/driver_virt/virt_test.h"
#include "tests/support/driver_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <thread>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/session.h"
#include "kernel/block/bio.h"
#include "kernel/drivers/simdisk.h"

namespace dvirt {
namespace {

long origin_write(vlktest::world &w, const void *buf, size_t len, u64 pos)
{
	return node_io(w.user, "/dev/sda1", (void *)buf, len, pos, true);
}

int ic_count(snapshot &s, sector_t chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&s.cs->if_lock, flags);
	struct if_chunk *ic = get_if_chunk(&s.cs->if_table, chunk);
	int n = ic ? atomic_read(&ic->count) : 0;
	spin_unlock_irqrestore(&s.cs->if_lock, flags);
	return n;
}

// The read registered first; the origin write copies the chunk, then waits
// until the read is done before its data reaches the disk.
TEST_F(Virt, OriginWriteWaitsForSnapshotRead)
{
	std::vector<unsigned char> got(4096), data(4096, 0x99);
	std::atomic<int> registered_at_write{-2};
	w.disk->log_bios(true);
	w.disk->set_bio_hook([&](const ksim::simdisk_bio_record &r) {
		if (r.rw == WRITE)
			registered_at_write = (int)snap->reads(7);
	});
	w.disk->pause();
	ksim::thread reader = w.user_thread([&] { EXPECT_EQ(user_read(got.data(), 4096, 7 * CHUNK + 4096), 4096); });
	w.disk->wait_queued(1);
	ASSERT_EQ(snap->reads(7), 1);
	ksim::thread writer = w.user_thread([&] { EXPECT_EQ(origin_write(w, data.data(), 4096, 7 * CHUNK + 4096), 4096); });
	w.disk->wait_queued(2);		// the copy's read of chunk 7
	w.disk->resume();
	reader.join();
	writer.join();
	w.disk->set_bio_hook(nullptr);

	EXPECT_TRUE(got == pattern(7 * CHUNK + 4096, 4096));
	EXPECT_EQ(registered_at_write.load(), -1);	// the read had completed
	EXPECT_TRUE(snap->copied(7));
	EXPECT_TRUE(snap->no_registrations());
	EXPECT_TRUE(origin(7 * CHUNK + 4096, 4096) == data);
	std::vector<ksim::simdisk_bio_record> log = w.disk->bio_log();
	ASSERT_EQ(log.size(), 3u);
	EXPECT_EQ(log[0].rw, READ);
	EXPECT_EQ(log[0].sector, PART_START + 7 * 128 + 8);
	EXPECT_EQ(log[1].rw, READ);
	EXPECT_EQ(log[1].sector, PART_START + 7 * 128);
	EXPECT_EQ(log[2].rw, WRITE);
	// the snapshot keeps the old bytes
	ASSERT_EQ(user_read(got.data(), 4096, 7 * CHUNK + 4096), 4096);
	EXPECT_TRUE(got == pattern(7 * CHUNK + 4096, 4096));
}

// Origin writes counted on the read registration of chunk, -1 when none.
long waiting_writes(snapshot &s, sector_t chunk)
{
	unsigned long flags;
	spin_lock_irqsave(&s.cs->write_list_lock, flags);
	struct rb_wl *r = rb_serach_wl(&s.cs->write_locks, chunk);
	long n = r ? (long)r->writes : -1;
	spin_unlock_irqrestore(&s.cs->write_list_lock, flags);
	return n;
}

// A snapshot read held on its way to the origin (the disk takes it late, as
// one that reorders requests may) while writes to its chunk come before the
// chunk is preserved, while it is in flight, and after the worker wrote it
// out and its in-flight record went: none of them reaches the disk before
// the read has its bytes, which are the snapshot's.
TEST_F(Virt, ReadHeldAtTheOriginHoldsEveryWriteOfItsChunk)
{
	constexpr sector_t X = 6;
	const sector_t read_sector = PART_START + X * 128 + 8;
	std::mutex m;
	std::condition_variable cv;
	bool held = false, release = false;
	w.disk->set_bio_hook([&](const ksim::simdisk_bio_record &r) {
		if (r.rw != READ || r.sector != read_sector || r.size != 4096)
			return;
		std::unique_lock<std::mutex> l(m);
		held = true;
		cv.notify_all();
		cv.wait(l, [&] { return release; });
	});
	auto let_go = [&] {
		std::lock_guard<std::mutex> l(m);
		release = true;
		cv.notify_all();
	};
	std::vector<unsigned char> got(4096);
	std::vector<ksim::thread> writers;
	writers.reserve(3);
	ksim::thread reader = w.agent_thread([&] { EXPECT_EQ(agent_read(got.data(), 4096, X * CHUNK + 4096), 4096); });
	// whatever fails below, the held read goes on before the threads are joined
	struct guard {
		std::function<void()> fn;
		~guard() { fn(); }
	} releaser{let_go};
	{
		std::unique_lock<std::mutex> l(m);
		cv.wait(l, [&] { return held; });
	}
	ASSERT_EQ(snap->reads(X), 1);

	std::vector<std::vector<unsigned char>> data;
	for (unsigned char fill : {0x11, 0x22, 0x33})
		data.emplace_back(4096, fill);
	std::atomic<int> passed{0};
	auto write = [&](int i) {
		writers.push_back(w.user_thread([&, i] {
			EXPECT_EQ(origin_write(w, data[i].data(), 4096, X * CHUNK + 4096), 4096);
			passed++;
		}));
		// counted on the registration, or through without waiting: the fault
		while (waiting_writes(*snap, X) < i + 1 && !passed)
			std::this_thread::yield();
		ASSERT_EQ(passed.load(), 0) << "write " << i << " did not wait for the read";
	};
	write(0);		// copies the chunk, then waits for the read
	while (!snap->copied(X))
		std::this_thread::yield();
	ASSERT_NE(snap->in_flight(X), nullptr);
	write(1);		// the chunk in flight
	start_worker();
	wk->wait_idle();
	// write 1 counted on the read before it let go of the in-flight chunk
	ASSERT_TRUE(dsess::wait_until([&] { return snap->in_flight(X) == nullptr; }))
		<< "only the preserved chunk is left";
	write(2);		// preserved and out of flight
	EXPECT_TRUE(origin(X * CHUNK, CHUNK) == pattern(X * CHUNK, CHUNK)) << "no write reached the disk";

	let_go();
	reader.join();
	for (auto &t : writers)
		t.join();
	w.disk->set_bio_hook(nullptr);
	EXPECT_TRUE(got == pattern(X * CHUNK + 4096, 4096));
	EXPECT_TRUE(snap->no_registrations());
	std::vector<unsigned char> now = origin(X * CHUNK + 4096, 4096);
	EXPECT_TRUE(now == data[0] || now == data[1] || now == data[2]);
	ASSERT_EQ(agent_read(got.data(), 4096, X * CHUNK + 4096), 4096);
	EXPECT_TRUE(got == pattern(X * CHUNK + 4096, 4096));
	EXPECT_FALSE(is_error(snap->cs));
}

// A read on its way to the origin when its session fails or begins to stop:
// writes no longer wait for it and reach the disk first, so it fails rather
// than hand out their bytes.
TEST_F(Virt, ReadHeldAtTheOriginFailsWhenItsSessionDoesMeanwhile)
{
	for (bool stopping : {false, true}) {
		SCOPED_TRACE(stopping ? "stopping" : "failed");
		const sector_t X = stopping ? 9 : 8;
		std::mutex m;
		std::condition_variable cv;
		bool held = false, release = false;
		w.disk->set_bio_hook([&](const ksim::simdisk_bio_record &r) {
			if (r.rw != READ || r.sector != PART_START + X * 128 || r.size != 4096)
				return;
			std::unique_lock<std::mutex> l(m);
			held = true;
			cv.notify_all();
			cv.wait(l, [&] { return release; });
		});
		std::vector<unsigned char> got(4096, 0xee), data(4096, 0x5c);
		long res = 1;
		ksim::thread reader = w.agent_thread([&] { res = agent_read(got.data(), 4096, X * CHUNK); });
		{
			std::unique_lock<std::mutex> l(m);
			cv.wait(l, [&] { return held; });
		}
		if (stopping)
			atomic_set(&snap->cs->sd, 1);
		else
			invalidate_session(snap->cs, "NO COPY");
		EXPECT_EQ(origin_write(w, data.data(), 4096, X * CHUNK), 4096) << "not held for the read";
		{
			std::lock_guard<std::mutex> l(m);
			release = true;
			cv.notify_all();
		}
		reader.join();
		w.disk->set_bio_hook(nullptr);
		EXPECT_EQ(res, -EIO);
		EXPECT_TRUE(snap->no_registrations());
		EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 0u; }));
		atomic_set(&snap->cs->sd, 0);
		atomic_set(&snap->cs->error, 0);
		memset(snap->cs->errorMsg, 0, SESSION_ERROR_SIZE);
	}
}

// A read of a chunk that an origin write is copying waits for the copy and
// returns the copied bytes from memory, without reading the origin.
TEST_F(Virt, ReadWaitsForCopyInFlight)
{
	std::vector<unsigned char> got(4096), data(4096, 0x31);
	w.disk->log_bios(true);
	w.disk->pause();
	ksim::thread writer = w.user_thread([&] { EXPECT_EQ(origin_write(w, data.data(), 4096, 3 * CHUNK), 4096); });
	w.disk->wait_queued(1);		// the copy's read
	ASSERT_EQ(ic_count(*snap, 3), 1);
	ksim::thread reader = w.user_thread([&] { EXPECT_EQ(user_read(got.data(), 4096, 3 * CHUNK + 8192), 4096); });
	while (ic_count(*snap, 3) < 2)	// the reader holds the record
		std::this_thread::yield();
	// the copying writer and the waiting reader each hold the session: a
	// stop now would wait for both
	EXPECT_EQ(get_users(snap->cs), 2u);
	w.disk->resume();
	writer.join();
	reader.join();

	EXPECT_TRUE(got == pattern(3 * CHUNK + 8192, 4096));
	EXPECT_TRUE(origin(3 * CHUNK, 4096) == data);
	std::vector<ksim::simdisk_bio_record> log = w.disk->bio_log();
	ASSERT_EQ(log.size(), 2u);	// the copy's read and the write only
	EXPECT_EQ(log[0].sector, PART_START + 3 * 128);
	EXPECT_EQ(log[0].size, CHUNK);
	EXPECT_EQ(log[1].rw, WRITE);
	// and the rest of the chunk, also after the worker wrote it out
	start_worker();
	wk->wait_idle();
	std::vector<unsigned char> all(CHUNK);
	ASSERT_EQ(agent_read(all.data(), CHUNK, 3 * CHUNK), (long)CHUNK);
	EXPECT_TRUE(all == pattern(3 * CHUNK, CHUNK));
}

// A snapshot write to a chunk an origin write copies lands in the copy.
TEST_F(Virt, SnapshotWriteIntoCopyInFlight)
{
	std::vector<unsigned char> got(4096), data(4096, 0x31), mine(4096, 0x64);
	ASSERT_EQ(origin_write(w, data.data(), 4096, 13 * CHUNK), 4096);
	ASSERT_NE(snap->in_flight(13), nullptr);
	ASSERT_EQ(user_write(mine.data(), 4096, 13 * CHUNK + 4096), 4096);
	start_worker();
	wk->wait_idle();
	ASSERT_EQ(snap->in_flight(13), nullptr);
	ASSERT_EQ(agent_read(got.data(), 4096, 13 * CHUNK + 4096), 4096);
	EXPECT_TRUE(got == mine);
	ASSERT_EQ(agent_read(got.data(), 4096, 13 * CHUNK), 4096);
	EXPECT_TRUE(got == pattern(13 * CHUNK, 4096));
	EXPECT_TRUE(origin(13 * CHUNK + 4096, 4096) == pattern(13 * CHUNK + 4096, 4096));
}

} // namespace
} // namespace dvirt
