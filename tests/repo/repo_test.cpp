// The repository over each backend: backups restored byte for byte,
// dedup across devices and backups, concurrent writers, random reads,
// refusals of init and open.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/repo/fixture.h"

namespace repotest {
namespace {

using Repo = RepoTest;

TEST_P(Repo, BackupRestoresByteForByteWithHolesAndAShortLastChunk)
{
	make_repo();
	// 3 MiB and a bit: several packs, a short last chunk.
	std::string dev = device_bytes((48 << 16) + 12345, 1);
	repo::snapshot s = backup("sda1", dev, 1000);
	ASSERT_EQ(s.id.size(), 64u);
	// The size is 48 whole chunks of 64 KiB plus a tail of 12345 bytes, so the tail makes chunk
	// 49.
	EXPECT_EQ(s.chunks.size(), 49u);

	repo::snapshot back;
	repo::status st = r->find_snapshot(s.id.substr(0, 8), "", back);
	ASSERT_TRUE(st) << st.message;
	EXPECT_EQ(back.device, "sda1");
	EXPECT_EQ(back.size, dev.size());
	EXPECT_EQ(back.moment, 1000);
	EXPECT_EQ(back.chunks, s.chunks);

	EXPECT_EQ(restore(s, st), dev);
	EXPECT_TRUE(st) << st.message;

	// Into a file of junk, not sparse: every zero chunk written.
	std::string path = dir + "/junk.img";
	// Junk in place of zeros shows up a skipped zero chunk: its 0x5a bytes would remain and the
	// comparison below would fail.
	write_file(path, std::string(dev.size(), '\x5a'));
	int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
	ASSERT_GE(fd, 0);
	repo::restore_options ro;
	ro.sparse = false;
	uint64_t last = 0;
	ro.progress = [&](uint64_t done, uint64_t total) {
		EXPECT_EQ(total, dev.size());
		// The largest value is kept, so the check on last does not depend on the calls coming in
		// rising order.
		last = std::max(last, done);
		return true;
	};
	repo::restore_stats rs;
	st = repo::restore(*r, back, fd, ro, rs);
	close(fd);
	ASSERT_TRUE(st) << st.message;
	EXPECT_EQ(read_file(path), dev);
	EXPECT_EQ(last, dev.size());
	EXPECT_GT(rs.zero_chunks, 0u);

	// A new file keeps the zero chunks as holes.
	path = dir + "/sparse.img";
	fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	ASSERT_GE(fd, 0);
	ro = {};
	ASSERT_TRUE(repo::restore(*r, back, fd, ro, rs));
	struct stat sb;
	ASSERT_EQ(fstat(fd, &sb), 0);
	close(fd);
	EXPECT_EQ((uint64_t)sb.st_size, dev.size());
	// st_blocks counts units of 512 bytes. With 10 zero chunks, say, the limit is 3158073 - 655360
	// + 65536 = 2568249 bytes. The extra chunk leaves room for block rounding and for a short last
	// chunk that is itself zero but is subtracted at full size.
	EXPECT_LE((uint64_t)sb.st_blocks * 512, dev.size() - rs.zero_chunks * CH + CH);
	EXPECT_EQ(read_file(path), dev);
}

// Packs whose stores lag are held in memory up to the writer's bound, not
// one more: the writer waits for a store to end (each pack put here is let
// through only once as many as fit the bound wait), and the backup still
// restores byte for byte.
struct lagging_storage : repo::storage {
	std::unique_ptr<repo::storage> in;
	// Guards pending, most and draining, which the writer's storing threads and the test both
	// touch.
	std::mutex m;
	std::condition_variable cv;
	// pending counts the pack puts that have entered and not yet ended, most is the highest
	// pending seen, and gate is how many must be pending before one may go on.
	int pending = 0, most = 0, gate;
	bool draining = false;

