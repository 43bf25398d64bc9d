// Stopping sessions: StopVK, the wait for users, unload's stop of all.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/hostfile.h"
#include "kernel/sched/sched.h"
#include "kernel/time/time.h"
#include "tests/support/start_helpers.h"

using namespace dstart;

namespace {

// Withdrawal attempts are 1000 ms apart: run them at 200 ticks per ms.
constexpr double FAST_CLOCK = 200.0;

// Every session here is started on the same partition, w.dev(1), so sessions share one hook and
// differ by id and cow path. The tests pair what the stop command returns with the state behind
// it: session_count, the registered sessions, the block nodes, the hook and the log.
class Stop : public vlktest::world_test {
protected:
	// A failed start is recorded but does not end the test, and the id returned then is whatever
	// the request holds. Tests that need a certain number assert it themselves.
	int start_one(const std::string &name)
	{
		auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path(name));
		EXPECT_EQ(start(w, r.get()), 0) << name;
		return r->id;
	}

	// An ordinary process holding a snapshot device open; -1 if it could not.
	int user_open(const char *node)
	{
		int fd = -1;
		// The descriptor belongs to the ordinary process, which is why user_close() goes through
		// w.as_user as well.
		w.as_user([&] { fd = sys_open(node, O_RDONLY); });
		return fd;
	}
	void user_close(int fd)
	{
		w.as_user([&] { EXPECT_EQ(sys_close(fd), 0); });
	}
};

TEST_F(Stop, StopReturnsTheBackingFileAndUndoesTheStart)
{
	long allocs = module_allocs();
	int id = start_one("snap");
	ASSERT_EQ(id, 1);
	ASSERT_EQ(atomic_read(&session_count), 1);
	size_t from = ksim::klog::size();

	snap_shot_request out;
	EXPECT_EQ(stop(w, id, &out), 0);
	EXPECT_STREQ(out.backing_file, (w.cow_path("snap") + ".cow_vlk1").c_str());
	EXPECT_EQ(out.active_sessions, 0);
	EXPECT_EQ(atomic_read(&session_count), 0) << "lowered by exactly one";
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
	EXPECT_FALSE(hooked(w));
	long at = ksim::klog::find("vlk: INFO: stopping vlk session vlk1.", from);
	EXPECT_GE(at, 0);
	EXPECT_GE(ksim::klog::find("vlk: INFO: vlk session vlk1 stopped.", at), at);
	EXPECT_EQ(module_allocs(), allocs) << "the session is freed";
}

TEST_F(Stop, StoppingOneOfTwoKeepsTheOtherAndTheHook)
{
	int a = start_one("a"), b = start_one("b");
	EXPECT_EQ(stop(w, a), 0);
	EXPECT_EQ(atomic_read(&session_count), 1);
	EXPECT_NE(registered_by_id(b), nullptr);
	EXPECT_TRUE(hooked(w)) << "the other session's claim keeps the hook";
	EXPECT_EQ(stop(w, b), 0);
	EXPECT_FALSE(hooked(w));
	EXPECT_EQ(atomic_read(&session_count), 0);
}

TEST_F(Stop, UnknownIdsStopNothingAndLogNothing)
{
	int id = start_one("s");
	for (int other : {0, 2, 254, 255, -1, 100000}) {
		size_t lines = ksim::klog::size();
		snap_shot_request out;
		EXPECT_EQ(stop(w, other, &out), 0) << other;
		EXPECT_EQ(out.active_sessions, 1) << other;
		EXPECT_EQ(ksim::klog::size(), lines) << "id " << other << " logged";
	}
	EXPECT_NE(registered_by_id(id), nullptr);
	EXPECT_EQ(atomic_read(&session_count), 1);
}

