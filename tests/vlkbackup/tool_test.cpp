// The host programs as users meet them: vlkbackup's command line, its
// errors and exit codes, its manual page, the host build listing, checking,
// restoring and forgetting what the agent in the model backed up; the C
// example compiled as an agent developer would.
#include <fcntl.h>
#include <spawn.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "vlksim/backup.h"
#include "vlkbackup/repo/repository.h"
#include "vlkbackup/run.h"
#include "bridge/bridge.h"
#include "kernel/user/syscalls.h"
#include "tests/support/manual_options.h"
#include "tests/support/world.h"

// Starts programs, above all the built vlkbackup, as child processes and judges them by exit
// status, stdout and stderr. The Tool fixture gives each test a temporary directory, and its
// tool() passes a command line to run(), which spawns the program, waits for it and returns a ran.
// Tests that need backed-up data call make_repo() first: it takes the backups inside a
// vlktest::world and hands back the writer's generations, against which restored images are then
// checked chunk by chunk. Successive runs share the same two output files in the directory, so
// they have to follow one another. The terminal test spawns its child itself, since run() sends
// stderr to a file.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using vlkdocs::long_options;

struct ran {
	int status = -1; // exit status, or -1 when it did not exit
	std::string out, err;
};

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Runs a program with its output in files of dir; waits for it by pid.
ran run(const std::vector<std::string> &args, const std::string &dir,
	const std::vector<std::string> &env_extra = {})
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// Files rather than pipes, so nothing has to drain the output while the child runs; a full
	// pipe would block it and waitpid() below would not return. Both are truncated at each run, so
	// the caller gets copies of the text.
	std::string out = dir + "/stdout", err = dir + "/stderr";
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::vector<std::string> a = args, e;
	for (char **p = environ; *p; p++)
		e.push_back(*p);
	for (const std::string &x : env_extra)
		e.push_back(x);
	// The pointers are collected only once a and e are complete: a vector that grows moves its
	// strings, and data() of a short string would then point into freed memory.
	std::vector<char *> argv, envp;
	for (auto &s : a)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	for (auto &s : e)
		envp.push_back(s.data());
	envp.push_back(nullptr);
	pid_t pid;
	ran r;
	// posix_spawn() does no PATH search, so args[0] has to be a path to the program, and args must
	// not be empty.
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0) {
		// No child exists here, so there is nothing to wait for; status keeps its -1 and err tells
		// this from a child ended by a signal, which also gives -1.
		r.err = "cannot start " + args[0];
		return r;
	}
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream in(s);
	// A newline at the end adds no empty line: "a\nb\n" gives two entries. The check for a
	// one-line error message depends on that.
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return v;
}

// Runs of blanks as one.
std::string squeeze(const std::string &text)
{
	std::string out;
	// Drops a blank only when the last character kept is a blank too, so "a   b" becomes "a b".
	// Newlines stay, and a phrase broken across two lines is still not found as one.
	for (char c : text)
		if (!(c == ' ' && !out.empty() && out.back() == ' '))
			out.push_back(c);
	return out;
}

// Fixture for the host programs: a fresh directory for each test that holds its repositories,
// images and captured output, and is removed with everything in it afterwards.
class Tool : public testing::Test {
protected:
	std::string tmp;
	void SetUp() override
	{
		// An array and not a literal, because mkdtemp() writes the chosen name over the X's.
		char t[] = "/tmp/vlkbackup_tool_XXXXXX";
		ASSERT_NE(mkdtemp(t), nullptr);
		tmp = t;
	}
	void TearDown() override { fs::remove_all(tmp); }
	ran tool(std::vector<std::string> args, const std::vector<std::string> &env = {})
	{
		args.insert(args.begin(), VLKBACKUP_PATH);
		return run(args, tmp, env);
	}
};

