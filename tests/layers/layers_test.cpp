// The layers of the tree, from the bottom: kernel/ (the model), backupdriver/
// (the module), bridge/ (the host bridge library), agent/ (the agent
// library), then the programs vlkd/, vlkbackup/ and vlksim/. A file includes
// only headers of its own layer or of one below it; a program never includes
// another program's; the agent library takes from the module only its public
// header; the benchmarks take from the tests only the kit in tests/support/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Folder -> rank; the programs share the top rank.
const std::map<std::string, int> rank = {
	{"kernel", 0}, {"backupdriver", 1}, {"bridge", 2}, {"agent", 3},
	{"vlkd", 4}, {"vlkbackup", 4}, {"vlksim", 4},
};

struct include {
	std::string file;
	int line;
	std::string target;	// "kernel/sync/spinlock.h"
};

std::string top_folder(const std::string &rel)
{
	size_t s = rel.find('/');
	return s == std::string::npos ? "" : rel.substr(0, s);
}

// The quoted includes of every source file below root/dir.
std::vector<include> quoted_includes(const fs::path &root, const std::string &dir)
{
	std::vector<include> out;
	if (!fs::exists(root / dir))
		return out;
	for (const auto &e : fs::recursive_directory_iterator(root / dir)) {
		std::string ext = e.path().extension();
		if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c"))
			continue;
		std::ifstream in(e.path());
		std::string l;
		for (int n = 1; std::getline(in, l); n++) {
			size_t i = l.find_first_not_of(" \t");
			if (i == std::string::npos || l[i] != '#')
				continue;
			size_t inc = l.find("include", i), q = l.find('"', i);
			if (inc == std::string::npos || q == std::string::npos || q < inc)
				continue;
			size_t q2 = l.find('"', q + 1);
			if (q2 == std::string::npos)
				continue;
			out.push_back({fs::relative(e.path(), root).string(), n, l.substr(q + 1, q2 - q - 1)});
		}
	}
	return out;
}

// Why this include breaks the layers, or "" when it does not.
std::string breach(const include &inc)
{
	std::string from = top_folder(inc.file), to = top_folder(inc.target);
	if (to.empty())
		return "";	// a header beside the file
	if (from == "bench")
		return to == "tests" && inc.target.rfind("tests/support/", 0) != 0
			       ? "a benchmark includes a suite's file, not the kit's"
			       : "";
	auto f = rank.find(from), t = rank.find(to);
	if (f == rank.end())
		return "";
	if (t == rank.end())
		return to == "tests" || to == "bench" || to == "tools" ? "a layer includes a test or tool file" : "";
	if (t->second > f->second)
		return "includes a layer above its own";
	if (t->second == f->second && from != to)
		return "a program includes another program";
	if (from == "agent" && to == "backupdriver" && inc.target != "backupdriver/vlkdriver.h")
		return "the agent library takes from the module only its public header";
	return "";
}

fs::path source_root()
{
	return fs::path(VLK_SOURCE_DIR);
}

TEST(Layers, NoFileIncludesAHeaderOfALayerAboveItsOwn)
{
	std::ostringstream found;
	int files = 0;
	for (const char *dir : {"kernel", "backupdriver", "bridge", "agent", "vlkd", "vlkbackup", "vlksim", "bench"}) {
		std::vector<include> incs = quoted_includes(source_root(), dir);
		files += !incs.empty();
		for (const include &i : incs) {
			std::string why = breach(i);
			if (!why.empty())
				found << i.file << ":" << i.line << ": \"" << i.target << "\": " << why << "\n";
		}
	}
	EXPECT_EQ(files, 8) << "a layer's folder is missing or has no includes";
	EXPECT_EQ(found.str(), "");
}

// The rule itself, on planted includes: each must be caught, and the
// allowed ones must not be.
TEST(Layers, TheRuleCatchesEveryKindOfBreach)
{
	struct row {
		const char *file, *target;
		bool breach;
	} rows[] = {
		{"kernel/block/bio.cpp", "backupdriver/cow.h", true},
		{"backupdriver/cow.cpp", "bridge/bridge.h", true},
		{"bridge/vlkd_helper.cpp", "vlkd/disks.h", true},
		{"agent/agent.cpp", "vlkbackup/run.h", true},
		{"agent/agent.cpp", "backupdriver/session.h", true},
		{"vlkd/ext4.cpp", "vlksim/host_ext4.h", true},
		{"vlkbackup/run.cpp", "vlkd/disks.h", true},
		{"backupdriver/cow.cpp", "tests/support/world.h", true},
		{"bench/virt/virt.cpp", "tests/driver_virt/virt_test.h", true},
		{"bench/virt/virt.cpp", "tests/support/virt_fixture.h", false},
		{"agent/agent.cpp", "backupdriver/vlkdriver.h", false},
		{"vlkd/ext4.cpp", "bridge/workload.h", false},
		{"vlksim/main.cpp", "agent/agent.h", false},
		{"vlkbackup/run.cpp", "vlkbackup/repo/format.h", false},
		{"backupdriver/cow.cpp", "kernel/ksim.h", false},
		{"bridge/server.cpp", "fuse_dir.h", false},
	};
	for (const row &r : rows)
		EXPECT_EQ(!breach({r.file, 1, r.target}).empty(), r.breach) << r.file << " -> " << r.target;
}

} // namespace
