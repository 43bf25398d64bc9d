// vlkd(8): it renders without warnings, and it and --help name the same
// options.

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/manual_options.h"
#include "tests/support/vlkd_daemon.h"

namespace {

namespace fs = std::filesystem;
using vlkdocs::long_options;

TEST(Manual, RendersCleanlyAndNamesEveryOption)
{
	std::string page = fs::path(VLKD_PATH).parent_path() / "vlkd.8";
	ASSERT_TRUE(fs::exists(page)) << "the build puts the page next to the program";
	// The width is fixed because the checks below depend on the page's indentation. The empty
	// MAN_KEEP_FORMATTING counts as unset, so man strips bold and underline codes that would break
	// the plain text searches.
	vlkdtest::ran m =
		vlkdtest::run({"/usr/bin/man", "--warnings", "-l", page}, {"MANWIDTH=80", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8"});
	ASSERT_EQ(m.status, 0) << m.err;
	EXPECT_EQ(m.err, "") << "man --warnings";
	// A newline on both sides matches the name only as a heading alone on its line, not inside a
	// sentence.
	for (const char *section :
	     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "DISKS", "FILES", "SIGNALS", "EXIT STATUS", "EXAMPLES"})
		EXPECT_NE(m.out.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
	for (const std::string &l : vlkdtest::lines(m.out))
		EXPECT_LE(l.size(), 80u * 3) << l; // bytes; the page is set for 80 columns
	for (const char *status : {"0", "1", "2", "3"})
		EXPECT_NE(m.out.find("\n       " + std::string(status) + "      "), std::string::npos) << "exit status " << status;

	vlkdtest::ran h = vlkdtest::run({VLKD_PATH, "--help"});
	ASSERT_EQ(h.status, 0) << h.err;
	std::set<std::string> taken = long_options(h.out);
	// If nothing were extracted from --help, the first loop below would pass without checking
	// anything, so one known option is required.
	EXPECT_TRUE(taken.count("--dir")) << h.out;
	// The examples may show other programs' options; the rest names only ours.
	std::string body = m.out.substr(0, m.out.find("\nEXAMPLES\n"));
	// Without an EXAMPLES heading find gives npos, and substr then keeps the whole page.
	std::set<std::string> documented = long_options(body);
	for (const std::string &o : taken)
		EXPECT_TRUE(documented.count(o)) << o << " is missing from the manual page";
	for (const std::string &o : documented)
		EXPECT_TRUE(taken.count(o)) << o << " is in the manual page but vlkd does not take it";
}

} // namespace
