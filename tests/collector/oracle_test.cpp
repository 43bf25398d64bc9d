// The change book against the numbered writer: a loop of incrementals with
// the writes and the collections put on purpose before, inside and after
// each snapshot's start, every point restored and equal to one writer state
// exactly; a second collector of another state refused all along.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/sys.h"
#include "tests/collector/numbered.h"

namespace {

using collectortest::numbered_writer;

std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Where a step puts its writes and its collections against the start.
enum step_kind {
	plain,			// writes between backups only
	collector_held,		// writes while the collector is held from before the start to after it
	start_held,		// the start held while the collector takes writes made after begin
	taken_after_start,	// writes after the start, collected before the turn-over
	racing_start,		// writes let go as the start begins, not waited for
	kinds
};

const char *const kind_names[] = {"plain", "collector held", "start held", "taken after the start",
				  "racing the start"};

bool wait_until(const std::function<bool()> &f, int seconds = 60)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (!f()) {
		if (std::chrono::steady_clock::now() > until)
			return false;
		std::this_thread::yield();
	}
	return true;
}

class Oracle : public testing::Test {
public:
	vlktest::world w{collectortest::small_disk()};
	numbered_writer writer{w, 8, 120};
	std::string dir = w.cow_dir + "/chain", state = w.cow_dir + "/state";
	collectortest::chain_tool chain{w, dir, state};
	collectortest::tool tool = chain.get();

	// The hook's view of the step under way.
	std::atomic<int> kind{plain};
	std::mutex m;
	std::condition_variable cv;
	bool hold_collector = false;
	std::atomic<int> held{0};
	std::atomic<bool> hook_failed{false};

	void SetUp() override
	{
		setenv("VLKBACKUP_RUN_DIR", (w.cow_dir + "/run").c_str(), 1);
		writer.start();
		vlkbackup::set_turn_hook([this](vlkbackup::turn_step s) { on_step(s); });
	}
	void TearDown() override
	{
		vlkbackup::set_turn_hook({});
		release_collector();
		chain.stop_successor();
		writer.stop();
		EXPECT_EQ(writer.error(), 0);
		unsetenv("VLKBACKUP_RUN_DIR");
	}

	void release_collector()
	{
		{
			std::lock_guard<std::mutex> g(m);
			hold_collector = false;
		}
		cv.notify_all();
	}

	// Writes n and waits until a collection took them (the pump asks for
	// more records than there are, so it is nudged).
	void writes_collected(u64 n)
	{
		u64 seen = vlkbackup::records_collected();
		writer.allow(n);
		if (!writer.wait_done())
			hook_failed = true;
		vlkagent::control ctl;
		if (ctl.open() != 0) {
			hook_failed = true;
			return;
		}
		int dummy = 0;
		if (!wait_until([&] {
			    ctl.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
			    return vlkbackup::records_collected() >= seen + n;
		    }))
			hook_failed = true;
	}

