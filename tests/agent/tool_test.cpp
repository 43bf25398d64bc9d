// vlksim's exit status: 0 only when everything verified, non-zero otherwise.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Runs the built program as a child process for each row of a table and checks its exit status and
// a phrase from its output. run_tool spawns it with both output streams sent to a temporary file
// and reads that file back once the child has ended; ExitStatus prepares the arguments, calls it
// and compares. The rows expect 0 for a verified run, 1 for a failed check and 2 for refused
// arguments.
extern char **environ;

namespace {

struct tool_run {
	// Stays -1 when the spawn fails or a signal ends the child, which matches no row's status.
	int status = -1;
	std::string out;
};

tool_run run_tool(const std::vector<std::string> &args)
{
	tool_run r;
	char path[] = "/tmp/vlksim_out_XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return r;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fd, 1);
	posix_spawn_file_actions_adddup2(&fa, fd, 2);
	std::vector<char *> argv;
	std::string prog = VLKSIM_PATH;
	argv.push_back(prog.data());
	// argv needs writable char pointers, and these copies must outlive the spawn.
	std::vector<std::string> copy = args;
	for (auto &a : copy)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
		int st = 0;
		if (waitpid(pid, &st, 0) == pid && WIFEXITED(st))
			r.status = WEXITSTATUS(st);
	}
	posix_spawn_file_actions_destroy(&fa);
	close(fd);
	// Opened anew by path to read from the start: fd shares its file offset with the child, which
	// has moved it to the end.
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	r.out = ss.str();
	unlink(path);
	return r;
}

struct tool_case {
	const char *name;
	std::vector<std::string> args;
	int status;
	const char *says;
};

void PrintTo(const tool_case &c, std::ostream *os)
{
	*os << c.name;
}

class Tool : public testing::TestWithParam<tool_case> {};

TEST_P(Tool, ExitStatus)
{
	const tool_case &c = GetParam();
	// "@new-file": a file name in a fresh directory of this run
	std::vector<std::string> args = c.args;
	char dir[] = "/tmp/vlksim_tool_XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string made = std::string(dir) + "/disk.img";
	// The image path is only a name here; nothing creates the file before the program runs.
	for (auto &a : args)
		if (a == "@new-file")
			a = made;
	tool_run r = run_tool(args);
	EXPECT_NE(access(made.c_str(), F_OK), 0) << "the run removes the image it made";
	unlink(made.c_str());
	rmdir(dir);
	EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
	EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
	Vlksim, Tool,
	testing::Values(
		tool_case{"verified", {"--disk-mib", "16", "--seed", "3"}, 0, "result: VERIFIED"},
		tool_case{"damaged", {"--disk-mib", "16", "--seed", "3", "--damage-image", "40"}, 1, "result: FAILED"},
		tool_case{"ssd_from_a_host_image",
			  {"--disk-mib", "16", "--seed", "3", "--device", "ssd", "--image", "@new-file"},
			  0, "result: VERIFIED"},
		tool_case{"bad_option", {"--workers", "0"}, 2, "--workers needs a number"},
		tool_case{"bad_device", {"--device", "tape"}, 2, "--device needs ram, ssd or hdd"},
		tool_case{"image_that_exists", {"--image", "/"}, 2, "exists"}),
	[](const testing::TestParamInfo<tool_case> &i) { return std::string(i.param.name); });

} // namespace
