// Serving pieces: copy-and-merge of never-copied chunks, the in-flight
// pages, the cow file through a worker, and a failed copy.
#include "tests/driver_virt/virt_test.h"
#include "tests/support/driver_fixture.h"

#include <cerrno>
#include <cstring>

#include "backupdriver/chunk.h"
#include "backupdriver/session.h"
#include "kernel/block/bio.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/hostfile.h"
#include "kernel/mm/fault.h"
#include "kernel/printk/printk.h"

namespace dvirt {
namespace {

// 4 KiB into a never-copied chunk: the whole chunk is read once, the write
// lands in the copy, the rest of the chunk keeps its snapshot-time bytes.
TEST_F(Virt, WriteToNeverCopiedChunk)
{
	std::vector<unsigned char> data(4096, 0x77);
	w.disk->log_bios(true);
	ASSERT_EQ(user_write(data.data(), 4096, 4 * CHUNK + 8192), 4096);
	std::vector<ksim::simdisk_bio_record> log = w.disk->bio_log();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].rw, READ);
	EXPECT_EQ(log[0].sector, PART_START + 4 * 128);
	EXPECT_EQ(log[0].size, CHUNK);
	EXPECT_TRUE(snap->copied(4));
	EXPECT_EQ(snap->in_flight(4)->created, IC_CREATED_VIRT);

	std::vector<unsigned char> want = pattern(4 * CHUNK, CHUNK), got(CHUNK);
	memset(want.data() + 8192, 0x77, 4096);
	ASSERT_EQ(user_read(got.data(), CHUNK, 4 * CHUNK), (long)CHUNK);
	EXPECT_TRUE(got == want);
	EXPECT_TRUE(origin(4 * CHUNK, CHUNK) == pattern(4 * CHUNK, CHUNK));
	// in-flight pages served those reads: no further disk I/O
	EXPECT_EQ(w.disk->bio_log().size(), 1u);
}

// Once the worker has written the chunk and its record is gone, pieces go
// to the worker, at the chunk's slot plus the piece's offset.
TEST_F(Virt, CopiedChunkFromCowFile)
{
	start_worker();
	std::vector<unsigned char> data(4096, 0x42), got(4096);
	ASSERT_EQ(user_write(data.data(), 4096, 4 * CHUNK), 4096);
	ASSERT_EQ(user_write(data.data(), 4096, 5 * CHUNK), 4096);
	wk->wait_idle();
	ASSERT_EQ(snap->in_flight(5), nullptr);
	unsigned long flags;
	spin_lock_irqsave(&snap->cs->chunk_lock, flags);
	struct cow_chunk *cc = get_cow_chunk(&snap->cs->chunk_table, 5);
	spin_unlock_irqrestore(&snap->cs->chunk_lock, flags);
	ASSERT_NE(cc, nullptr);
	EXPECT_EQ(cc->thread, 0);
	EXPECT_EQ(cc->new_chunk, 1u);	// second chunk of the worker's file

	ksim::hostfile_io_log_clear();
	ASSERT_EQ(user_read(got.data(), 4096, 5 * CHUNK + 12288), 4096);
	EXPECT_TRUE(got == pattern(5 * CHUNK + 12288, 4096));
	std::vector<ksim::hostfile_io> io = ksim::hostfile_io_log();
	ASSERT_FALSE(io.empty());
	EXPECT_FALSE(io[0].write);
	EXPECT_EQ(io[0].pos, (loff_t)(1 * CHUNK + 12288));

	// a write goes the same way and reads back
	std::vector<unsigned char> more(4096, 0x43);
	ASSERT_EQ(user_write(more.data(), 4096, 5 * CHUNK + 12288), 4096);
	wk->wait_idle();
	ASSERT_EQ(agent_read(got.data(), 4096, 5 * CHUNK + 12288), 4096);
	EXPECT_TRUE(got == more);
	ASSERT_EQ(agent_read(got.data(), 4096, 5 * CHUNK), 4096);
	EXPECT_TRUE(got == data);
	EXPECT_TRUE(origin(5 * CHUNK, CHUNK) == pattern(5 * CHUNK, CHUNK));
	// the worker frees the transfer just after the read it served woke up
	EXPECT_TRUE(dsess::wait_until([&] { return atomic_read(&snap->cs->fc_count) == 0; }));
	EXPECT_FALSE(is_error(snap->cs));
}

// A copy that cannot be made fails the write with EIO, for ordinary
// processes too, and the session keeps the copy's own reason.
TEST_F(Virt, FailedCopyFailsWrite)
{
	ksim::fail_when([](const ksim::alloc_site &s) { return s.kind == ksim::FAULT_BIO && s.owner; });
	std::vector<unsigned char> data(4096, 0x11);
	EXPECT_EQ(user_write(data.data(), 4096, 12 * CHUNK), -EIO);
	EXPECT_TRUE(is_error(snap->cs));
	EXPECT_STREQ(snap->cs->errorMsg, "OUT OF MEMORY");
	EXPECT_FALSE(snap->copied(12));
	EXPECT_EQ(snap->in_flight(12), nullptr);
	EXPECT_TRUE(ksim::klog::contains("could not copy chunk 12."));
	ksim::fault_clear();
	EXPECT_TRUE(origin(12 * CHUNK, CHUNK) == pattern(12 * CHUNK, CHUNK));
}

} // namespace
} // namespace dvirt

namespace dvirt {
namespace {

// An in-flight record that outlives the worker's write (someone still holds
// it): its pages are gone, so pieces go to the cow file instead.
TEST_F(Virt, ProcessedRecordSendsPiecesToCowFile)
{
	std::vector<unsigned char> data(4096, 0x21), got(4096);
	ASSERT_EQ(user_write(data.data(), 4096, 6 * CHUNK), 4096);
	// held before any worker runs, so the worker cannot finish with it first
	struct if_chunk *held = get_and_inc_if(snap->cs, 6);
	ASSERT_NE(held, nullptr);
	start_worker();
	wk->wait_idle();
	ASSERT_GT(atomic_read(&held->processed), 0);
	ASSERT_EQ(snap->in_flight(6), held);

	ksim::hostfile_io_log_clear();
	ASSERT_EQ(user_read(got.data(), 4096, 6 * CHUNK + 4096), 4096);
	EXPECT_TRUE(got == pattern(6 * CHUNK + 4096, 4096));
	std::vector<ksim::hostfile_io> io = ksim::hostfile_io_log();
	ASSERT_FALSE(io.empty());
	EXPECT_FALSE(io[0].write);
	EXPECT_EQ(io[0].pos, (loff_t)(held->cc->new_chunk * CHUNK + 4096));
	ASSERT_EQ(user_read(got.data(), 4096, 6 * CHUNK), 4096);
	EXPECT_TRUE(got == data);
	EXPECT_EQ(atomic_read(&held->count), 1);	// the readers let go of it
	put_and_dec_if(snap->cs, held);
	EXPECT_EQ(snap->in_flight(6), nullptr);
}

} // namespace
} // namespace dvirt