	lagging_storage(std::unique_ptr<repo::storage> s, int g) : in(std::move(s)), gate(g) {}
	std::string where() const override { return in->where(); }
	repo::status create() override { return in->create(); }
	repo::status put(const std::string &name, const std::string &data) override
	{
		// Packs alone are counted and held back; the other objects a backup puts pass straight
		// through.
		if (name.compare(0, 5, "data/") == 0) {
			std::unique_lock g(m);
			most = std::max(most, ++pending);
			cv.notify_all();
			// With a gate of 3 the first two puts sleep here and the third wakes them. A writer
			// that allowed fewer than 3 at once would hang the test, and one that allowed more
			// would push most past 3.
			cv.wait(g, [&] { return draining || pending >= gate; });
		}
		// The lock ended with the block above, so the real stores can overlap.
		repo::status s = in->put(name, data);
		if (name.compare(0, 5, "data/") == 0) {
			std::lock_guard g(m);
			// No notify is needed: a falling count cannot make the condition of a waiting put
			// true.
			pending--;
		}
		return s;
	}
	repo::status get(const std::string &name, std::string &out) override { return in->get(name, out); }
	repo::status get_range(const std::string &name, uint64_t off, uint64_t len, std::string &out) override
	{
		return in->get_range(name, off, len, out);
	}
	repo::status stat(const std::string &name, repo::object_info &out) override { return in->stat(name, out); }
	repo::status list(const std::string &prefix, std::vector<repo::object_info> &out) override
	{
		return in->list(prefix, out);
	}
	repo::status remove(const std::string &name) override { return in->remove(name); }
};

TEST_P(Repo, PacksWhoseStoresLagStayWithinTheWritersBound)
{
	make_repo(256 << 10);
	// three packs of 256 KiB with room for a chunk and the trailer fit 1 MiB
	const int fit = 3;
	auto lag = std::make_unique<lagging_storage>(store(), fit);
	// The repository takes ownership of the storage below. This plain pointer is valid until lr is
	// reset, so most has to be read before that.
	lagging_storage *l = lag.get();
	repo::status s;
	auto lr = repo::repository::open(std::move(lag), s);
	ASSERT_TRUE(lr) << s.message;
	std::string data = device_bytes(16 << 20, 23);
	repo::snapshot meta;
	meta.device = "sdb1";
	meta.size = data.size();
	meta.moment = 100;
	meta.taken = 101;
	repo::writer_options wo;
	wo.threads = 4;
	wo.pack_bytes = 1 << 20;
	repo::snapshot out;
	{
		// The writer works on *lr, so its scope has to end before lr is reset.
		repo::backup_writer w(*lr, meta, wo);
		for (uint64_t n = 0; n < data.size() / CH; n++)
			ASSERT_TRUE(w.add(n, data.data() + n * CH, CH));
		{
			std::lock_guard g(l->m);
			// This has to come before finish: the last packs may be fewer than the gate, and their
			// puts would then wait forever. Setting it under the mutex keeps a put that is about
			// to sleep from missing the change.
			l->draining = true;
			l->cv.notify_all();
		}
		s = w.finish(out);
		ASSERT_TRUE(s) << s.message;
		EXPECT_GT(w.stats().packs, 8u);
	}
	// Equality checks both sides: the writer used the whole bound and did not go over it.
	EXPECT_EQ(l->most, fit);
	lr.reset();
	// r was opened before lr wrote these packs, so it is opened again to restore from what is now
	// stored.
	reopen();
	EXPECT_TRUE(restore(out, s) == data) << s.message;
}

TEST_P(Repo, AStoppedRestoreSaysInterrupted)
{
	make_repo();
	std::string dev = device_bytes(40 << 16, 2);
	repo::snapshot s = backup("sda1", dev, 1000);
	int fd = open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
	repo::restore_options ro;
	// Writes of one chunk split the 40-chunk device finely, so the callback's false arrives with
	// most of the restore still to do.
	ro.write_size = CH;
	ro.progress = [](uint64_t, uint64_t) { return false; };
	repo::restore_stats rs;
	repo::status st = repo::restore(*r, s, fd, ro, rs);
	close(fd);
	EXPECT_EQ(st.what, repo::fail::interrupted);
}

TEST_P(Repo, InitAndOpenRefuseWhatIsNotARepositoryOfOurs)
{
	auto st = store();
	repo::status s;
	EXPECT_FALSE(repo::repository::open(spec, s));
	// Either code is accepted for a place with nothing in it, but the message has to say that
	// there is no repository.
	EXPECT_TRUE(s.what == repo::fail::not_found || s.what == repo::fail::unreachable) << s.message;
	EXPECT_NE(s.message.find("no repository"), std::string::npos) << s.message;

	make_repo();
	s = repo::init(*st);
	EXPECT_EQ(s.what, repo::fail::exists) << s.message;

	// Another format version is refused by name.
	std::string cfg;
	ASSERT_TRUE(st->get("config", cfg));
	std::string other = cfg;
	size_t at = other.find("\"version\": 1");
	ASSERT_NE(at, std::string::npos) << other;
	// Both texts are 12 characters long. The checksum is left as it was, so a message naming
	// version 7 shows that the version is judged ahead of the checksum.
	other.replace(at, 12, "\"version\": 7");
	ASSERT_TRUE(st->put("config", other));
	EXPECT_FALSE(repo::repository::open(spec, s));
	EXPECT_EQ(s.what, repo::fail::format);
	EXPECT_NE(s.message.find("version 7"), std::string::npos) << s.message;
	ASSERT_TRUE(st->put("config", "{ not json"));
	EXPECT_FALSE(repo::repository::open(spec, s));
	EXPECT_EQ(s.what, repo::fail::format);
}

// The config's checksum: a value changed, the checksum changed, removed,
// or a member added are each refused as damaged, by open and by check; the
// white space of the file does not count.
TEST_P(Repo, AConfigThatDoesNotMatchItsChecksumIsRefused)
{
	make_repo();
	auto st = store();
	std::string cfg;
	ASSERT_TRUE(st->get("config", cfg));
	// Each call starts from the sound config and replaces the first match, so the cases do not
	// build on each other. A text that is not found fails the test instead of quietly leaving a
	// case unchanged.
	auto edit = [&](const std::string &from, const std::string &to) {
		std::string c = cfg;
		size_t at = c.find(from);
		EXPECT_NE(at, std::string::npos) << from << " in " << cfg;
		if (at != std::string::npos)
			c.replace(at, from.size(), to);
		return c;
	};
	size_t sum_at = cfg.find("\"checksum\": \"");
	ASSERT_NE(sum_at, std::string::npos) << cfg;
	// The opening text with its quote is 13 characters long, and the 64 after it are the checksum.
	std::string sum = cfg.substr(sum_at + 13, 64);
	std::string other_sum = sum;
	// Whatever the first digit was, the result differs from it and is still a hex digit, so the
	// refusal is for the mismatch and not for the form.
	other_sum[0] = other_sum[0] == '0' ? '1' : '0';
	struct config_case {
		const char *name;
		std::string bytes;
		const char *why;	// in the refusal; "" opens
	};
	// The first row is used again below for check. The row that removes the checksum takes the
	// comma too, so that what is left is still JSON.
	const config_case cases[] = {
		{"a value changed", edit("\"level\": 3", "\"level\": 9"), "does not match its checksum"},
		{"the checksum changed", edit(sum, other_sum), "does not match its checksum"},
		{"the checksum removed", edit("\"checksum\": \"" + sum + "\",", ""), "checksum"},
		{"a member added", edit("{", "{\"extra\": 1,"), "members this vlkbackup does not know"},
		{"white space only", edit("\t", "  "), ""},
	};
	for (const config_case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(st->put("config", c.bytes));
		repo::status s;
		auto opened = repo::repository::open(spec, s);
		if (!*c.why) {
			EXPECT_TRUE(opened) << s.message;
			continue;
		}
		EXPECT_FALSE(opened);
		EXPECT_EQ(s.what, repo::fail::format);
		EXPECT_NE(s.message.find(c.why), std::string::npos) << s.message;
	}
	// check names it too (opened while the config was sound).
	ASSERT_TRUE(st->put("config", cfg));
	repo::status s;
	auto opened = repo::repository::open(spec, s);
	ASSERT_TRUE(opened) << s.message;
	ASSERT_TRUE(st->put("config", cases[0].bytes));
	repo::check_result cr;
	// The call itself succeeds: its status tells whether the check could run, and what it found is
	// in cr.damage. Finding this damage means reading the config again, since it was sound at
	// open.
	ASSERT_TRUE(repo::check(*opened, {}, cr));
	ASSERT_FALSE(cr.damage.empty());
	EXPECT_NE(cr.damage[0].find("config is damaged: config does not match its checksum"), std::string::npos)
		<< cr.damage[0];
}

TEST_P(Repo, SameContentOnTwoDevicesIsStoredOnceAndAnUnchangedDeviceAddsOnlyItsRecord)
{
	make_repo();
	std::string dev = device_bytes(64 << 16, 3);
	repo::snapshot a = backup("sda1", dev, 1000);
	uint64_t packs_bytes = 0;
	uint64_t packs = objects("data/", &packs_bytes);
	uint64_t indexes = objects("index/");

	// The same bytes on another device, read whole: nothing new stored.
	repo::snapshot b = backup("sdb1", dev, 1001);
	uint64_t after_bytes = 0;
	EXPECT_EQ(objects("data/", &after_bytes), packs);
	EXPECT_EQ(after_bytes, packs_bytes);
	EXPECT_EQ(objects("index/"), indexes);
	// Chunk ids come from the content alone, so device and moment make no difference to them.
	EXPECT_EQ(a.chunks, b.chunks);

	// The first device unchanged, its chunks taken from its previous
	// snapshot: only the record is new.
	uint64_t all = objects("");
	repo::snapshot a2 = backup("sda1", dev, 1002, &a, &dev);
	EXPECT_EQ(objects(""), all + 1);
	EXPECT_EQ(objects("snapshots/"), 3u);
	EXPECT_EQ(a2.parent, a.id);

	repo::status st;
	EXPECT_EQ(restore(b, st), dev);
	EXPECT_TRUE(st) << st.message;
	EXPECT_EQ(restore(a2, st), dev);
	EXPECT_TRUE(st) << st.message;
}

TEST_P(Repo, ChangedChunksOnlyStillRestoreWhole)
{
	make_repo();
	std::string g0 = device_bytes(80 << 16, 4, 0), g1 = device_bytes(80 << 16, 4, 1, 15);
	ASSERT_NE(g0, g1);
	repo::snapshot s0 = backup("sda1", g0, 1000);
	uint64_t before = 0;
	objects("data/", &before);
	repo::snapshot s1 = backup("sda1", g1, 2000, &s0, &g0);
	uint64_t after = 0;
	objects("data/", &after);
	// Chunks that did not change must not be stored again: the second backup may add less than a
	// third of what the first one took.
	EXPECT_LT(after - before, before / 3);
	// A fresh open makes the restores rely on the stored indexes, not on what the writing
	// repository still held in memory.
	reopen();
	repo::status st;
	EXPECT_EQ(restore(s0, st), g0);
	EXPECT_TRUE(st) << st.message;
	EXPECT_EQ(restore(s1, st), g1);
	EXPECT_TRUE(st) << st.message;

	std::vector<repo::snapshot> list;
	ASSERT_TRUE(r->list_snapshots(list));
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].id, s1.id);	// newest first
	repo::snapshot latest;
	ASSERT_TRUE(r->find_snapshot("latest", "sda1", latest));
	EXPECT_EQ(latest.id, s1.id);
	EXPECT_EQ(r->find_snapshot("latest", "sdz", latest).what, repo::fail::not_found);
}