// A repository in dir with backups of sda1 inside the model while a writer
// works on it, no collector between them; the writer's generations at each
// moment and the snapshots' ids.
void make_repo(vlktest::world &w, const std::string &dir, int n, std::vector<std::vector<u64>> &gens,
	       std::vector<std::string> *ids = nullptr)
{
	// The ASSERT macros return from the function they stand in and so need a void one; the results
	// therefore go out through gens and ids, where entry i of both belongs to backup i.
	vlkbackup::repo::status st;
	auto store = vlkbackup::repo::open_storage(dir, st);
	ASSERT_TRUE(store) << st.message;
	// The assignment is meant: the status is tested as a bool and st keeps the message for the
	// failure text.
	ASSERT_TRUE(st = vlkbackup::repo::init(*store)) << st.message;
	auto writer = std::make_unique<ksim::simfs_writer>(w.fs, 256, 2048, 2, 32);
	writer->start();
	for (int i = 0; i < n; i++) {
		vlkbackup::run_options o;
		o.major = 8;
		o.minor = 1;
		o.source = "sda1";
		o.origin_path = "/dev/sda1";
		o.repo = dir;
		// Next to the repository and not in it: for /x/repo the state is /x/repo.state, which goes
		// away with the test's directory too.
		o.state = dir + ".state";
		o.cow_dir = w.cow_dir;
		std::string err;
		vlkbackup::run_result r;
		// A value that is not 0, so a lambda that did not get as far as run_backup() cannot look
		// like a success.
		int ret = -2;
		w.as_agent([&] { ret = vlkbackup::run_backup(vlkagent::model_sys(), o, r, err); });
		ASSERT_EQ(ret, 0) << err;
		// Taken before the next round, whose backup freezes the file system again and so brings a
		// new moment with other generations.
		gens.push_back(writer->frozen_generations());
		if (ids)
			ids->push_back(r.snapshot);
		// Lets the writer get 200 writes further, from 1000 to at least 1200 for example, so that
		// the next backup sees other contents than this one.
		u64 target = writer->writes() + 200;
		while (writer->writes() < target)
			std::this_thread::yield();
	}
	writer->stop();
	EXPECT_EQ(writer->error(), 0);
}

// The manual page test walks this list: each name has to be in the program's help, have its own
// synopsis in the page and answer --help with status 0. A new subcommand belongs here, or options
// that only it takes count as documented but not taken.
const char *const COMMANDS[] = {"init",	"backup", "incremental", "full",     "snapshots", "restore", "mount",
				"check", "forget", "prune",	     "unlock", "sessions",	"track"};

