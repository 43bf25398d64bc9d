// The damage table: each kind of object of one snapshot flipped, truncated
// or deleted (through the backend, as a damaged disk or bucket would have
// it). check --read-data names it; that snapshot's restore fails naming a
// chunk (or the record) and writes no wrong byte; the other snapshot
// restores; a random read of the damaged chunk fails naming it.
#include <algorithm>
#include <set>

#include "tests/repo/fixture.h"

namespace repotest {
namespace {

enum class kind { pack, index, snapshot };
enum class harm { flip, truncate, remove };

struct damage_row {
	kind what;
	harm how;
	bool check_names_it;	// check --read-data reports damage naming it
};

const damage_row damage_rows[] = {
	{kind::pack, harm::flip, true},	     {kind::pack, harm::truncate, true},
	{kind::pack, harm::remove, true},    {kind::index, harm::flip, true},
	{kind::index, harm::truncate, true}, {kind::index, harm::remove, true},
	{kind::snapshot, harm::flip, true},  {kind::snapshot, harm::truncate, true},
	// A removed record is a forgotten backup: nothing names it to miss.
	{kind::snapshot, harm::remove, false},
};

const char *kind_name(kind k)
{
	return k == kind::pack ? "pack" : k == kind::index ? "index" : "snapshot";
}
const char *harm_name(harm h)
{
	return h == harm::flip ? "flip" : h == harm::truncate ? "truncate" : "remove";
}

std::vector<std::string> added(const std::vector<std::string> &before, const std::vector<std::string> &after)
{
	std::vector<std::string> out;
	std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
	return out;
}

class Damage : public RepoTest {};

TEST_P(Damage, EachObjectKindDamagedIsFoundAndNamedAndSparesTheOtherSnapshot)
{
	const uint64_t size = 40 << 16;
	std::string da = device_bytes(size, 21), db = device_bytes(size, 22);
	for (const damage_row &row : damage_rows) {
		SCOPED_TRACE(std::string(kind_name(row.what)) + " " + harm_name(row.how));
		TearDown();
		SetUp();
		make_repo(256 << 10);
		repo::snapshot b = backup("sdb1", db, 1000);
		auto packs0 = names("data/"), idx0 = names("index/");
		repo::snapshot a = backup("sda1", da, 2000);
		auto packs = added(packs0, names("data/")), idx = added(idx0, names("index/"));
		ASSERT_GE(packs.size(), 2u);
		ASSERT_EQ(idx.size(), 1u);

		// The biggest of a's packs: most of it blobs.
		std::string biggest;
		uint64_t most = 0;
		for (auto &p : packs) {
			repo::object_info oi;
			ASSERT_TRUE(store()->stat(p, oi));
			if (oi.size > most) {
				most = oi.size;
				biggest = p;
			}
		}
		std::string victim = row.what == kind::pack    ? biggest
				     : row.what == kind::index ? idx[0]
							       : "snapshots/" + a.id;
		// The chunk numbers of a that the damage reaches.
		auto st = store();
		std::string bytes;
		ASSERT_TRUE(st->get(victim, bytes));
		std::set<uint64_t> hit;
		uint64_t surely = UINT64_MAX;	// a chunk the damage surely reaches
		for (uint64_t n = 0; n < a.chunks.size(); n++) {
			repo::location loc;
			repo::chunk_id pack;
			if (repo::is_zero_id(a.chunks[n]) || !r->find_chunk(a.chunks[n], loc, pack))
				continue;
			if (row.what != kind::pack || repo::pack_name(pack) == victim) {
				hit.insert(n);
				uint64_t mid = bytes.size() / 2;
				if (row.what != kind::pack || row.how == harm::remove ||
				    (row.how == harm::flip && loc.offset <= mid && mid < loc.offset + loc.length) ||
				    (row.how == harm::truncate && loc.offset + loc.length > mid))
					surely = n;
			}
		}
		ASSERT_FALSE(hit.empty());
		ASSERT_NE(surely, UINT64_MAX) << "the flip lands in no chunk";
		if (row.how == harm::flip) {
			bytes[bytes.size() / 2] ^= 0x10;
			ASSERT_TRUE(st->put(victim, bytes));
		} else if (row.how == harm::truncate) {
			bytes.resize(bytes.size() / 2);
			ASSERT_TRUE(st->put(victim, bytes));
		} else {
			ASSERT_TRUE(st->remove(victim));
		}
		reopen();

		repo::check_options co;
		co.read_data = true;
		repo::check_result cr;
		repo::status s = repo::check(*r, co, cr);
		ASSERT_TRUE(s) << s.message;
		if (row.check_names_it) {
			EXPECT_FALSE(cr.clean());
			// The object by name, or (gone without a trace) the
			// snapshot it leaves unreadable.
			std::string name = row.how == harm::remove && row.what == kind::index ? a.short_id() : victim;
			bool named = false;
			for (auto &d : cr.damage)
				named |= d.find(name) != std::string::npos;
			EXPECT_TRUE(named) << name << " not in " << testing::PrintToString(cr.damage);
			EXPECT_NE(std::find(cr.damaged_snapshots.begin(), cr.damaged_snapshots.end(), a.id),
				  cr.damaged_snapshots.end())
				<< testing::PrintToString(cr.damaged_snapshots);
			EXPECT_EQ(std::find(cr.damaged_snapshots.begin(), cr.damaged_snapshots.end(), b.id),
				  cr.damaged_snapshots.end());
		} else {
			EXPECT_TRUE(cr.clean()) << testing::PrintToString(cr.damage);
		}

		// The other snapshot restores whole.
		std::string got = restore(b, s);
		EXPECT_TRUE(s) << s.message;
		EXPECT_TRUE(got == db);

		// The damaged one fails, naming the chunk or its record, and no
		// chunk written holds wrong bytes.
		got = restore(a, s);
		ASSERT_FALSE(s);
		if (row.what == kind::snapshot) {
			EXPECT_NE(s.message.find(a.id), std::string::npos) << s.message;
			continue;
		}
		EXPECT_EQ(s.what, repo::fail::damaged) << s.message;
		bool names_chunk = false;
		for (uint64_t n : hit)
			names_chunk |= s.message.find("chunk " + std::to_string(n) + " (" + repo::hex(a.chunks[n]) + ")") !=
				       std::string::npos;
		EXPECT_TRUE(names_chunk) << s.message;
		for (uint64_t off = 0; off < got.size(); off += CH) {
			uint64_t len = std::min<uint64_t>(CH, got.size() - off);
			bool right = got.compare(off, len, da, off, len) == 0;
			bool zero = got.find_first_not_of('\0', off) >= off + len;
			EXPECT_TRUE(right || zero) << "chunk " << off / CH << " restored with wrong bytes";
		}

		// A random read of the first damaged chunk fails naming it.
		repo::snapshot full;
		ASSERT_TRUE(r->load_snapshot(a.id, full));
		repo::chunk_reader rd(*r);
		std::string buf(CH, '\0');
		size_t n0 = surely, gotn = 0;
		s = rd.read(full, n0 * CH, CH, buf.data(), gotn);
		EXPECT_FALSE(s);
		if (!s) {
			EXPECT_NE(s.message.find("chunk " + std::to_string(n0)), std::string::npos) << s.message;
		}

		// A lost index is told apart, and prune indexes its packs again
		// from their own tables: the snapshot restores whole once more.
		if (row.what == kind::index) {
			bool told = false;
			for (auto &d : cr.damage)
				told |= d.find("an index object is lost") != std::string::npos;
			EXPECT_TRUE(told) << testing::PrintToString(cr.damage);
			repo::prune_result pr;
			s = repo::prune(*r, {}, pr);
			ASSERT_TRUE(s) << s.message;
			reopen();
			got = restore(a, s);
			EXPECT_TRUE(s) << s.message;
			EXPECT_TRUE(got == da);
			ASSERT_TRUE(repo::check(*r, co, cr));
			EXPECT_TRUE(cr.clean()) << testing::PrintToString(cr.damage);
		}
		if (HasFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(Backends, Damage, testing::ValuesIn(backends()), param_name);

} // namespace
} // namespace repotest