TEST_F(Stop, RefusedWhileAnOrdinaryProcessHoldsTheDevice)
{
	int id = start_one("busy");
	int fd = user_open("/dev/vlk1");
	ASSERT_GE(fd, 0);
	ksim::set_time_scale(FAST_CLOCK);
	size_t from = ksim::klog::size();

	EXPECT_EQ(stop(w, id), -1);
	EXPECT_EQ(log_count_from("Shutdown request", from), 5) << "five attempts";
	EXPECT_EQ(log_count_from("vlk: ERROR: Can not stop mounted vlk session vlk1, please unmount and try again.",
				 from), 1);
	EXPECT_EQ(log_count_from("stopping vlk session", from), 0);
	struct cow_session *cs = registered_by_id(id);
	ASSERT_NE(cs, nullptr) << "the session keeps running";
	EXPECT_EQ(atomic_read(&cs->sd), 0);
	EXPECT_EQ(atomic_read(&session_count), 1);
	EXPECT_TRUE(hooked(w));

	user_close(fd);
	EXPECT_EQ(stop(w, id), 0);
	EXPECT_EQ(registered(), 0);
}

TEST_F(Stop, TheAgentsOwnOpensDoNotHoldTheStop)
{
	int id = start_one("mox");
	int fd = -1;
	// The descriptor stays open across the stop and is closed only afterwards, when the session is
	// already gone.
	w.as_agent([&] { fd = sys_open("/dev/vlk1", O_RDONLY); });
	ASSERT_GE(fd, 0);
	EXPECT_EQ(stop(w, id), 0);
	EXPECT_EQ(registered(), 0);
	w.as_agent([&] { sys_close(fd); });
}

// Stop closes the cow file and waits until the last holder gives its count back.
TEST_F(Stop, WaitsForUsersThenClosesTheCowFile)
{
	int id = start_one("users");
	struct cow_session *cs = registered_by_id(id);
	ASSERT_NE(cs, nullptr);
	int host_fd = w.create_cow_file("users.cow");
	w.as_agent([&] { cs->cow_file = fget(host_fd); });
	ASSERT_NE(cs->cow_file, nullptr);
	inc_users(cs);

	std::atomic<bool> returned{false};
	size_t from = ksim::klog::size();
	ksim::thread stopper = w.agent_thread([&] {
		auto r = request(0, 0, "");
		r->id = id;
		EXPECT_EQ(sys_ioctl(w.control(), VLK_STOP_VK, (unsigned long)r.get()), 0);
		returned = true;
	});
	ASSERT_GE(ksim::klog::wait_for("vlk: INFO: stopping vlk session vlk1.", 10000, from), 0);
	// a stop that does not wait gets this far within microseconds
	EXPECT_EQ(ksim::klog::wait_for("vlk: INFO: vlk session vlk1 stopped.", 100, from), -1)
		<< "stopped while a user was left";
	EXPECT_FALSE(returned.load());
	EXPECT_EQ(atomic_read(&cs->sd), 1);
	EXPECT_NE(cs->cow_file, nullptr) << "closed before the last user left";

	dec_users(cs);
	stopper.join();
	EXPECT_TRUE(returned.load());
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(atomic_read(&session_count), 0);
}

// A signal while the command waits for workLock ends it at once, doing nothing.
struct signalled_case {
	const char *name;
	unsigned int cmd;
};

void PrintTo(const signalled_case &c, std::ostream *os) { *os << c.name; }

class StopSignalled : public Stop, public testing::WithParamInterface<signalled_case> {};

TEST_P(StopSignalled, InterruptedWaitForWorkLock)
{
	int id = start_one("sig");
	down(&workLock);
	size_t from = ksim::klog::size();
	int ret = 0;
	ksim::thread t = w.agent_thread([&] {
		auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("sig2"));
		r->id = id;
		ret = sys_ioctl(w.control(), GetParam().cmd, (unsigned long)r.get());
	});
	ksim::send_signal(t.task(), SIGUSR1);
	t.join();
	up(&workLock);
	EXPECT_EQ(ret, -1);
	EXPECT_EQ(ksim::klog::size(), from) << "nothing logged";
	EXPECT_EQ(atomic_read(&session_count), 1);
	EXPECT_NE(registered_by_id(id), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Commands, StopSignalled,
			 testing::Values(signalled_case{"start", VLK_START_VK2},
					 signalled_case{"stop", VLK_STOP_VK}),
			 [](const testing::TestParamInfo<signalled_case> &i) { return i.param.name; });