TEST_P(Repo, ReuseOfAChunkTheRepositoryLacksIsRefused)
{
	make_repo();
	repo::snapshot meta;
	meta.device = "sda1";
	meta.size = 2 * CH;
	repo::backup_writer w(*r, meta);
	// The id of 14 bytes that were never stored. The refused reuse leaves chunk 0 without content,
	// which is what finish trips over below.
	repo::chunk_id made = repo::sha256("nothing stored", 14);
	EXPECT_FALSE(w.reuse(0, made));
	// A chunk never given fails the finish and names it; nothing is named.
	std::string data(CH, 'x');
	ASSERT_TRUE(w.add(1, data.data(), data.size()));
	repo::snapshot out;
	repo::status s = w.finish(out);
	EXPECT_FALSE(s);
	EXPECT_NE(s.message.find("chunk 0"), std::string::npos) << s.message;
	EXPECT_EQ(objects("snapshots/"), 0u);
	EXPECT_EQ(objects("index/"), 0u);
	// Chunk 1 was accepted by add, yet its data must not stay behind either once finish has
	// failed.
	EXPECT_EQ(objects("data/"), 0u);
}

TEST_P(Repo, AnAbortedWriterLeavesNothingNamed)
{
	// A pack here is no larger than one chunk, so the 16 chunks given below can fill packs before
	// the abort, and those must be gone as well.
	make_repo(64 << 10);
	std::string dev = device_bytes(32 << 16, 5);
	{
		repo::snapshot meta;
		meta.device = "sda1";
		meta.size = dev.size();
		repo::backup_writer w(*r, meta);
		ASSERT_TRUE(w.add(0, dev.data(), dev.size() / 2));
		w.abort();
	}
	EXPECT_EQ(objects("snapshots/"), 0u);
	EXPECT_EQ(objects("index/"), 0u);
	EXPECT_EQ(objects("data/"), 0u);
	EXPECT_EQ(objects("tmp/"), 0u);
}

