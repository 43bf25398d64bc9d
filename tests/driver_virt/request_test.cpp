// The request path of the snapshot devices: direction, split at a chunk
// boundary, failed sessions, the page cache, read registrations.
#include "tests/driver_virt/virt_test.h"
#include "tests/support/driver_fixture.h"

#include <cerrno>
#include <atomic>
#include <cstring>
#include <thread>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/session.h"
#include "kernel/block/bio.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/mm/fault.h"

#include <functional>

namespace dvirt {
namespace {

// Direct bios: what each one copied and where its bytes went.
struct direct_row {
	const char *name;
	u64 pos;		// byte position on the snapshot device
	unsigned int len;	// per vector
	unsigned long rw;
	int vecs;
	int error;		// completion
	std::vector<sector_t> copied, not_copied;
};

class DirectBio : public Virt, public ::testing::WithParamInterface<direct_row> {};

TEST_P(DirectBio, Pieces)
{
	const direct_row &r = GetParam();
	direct_bio d(snap->id, r.pos / 512, r.len, r.rw, r.vecs);
	for (int v = 0; v < r.vecs; v++)
		memset(d.data(v), 0xa5 + v, r.len);
	size_t from = ksim::klog::size();

	ksim::run_as(w.user, [&] { d.submit(); });
	EXPECT_EQ(d.wait(), r.error) << r.name;
	EXPECT_EQ(d.ends, 1) << r.name;
	for (sector_t c : r.copied)
		EXPECT_TRUE(snap->copied(c)) << r.name << ": chunk " << c;
	for (sector_t c : r.not_copied)
		EXPECT_FALSE(snap->copied(c)) << r.name << ": chunk " << c;
	EXPECT_EQ(snap->cs->pos, r.copied.size()) << r.name;
	EXPECT_EQ(ksim::klog::find("bio larger than page, this is bad.", from) >= 0, r.vecs > 1) << r.name;

	// the snapshot shows the write over the snapshot-time bytes, the origin is untouched
	u64 first = r.pos / CHUNK * CHUNK;
	size_t span = 2 * CHUNK;
	std::vector<unsigned char> want = pattern(first, span);
	if (r.error == 0)
		for (int v = 0; v < r.vecs; v++)
			memset(want.data() + (r.pos - first) + v * r.len, 0xa5 + v, r.len);
	std::vector<unsigned char> got(span);
	ASSERT_EQ(user_read(got.data(), span, first), (long)span) << r.name;
	EXPECT_TRUE(got == want) << r.name;
	EXPECT_TRUE(origin(first, span) == pattern(first, span)) << r.name;
}

INSTANTIATE_TEST_SUITE_P(
	Table, DirectBio,
	::testing::Values(
		direct_row{"crossing", 3 * CHUNK - 2048, 4096, WRITE, 1, 0, {2, 3}, {}},
		direct_row{"ending_at_boundary", 3 * CHUNK - 4096, 4096, WRITE, 1, 0, {2}, {3}},
		direct_row{"starting_at_boundary", 3 * CHUNK, 4096, WRITE, 1, 0, {3}, {2, 4}},
		direct_row{"small_crossing", 5 * CHUNK - 512, 1024, WRITE, 1, 0, {4, 5}, {}},
		// the data bit decides: its pages hold data to be written
		direct_row{"write_with_readahead", 6 * CHUNK + 512, 4096, WRITE | READA, 1, 0, {6}, {}},
		// two pages within one chunk are served whole
		direct_row{"two_pages_in_chunk", 8 * CHUNK, 4096, WRITE, 2, 0, {8}, {}},
		// two pages across a boundary: refused, nothing done
		direct_row{"two_pages_crossing", 10 * CHUNK - 4096, 4096, WRITE, 2, -EIO, {}, {9, 10}}),
	[](const ::testing::TestParamInfo<direct_row> &i) { return std::string(i.param.name); });

// A read across a boundary: two pieces, each read from the origin under
// a registration of its own, both gone afterwards.
TEST_F(Virt, ReadAcrossBoundary)
{
	std::vector<unsigned char> got(4096);
	ASSERT_EQ(user_read(got.data(), got.size(), 7 * CHUNK - 2048), 4096);
	EXPECT_TRUE(got == pattern(7 * CHUNK - 2048, 4096));
	EXPECT_TRUE(snap->no_registrations());
	EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 0u; }));
	EXPECT_EQ(snap->cs->pos, 0u);
}