TEST_F(Stop, UnloadStopsUntilASessionIsHeldOpen)
{
	int a = start_one("a"), b = start_one("b");
	ASSERT_EQ(a, 1);
	ASSERT_EQ(b, 2);
	int fd = user_open("/dev/vlk2");
	ASSERT_GE(fd, 0);
	ksim::set_time_scale(FAST_CLOCK);
	size_t from = ksim::klog::size();

	EXPECT_EQ(command(w, VLK_UNLOAD, nullptr), -1);
	EXPECT_GE(ksim::klog::find("vlk: INFO: vlk session vlk1 stopped.", from), 0);
	EXPECT_GE(ksim::klog::find("vlk: ERROR: Can not stop mounted vlk session vlk2, please unmount and try again.",
				   from), 0);
	EXPECT_GE(ksim::klog::find("vlk: ERROR: could not stop all vlk sessions!", from), 0);
	EXPECT_EQ(registered_by_id(a), nullptr);
	EXPECT_NE(registered_by_id(b), nullptr);
	EXPECT_EQ(atomic_read(&session_count), 1);

	auto r = request(w.dev(1), MODE_USER_FILE, w.cow_path("c"));
	from = ksim::klog::size();
	EXPECT_EQ(start(w, r.get()), -1);
	EXPECT_GE(ksim::klog::find("Driver is currently not accepting new Velk sessions request.", from), 0);

	user_close(fd);
	// the module's removal stops the rest and must leave nothing behind
}

} // namespace

namespace {

// The whole life: start, a worker arrives, the file system writes, stop
// makes the worker leave and frees everything.
TEST_F(Stop, StopMakesTheWorkerLeave)
{
	long allocs = module_allocs();
	int id = start_one("work");
	ASSERT_EQ(id, 1);

	auto worker = run_io_thread(w, 1, id, "work.cow0", 1 << 20);
	ASSERT_EQ(wait_for_worker(w, id), 0) << "worker arrived";

	char block[4096];
	for (int i = 0; i < 64; i++) {
		memset(block, i, sizeof(block));
		ASSERT_EQ(w.fs->write((u64)i * 16384, block, sizeof(block)), (long)sizeof(block));
	}
	ASSERT_EQ(w.fs->flush(), 0);

	EXPECT_EQ(stop(w, id), 0);
	worker->th.join();
	EXPECT_EQ(worker->ret.load(), 0) << "the worker left the driver";
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(atomic_read(&session_count), 0);
	EXPECT_TRUE(list_empty(&cow_pids_list));
	EXPECT_EQ(module_allocs(), allocs);
}

} // namespace

namespace {

// Starts and stops from several agent threads at once are serialised.
TEST_F(Stop, ConcurrentStartsAndStops)
{
	constexpr int threads = 4, rounds = 3;
	std::atomic<int> failures{0};
	std::vector<ksim::thread> ts;
	for (int t = 0; t < threads; t++) {
		ts.push_back(w.agent_thread([&, t] {
			for (int i = 0; i < rounds; i++) {
				auto r = request(w.dev(1), MODE_USER_FILE,
						 w.cow_path("c" + std::to_string(t) + "_" + std::to_string(i)));
				if (sys_ioctl(w.control(), VLK_START_VK2, (unsigned long)r.get()) != 0) {
					failures++;
					continue;
				}
				if (r->active_sessions < 1 || r->active_sessions > threads)
					failures++;
				auto s = request(0, 0, "");
				s->id = r->id;
				if (sys_ioctl(w.control(), VLK_STOP_VK, (unsigned long)s.get()) != 0)
					failures++;
			}
		}));
	}
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(failures.load(), 0);
	EXPECT_EQ(atomic_read(&session_count), 0);
	EXPECT_EQ(registered(), 0);
	EXPECT_FALSE(hooked(w));
}

} // namespace

