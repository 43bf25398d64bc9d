// Locks as objects: who conflicts with whom, a bounded wait ending in
// fail::locked naming the holder, a wait that ends when the holder lets go,
// staleness (a dead process of this host, an old refresh of another),
// refresh, and unlock.
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/repo/fixture.h"

namespace repotest {
namespace {

using namespace std::chrono_literals;

class Locks : public RepoTest {
public:
	repo::lock_options opts(repo::lock_mode m, const std::string &device = "", std::chrono::milliseconds wait = 0ms)
	{
		repo::lock_options o;
		o.mode = m;
		o.device = device;
		o.command = m == repo::lock_mode::exclusive ? "prune" : "backup";
		o.wait = wait;
		return o;
	}
	// A lock object as another process left it.
	void plant(const std::string &host, long pid, int64_t refresh, const std::string &mode = "exclusive")
	{
		nlohmann::json j = {{"host", host},	   {"pid", pid},    {"time", refresh}, {"refresh", refresh},
				    {"mode", mode},	   {"device", ""}, {"command", "prune"}};
		ASSERT_TRUE(r->store().put("locks/" + repo::random_hex(), j.dump()));
	}
};

struct conflict_row {
	repo::lock_mode a;
	const char *dev_a;
	repo::lock_mode b;
	const char *dev_b;
	bool conflict;
};

TEST_P(Locks, WhoHoldsWhomBack)
{
	make_repo();
	using M = repo::lock_mode;
	const conflict_row rows[] = {
		{M::shared, "", M::shared, "", false},		   // restore and check
		{M::shared, "sda1", M::shared, "sdb1", false},	   // backups of two devices
		{M::shared, "sda1", M::shared, "", false},	   // a backup and a restore
		{M::shared, "sda1", M::shared, "sda1", true},	   // two backups of one device
		{M::exclusive, "", M::shared, "", true},	   // prune and check
		{M::shared, "sda1", M::exclusive, "", true},	   // backup and forget
		{M::exclusive, "", M::exclusive, "", true},
	};
	for (const conflict_row &c : rows) {
		SCOPED_TRACE(std::string(c.dev_a) + " against " + c.dev_b);
		std::unique_ptr<repo::lock> la, lb;
		ASSERT_TRUE(repo::take_lock(r->store(), opts(c.a, c.dev_a), la));
		auto t0 = std::chrono::steady_clock::now();
		repo::status s = repo::take_lock(r->store(), opts(c.b, c.dev_b, 300ms), lb);
		auto took = std::chrono::steady_clock::now() - t0;
		if (c.conflict) {
			EXPECT_EQ(s.what, repo::fail::locked) << s.message;
			EXPECT_GE(took, 300ms);
			EXPECT_NE(s.message.find("pid " + std::to_string(getpid())), std::string::npos) << s.message;
			EXPECT_EQ(objects("locks/"), 1u);	// the loser's object is gone
		} else {
			EXPECT_TRUE(s) << s.message;
			EXPECT_EQ(objects("locks/"), 2u);
		}
		lb.reset();
		ASSERT_TRUE(la->release());
		EXPECT_EQ(objects("locks/"), 0u);
	}
}

TEST_P(Locks, AWaiterGetsTheLockOnceItsHolderLetsGo)
{
	make_repo();
	std::unique_ptr<repo::lock> held, got;
	ASSERT_TRUE(repo::take_lock(r->store(), opts(repo::lock_mode::exclusive), held));
	repo::status s;
	std::atomic<bool> done{false};
	std::thread waiter([&] {
		s = repo::take_lock(r->store(), opts(repo::lock_mode::shared, "sda1", 20000ms), got);
		done = true;
	});
	// Not while the exclusive lock is held.
	EXPECT_FALSE(done);
	held->release();
	waiter.join();
	EXPECT_TRUE(s) << s.message;
	ASSERT_TRUE(got);
	EXPECT_FALSE(got->lost());
}

TEST_P(Locks, StaleLocksHoldNobodyBackAndUnlockRemovesOnlyThem)
{
	make_repo();
	// A process of this host that is gone.
	pid_t dead = fork();
	if (dead == 0)
		_exit(0);
	waitpid(dead, nullptr, 0);
	int64_t now = (int64_t)time(nullptr);
	plant(repo::host_name(), dead, now);
	plant("otherhost", 1, now - 7200);	// not refreshed for two hours
	std::vector<repo::lock_info> locks;
	ASSERT_TRUE(repo::list_locks(r->store(), locks));
	ASSERT_EQ(locks.size(), 2u);
	for (auto &l : locks) {
		EXPECT_TRUE(l.stale) << l.describe();
		EXPECT_NE(l.describe().find("stale"), std::string::npos);
	}
	std::unique_ptr<repo::lock> mine;
	ASSERT_TRUE(repo::take_lock(r->store(), opts(repo::lock_mode::exclusive), mine));

	// Another host's lock refreshed a moment ago is live: it holds us back
	// and a plain unlock keeps it.
	plant("otherhost", 1, now, "shared");
	std::unique_ptr<repo::lock> second;
	EXPECT_EQ(repo::take_lock(r->store(), opts(repo::lock_mode::exclusive, "", 100ms), second).what,
		  repo::fail::locked);
	std::vector<repo::lock_info> removed;
	ASSERT_TRUE(repo::unlock(r->store(), false, removed));
	EXPECT_EQ(removed.size(), 2u);
	EXPECT_EQ(objects("locks/"), 2u);	// ours and otherhost's live one
	removed.clear();
	ASSERT_TRUE(repo::unlock(r->store(), true, removed));
	EXPECT_EQ(removed.size(), 2u);
	EXPECT_EQ(objects("locks/"), 0u);
	// Ours was taken from under us: the next refresh finds it gone.
	EXPECT_TRUE(mine->release());
}

TEST_P(Locks, AHeldLockIsRefreshedAndALostOneIsSeen)
{
	make_repo();
	repo::lock_options o = opts(repo::lock_mode::shared);
	o.refresh = 20ms;
	std::unique_ptr<repo::lock> l;
	ASSERT_TRUE(repo::take_lock(r->store(), o, l));
	std::string first, now;
	ASSERT_TRUE(r->store().get(l->name(), first));
	int64_t taken = nlohmann::json::parse(first).at("refresh").get<int64_t>();
	// The refresh time moves on with the wall clock's next second.
	auto until = std::chrono::steady_clock::now() + 10s;
	int64_t refreshed = taken;
	while (refreshed == taken && std::chrono::steady_clock::now() < until) {
		std::this_thread::sleep_for(50ms);
		if (r->store().get(l->name(), now))
			refreshed = nlohmann::json::parse(now).at("refresh").get<int64_t>();
	}
	EXPECT_GT(refreshed, taken);
	EXPECT_FALSE(l->lost());
	l.reset();

	// Removed (a forced unlock) well before its first refresh: that
	// refresh finds it gone rather than putting it back.
	o.refresh = 1000ms;
	ASSERT_TRUE(repo::take_lock(r->store(), o, l));
	ASSERT_TRUE(r->store().remove(l->name()));
	until = std::chrono::steady_clock::now() + 20s;
	while (!l->lost() && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(10ms);
	EXPECT_TRUE(l->lost());
	EXPECT_EQ(objects("locks/"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Locks, testing::ValuesIn(backends()), param_name);

} // namespace
} // namespace repotest
