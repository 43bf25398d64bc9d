// Cow files in a cow directory others share (mode 1777, as /tmp): names an
// ordinary user planted there beforehand (a symlink to a file of root's, a
// file of their own, a hard link to it) are avoided and left as they were,
// the target untouched, and nothing of ours is open to them; a cow
// directory that others could rearrange is refused with the reason.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/sys.h"
#include "kernel/fs/simfs/simfs.h"
#include "tests/support/world.h"

namespace {

namespace fs = std::filesystem;

const uid_t NOBODY = 65534;

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs fn in a forked child as uid/gid 65534; its exit status (fn's result).
// The child makes no allocation: fn uses what was prepared before the fork.
int as_nobody(int (*fn)(const char *const *args), const char *const *args)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
		    setresuid(NOBODY, NOBODY, NOBODY) != 0)
			_exit(100);
		_exit(fn(args));
	}
	int st = 0;
	if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return -1;
	return WEXITSTATUS(st);
}

// args: the shared directory, the target, then the planted names.
int plant(const char *const *a)
{
	char path[4096];
	// A symlink to root's file under each name the cow files once had...
	for (int i = 2; a[i]; i += 3) {
		snprintf(path, sizeof(path), "%s/%s", a[0], a[i]);
		if (symlink(a[1], path) != 0)
			return 1;
		// ...a file of ours, open to all, to read what lands in it...
		snprintf(path, sizeof(path), "%s/%s", a[0], a[i + 1]);
		int fd = open(path, O_CREAT | O_EXCL | O_RDWR, 0666);
		if (fd < 0 || fchmod(fd, 0666) != 0)
			return 2;
		close(fd);
		// ...and a hard link to it under a third name.
		char link_to[4096];
		snprintf(link_to, sizeof(link_to), "%s/%s", a[0], a[i + 2]);
		if (link(path, link_to) != 0)
			return 3;
	}
	return 0;
}

// args: the shared directory. 0 when no entry of root's in it can be
// listed or opened by us, 10 + n for the n-th that could.
int peek(const char *const *a)
{
	DIR *d = opendir(a[0]);
	if (!d)
		return 1;
	int n = 0, ret = 0;
	char path[4096];
	while (struct dirent *e = readdir(d)) {
		if (!strncmp(e->d_name, ".vlk-", 5)) {
			n++;
			snprintf(path, sizeof(path), "%s/%s", a[0], e->d_name);
			DIR *in = opendir(path);
			if (in || errno != EACCES) {
				if (in)
					closedir(in);
				ret = 10 + n;
			}
		}
	}
	closedir(d);
	return n == 0 ? 2 : ret;
}

class CowFiles : public testing::Test {
public:
	vlktest::world w;
	std::string shared, target;

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to act as another user";
		char tmpl[] = "/tmp/vlk-shared-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		shared = tmpl;
		ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
		target = w.cow_dir + "/roots-file";
		std::ofstream(target) << "root's own\n";
		ASSERT_EQ(chmod(target.c_str(), 0600), 0);
	}
	void TearDown() override
	{
		std::error_code ec;
		if (!shared.empty())
			fs::remove_all(shared, ec);
	}

	// A session of sda1 with its cow files in dir, written through while
	// it runs so that chunks go to the cow files; the start's error, ""
	// when it ran.
	std::string session(const std::string &dir, std::function<void()> during = {})
	{
		std::string err;
		w.as_agent([&] {
			vlkagent::control ctl;
			ASSERT_EQ(ctl.open(), 0) << ctl.error();
			vlkagent::snapshot s(ctl);
			vlkagent::session_options so;
			so.origin_major = 8;
			so.origin_minor = 1;
			so.origin_path = "/dev/sda1";
			so.cow_dir = dir;
			so.cow_name = "planted";
			if (s.start(so) != 0) {
				err = s.error();
				return;
			}
			std::vector<unsigned char> block(4096, 0x5a);
			for (u64 b = 0; b < 64; b++)
				ASSERT_EQ(w.fs->write(b * 16 * 4096, block.data(), block.size()), 4096);
			ASSERT_EQ(w.fs->flush(), 0);
			ASSERT_GT(s.preserved_chunks(), 0) << "no chunk reached the cow files";
			std::vector<unsigned char> buf(65536);
			ASSERT_EQ(s.read(buf.data(), buf.size(), 0), 0) << s.error();
			if (during)
				during();
			EXPECT_EQ(s.stop(), 0) << s.error();
		});
		return err;
	}
};