namespace {

// Queries and SetCowFile from several agent threads while sessions start,
// start, stop and stop, round after round, and the module is unloaded at
// the end: every answer shows a whole session or none, and every cow file
// handed over is released by the session's stop.
TEST_F(Stop, QueriesAndCowFilesMeetStartsAndStops)
{
	constexpr int rounds = 25;
	const long files_before = ksim::files_alive();
	std::atomic<bool> done{false};
	std::atomic<int> bad{0}, answers{0};
	std::mutex m;
	std::string why;
	auto fail = [&](const std::string &what) {
		bad++;
		std::lock_guard<std::mutex> g(m);
		if (why.empty())
			why = what;
	};
	const int ctl = w.control();
	const int cow_fd = w.create_cow_file("handed");
	const dev_t origin = w.dev(1);

	std::vector<ksim::thread> ts;
	for (int t = 0; t < 2; t++)
		ts.push_back(w.agent_thread([&] {
			std::vector<session_list> sl(16);
			while (!done.load()) {
				session_list_request slr = {(int)sl.size(), sl.data()};
				memset(sl.data(), 0xa5, sl.size() * sizeof(sl[0]));
				if (sys_ioctl(ctl, VLK_GET_VK_LIST2, (unsigned long)&slr) != 0)
					fail("GetVKList2 failed");
				int listed = 0;
				for (const session_list &e : sl) {
					if (e.id == 0 && e.block_size == 0 && e.mode == 0 && e.time == 0)
						continue;	// zeroed past the last session
					listed++;
					if (e.id < 1 || e.id > 254 || e.block_size != 65536 || e.mode != MODE_USER_FILE ||
					    e.time == 0 || e.nsec_froze >= 1000000000UL || e.nsec_get_freez >= 1000000000UL)
						fail("half a session listed: id " + std::to_string(e.id) + ", time " +
						     std::to_string(e.time));
				}
				if (listed > 2)
					fail(std::to_string(listed) + " sessions listed");

				auto r = request(origin, 0, "");
				r->id = -7;
				int dev_ret = sys_ioctl(ctl, VLK_GET_VK_DEV, (unsigned long)r.get());
				if (dev_ret == 0 ? r->id < 1 : r->id != -7)
					fail("GetVKDev answered " + std::to_string(dev_ret) + " with id " + std::to_string(r->id));

				auto gs = std::make_unique<get_string>();
				for (int id = 1; id <= 3; id++) {
					memset(gs.get(), 0, sizeof(*gs));
					gs->id = id;
					if (sys_ioctl(ctl, VLK_GET_SESSION_ERROR, (unsigned long)gs.get()) != 0 ||
					    (gs->string[0] && strcmp(gs->string, "NO ERROR")))
						fail(std::string("GetSessionError: ") + gs->string);
					memset(gs.get(), 0, sizeof(*gs));
					gs->id = id;
					if (sys_ioctl(ctl, VLK_GET_BACKING_FILE, (unsigned long)gs.get()) == 0) {
						std::string name = gs->string;
						bool started = name.find(".cow_vlk" + std::to_string(id)) != std::string::npos;
						bool handed = name == "handed" + std::to_string(id);
						if (!started && !handed)
							fail("GetBackingFile: " + name);
					} else if (gs->string[0]) {
						fail("GetBackingFile wrote back " + std::string(gs->string));
					}
				}
				answers++;
			}
		}));
	ts.push_back(w.agent_thread([&] {
		auto scf = std::make_unique<set_cow_file>();
		while (!done.load())
			for (int id = 1; id <= 3; id++) {
				memset(scf.get(), 0, sizeof(*scf));
				scf->id = id;
				scf->fd = cow_fd;
				snprintf(scf->backing_file, sizeof(scf->backing_file), "handed%d", id);
				// 0: taken, or no such session; 1: refused
				int r = sys_ioctl(ctl, VLK_SET_COW_FILE, (unsigned long)scf.get());
				if (r != 0 && r != 1)
					fail("SetCowFile answered " + std::to_string(r));
			}
	}));

	int handed = 0;
	for (int i = 0; i < rounds; i++) {
		auto a = request(origin, MODE_USER_FILE, w.cow_path("a" + std::to_string(i)));
		auto b = request(origin, MODE_USER_FILE, w.cow_path("b" + std::to_string(i)));
		snap_shot_request out;
		ASSERT_EQ(start(w, a.get()), 0);
		ASSERT_EQ(start(w, b.get()), 0);
		EXPECT_EQ(stop(w, a->id, &out), 0);
		handed += !strncmp(out.backing_file, "handed", 6);
		EXPECT_EQ(stop(w, b->id, &out), 0);
		handed += !strncmp(out.backing_file, "handed", 6);
	}
	EXPECT_GT(handed, 0) << "no session ever took a cow file";
	// and once more, taken down by Unload, which stops a session before it
	// leaves the registry
	auto a = request(origin, MODE_USER_FILE, w.cow_path("last_a"));
	auto b = request(origin, MODE_USER_FILE, w.cow_path("last_b"));
	ASSERT_EQ(start(w, a.get()), 0);
	ASSERT_EQ(start(w, b.get()), 0);
	int unload = 0;
	EXPECT_EQ(command(w, VLK_UNLOAD, &unload), 0);
	while (answers.load() < 5)
		std::this_thread::yield();
	done = true;
	for (auto &t : ts)
		t.join();

	EXPECT_EQ(bad.load(), 0) << why;
	EXPECT_EQ(registered(), 0);
	EXPECT_EQ(ksim::files_alive(), files_before) << "a cow file handed over was never released";
}

// Removing the module stops every session and leaves nothing behind.
TEST(StopAll, RmmodWithRunningSessionsLeavesNothing)
{
	vlktest::world_options o;
	// The test removes the module itself, so it opens the control device on its own and closes it
	// before rmmod.
	o.open_control = false;
	vlktest::world w(o);
	int ctl = -1;
	w.as_agent([&] { ctl = sys_open("/dev/vlkdriver", O_RDWR); });
	ASSERT_GE(ctl, 0);
	// The second session also tracks changes, so removal has a tracking claim to give back besides
	// the two snapshots.
	int modes[] = {MODE_USER_FILE, MODE_USER_FILE | VLK_MODE_CHANGE_TRACKING};
	for (int i = 0; i < 2; i++) {
		auto r = request(w.dev(1), modes[i], w.cow_path("m" + std::to_string(i)));
		int ret = 0;
		w.as_agent([&] { ret = sys_ioctl(ctl, VLK_START_VK2, (unsigned long)r.get()); });
		ASSERT_EQ(ret, 0) << i;
	}
	w.as_agent([&] { EXPECT_EQ(sys_close(ctl), 0); });
	size_t from = ksim::klog::size();

	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
	// Keeps the world's record in step with the removal done by hand. The insmod and rmmod pair at
	// the end leaves the module unloaded again, so the record stays true.
	w.module_loaded = false;
	EXPECT_EQ(ksim::take_debug_reports(), 0) << "nothing left allocated";
	long at = ksim::klog::find("vlk: INFO: vlk session vlk1 stopped.", from);
	EXPECT_GE(at, 0);
	EXPECT_GE(ksim::klog::find("vlk: INFO: vlk session vlk2 stopped.", at), at);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
	EXPECT_EQ(ksim::find_block_node("vlk2"), 0u);
	EXPECT_FALSE(hooked(w)) << "the tracking claim went with the module";

	EXPECT_EQ(ksim::insmod("vlkdriver"), 0) << "and it loads again";
	EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
}

} // namespace