// Reads of a never-copied chunk register on one rb_wl while they read the
// origin; the record leaves write_locks with the last of them.
TEST_F(Virt, ReadRegistrationCounts)
{
	std::vector<unsigned char> a(4096), b(4096);
	w.disk->pause();
	ksim::thread ta = w.user_thread([&] { EXPECT_EQ(user_read(a.data(), 4096, 7 * CHUNK), 4096); });
	w.disk->wait_queued(1);
	EXPECT_EQ(snap->reads(7), 1);
	ksim::thread tb = w.user_thread([&] { EXPECT_EQ(user_read(b.data(), 4096, 7 * CHUNK + 8192), 4096); });
	w.disk->wait_queued(2);
	EXPECT_EQ(snap->reads(7), 2);
	// each redirected read holds the session; the submitters' own holds
	// end as soon as their requests have gone to the origin
	EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 2u; }));
	w.disk->resume();
	ta.join();
	tb.join();
	EXPECT_EQ(snap->reads(7), -1);
	EXPECT_TRUE(snap->no_registrations());
	EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 0u; }));
	EXPECT_TRUE(a == pattern(7 * CHUNK, 4096));
	EXPECT_TRUE(b == pattern(7 * CHUNK + 8192, 4096));
}

// A failed origin read reaches the reader as a failure, and lets go of
// its registration.
TEST_F(Virt, FailedOriginReadIsReported)
{
	w.disk->inject_error(PART_START + 9 * 128, 128, READ);
	std::vector<unsigned char> got(4096);
	EXPECT_EQ(user_read(got.data(), 4096, 9 * CHUNK), -EIO);
	EXPECT_EQ(agent_read(got.data(), 4096, 9 * CHUNK), -EIO);
	EXPECT_TRUE(snap->no_registrations());
	// the completion lets go of the session just after it woke the reader
	EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 0u; }));
	EXPECT_FALSE(is_error(snap->cs));
	w.disk->clear_errors();
	ASSERT_EQ(user_read(got.data(), 4096, 9 * CHUNK), 4096);
	EXPECT_TRUE(got == pattern(9 * CHUNK, 4096));
}

// After the session failed every read and write of its device fails, the
// agent's and an ordinary process's alike, in every state a chunk can be
// in; nothing reaches the origin and the reason stays readable.
TEST_F(Virt, FailedSessionFailsEveryRequest)
{
	std::vector<unsigned char> data(4096, 0x5a), got(4096, 0xee);
	// chunk 2 preserved and written out, chunk 3 preserved and in memory
	ASSERT_EQ(node_io(w.user, "/dev/sda1", data.data(), 4096, 2 * CHUNK, true), 4096);
	start_worker();
	wk->wait_idle();
	wk.reset();
	ASSERT_EQ(node_io(w.user, "/dev/sda1", data.data(), 4096, 3 * CHUNK, true), 4096);
	ASSERT_TRUE(snap->copied(2) && snap->copied(3));
	invalidate_session(snap->cs, "NO COPY");
	const unsigned long long pos = snap->cs->pos;

	for (u64 at : {40 * 512ULL, 2 * CHUNK + 8192, 3 * CHUNK + 4096, 11 * CHUNK, 12 * CHUNK - 2048}) {
		SCOPED_TRACE(at);
		EXPECT_EQ(user_write(data.data(), 4096, at), -EIO);
		EXPECT_EQ(user_read(got.data(), 4096, at), -EIO);
		EXPECT_EQ(agent_write(data.data(), 4096, at), -EIO);
		EXPECT_EQ(agent_read(got.data(), 4096, at), -EIO);
	}
	EXPECT_EQ(got, std::vector<unsigned char>(4096, 0xee)) << "no bytes handed out";
	EXPECT_TRUE(origin(40 * 512, 4096) == pattern(40 * 512, 4096));
	EXPECT_TRUE(origin(11 * CHUNK, CHUNK) == pattern(11 * CHUNK, CHUNK));
	EXPECT_EQ(snap->cs->pos, pos) << "nothing more was copied";
	EXPECT_EQ(snap->cs->spc->size, 0);
	EXPECT_TRUE(snap->no_registrations());
	EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 0u; }));
	EXPECT_STREQ(snap->cs->errorMsg, "NO COPY");
}

// The session fails while a request waits to be prepared, after it found the
// session sound: the request fails, whatever the chunk's state, and hands
// out nothing of the origin, which is no longer preserved.
struct midway_row {
	const char *name;
	sector_t chunk;
	bool preserve_first;	// an origin write made the chunk preserved and in memory
	unsigned long rw;
};