TEST_P(Repo, WritersOfTwoDevicesAtOnceEachFromSeveralThreads)
{
	make_repo();
	std::string da = device_bytes(96 << 16, 6), db = device_bytes(80 << 16, 7);
	repo::snapshot sa, sb;
	auto run = [&](const std::string &name, const std::string &dev, repo::snapshot &out) {
		repo::snapshot meta;
		meta.device = name;
		meta.size = dev.size();
		meta.moment = 5000;
		// Both devices' writers work on the same repository object at the same time, each fed by
		// four threads of its own.
		repo::backup_writer w(*r, meta);
		uint64_t chunks = dev.size() / CH;
		// Four readers, each a stride of 1 MiB requests.
		std::vector<std::thread> readers;
		for (unsigned t = 0; t < 4; t++)
			readers.emplace_back([&, t] {
				// Thread t takes 16 chunks from t * 16 and then jumps 64, past the other three. Of
				// 96 chunks, thread 0 adds 0-15 and 64-79, thread 1 adds 16-31 and 80-95, and
				// threads 2 and 3 add 32-47 and 48-63: each chunk once, but in no fixed order.
				for (uint64_t n = t * 16; n < chunks; n += 64) {
					uint64_t k = std::min<uint64_t>(16, chunks - n);
					repo::status s = w.add(n, dev.data() + n * CH, k * CH);
					EXPECT_TRUE(s) << s.message;
				}
			});
		for (auto &t : readers)
			t.join();
		// finish comes after the joins, since a chunk not yet added would count as missing.
		repo::status s = w.finish(out);
		EXPECT_TRUE(s) << s.message;
	};
	std::thread ta([&] { run("sda1", da, sa); });
	std::thread tb([&] { run("sdb1", db, sb); });
	ta.join();
	tb.join();
	reopen();
	repo::status st;
	EXPECT_EQ(restore(sa, st), da);
	EXPECT_TRUE(st) << st.message;
	EXPECT_EQ(restore(sb, st), db);
	EXPECT_TRUE(st) << st.message;
}