	void on_step(vlkbackup::turn_step s)
	{
		switch (s) {
		case vlkbackup::turn_step::collecting: {
			std::unique_lock<std::mutex> g(m);
			if (hold_collector) {
				held++;
				if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return !hold_collector; }))
					hook_failed = true;
			}
			return;
		}
		case vlkbackup::turn_step::begun:
			switch (kind.load()) {
			case collector_held: {
				{
					std::lock_guard<std::mutex> g(m);
					hold_collector = true;
					held = 0;
				}
				// The collector comes round to the hold once nudged.
				vlkagent::control ctl;
				int dummy = 0;
				if (ctl.open() != 0 ||
				    !wait_until([&] {
					    ctl.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
					    return held.load() > 0;
				    }))
					hook_failed = true;
				writer.allow(2);
				if (!writer.wait_done())
					hook_failed = true;
				break;
			}
			case start_held:
				writes_collected(2);
				break;
			case racing_start:
				writer.allow(2);
				break;
			default:
				break;
			}
			return;
		case vlkbackup::turn_step::started:
			switch (kind.load()) {
			case collector_held:
				release_collector();
				break;
			case taken_after_start:
				writes_collected(2);
				break;
			case racing_start:
				if (!writer.wait_done())
					hook_failed = true;
				break;
			default:
				break;
			}
			return;
		}
	}

	// A second collector, of another state, while one runs: refused at
	// once, naming the one that runs.
	void expect_second_refused(const char *when)
	{
		std::string other = w.cow_dir + "/other-state";
		std::atomic<bool> stop{false};
		std::string err;
		int r = 0;
		auto t0 = std::chrono::steady_clock::now();
		w.as_agent([&] { r = vlkbackup::tracker::run(vlkagent::model_sys(), other, "rogue", stop, {}, err); });
		double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		EXPECT_EQ(r, -1) << when;
		EXPECT_NE(err.find("another change collector runs on this driver"), std::string::npos) << when << ": " << err;
		EXPECT_NE(err.find("oracle"), std::string::npos) << when << ": " << err;
		EXPECT_NE(err.find(state), std::string::npos) << when << ": " << err;
		EXPECT_LT(s, 5.0) << when << ": not at once";
	}

	// Point at restored, and the writer's state it equals within [lo, hi].
	void expect_point(long at, u64 lo, u64 hi, const char *what)
	{
		std::string to = w.cow_dir + "/restored", err;
		ASSERT_EQ(tool.restore(at, to, err), 0) << err;
		std::vector<unsigned char> img = read_file(to);
		unlink(to.c_str());
		std::string why;
		long long n = writer.state_of(img, why);
		ASSERT_GE(n, 0) << "point " << at << " (" << what << ") is no state of the writer: " << why;
		EXPECT_GE((u64)n, lo) << "point " << at << " (" << what << ") misses writes made before its start";
		EXPECT_LE((u64)n, hi) << "point " << at << " (" << what << ") holds writes made after it";
	}
};

TEST_F(Oracle, EveryPointOfAHundredIncrementalsIsOneWriterState)
{
	const int incrementals = 100;
	std::string kind_of, note, err;
	writer.allow(4);
	ASSERT_TRUE(writer.wait_done());
	u64 lo = writer.done();
	ASSERT_EQ(tool.backup(false, kind_of, note, err), 0) << err;
	ASSERT_EQ(kind_of, "full");
	expect_point(0, lo, writer.done(), "full");
	int rogue_tries = 0;
	for (int i = 1; i <= incrementals && !HasFatalFailure(); i++) {
		int k = i % kinds;
		kind = k;
		// Writes between backups, taken by the tracker.
		writer.allow(1);
		ASSERT_TRUE(writer.wait_done());
		if (i % 25 == 0) {
			expect_second_refused("while the tracker collects");
			rogue_tries++;
		}
		lo = writer.done();
		ASSERT_EQ(tool.backup(true, kind_of, note, err), 0) << "incremental " << i << ": " << err;
		ASSERT_FALSE(hook_failed.load()) << "incremental " << i << " (" << kind_names[k] << "): a step timed out";
		ASSERT_EQ(kind_of, "incremental") << "incremental " << i << ": " << note;
		// The writes a step let go inside the start may be before or
		// after the moment; none after the backup returned exists yet.
		expect_point(i, lo, writer.done(), kind_names[k]);
	}
	if (!HasFailure()) {
		EXPECT_EQ(rogue_tries, incrementals / 25);
	}
	RecordProperty("writes", std::to_string(writer.done()));
}

// A second collector started while a backup holds the book, right at its
// start, is refused too, and the backup's point is still exact.
TEST_F(Oracle, ASecondCollectorDuringABackupIsRefused)
{
	std::string kind_of, note, err;
	ASSERT_EQ(tool.backup(false, kind_of, note, err), 0) << err;
	writer.allow(5);
	ASSERT_TRUE(writer.wait_done());
	u64 lo = writer.done();
	std::atomic<bool> tried{false};
	vlkbackup::set_turn_hook([&](vlkbackup::turn_step s) {
		if (s != vlkbackup::turn_step::begun || tried.exchange(true))
			return;
		// From the backup's own thread: a collector of our state would
		// wait for us, so only another's is tried.
		std::thread t([&] { expect_second_refused("during a backup's start"); });
		t.join();
		writes_collected(2);
	});
	ASSERT_EQ(tool.backup(true, kind_of, note, err), 0) << err;
	EXPECT_TRUE(tried.load());
	EXPECT_EQ(kind_of, "incremental") << note;
	expect_point(1, lo, writer.done(), "with a second collector refused");
}

} // namespace