TEST_F(Virt, SessionFailingBeforePreparationFailsTheRequest)
{
	const midway_row rows[] = {
		{"read of a never-copied chunk", 20, false, READ},
		{"read of a chunk in memory", 21, true, READ},
		{"write of a never-copied chunk", 22, false, WRITE},
		{"write of a chunk in memory", 23, true, WRITE},
	};
	std::vector<unsigned char> newer(4096, 0x77);
	for (const midway_row &r : rows) {
		if (r.preserve_first) {
			ASSERT_EQ(node_io(w.user, "/dev/sda1", newer.data(), 4096, r.chunk * CHUNK + 8192, true), 4096);
		}
	}
	for (const midway_row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<unsigned char> mine(4096, 0x42);
		direct_bio d(snap->id, r.chunk * 128 + 8, 4096, r.rw);
		memcpy(d.data(), mine.data(), 4096);
		std::atomic<struct task_struct *> task{nullptr};
		down(&session_work_lock);
		ksim::thread t = w.agent_thread([&] {
			task = current;
			d.submit();
		});
		while (!task.load() || __atomic_load_n(&task.load()->state, __ATOMIC_SEQ_CST) != TASK_UNINTERRUPTIBLE)
			std::this_thread::yield();
		invalidate_session(snap->cs, "NO COPY");
		// no longer preserved: this reaches the origin at once
		ASSERT_EQ(node_io(w.user, "/dev/sda1", newer.data(), 4096, r.chunk * CHUNK + 4096, true), 4096);
		up(&session_work_lock);
		t.join();
		EXPECT_EQ(d.wait(), -EIO);
		if (r.rw == READ) {
			EXPECT_TRUE(std::vector<unsigned char>(d.data(), d.data() + 4096) == mine) << "nothing handed out";
		}
		EXPECT_TRUE(snap->no_registrations());
		EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 0u; }));
		// sound again for the next row
		atomic_set(&snap->cs->error, 0);
		memset(snap->cs->errorMsg, 0, SESSION_ERROR_SIZE);
	}
}

// A full cache hands its least recently used entry to a new sector; reads
// of uncached sectors are left to the rest of the request path.
TEST_F(Virt, PageCacheReusesLeastRecentlyUsed)
{
	struct cow_session *cs = snap->cs;
	direct_bio d(snap->id, 0, 4096, WRITE);
	auto io = [&](sector_t sector, int rw, unsigned char fill) {
		d.bio->bi_sector = sector;
		if (rw)
			memset(d.data(), fill, 4096);
		return cached_io(cs, d.bio, rw);
	};

	for (int i = 0; i < SPC_MAX_PAGES; i++)
		ASSERT_EQ(io((sector_t)i * 8, 1, (unsigned char)i), 1);
	EXPECT_EQ(cs->spc->size, SPC_MAX_PAGES);
	// sector 8 becomes most recently used: sector 0 is now the oldest
	ASSERT_EQ(io(8, 0, 0), 1);
	EXPECT_EQ(d.data()[100], 1);

	ASSERT_EQ(io(50000, 1, 0xee), 1);
	EXPECT_EQ(cs->spc->size, SPC_MAX_PAGES);
	EXPECT_EQ(io(0, 0, 0), 0);		// its entry went to the new sector
	ASSERT_EQ(io(50000, 0, 0), 1);
	EXPECT_EQ(d.data()[4095], 0xee);
	ASSERT_EQ(io(16, 0, 0), 1);
	EXPECT_EQ(d.data()[0], 2);
	EXPECT_EQ(io(200000, 0, 0), 0);	// not cached, cache full

	// the device itself never serves a failed session, cached or not
	invalidate_session(cs, "NO COPY");
	std::vector<unsigned char> got(4096);
	EXPECT_EQ(user_read(got.data(), 4096, 0), -EIO);
	EXPECT_EQ(user_read(got.data(), 4096, 50000 * 512ULL), -EIO);
}

// A short write leaves the rest of a new entry zeroed, never old memory.
TEST_F(Virt, PageCacheShortWriteThenLongRead)
{
	direct_bio wr(snap->id, 64, 512, WRITE), rd(snap->id, 64, 4096, READ);
	memset(wr.data(), 0x33, 512);
	memset(rd.data(), 0xff, 4096);
	ASSERT_EQ(cached_io(snap->cs, wr.bio, 1), 1);
	ASSERT_EQ(cached_io(snap->cs, rd.bio, 0), 1);
	EXPECT_EQ(rd.data()[511], 0x33);
	EXPECT_EQ(rd.data()[512], 0);
	EXPECT_EQ(rd.data()[4095], 0);
}

