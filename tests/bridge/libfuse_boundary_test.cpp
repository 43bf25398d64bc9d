// The bridge's libfuse boundary: only the FUSE side's own files (the node
// table, the operations, the session loop: bridge/fuse_dir_*) include
// libfuse. The rest of the bridge and the daemon see fuse_dir.h, which is
// neutral.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A preprocessor line that includes a libfuse header or picks its version.
bool sees_libfuse(const std::string &line)
{
	size_t i = line.find_first_not_of(" \t");
	if (i == std::string::npos || line[i] != '#')
		return false;
	i = line.find_first_not_of(" \t", i + 1);
	if (i == std::string::npos)
		return false;
	if (line.compare(i, 7, "include") == 0) {
		size_t q = line.find_first_not_of(" \t", i + 7);
		if (q == std::string::npos || (line[q] != '<' && line[q] != '"'))
			return false;
		std::string name = line.substr(q + 1);
		name = name.substr(0, name.find_first_of(">\""));
		static const std::set<std::string> headers = {"fuse.h", "fuse_lowlevel.h", "fuse_common.h",
							       "fuse_opt.h", "linux/fuse.h"};
		return headers.count(name) || name.rfind("fuse/", 0) == 0 || name.rfind("fuse3/", 0) == 0;
	}
	if (line.compare(i, 6, "define") != 0)
		return false;
	size_t j = line.find_first_not_of(" \t", i + 6);
	const std::string macro = "FUSE_USE_VERSION";
	return j != std::string::npos && line.compare(j, macro.size(), macro) == 0 &&
	       (j + macro.size() == line.size() || line[j + macro.size()] == ' ' || line[j + macro.size()] == '\t');
}

bool on_fuse_side(const fs::path &rel)
{
	return rel.parent_path() == "bridge" && rel.filename().string().rfind("fuse_dir_", 0) == 0;
}

// Every file under the bridge and the daemon that sees libfuse, relative
// to the source tree.
std::set<std::string> files_seeing_libfuse(std::string *outside)
{
	std::set<std::string> seen;
	std::ostringstream out;
	fs::path root = VLK_SOURCE_DIR;
	for (const char *top : {"bridge", "vlkd"}) {
		if (!fs::is_directory(root / top))
			continue;
		for (const auto &e : fs::recursive_directory_iterator(root / top)) {
			std::string ext = e.path().extension().string();
			if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h"))
				continue;
			fs::path rel = fs::relative(e.path(), root);
			std::ifstream in(e.path());
			std::string line;
			for (int n = 1; std::getline(in, line); n++)
				if (sees_libfuse(line)) {
					seen.insert(rel.string());
					if (!on_fuse_side(rel))
						out << rel.string() << ":" << n << ": " << line << "\n";
				}
		}
	}
	*outside = out.str();
	return seen;
}

TEST(LibfuseBoundary, OnlyTheFuseSideSeesLibfuse)
{
	std::string outside;
	std::set<std::string> seen = files_seeing_libfuse(&outside);
	EXPECT_TRUE(outside.empty()) << "libfuse included outside bridge/fuse_dir_* (use bridge/fuse_dir.h):\n"
				     << outside;
	// The scan finds the side that does include it, so it is looking.
	EXPECT_TRUE(seen.count("bridge/fuse_dir_state.h")) << "the scan did not see bridge/fuse_dir_state.h";
	EXPECT_FALSE(seen.count("bridge/fuse_dir.h")) << "bridge/fuse_dir.h must stay neutral";
}

TEST(LibfuseBoundary, TheCheckSeesEachWayIn)
{
	for (const char *bad : {"#include <fuse_lowlevel.h>", "#include <fuse.h>", "  #  include <fuse3/fuse.h>",
				"#include <linux/fuse.h>", "#include \"fuse_common.h\"", "#define FUSE_USE_VERSION 35"})
		EXPECT_TRUE(sees_libfuse(bad)) << bad;
	for (const char *fine : {"#include \"bridge/fuse_dir.h\"", "// see <fuse_lowlevel.h>", "#include <fuser.h>",
				 "int fuse_available(std::string *why);"})
		EXPECT_FALSE(sees_libfuse(fine)) << fine;
	EXPECT_TRUE(on_fuse_side("bridge/fuse_dir_ops.cpp"));
	EXPECT_FALSE(on_fuse_side("bridge/server.cpp"));
	EXPECT_FALSE(on_fuse_side("bridge/vlkd/fuse_dir_x.cpp"));
}

} // namespace