TEST_F(Tool, ManualPageRendersCleanlyAndNamesEveryOption)
{
	std::string page = fs::path(VLKBACKUP_PATH).parent_path() / "vlkbackup.1";
	ASSERT_TRUE(fs::exists(page)) << "the build puts the page next to the program";
	ran m = run({"/usr/bin/man", "--warnings", "-l", page}, tmp, {"MANWIDTH=80", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8"});
	ASSERT_EQ(m.status, 0) << m.err;
	EXPECT_EQ(m.err, "") << "man --warnings";
	// Newlines on both sides make this match a heading alone on its line at the left margin, not
	// the same word inside a paragraph.
	for (const char *section : {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"})
		EXPECT_NE(m.out.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
	for (const std::string &l : lines(m.out))
		EXPECT_LE(l.size(), 80u * 3) << l; // bytes; the page is set for 80 columns

	// Every option the program takes is in the page, and the page names
	// no option the program does not take.
	// Justified lines have runs of blanks.
	std::string flat = squeeze(m.out);
	// The union of the global options and those of each subcommand. Both directions are compared
	// below, so the page and the program must name exactly the same set.
	std::set<std::string> taken;
	ran h = tool({"--help"});
	ASSERT_EQ(h.status, 0) << h.err;
	taken = long_options(h.out);
	for (const char *c : COMMANDS) {
		EXPECT_NE(h.out.find(c), std::string::npos) << c;
		EXPECT_NE(flat.find(std::string("vlkbackup [global-options] ") + c), std::string::npos) << c;
		ran hc = tool({c, "--help"});
		ASSERT_EQ(hc.status, 0) << c << ": " << hc.err;
		for (const std::string &o : long_options(hc.out))
			taken.insert(o);
	}
	std::set<std::string> documented = long_options(m.out);
	for (const std::string &o : taken)
		EXPECT_TRUE(documented.count(o)) << o << " is missing from the manual page";
	for (const std::string &o : documented)
		EXPECT_TRUE(taken.count(o)) << o << " is in the manual page but not taken";
}

struct usage_case {
	// Also becomes the last part of the test's name, so it must be unique in the table and made of
	// letters, digits and underscores only.
	const char *name;
	std::vector<std::string> args;
	// In the table 2 goes with a wrong command line, 10 with a place that holds no repository, and
	// 1 with other failures, such as a bridge or device that cannot be found.
	int status;
	const char *says;	// in the one line on stderr
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// bytes of the struct.
void PrintTo(const usage_case &c, std::ostream *os)
{
	*os << c.name;
}

class ToolUsage : public Tool, public testing::WithParamInterface<usage_case> {};

TEST_P(ToolUsage, ExitsWithAStatusAndNamesTheCause)
{
	const usage_case &c = GetParam();
	// The table is built before SetUp() makes the directory, so its strings carry @TMP and get the
	// real path here. Only the first @TMP in a string is replaced.
	auto in_tmp = [&](std::string a) {
		size_t at = a.find("@TMP");
		if (at != std::string::npos)
			a.replace(at, 4, tmp);
		return a;
	};
	std::vector<std::string> args;
	for (const std::string &a : c.args)
		args.push_back(in_tmp(a));
	ran r = tool(args);
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_NE(r.err.find(in_tmp(c.says)), std::string::npos) << r.err;
	// Only failures with status 1 are held to exactly one line that begins with the program's
	// name; for the other statuses it is enough that the text names the cause.
	if (c.status == 1) {
		EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
		EXPECT_EQ(r.err.rfind("vlkbackup: ", 0), 0u) << r.err;
	}
}

// The last two cases fail at different steps of finding SRC. sdq9 does not exist in the bridge
// directory at all, while @TMP given as SRC does exist but is a plain directory with no device
// number to read.
INSTANTIATE_TEST_SUITE_P(
	Tool, ToolUsage,
	testing::Values(
		usage_case{"no_command", {}, 2, "subcommand is required"},
		usage_case{"no_device", {"backup", "--repo", "@TMP/r"}, 2, "DEVICE is required"},
		usage_case{"no_repository", {"backup", "8:1"}, 2, "no repository given: --repo REPO, or VLK_REPO"},
		usage_case{"workers_out_of_range", {"full", "8:1", "--repo", "@TMP/r", "--workers", "0"}, 2, "--workers"},
		usage_case{"check_unchanged_out_of_range", {"backup", "8:1", "--check-unchanged", "101"}, 2,
			   "--check-unchanged"},
		usage_case{"both_reads_of_check", {"check", "--read-data", "--read-data-subset", "1/2"}, 2, "excludes"},
		usage_case{"bad_subset", {"--repo", "@TMP/r", "check", "--read-data-subset", "3/2"}, 2,
			   "--read-data-subset 3/2"},
		usage_case{"forget_without_rules", {"--repo", "@TMP", "forget"}, 2, "forget needs a --keep-* rule"},
		usage_case{"no_repository_there", {"--repo", "@TMP/nothing", "snapshots"}, 10,
			   "no repository at @TMP/nothing"},
		usage_case{"restore_no_repository_there", {"--repo", "@TMP/nothing", "restore", "latest", "--to", "@TMP/x"},
			   10, "no repository at @TMP/nothing"},
		usage_case{"no_bridge",
			   {"--bridge", "@TMP/nothing", "sessions"},
			   1,
			   "cannot open @TMP/nothing/vlkdriver: errno 2 (No such file or directory)"},
		usage_case{"unknown_device_file", {"--bridge", "@TMP", "backup", "sdq9", "--repo", "@TMP/r"}, 1,
			   "cannot find @TMP/sdq9"},
		usage_case{"device_number_unknown", {"--bridge", "/", "backup", "@TMP", "--repo", "@TMP/r"}, 1,
			   "give SRC as MAJOR:MINOR"}),
	[](const testing::TestParamInfo<usage_case> &i) { return std::string(i.param.name); });

// Errors as one JSON object on stderr when --json was asked for, usage
// errors too; VLK_REPO names the repository.
TEST_F(Tool, JsonErrorsAndTheRepositoryFromTheEnvironment)
{
	// One error from running the command, as the repository is not there, and one from reading the
	// command line, as backup has no device.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--json", "--repo", tmp + "/nothing", "snapshots"},
	      std::vector<std::string>{"--json", "backup"}}) {
		ran r = tool(args);
		// With exceptions switched off by the last argument, text that is not JSON gives a
		// discarded value; the assertion below then fails and shows the text instead of an
		// exception ending the test.
		auto j = nlohmann::json::parse(r.err, nullptr, false);
		ASSERT_TRUE(j.is_object()) << r.err;
		EXPECT_EQ(j["code"], r.status);
		EXPECT_FALSE(j["message"].get<std::string>().empty());
		// The error object goes to stderr only, so a script reading stdout does not mistake it for
		// a result.
		EXPECT_EQ(r.out, "");
	}
	// init gets no argument here, so the place can only come from VLK_REPO; the config file proves
	// that it was used.
	ran i = tool({"init"}, {"VLK_REPO=" + tmp + "/env"});
	ASSERT_EQ(i.status, 0) << i.err;
	EXPECT_TRUE(fs::exists(tmp + "/env/config"));
	ran again = tool({"init", tmp + "/env"});
	EXPECT_EQ(again.status, 1);
	EXPECT_NE(again.err.find("a repository is already at " + tmp + "/env"), std::string::npos) << again.err;
	ran s = tool({"--json", "snapshots"}, {"VLK_REPO=" + tmp + "/env"});
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(nlohmann::json::parse(s.out)["snapshots"].size(), 0u);
}

// The host build reads what the agent inside the model wrote: snapshots,
// check and restore of each, in JSON too; a flipped byte found; forget and
// prune.
TEST_F(Tool, HostProgramListsChecksRestoresAndForgets)
{
	vlktest::world w;
	std::string dir = tmp + "/repo";
	std::vector<std::vector<u64>> gens;
	std::vector<std::string> ids;
	make_repo(w, dir, 2, gens, &ids);

	ran l = tool({"--json", "--repo", dir, "snapshots"});
	ASSERT_EQ(l.status, 0) << l.err;
	auto j = nlohmann::json::parse(l.out);
	ASSERT_EQ(j["snapshots"].size(), 2u);
	for (const auto &e : j["snapshots"]) {
		SCOPED_TRACE(e.dump());
		// The order of the listing is not relied on; each entry only has to be one of the two
		// backups.
		EXPECT_TRUE(e["id"] == ids[0] || e["id"] == ids[1]);
		EXPECT_EQ(e["minor"], 1);
		EXPECT_EQ(e["device"], "sda1");
		EXPECT_EQ(e["size"], 480 * vlkbackup::CHUNK);
		// No collector followed the first, so the second read everything too.
		EXPECT_EQ(e["tracking_complete"], false);
		if (e["id"] == ids[1]) {
			EXPECT_NE(e["notes"][0].get<std::string>().find("no change collector"), std::string::npos);
		}
	}
	ran t = tool({"--repo", dir, "snapshots"});
	ASSERT_EQ(t.status, 0) << t.err;
	EXPECT_NE(t.out.find(ids[0].substr(0, 8) + "  sda1"), std::string::npos) << t.out;
	EXPECT_NE(t.out.find("2 snapshots"), std::string::npos) << t.out;

	ran c = tool({"--repo", dir, "check", "--read-data"});
	EXPECT_EQ(c.status, 0) << c.err;
	EXPECT_NE(c.out.find("2 snapshots"), std::string::npos) << c.out;
	EXPECT_NE(c.out.find("no damage"), std::string::npos) << c.out;

	for (int at = 0; at < 2; at++) {
		std::string to = tmp + "/img" + std::to_string(at);
		// The first restore names the snapshot by eight characters of its id and the later ones by
		// the whole id, so both forms are covered.
		ran r = tool({"--json", "--repo", dir, "restore", ids[(size_t)at].substr(0, 8), "--to", to});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(nlohmann::json::parse(r.out)["chunks"], 480);
		std::string img = slurp(to);
		ASSERT_EQ(img.size(), 480 * vlkbackup::CHUNK);
		for (u64 c = 0; c < 480; c++) {
			std::string why;
			// The 256 must be the first block that make_repo() gave the writer, since generations
			// are counted from there. All 480 chunks are checked, also those outside the written
			// area.
			ASSERT_EQ(vlksim::check_chunk((const unsigned char *)img.data() + c * vlkbackup::CHUNK, c, 256,
						      gens[(size_t)at], &why),
				  0u)
				<< "restore of snapshot " << at << ": " << why;
		}
		struct stat st;
		ASSERT_EQ(stat(to.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u) << "an image is private";
		// Not over an existing file without --force.
		ran again = tool({"--repo", dir, "restore", ids[(size_t)at], "--to", to});
		EXPECT_EQ(again.status, 1);
		EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
		ran forced = tool({"--repo", dir, "restore", ids[(size_t)at], "--to", to, "--force"});
		EXPECT_EQ(forced.status, 0) << forced.err;
		EXPECT_EQ(slurp(to), img);
	}
	ran latest = tool({"--repo", dir, "restore", "latest", "--device", "sda1", "--to", tmp + "/latest"});
	EXPECT_EQ(latest.status, 0) << latest.err;
	EXPECT_TRUE(slurp(tmp + "/latest") == slurp(tmp + "/img1") || slurp(tmp + "/latest") == slurp(tmp + "/img0"));

	// One byte of a pack flipped: found, named, and no restore writes it.
	std::string pack;
	// Directory order is unspecified, so this ends with whichever pack comes last. It may belong
	// to either snapshot, which is why the damaged one is later read from the check's report.
	for (const auto &e : fs::recursive_directory_iterator(dir + "/data"))
		if (e.is_regular_file())
			pack = e.path();
	ASSERT_FALSE(pack.empty());
	// The same XOR twice gives the old byte back, 0x41 to 0x3e to 0x41, so a second call repairs
	// the pack. The seek before put() is required when a stream turns from reading to writing, and
	// the stream closes on return, before the tool reads the file.
	auto flip = [&] {
		std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
		f.seekg(20);
		char ch = 0;
		f.get(ch);
		f.seekp(20);
		f.put((char)(ch ^ 0x7f));
	};
	flip();
	c = tool({"--repo", dir, "check", "--read-data"});
	// Damage has a status of its own, 3, apart from the 1 of a command that failed. The details go
	// to stdout and the verdict to stderr; with --json each stream carries its own object.
	EXPECT_EQ(c.status, 3) << c.out << c.err;
	EXPECT_NE(c.err.find("the repository is damaged"), std::string::npos) << c.err;
	EXPECT_NE(c.out.find(fs::path(pack).filename().string().substr(0, 8)), std::string::npos) << c.out;
	ran cj = tool({"--json", "--repo", dir, "check", "--read-data"});
	EXPECT_EQ(cj.status, 3);
	auto dmg = nlohmann::json::parse(cj.out);
	EXPECT_FALSE(dmg["clean"]);
	ASSERT_FALSE(dmg["damaged_snapshots"].empty()) << cj.out;
	EXPECT_EQ(nlohmann::json::parse(cj.err)["code"], 3) << cj.err;
	ran bad = tool({"--repo", dir, "restore", dmg["damaged_snapshots"][0], "--to", tmp + "/bad"});
	EXPECT_EQ(bad.status, 1) << bad.err;
	EXPECT_NE(bad.err.find("chunk"), std::string::npos) << bad.err;
	EXPECT_FALSE(fs::exists(tmp + "/bad"));
	flip();

	// forget by rule, dry run first; prune.
	ran dry = tool({"--json", "--repo", dir, "forget", "--keep-last", "1", "--dry-run"});
	ASSERT_EQ(dry.status, 0) << dry.err;
	auto dj = nlohmann::json::parse(dry.out);
	ASSERT_EQ(dj["snapshots"].size(), 2u);
	EXPECT_EQ(dj["snapshots"][0]["keep"], true);
	EXPECT_EQ(dj["snapshots"][0]["reasons"][0], "last");
	EXPECT_EQ(dj["snapshots"][1]["keep"], false);
	EXPECT_EQ(dj["removed"], 0);
	// Turns the id that the dry run keeps into the number of its backup, so that the right id and
	// the right earlier image, img0 or img1, are compared after the prune.
	size_t kept_at = dj["snapshots"][0]["id"] == ids[0] ? 0 : 1;
	ran f = tool({"--repo", dir, "forget", "--keep-last", "1"});
	ASSERT_EQ(f.status, 0) << f.err;
	EXPECT_NE(f.out.find("1 snapshots forgotten"), std::string::npos) << f.out;
	l = tool({"--json", "--repo", dir, "snapshots"});
	ASSERT_EQ(nlohmann::json::parse(l.out)["snapshots"].size(), 1u);
	ran p = tool({"--json", "--repo", dir, "prune"});
	ASSERT_EQ(p.status, 0) << p.err;
	EXPECT_GE(nlohmann::json::parse(p.out)["bytes_freed"].get<uint64_t>(), 0u);
	// After the prune the remaining snapshot must still have all its data: the check reads it, and
	// the restore below must match the image made before anything was forgotten.
	c = tool({"--repo", dir, "check", "--read-data"});
	EXPECT_EQ(c.status, 0) << c.out << c.err;
	ran kept = tool({"--repo", dir, "restore", ids[kept_at], "--to", tmp + "/kept"});
	ASSERT_EQ(kept.status, 0) << kept.err;
	EXPECT_EQ(slurp(tmp + "/kept"), slurp(tmp + "/img" + std::to_string(kept_at)));
}

// SRC as a device file of the bridge: the file carries its device number.
TEST_F(Tool, SourceIsFoundByItsBridgeDeviceFile)
{
	std::string why;
	if (!vlkbridge::fuse_available(&why)) {
		// VLK_HOST_EXT4=require turns the skip into a failure, so a host that is meant to have
		// FUSE cannot pass by leaving this test out. FAIL() returns, so the skip below is not
		// reached then.
		const char *v = getenv("VLK_HOST_EXT4");
		if (v && !strcmp(v, "require"))
			FAIL() << "FUSE is required here: " << why;
		GTEST_SKIP() << "no FUSE on this host: " << why;
	}
	vlktest::world w;
	std::string mnt = tmp + "/bridge";
	fs::create_directories(mnt);
	vlkbridge::server br;
	vlkbridge::options bo;
	bo.mountpoint = mnt;
	ASSERT_EQ(br.start(bo, &why), 0) << why;
	ASSERT_TRUE(br.wait_node("sda1", true, 5000));

	char v[32] = {0};
	// The 3 is the length of "8:1" without a terminating zero; the zeroed buffer supplies that for
	// the string comparison.
	EXPECT_EQ(getxattr((mnt + "/sda1").c_str(), "user.vlk.dev", v, sizeof(v)), 3) << strerror(errno);
	EXPECT_STREQ(v, "8:1");
	char names[64] = {0};
	// listxattr() returns each name with its terminating zero, so 13 bytes mean that this is the
	// only attribute.
	EXPECT_EQ(listxattr((mnt + "/sda").c_str(), names, sizeof(names)), (ssize_t)sizeof("user.vlk.dev"));
	EXPECT_STREQ(names, "user.vlk.dev");
	EXPECT_EQ(getxattr((mnt + "/sda1").c_str(), "user.other", v, sizeof(v)), -1);
	EXPECT_EQ(errno, ENODATA);

	// By name in the directory or by path, the backup gets as far as the
	// driver's control node, which this bridge does not serve.
	ASSERT_EQ(tool({"init", tmp + "/repo"}).status, 0);
	for (const std::string &src : {std::string("sda1"), mnt + "/sda1"}) {
		ran r = tool({"--bridge", mnt, "--state", tmp + "/state", "--repo", tmp + "/repo", "backup", src});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("cannot open " + mnt + "/vlkdriver"), std::string::npos) << r.err;
	}
	// The mount point lies inside tmp, so the bridge has to be gone before TearDown() removes that
	// tree; otherwise the removal would walk into the served device files.
	br.stop();
}

// Progress goes to a terminal only: chunks, rate and time left.
TEST_F(Tool, ProgressOnATerminalOnly)
{
	vlktest::world w;
	std::string dir = tmp + "/repo";
	std::vector<std::vector<u64>> gens;
	std::vector<std::string> ids;
	make_repo(w, dir, 1, gens, &ids);

	// O_NOCTTY keeps the test process from taking the new terminal as its controlling one.
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	std::string slave = ptsname(master);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	// Only stderr is the terminal and stdout is not, so progress has to be decided by stderr
	// alone.
	posix_spawn_file_actions_addopen(&fa, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
	// Named strings, because argv needs writable character pointers that stay valid until the
	// spawn.
	std::string prog = VLKBACKUP_PATH, rflag = "--repo", cmd = "restore", id = ids[0], to = tmp + "/img",
		    flag = "--to";
	char *argv[] = {prog.data(), rflag.data(), dir.data(), cmd.data(), id.data(), flag.data(), to.data(), nullptr};
	pid_t pid;
	ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
	posix_spawn_file_actions_destroy(&fa);
	int st = 0;
	waitpid(pid, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	std::string shown;
	char buf[4096];
	// The child has ended and its output waits in the terminal's buffer. Without blocking, read()
	// returns -1 once that is empty and the loop ends instead of hanging.
	fcntl(master, F_SETFL, O_NONBLOCK);
	for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;)
		shown.append(buf, (size_t)n);
	close(master);
	// 480 chunks of 64 KiB are 30 MiB, so 30/30 is the state after the last chunk.
	EXPECT_NE(shown.find("restore " + ids[0].substr(0, 8) + ": 30/30 MiB, "), std::string::npos) << shown;
	EXPECT_NE(shown.find(" MiB/s, 0:00 left"), std::string::npos) << shown;

	// Not on a file.
	fs::remove(to);
	// The image was removed first because a restore over an existing file is refused without
	// --force. Here stderr is a regular file, and it must stay empty.
	ran r = tool({"--repo", dir, "restore", ids[0], "--to", to});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

// A restore onto a device file of the bridge writes the model's disk through
// it: over, not cut, and only with --force.
TEST_F(Tool, RestoreWritesOverABridgeDeviceFile)
{
	std::string why;
	if (!vlkbridge::fuse_available(&why)) {
		const char *v = getenv("VLK_HOST_EXT4");
		if (v && !strcmp(v, "require"))
			FAIL() << "FUSE is required here: " << why;
		GTEST_SKIP() << "no FUSE on this host: " << why;
	}
	vlktest::world w;
	std::string dir = tmp + "/repo";
	std::vector<std::vector<u64>> gens;
	std::vector<std::string> ids;
	make_repo(w, dir, 1, gens, &ids);
	std::string mnt = tmp + "/bridge";
	fs::create_directories(mnt);
	vlkbridge::server br;
	vlkbridge::options bo;
	bo.mountpoint = mnt;
	ASSERT_EQ(br.start(bo, &why), 0) << why;
	ASSERT_TRUE(br.wait_node("sda2", true, 5000));
	// Noted before the restore, to show afterwards that the device file was written over and not
	// truncated to the length of the image.
	uint64_t size2 = fs::file_size(mnt + "/sda2");

	ran r = tool({"--repo", dir, "restore", ids[0], "--to", mnt + "/sda2"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
	r = tool({"--repo", dir, "restore", ids[0], "--to", mnt + "/sda2", "--force"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(fs::file_size(mnt + "/sda2"), size2);
	// sda1's image, chunk for chunk, at the start of sda2.
	std::vector<unsigned char> chunk(vlkbackup::CHUNK);
	// Reads back with the model's own system calls instead of through the mount, which proves that
	// the data reached the model's disk.
	w.as_agent([&] {
		int fd = sys_open("/dev/sda2", O_RDONLY);
		ASSERT_GE(fd, 0);
		for (u64 c = 0; c < 480; c++) {
			ASSERT_EQ(sys_pread64(fd, chunk.data(), chunk.size(), (long long)(c * vlkbackup::CHUNK)),
				  (long)chunk.size());
			std::string bad;
			ASSERT_EQ(vlksim::check_chunk(chunk.data(), c, 256, gens[0], &bad), 0u) << bad;
		}
		sys_close(fd);
	});
	br.stop();
}

TEST_F(Tool, MinimalAgentCompilesAsC99AgainstTheHeaderAlone)
{
	// The include directory holds this one header and nothing else, so an include of another
	// project header, in it or in the example, would not compile.
	fs::create_directories(tmp + "/inc/backupdriver");
	fs::copy_file(std::string(VLK_SOURCE_DIR) + "/backupdriver/vlkdriver.h", tmp + "/inc/backupdriver/vlkdriver.h");
	ran c = run({VLK_C_COMPILER, "-std=c99", "-Wall", "-Werror", "-I" + tmp + "/inc",
		     std::string(VLK_SOURCE_DIR) + "/agent/examples/minimal.c", "-o", tmp + "/minimal", "-lpthread"},
		    tmp);
	EXPECT_EQ(c.status, 0) << c.err;
	EXPECT_EQ(c.err, "");
	// Without arguments the example must stop at its usage line with status 2, so no driver is
	// needed to run it here.
	ran u = run({tmp + "/minimal"}, tmp);
	EXPECT_EQ(u.status, 2);
	EXPECT_NE(u.err.find("usage: minimal DIR MAJOR MINOR COWDIR"), std::string::npos) << u.err;
}

} // namespace
