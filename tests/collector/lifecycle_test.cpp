// The change book across a clean restart of vlkd, against a lifecycle file
// of the test's own: the sets are kept only when vlkd says it resumed the
// disk from the very clean stop the collector saw; every other restart
// reads the whole device and says why. The driver of the model stays loaded
// throughout: what is judged is the book's word, and the points still equal
// the writer's states.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/private_dir.h"
#include "tests/collector/numbered.h"

namespace {

using collectortest::numbered_writer;

std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

const char *const RUN1 = "run 0123456789abcdef0123456789abcdef\n";
const char *const RUN2 = "run fedcba9876543210fedcba9876543210\n";
const char *const STAMP = "00112233445566778899aabbccddeeff";

struct restart_case {
	const char *name;
	bool clean_stop;	// the collector saw "stopping STAMP"
	const char *after;	// the new run's lines after "run RUNID"
	const char *reason;	// in the note of the full backup; none: incremental
};

void PrintTo(const restart_case &c, std::ostream *os)
{
	*os << c.name;
}

class Restart : public testing::TestWithParam<restart_case> {
public:
	vlktest::world w;
	numbered_writer writer{w, 8, 200};
	std::string dir = w.cow_dir + "/chain", state = w.cow_dir + "/state", life = w.cow_dir + "/lifecycle";
	collectortest::chain_tool chain{w, dir, state};
	collectortest::tool tool = chain.get();

	void SetUp() override
	{
		setenv("VLKBACKUP_RUN_DIR", (w.cow_dir + "/run").c_str(), 1);
		vlkbackup::set_lifecycle_file(life);
		vlkbackup::set_disk_names([](unsigned major, unsigned minor) {
			return major == 8 && minor < 16 ? std::string("sda") : std::string();
		});
		writer.start();
	}
	void TearDown() override
	{
		chain.stop_successor();
		writer.stop();
		EXPECT_EQ(writer.error(), 0);
		vlkbackup::set_lifecycle_file("");
		vlkbackup::set_disk_names({});
		unsetenv("VLKBACKUP_RUN_DIR");
	}
	// As vlkd does: the whole file at once.
	void lifecycle(const std::string &text)
	{
		std::string err;
		int fd = open(w.cow_dir.c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(vlkagent::write_file_in(fd, w.cow_dir, "lifecycle", text, err), 0) << err;
		close(fd);
	}
	void writes(u64 n)
	{
		writer.allow(n);
		ASSERT_TRUE(writer.wait_done());
	}
	void expect_point(long at, u64 lo, u64 hi)
	{
		std::string to = w.cow_dir + "/restored", err;
		ASSERT_EQ(tool.restore(at, to, err), 0) << err;
		std::vector<unsigned char> img = read_file(to);
		unlink(to.c_str());
		std::string why;
		long long n = writer.state_of(img, why);
		ASSERT_GE(n, 0) << "point " << at << ": " << why;
		EXPECT_GE((u64)n, lo) << "point " << at;
		EXPECT_LE((u64)n, hi) << "point " << at;
	}
};

TEST_P(Restart, KeepsTheBookOnlyWhenVlkdResumedTheDiskFromTheStopSeen)
{
	const restart_case &c = GetParam();
	std::string kind, note, err;
	lifecycle(RUN1);
	writes(6);
	ASSERT_EQ(tool.backup(false, kind, note, err), 0) << err;
	ASSERT_NE(chain.successor(), nullptr);
	writes(6);
	if (c.clean_stop) {
		// vlkd stops new writes, then says so; the collector takes the
		// last records and ends by itself.
		lifecycle(std::string(RUN1) + "stopping " + STAMP + "\n");
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!chain.successor()->ended() && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		ASSERT_TRUE(chain.successor()->ended()) << "the collector did not end at the clean stop";
		// No collector may start while vlkd stops.
		EXPECT_EQ(tool.backup(true, kind, note, err), -1);
		EXPECT_NE(err.find("vlkd is stopping"), std::string::npos) << err;
	} else {
		chain.stop_successor();
	}
	lifecycle(std::string(RUN2) + c.after);
	writes(6);
	u64 lo = writer.done();
	ASSERT_EQ(tool.backup(true, kind, note, err), 0) << err;
	if (!c.reason) {
		EXPECT_EQ(kind, "incremental") << note;
	} else {
		EXPECT_EQ(kind, "full");
		EXPECT_NE(note.find(c.reason), std::string::npos) << note;
	}
	expect_point(1, lo, writer.done());
	// And the line goes on in the new run.
	writes(6);
	lo = writer.done();
	ASSERT_EQ(tool.backup(true, kind, note, err), 0) << err;
	EXPECT_EQ(kind, "incremental") << note;
	expect_point(2, lo, writer.done());
}

INSTANTIATE_TEST_SUITE_P(
	Lifecycle, Restart,
	testing::Values(
		restart_case{"resumed_from_the_stop_seen", true, "disk sda resumed 00112233445566778899aabbccddeeff\n",
			     nullptr},
		restart_case{"lost_with_vlkds_reason", true,
			     "disk sda lost the image /img/a.img was written while vlkd was down (modification time "
			     "changed)\n",
			     "vlkd restarted: the image /img/a.img was written while vlkd was down"},
		restart_case{"resumed_from_another_stop", true, "disk sda resumed ffeeddccbbaa99887766554433221100\n",
			     "without resuming the tracking of sda from its clean stop"},
		restart_case{"another_disk_resumed", true, "disk sdb resumed 00112233445566778899aabbccddeeff\n",
			     "without resuming the tracking of sda"},
		restart_case{"nothing_said", true, "", "without resuming the tracking of sda"},
		restart_case{"no_clean_stop_seen", false, "disk sda resumed 00112233445566778899aabbccddeeff\n",
			     "no clean stop of it was seen"}),
	[](const testing::TestParamInfo<restart_case> &i) { return std::string(i.param.name); });

TEST(Lifecycle, LinesAreReadAsVlkdWritesThem)
{
	vlkbackup::lifecycle lc = vlkbackup::parse_lifecycle(
		"run 0123456789abcdef0123456789abcdef\n"
		"disk sda resumed 00112233445566778899aabbccddeeff\n"
		"disk sdb lost vlkd did not stop cleanly (no clean-stop record beside /img/b.img)\n"
		"stopping ffeeddccbbaa99887766554433221100\n"
		"something new\n");
	EXPECT_TRUE(lc.present);
	EXPECT_EQ(lc.run, "0123456789abcdef0123456789abcdef");
	EXPECT_EQ(lc.resumed.at("sda"), "00112233445566778899aabbccddeeff");
	EXPECT_EQ(lc.lost.at("sdb"), "vlkd did not stop cleanly (no clean-stop record beside /img/b.img)");
	EXPECT_EQ(lc.resumed.count("sdb"), 0u);
	EXPECT_EQ(lc.stopping, "ffeeddccbbaa99887766554433221100");
}

} // namespace