// Bios the cache does not take: larger than a page, several vectors.
TEST_F(Virt, PageCacheRefusesLargeBios)
{
	direct_bio two(snap->id, 0, 4096, WRITE, 2);
	EXPECT_EQ(cached_io(snap->cs, two.bio, 1), 0);
	EXPECT_EQ(snap->cs->spc->size, 0);
}

// No replica behind the device: EIO for everyone, the end-of-device mark
// for the agent.
TEST_F(Virt, NoReplica)
{
	direct_bio a(200, 0, 4096, READ), u(200, 0, 4096, WRITE);
	size_t from = ksim::klog::size();
	ksim::run_as(w.agent, [&] { a.submit_to(snap->id); });
	EXPECT_EQ(a.wait(), -EIO);
	EXPECT_TRUE(bio_flagged(a.bio, BIO_EOF));
	ksim::run_as(w.user, [&] { u.submit_to(snap->id); });
	EXPECT_EQ(u.wait(), -EIO);
	EXPECT_FALSE(bio_flagged(u.bio, BIO_EOF));
	EXPECT_EQ(ksim::klog::count("IO on virtual device without clone!"), 2u);
	EXPECT_GE(ksim::klog::find("IO on virtual device without clone!", from), 0);
	EXPECT_EQ(snap->cs->pos, 0u);
}

} // namespace
} // namespace dvirt

namespace dvirt {
namespace {

// Allocations of the preparation and the origin route that fail: the piece
// fails with EIO, for everyone, nothing is left registered or held.
struct prep_fault_row {
	const char *name;
	std::function<int()> fail;	// installs the fault rule
	bool write;
	const char *log;		// expected line, or null
	const char *reason;		// session's reason afterwards, or null
};

class PrepFault : public Virt, public ::testing::WithParamInterface<prep_fault_row> {};

static bool module_noio(const ksim::alloc_site &s, size_t size)
{
	return s.owner && s.kind == ksim::FAULT_KMALLOC && s.size == size && (s.gfp & ~__GFP_ZERO) == GFP_NOIO;
}

TEST_P(PrepFault, PieceFails)
{
	const prep_fault_row &r = GetParam();
	std::vector<unsigned char> buf(4096, 0x3c);
	r.fail();
	long got = r.write ? agent_write(buf.data(), 4096, 14 * CHUNK) : agent_read(buf.data(), 4096, 14 * CHUNK);
	EXPECT_EQ(got, -EIO) << r.name;
	// an ordinary process is not told it went through
	got = r.write ? user_write(buf.data(), 4096, 14 * CHUNK) : user_read(buf.data(), 4096, 14 * CHUNK);
	EXPECT_EQ(got, -EIO) << r.name;
	ksim::fault_clear();
	if (r.log) {
		EXPECT_TRUE(ksim::klog::contains(r.log)) << r.name;
	}
	if (r.reason) {
		EXPECT_STREQ(snap->cs->errorMsg, r.reason) << r.name;
	} else {
		EXPECT_FALSE(is_error(snap->cs)) << r.name;
	}
	EXPECT_TRUE(snap->no_registrations()) << r.name;
	EXPECT_EQ(snap->in_flight(14), nullptr) << r.name;
	EXPECT_FALSE(snap->copied(14)) << r.name;
	EXPECT_TRUE(dsess::wait_until([&] { return get_users(snap->cs) == 0u; })) << r.name;
	EXPECT_TRUE(origin(14 * CHUNK, CHUNK) == pattern(14 * CHUNK, CHUNK)) << r.name;
}

INSTANTIATE_TEST_SUITE_P(
	Table, PrepFault,
	::testing::Values(
		prep_fault_row{"no_read_registration",
			       [] { return ksim::fail_when([](const ksim::alloc_site &s) { return module_noio(s, sizeof(struct rb_wl)); }); },
			       false, "could not allocate new rbl for chunk: 14.", nullptr},
		prep_fault_row{"no_saved_info", [] { return ksim::fail_cache("mox_saved_cache"); }, false, nullptr,
			       "OUT OF MEMORY"},
		prep_fault_row{"no_in_flight_record",
			       [] { return ksim::fail_when([](const ksim::alloc_site &s) { return module_noio(s, sizeof(struct if_chunk)); }); },
			       true, "could not allocate new ic for chunk: 14.", nullptr}),
	[](const ::testing::TestParamInfo<prep_fault_row> &i) { return std::string(i.param.name); });

} // namespace
} // namespace dvirt