TEST_F(CowFiles, PlantedNamesAreAvoidedAndNothingIsOpenToThePlanter)
{
	// The names the cow files of sessions 1 to 3 had before.
	std::vector<std::string> names;
	for (int id = 1; id <= 3; id++)
		for (const std::string &n :
		     {".cow_vlk" + std::to_string(id), ".vlk" + std::to_string(id) + ".w0",
		      ".vlk" + std::to_string(id) + ".w1"})
			for (const char *kind : {"", ".mine", ".linked"})
				names.push_back("planted" + n + kind);
	std::vector<const char *> args = {shared.c_str(), target.c_str()};
	for (const std::string &n : names)
		args.push_back(n.c_str());
	args.push_back(nullptr);
	ASSERT_EQ(as_nobody(plant, args.data()), 0) << "the planter could not plant";

	const char *peek_args[] = {shared.c_str(), nullptr};
	int peeked = -1;
	EXPECT_EQ(session(shared, [&] { peeked = as_nobody(peek, peek_args); }), "");
	EXPECT_EQ(peeked, 0) << "2: no private directory seen; 10+n: the planter got into one";

	EXPECT_EQ(slurp(target), "root's own\n") << "root's file was written through a planted link";
	struct stat st;
	ASSERT_EQ(stat(target.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	for (size_t i = 0; i < names.size(); i++) {
		std::string p = shared + "/" + names[i];
		ASSERT_EQ(lstat(p.c_str(), &st), 0) << p << " was removed";
		EXPECT_EQ(st.st_uid, NOBODY) << p;
		if (i % 3 == 0)
			EXPECT_TRUE(S_ISLNK(st.st_mode)) << p;
		else
			EXPECT_EQ(st.st_size, 0) << p << ": the device's contents reached a file the planter reads";
	}
	// Nothing of ours is left in the shared directory.
	for (const auto &e : fs::directory_iterator(shared))
		EXPECT_NE(e.path().filename().string().rfind(".vlk-", 0), 0u) << e.path() << " left behind";
}

struct unsafe_case {
	const char *name;
	mode_t mode;
	uid_t owner;
	const char *reason;
};

void PrintTo(const unsafe_case &c, std::ostream *os)
{
	*os << c.name;
}

class UnsafeCowDir : public CowFiles, public testing::WithParamInterface<unsafe_case> {};

TEST_P(UnsafeCowDir, IsRefusedWithTheReason)
{
	const unsafe_case &c = GetParam();
	std::string dir = shared + "/cow";
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
	ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
	std::string err = session(dir);
	if (!c.reason) {
		EXPECT_EQ(err, "");
		return;
	}
	EXPECT_NE(err.find(c.reason), std::string::npos) << err;
	EXPECT_NE(err.find(dir), std::string::npos) << err;
	EXPECT_TRUE(fs::is_empty(dir)) << "a refused directory got something";
	std::string lines;
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0);
		int n = -1;
		EXPECT_EQ(ctl.command(VLK_GET_VK_LIST_COUNT, &n), 0);
		EXPECT_EQ(n, 0) << "a refused start left a session";
	});
}

INSTANTIATE_TEST_SUITE_P(
	CowFiles, UnsafeCowDir,
	testing::Values(unsafe_case{"writable_by_all_without_sticky_bit", 0777, 0, "without the sticky bit"},
			unsafe_case{"writable_by_group_without_sticky_bit", 0770, 0, "without the sticky bit"},
			unsafe_case{"another_users", 0755, NOBODY, "belongs to uid 65534"},
			unsafe_case{"another_users_even_with_sticky_bit", 01777, NOBODY, "belongs to uid 65534"},
			unsafe_case{"roots_with_sticky_bit", 01777, 0, nullptr},
			unsafe_case{"roots_alone", 0700, 0, nullptr}),
	[](const testing::TestParamInfo<unsafe_case> &i) { return std::string(i.param.name); });

} // namespace