namespace {

// The name handed over with SetCowFile is the one stop returns and the one
// later starts must not reuse; stop drops the file it was given.
TEST_F(Stop, StopReturnsTheSetCowFileName)
{
	int id = start_one("base");
	int fd = w.create_cow_file("given.cow");
	auto scf = std::make_unique<set_cow_file>();
	memset(scf.get(), 0, sizeof(*scf));
	scf->id = id;
	scf->fd = fd;
	std::string given = w.cow_path("given.cow");
	// The structure was zeroed and the last byte is never written, so the name stays terminated
	// even when it is cut short.
	strncpy(scf->backing_file, given.c_str(), sizeof(scf->backing_file) - 1);
	ASSERT_EQ(command(w, VLK_SET_COW_FILE, scf.get()), 0);
	ASSERT_NE(registered_by_id(id)->cow_file, nullptr);

	// The refusal is told apart from other failures by the id, which comes back as -2.
	auto busy = request(w.dev(1), MODE_USER_FILE, given);
	EXPECT_EQ(start(w, busy.get()), -1);
	EXPECT_EQ(busy->id, -2);

	snap_shot_request out;
	EXPECT_EQ(stop(w, id, &out), 0);
	// Unlike a name made by start, this one comes back without a suffix.
	EXPECT_STREQ(out.backing_file, given.c_str());
	// a file reference left behind would be reported at shutdown
}

} // namespace