TEST_P(Repo, RandomReadsMatchTheDeviceThroughABoundedCache)
{
	make_repo();
	std::string dev = device_bytes((40 << 16) + 777, 8);
	repo::snapshot s = backup("sda1", dev, 1000);
	repo::snapshot full;
	ASSERT_TRUE(r->load_snapshot(s.id, full));
	// One reader with room for 4 chunks serves all four threads over a device of 41. A read of
	// just under 3 chunks can touch 4 of them, so the threads keep pushing each other's chunks
	// out.
	repo::chunk_reader rd(*r, 4 * CH);
	std::mt19937_64 rng(8);
	std::vector<std::thread> ts;
	for (int t = 0; t < 4; t++)
		ts.emplace_back([&, t] {
			// Seeding by thread number gives each thread its own reads, the same on every run.
			std::mt19937_64 g(t);
			std::string buf;
			for (int i = 0; i < 200; i++) {
				// Offsets may fall up to 999 bytes past the end, to cover reads that begin beyond
				// the device.
				uint64_t off = g() % (dev.size() + 1000);
				size_t len = g() % (3 * CH);
				buf.assign(len, '\0');
				size_t got = 0;
				repo::status st = rd.read(full, off, len, buf.data(), got);
				ASSERT_TRUE(st) << st.message;
				// A read across the end is cut short and one beyond it gives 0 bytes, both without
				// an error. The device has 2622217 bytes, so 1000 bytes at 2622000 give 217.
				uint64_t want = off >= dev.size() ? 0 : std::min<uint64_t>(len, dev.size() - off);
				ASSERT_EQ(got, want);
				// The offset is capped so that the pointer stays within dev even when the read
				// began past its end and got is 0.
				ASSERT_EQ(0, memcmp(buf.data(), dev.data() + std::min<uint64_t>(off, dev.size()), got));
			}
		});
	for (auto &t : ts)
		t.join();
}

INSTANTIATE_TEST_SUITE_P(Backends, Repo, testing::ValuesIn(backends()), param_name);

} // namespace
} // namespace repotest
