// The kill-point table: a backup process SIGKILLed right after each kind of
// repository write. After each: check is clean but for leftovers, every
// listed snapshot restores equal to its device, the killed run's lock is
// stale and holds nobody back, the next backup works and removes the
// temporaries, and prune removes the rest.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "tests/repo/fixture.h"

namespace repotest {
namespace {

struct kill_row {
	const char *at;		// VLK_REPO_CRASH_AT
	unsigned run;		// killed in the first backup (1) or the second (2)
	bool snapshot_kept;	// the killed run's snapshot is there
	// What check calls unreferenced after the kill: nothing (0), only a
	// temporary of a local directory (1), a stored pack (2), either (3:
	// packs are stored from several threads, an earlier one may be
	// still on its way when the kill comes).
	int leftover;
};

const kill_row kill_rows[] = {
	{"lock", 1, false, 0},
	{"rename:1", 1, false, 0},		// the lock object
	{"pack-data:1", 1, false, 1},
	{"pack-data:4", 1, false, 3},
	{"pack-sync:2", 1, false, 3},
	{"rename:2", 1, false, 2},		// the first pack in place
	{"rename:5", 1, false, 2},
	{"index:1", 1, false, 0},		// packs named by an index: unused, not unreferenced
	{"snapshot:1", 1, true, 0},
	{"pack-data:1", 2, false, 1},
	{"pack-sync:1", 2, false, 1},
	{"index:1", 2, false, 0},
	{"rename:2", 2, false, 2},		// the second run's one pack
	{"rename:3", 2, false, 0},		// its index
	{"snapshot:1", 2, true, 0},
};

class Kill : public RepoTest {};

TEST_P(Kill, EveryKillPointLeavesARepositoryThatChecksRestoresAndGoesOn)
{
	const uint64_t seed = 11, size = (48 << 16) + 4096;
	for (const kill_row &row : kill_rows) {
		SCOPED_TRACE(std::string("killed at ") + row.at + " in run " + std::to_string(row.run));
		TearDown();
		SetUp();
		make_repo(256 << 10);
		std::string out;
		for (unsigned g = 1; g < row.run; g++)
			ASSERT_EQ(run_child(spec, "", "sda1", seed, g, size, out), 0) << out;
		int wst = run_child(spec, row.at, "sda1", seed, row.run, size, out);
		ASSERT_TRUE(WIFSIGNALED(wst) && WTERMSIG(wst) == SIGKILL)
			<< "the child was not killed at " << row.at << " (status " << wst << ")";

		repo::check_result cr;
		expect_sound(*this, seed, &cr);
		// A local directory keeps the killed pack's temporary in any case.
		bool files = GetParam().files;
		bool leftover = row.leftover == 2 || ((row.leftover == 1 || row.leftover == 3) && files);
		if (row.leftover != 3 || files) {
			EXPECT_EQ(!cr.unreferenced.empty(), leftover) << testing::PrintToString(cr.unreferenced);
		}
		std::vector<repo::snapshot> list;
		ASSERT_TRUE(r->list_snapshots(list));
		EXPECT_EQ(list.size(), row.run - 1 + (row.snapshot_kept ? 1 : 0));

		std::vector<repo::lock_info> locks;
		ASSERT_TRUE(repo::list_locks(r->store(), locks));
		ASSERT_EQ(locks.size(), 1u);
		EXPECT_TRUE(locks[0].stale);
		EXPECT_NE(locks[0].stale_why.find("is gone"), std::string::npos) << locks[0].stale_why;

		// The next backup goes on past the stale lock and removes the
		// killed run's temporaries.
		ASSERT_EQ(run_child(spec, "", "sda1", seed, row.run + 1, size, out), 0) << out;
		EXPECT_EQ(objects("tmp/"), 0u);
		expect_sound(*this, seed);

		repo::prune_result pr;
		repo::status s = repo::prune(*r, {}, pr);
		ASSERT_TRUE(s) << s.message;
		expect_sound(*this, seed, &cr);
		EXPECT_TRUE(cr.unreferenced.empty()) << testing::PrintToString(cr.unreferenced) << " after a prune that removed "
						     << pr.packs_removed << " packs, repacked " << pr.packs_repacked
						     << ", removed " << pr.leftovers_removed << " leftovers";
		if (HasFailure())
			return;
	}
}

// Backup processes at once: each is stored and restores, or failed with
// exit 11 after its bounded wait; none is lost silently.
TEST_P(Kill, BackupsAtOnceEachStoredOrRefusedAsLocked)
{
	const uint64_t seed = 12, size = 32 << 16;
	make_repo(256 << 10);
	std::string out;
	{
		// A backup of sda1 holds its lock: another of sda1 gives up, one of
		// sdb1 goes ahead.
		repo::lock_options lo;
		lo.device = "sda1";
		std::unique_ptr<repo::lock> held;
		ASSERT_TRUE(repo::take_lock(r->store(), lo, held));
		int wst = run_child(spec, "", "sda1", seed, 1, size, out, {"VLK_TEST_LOCK_WAIT_MS=300"});
		ASSERT_TRUE(WIFEXITED(wst));
		EXPECT_EQ(WEXITSTATUS(wst), 11);
		wst = run_child(spec, "", "sdb1", seed, 1, size, out, {"VLK_TEST_LOCK_WAIT_MS=300"});
		ASSERT_TRUE(WIFEXITED(wst));
		EXPECT_EQ(WEXITSTATUS(wst), 0);
	}
	EXPECT_EQ(objects("snapshots/"), 1u);
	// Two of one device and one of another at once, with the default wait.
	int st[3];
	std::string outs[3];
	std::thread t0([&] { st[0] = run_child(spec, "", "sda1", seed, 2, size, outs[0]); });
	std::thread t1([&] { st[1] = run_child(spec, "", "sda1", seed, 3, size, outs[1]); });
	std::thread t2([&] { st[2] = run_child(spec, "", "sdb1", seed, 2, size, outs[2]); });
	t0.join();
	t1.join();
	t2.join();
	unsigned stored = 1;
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(WIFEXITED(st[i]));
		ASSERT_TRUE(WEXITSTATUS(st[i]) == 0 || WEXITSTATUS(st[i]) == 11) << WEXITSTATUS(st[i]);
		stored += WEXITSTATUS(st[i]) == 0;
	}
	EXPECT_EQ(objects("snapshots/"), stored);
	EXPECT_EQ(objects("locks/"), 0u);
	expect_sound(*this, seed);
}

INSTANTIATE_TEST_SUITE_P(Backends, Kill, testing::ValuesIn(backends()), param_name);

} // namespace
} // namespace repotest
