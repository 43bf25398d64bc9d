// forget and prune over a repository: what no snapshot names goes, packs
// mostly dead are repacked, the bytes freed are reported, a dry run changes
// nothing, the survivors restore; check's subsets; the local directory's
// refusal of planted links and its modes.
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/repo/fixture.h"

namespace repotest {
namespace {

using Maint = RepoTest;

TEST_P(Maint, ForgetThenPruneFreesWhatOnlyTheForgottenNamedAndTheRestRestores)
{
	make_repo(256 << 10);
	std::string d0 = device_bytes(64 << 16, 31, 0), d1 = device_bytes(64 << 16, 31, 1, 40);
	std::string other = device_bytes(32 << 16, 32);
	repo::snapshot s0 = backup("sda1", d0, 1000);
	repo::snapshot s1 = backup("sda1", d1, 2000, &s0, &d0);
	repo::snapshot o = backup("sdb1", other, 1500);

	// Keep the newest of each device.
	std::vector<repo::snapshot> list;
	ASSERT_TRUE(r->list_snapshots(list));
	std::vector<repo::forget_item> items;
	for (auto &h : list)
		items.push_back({h.id, h.device, h.moment});
	repo::keep_policy p;
	p.last = 1;
	unsigned forgotten = 0;
	for (auto &d : repo::apply_policy(items, p))
		if (!d.keep) {
			EXPECT_EQ(d.item.id, s0.id);
			ASSERT_TRUE(r->remove_snapshot(d.item.id));
			forgotten++;
		}
	EXPECT_EQ(forgotten, 1u);

	uint64_t before = 0;
	objects("data/", &before);
	// The dry run asks what the real one below will do: which packs hold a
	// dead chunk depends on how the writer's threads filled them, so only
	// a repack of partly dead packs frees bytes for certain.
	repo::prune_options po;
	po.dry_run = true;
	po.repack_below = 0.99;
	repo::prune_result dry;
	ASSERT_TRUE(repo::prune(*r, po, dry));
	uint64_t still = 0;
	objects("data/", &still);
	EXPECT_EQ(still, before);	// a dry run removes nothing
	EXPECT_GT(dry.bytes_freed(), 0u);

	// Packs of the old generation are partly dead: repacked at this share.
	po = {};
	po.repack_below = 0.99;
	repo::prune_result pr;
	repo::status s = repo::prune(*r, po, pr);
	ASSERT_TRUE(s) << s.message;
	EXPECT_GT(pr.bytes_freed(), 0u);
	EXPECT_GT(pr.chunks_dropped, 0u);
	EXPECT_GT(pr.packs_repacked, 0u);
	EXPECT_GT(pr.packs_written, 0u);
	uint64_t after = 0;
	objects("data/", &after);
	EXPECT_LT(after, before);
	EXPECT_EQ(objects("index/"), 1u);	// one index of everything kept

	// Every live pack is mostly live now, and what d0 alone held is gone.
	reopen();
	size_t only_d0 = 0;
	for (uint64_t n = 0; n < s0.chunks.size(); n++) {
		const repo::chunk_id &id = s0.chunks[n];
		if (repo::is_zero_id(id) || std::count(s1.chunks.begin(), s1.chunks.end(), id))
			continue;
		only_d0++;
		EXPECT_FALSE(r->has_chunk(id)) << "chunk " << n << " of the forgotten snapshot is still indexed";
	}
	EXPECT_GT(only_d0, 0u);
	repo::check_result cr;
	repo::check_options co;
	co.read_data = true;
	ASSERT_TRUE(repo::check(*r, co, cr));
	EXPECT_TRUE(cr.clean()) << testing::PrintToString(cr.damage);
	EXPECT_TRUE(cr.unreferenced.empty()) << testing::PrintToString(cr.unreferenced);
	EXPECT_EQ(restore(s1, s), d1);
	EXPECT_TRUE(s) << s.message;
	EXPECT_EQ(restore(o, s), other);
	EXPECT_TRUE(s) << s.message;

	// A second prune has nothing to do.
	repo::prune_result again;
	ASSERT_TRUE(repo::prune(*r, {}, again));
	EXPECT_EQ(again.bytes_freed(), 0u);
	EXPECT_EQ(again.packs_removed + again.packs_repacked, 0u);
}

// A pack of one chunk that compresses to a few bytes is mostly header and
// table; repacking it gives the same pack, the same name.
TEST_P(Maint, PruneKeepsAPackWrittenAgainByteForByte)
{
	make_repo(256 << 10);
	std::string d(2 * CH, 'a');
	std::fill(d.begin() + CH, d.end(), '\0');
	repo::snapshot s = backup("sda1", d, 1000);
	ASSERT_EQ(objects("data/"), 1u);
	for (double below : {0.5, 2.0}) {	// 2.0: every pack is repacked
		SCOPED_TRACE(below);
		repo::prune_options po;
		po.repack_below = below;
		repo::prune_result pr;
		repo::status st = repo::prune(*r, po, pr);
		ASSERT_TRUE(st) << st.message;
		EXPECT_EQ(objects("data/"), 1u);
		reopen();
		EXPECT_EQ(restore(s, st), d);
		EXPECT_TRUE(st) << st.message;
	}
}

TEST_P(Maint, PruneRefusesWhenASnapshotNamesAChunkNoPackHolds)
{
	make_repo(256 << 10);
	std::string d = device_bytes(24 << 16, 33);
	repo::snapshot s = backup("sda1", d, 1000);
	auto packs = names("data/");
	ASSERT_FALSE(packs.empty());
	ASSERT_TRUE(store()->remove(packs[0]));
	uint64_t n = objects("");
	repo::prune_result pr;
	repo::status st = repo::prune(*r, {}, pr);
	EXPECT_EQ(st.what, repo::fail::damaged) << st.message;
	EXPECT_NE(st.message.find(s.short_id()), std::string::npos) << st.message;
	EXPECT_EQ(objects(""), n);	// nothing removed
}

TEST_P(Maint, CheckSubsetsReadTheirShareOfThePacks)
{
	make_repo(128 << 10);
	backup("sda1", device_bytes(64 << 16, 34), 1000);
	uint64_t packs = objects("data/");
	ASSERT_GE(packs, 6u);
	struct row {
		const char *arg;
		uint64_t lo, hi;	// packs read
	} rows[] = {
		{"1/3", packs / 3, packs / 3 + 1}, {"3/3", packs / 3, packs / 3 + 1}, {"100%", packs, packs},
		{"50%", packs / 2, packs / 2 + 1}, {"1/1", packs, packs},
	};
	uint64_t by_thirds = 0;
	for (auto &rw : rows) {
		SCOPED_TRACE(rw.arg);
		repo::check_options co;
		co.read_data = true;
		std::string why;
		ASSERT_TRUE(repo::parse_subset(rw.arg, co, why)) << why;
		repo::check_result cr;
		ASSERT_TRUE(repo::check(*r, co, cr));
		EXPECT_TRUE(cr.clean());
		EXPECT_GE(cr.packs_read, rw.lo);
		EXPECT_LE(cr.packs_read, rw.hi);
	}
	for (const char *t : {"1/3", "2/3", "3/3"}) {
		repo::check_options co;
		co.read_data = true;
		std::string why;
		ASSERT_TRUE(repo::parse_subset(t, co, why));
		repo::check_result cr;
		ASSERT_TRUE(repo::check(*r, co, cr));
		by_thirds += cr.packs_read;
	}
	EXPECT_EQ(by_thirds, packs);	// the thirds cover every pack once
	for (const char *bad : {"0/3", "4/3", "0%", "101%", "x", "1/0", "3"}) {
		repo::check_options co;
		std::string why;
		EXPECT_FALSE(repo::parse_subset(bad, co, why)) << bad;
		EXPECT_FALSE(why.empty());
	}
}

TEST_P(Maint, LeftoversAreReportedApartFromDamageAndPruneRemovesThem)
{
	make_repo(256 << 10);
	std::string d = device_bytes(24 << 16, 35);
	repo::snapshot s = backup("sda1", d, 1000);
	auto st = store();
	// A pack nobody names and a stray object.
	std::string junk = std::string(repo::PACK_MAGIC, 8) + "half a pack";
	repo::chunk_id jid = repo::sha256(junk.data(), junk.size());
	ASSERT_TRUE(st->put(repo::pack_name(jid), junk));
	// A temporary of a process gone, and one of a process still running
	// (ours: a backup beside the check), which is no leftover.
	pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	ASSERT_TRUE(st->put("tmp/" + std::to_string(gone) + "-leftover", "x"));
	ASSERT_TRUE(st->put("tmp/" + std::to_string(getpid()) + "-writing", "x"));
	repo::check_options co;
	co.read_data = true;
	repo::check_result cr;
	ASSERT_TRUE(repo::check(*r, co, cr));
	EXPECT_TRUE(cr.clean()) << testing::PrintToString(cr.damage);
	EXPECT_EQ(cr.unreferenced.size(), 2u) << testing::PrintToString(cr.unreferenced);
	repo::prune_result pr;
	ASSERT_TRUE(repo::prune(*r, {}, pr));
	ASSERT_TRUE(repo::check(*r, co, cr));
	EXPECT_TRUE(cr.unreferenced.empty()) << testing::PrintToString(cr.unreferenced);
	EXPECT_EQ(objects("tmp/"), 1u);
	repo::status rs;
	EXPECT_EQ(restore(s, rs), d);
	EXPECT_TRUE(rs) << rs.message;
}

INSTANTIATE_TEST_SUITE_P(Backends, Maint, testing::ValuesIn(backends()), param_name);

// The local directory on its own: modes, and links planted inside.
class LocalDir : public RepoTest {};

TEST_P(LocalDir, PrivateModesAndPlantedLinksRefused)
{
	if (!GetParam().files)
		GTEST_SKIP() << "only a local directory has folders and links";
	make_repo();
	std::string d = device_bytes(8 << 16, 36);
	backup("sda1", d, 1000);
	std::string root = spec;
	struct stat sb;
	ASSERT_EQ(stat(root.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 0777, 0700u);
	for (auto &e : std::filesystem::recursive_directory_iterator(root)) {
		ASSERT_EQ(lstat(e.path().c_str(), &sb), 0);
		EXPECT_EQ(sb.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
	}
	// A link planted for a folder the next pack would go into, and one for
	// an object: neither followed, nothing written outside.
	std::string outside = dir + "/outside";
	ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
	ASSERT_EQ(symlink(outside.c_str(), (root + "/data/zz").c_str()), 0);
	auto st = store();
	repo::status s = st->put("data/zz/thing", "bytes");
	EXPECT_FALSE(s);
	EXPECT_NE(s.message.find("not a folder"), std::string::npos) << s.message;
	ASSERT_EQ(symlink((outside + "/target").c_str(), (root + "/index/planted").c_str()), 0);
	std::string got;
	EXPECT_FALSE(st->get("index/planted", got));
	EXPECT_TRUE(std::filesystem::is_empty(outside));
	// Bad names are refused before anything is touched.
	for (const char *bad : {"../x", "/abs", "a//b", "A", "x/", "tmp/../../y"})
		EXPECT_FALSE(st->put(bad, "x")) << bad;
	EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(Storage, SpecsWithNothingToOpenAreClearErrors)
{
	repo::status s;
	// An S3 spec with nothing to reach (or no credentials) fails with a
	// reason, now or at its first request.
	auto st = repo::open_storage("s3:http://127.0.0.1:1/bucket", s);
	if (!st) {
		EXPECT_NE(s.what, repo::fail::none);
		EXPECT_FALSE(s.message.empty());
	}
	EXPECT_FALSE(repo::open_storage("", s));
	EXPECT_EQ(s.what, repo::fail::unreachable);
	EXPECT_FALSE(repo::open_storage("local:", s));
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalDir, testing::ValuesIn(backends()), param_name);

} // namespace
} // namespace repotest
