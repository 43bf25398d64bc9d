// Origin disks with snapshot sessions hooked in front of them, built the way
// session start builds them, without workers: preserved chunks stay queued
// on the sessions' worker queues, where the tests read them.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/session.h"
#include "kernel/block/bio.h"
#include "kernel/types.h"
#include "tests/support/world.h"

namespace cowpath {

// sda: 131072 sectors; sda1 [2048, 63488) holds simfs; sda2 [63488, 131008)
// ends half-way into a chunk and 64 sectors before the disk does.
constexpr sector_t SDA1_START = 2048, SDA1_SECTORS = 61440;
constexpr sector_t SDA2_START = 63488, SDA2_SECTORS = 67520;
constexpr sector_t DISK_SECTORS = 131072;
constexpr unsigned CHUNK = 65536;
constexpr unsigned CHUNK_SECTORS = 128;

vlktest::world_options world_opts();

// What a disk byte held before the tests wrote anything: derived from its
// position, never zero in a whole page.
unsigned char old_byte(u64 disk_pos);
std::vector<unsigned char> old_bytes(u64 disk_pos, size_t len);

// One synchronous bio of len bytes (whole sectors) at sector of bdev; data
// is written from or read into buf. rw: READ, WRITE or READA. Returns the
// completion error.
int do_bio(struct block_device *bdev, int rw, sector_t sector, void *buf, unsigned len);
// A bio that is not submitted: len bytes of fresh pages at sector of bdev.
struct bio *make_bio(struct block_device *bdev, int rw, sector_t sector, unsigned len);
void free_bio(struct bio *bio);

// A request of another thread, whose task can be watched while it sleeps.
struct request_thread {
	std::atomic<struct task_struct *> task{nullptr};
	std::atomic<bool> done{false};
	std::atomic<int> err{1};
	ksim::thread th;
	// Starts do_bio on a new thread of proc.
	void start(ksim::process *proc, struct block_device *bdev, int rw, sector_t sector,
		   unsigned len, unsigned char fill);
	// True once the thread sleeps uninterruptibly (or has finished).
	bool asleep() const;
	void join();
};

class CowPath : public ::testing::Test {
protected:
	std::unique_ptr<vlktest::world> w;
	struct block_device *bd[3] = {};	// sda, sda1, sda2, held open
	std::vector<struct cow_session *> sessions;
	make_request_fn *disk_mrf = nullptr;	// the queue's own function

	void SetUp() override;
	void TearDown() override;
	// The world a suite runs in; world_opts() unless overridden.
	virtual vlktest::world_options options() { return world_opts(); }

	// A started session on partition partno (0: the whole disk), hooked
	// with cow_request. tracked: with a change-tracking session.
	struct cow_session *add_session(int partno, bool tracked = false);
	// A session that is registered but has no hook record at all.
	struct cow_session *add_unhooked_session(int partno);
	void release_session(struct cow_session *cs);

	// Chunks queued for the cow file, in queue order.
	std::vector<struct if_chunk *> queued(struct cow_session *cs);
	// The 65536 bytes held by a queued chunk's transfers.
	static std::vector<unsigned char> chunk_data(struct if_chunk *ic);
	// Fails every queued chunk as a session without workers does.
	void drain(struct cow_session *cs);
	// The chunk table entry, or none.
	static struct cow_chunk *preserved(struct cow_session *cs, sector_t chunk);
	static std::string reason(struct cow_session *cs);

	// A chunk copy made directly, as the write path makes it: returns the
	// cow_chunk (entered in the table) or none; the record's gates are open
	// and the caller's reference dropped afterwards.
	struct cow_chunk *copy(struct cow_session *cs, sector_t chunk, struct rb_root *rb = nullptr,
			       struct bio *merge = nullptr, unsigned int *copied = nullptr);

	// Reads of the bio log that reached the disk, as (sector, size).
	std::vector<std::pair<sector_t, unsigned>> disk_reads();
	std::vector<std::pair<sector_t, unsigned>> disk_writes();
};

} // namespace cowpath
