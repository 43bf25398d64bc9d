// docs/control-interface.md against the header, the driver's sources and the
// C compiler; then the checks themselves, each shown to fail on a doctored
// input.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/docs_check.h"

using namespace vlkdocs;

namespace {

const std::string root = VLK_SOURCE_DIR;
const std::string compiler = VLK_C_COMPILER;

std::string doc_text()
{
	return read_file(root + "/docs/control-interface.md");
}

std::string header_text()
{
	return read_file(root + "/backupdriver/vlkdriver.h");
}

std::string lines(const std::vector<std::string> &v)
{
	std::string out;
	for (const auto &s : v)
		out += "  " + s + "\n";
	return out;
}

bool mentions(const std::vector<std::string> &problems, const std::string &what)
{
	for (const auto &p : problems)
		if (p.find(what) != std::string::npos)
			return true;
	return false;
}

// A scratch directory for the compiler's files, removed at the end.
struct scratch {
	std::string dir;
	scratch()
	{
		char tmpl[] = "/tmp/vlk_docs_XXXXXX";
		if (mkdtemp(tmpl))
			dir = tmpl;
	}
	~scratch()
	{
		if (!dir.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(dir, ec);
		}
	}
};

// Every source file of the driver, by its name under the repository.
std::vector<std::pair<std::string, std::string>> driver_sources()
{
	std::vector<std::pair<std::string, std::string>> out;
	for (const auto &e : std::filesystem::directory_iterator(root + "/backupdriver")) {
		std::string ext = e.path().extension();
		if (ext == ".cpp" || ext == ".h")
			out.push_back({"backupdriver/" + e.path().filename().string(), read_file(e.path())});
	}
	std::sort(out.begin(), out.end());
	return out;
}

std::vector<log_text> driver_log_texts()
{
	std::vector<log_text> all;
	for (const auto &src : driver_sources()) {
		std::vector<log_text> t = log_texts(src.first, src.second);
		all.insert(all.end(), t.begin(), t.end());
	}
	return all;
}

std::vector<std::string> driver_reasons()
{
	std::vector<std::string> all;
	for (const auto &src : driver_sources()) {
		std::vector<std::string> r = failure_reasons(src.second);
		all.insert(all.end(), r.begin(), r.end());
	}
	return all;
}

} // namespace

// ---- the document ----------------------------------------------------------

TEST(ControlInterfaceDoc, NamesEveryMacroRecordFieldAndCommandOfTheHeader)
{
	header_info h = parse_header(header_text());
	doc_info d = parse_doc(doc_text());
	// the scanners found what is there
	ASSERT_EQ(h.commands.size(), 21u);
	ASSERT_EQ(h.records.size(), 11u);
	ASSERT_EQ(d.commands.size(), 21u);
	ASSERT_EQ(d.unassigned, std::vector<unsigned>{24});

	std::vector<std::string> problems = check_header_names(h, d);
	EXPECT_TRUE(problems.empty()) << "docs/control-interface.md against backupdriver/vlkdriver.h:\n"
				      << lines(problems);
}

TEST(ControlInterfaceDoc, DocumentedOffsetsSizesAndValuesHoldInC)
{
	doc_info d = parse_doc(doc_text());
	ASSERT_FALSE(d.records.empty());
	scratch s;
	ASSERT_FALSE(s.dir.empty());
	compile_result r = compile_c99(compiler, root, s.dir, "layout", layout_source(d));
	EXPECT_EQ(r.status, 0) << "the record tables or command headings disagree with the header:\n" << r.output;
}

TEST(ControlInterfaceDoc, EveryCFragmentCompilesAsC99AgainstTheHeader)
{
	doc_info d = parse_doc(doc_text());
	ASSERT_GE(d.fragments.size(), 23u); // the prelude, the open, one per command number
	scratch s;
	ASSERT_FALSE(s.dir.empty());
	const std::string &prelude = d.fragments[0].code;
	compile_result p = compile_c99(compiler, root, s.dir, "prelude", prelude);
	EXPECT_EQ(p.status, 0) << "the prelude (line " << d.fragments[0].line << "):\n" << p.output;
	for (size_t i = 1; i < d.fragments.size(); i++) {
		const doc_fragment &f = d.fragments[i];
		std::string src = prelude + "#line " + std::to_string(f.line + 1) + " \"control-interface.md\"\n" + f.code;
		compile_result r = compile_c99(compiler, root, s.dir, "fragment" + std::to_string(i), src);
		EXPECT_EQ(r.status, 0) << "the fragment at line " << f.line << " (" << f.heading << "):\n" << r.output;
	}
}

TEST(ControlInterfaceDoc, QuotesEveryLogLineTheDriverWrites)
{
	std::vector<log_text> texts = driver_log_texts();
	ASSERT_GT(texts.size(), 150u);
	std::vector<std::string> problems = check_log_texts(texts, parse_doc(doc_text()));
	EXPECT_TRUE(problems.empty()) << "docs/control-interface.md against the driver's log lines:\n"
				      << lines(problems);
}

TEST(ControlInterfaceDoc, ExplainsEverySessionFailureReason)
{
	std::vector<std::string> reasons = driver_reasons();
	ASSERT_GE(reasons.size(), 10u);
	std::vector<std::string> problems = check_reasons(reasons, parse_doc(doc_text()));
	EXPECT_TRUE(problems.empty()) << lines(problems);
}

// ---- the checks fail when they should ----------------------------------------

TEST(DocsCheck, AFieldAddedToTheHeaderIsReported)
{
	std::string h = header_text();
	size_t at = h.find("\tint active_sessions;");
	ASSERT_NE(at, std::string::npos);
	h.insert(at, "\tint spare_field;\n");
	std::vector<std::string> problems = check_header_names(parse_header(h), parse_doc(doc_text()));
	EXPECT_TRUE(mentions(problems, "snap_shot_request.spare_field")) << lines(problems);
}

TEST(DocsCheck, ACommandOrMacroAddedToTheHeaderIsReported)
{
	std::string h = header_text();
	size_t at = h.find("#endif /* VLKDRIVER_H */");
	ASSERT_NE(at, std::string::npos);
	h.insert(at, "#define VLK_NEW_THING\t\t0x40042a2bU\n"
		     "VLK_ABI_ASSERT(VLK_NEW_THING == VLK_IOC_W(43, 4), \"NewThing\");\n");
	std::vector<std::string> problems = check_header_names(parse_header(h), parse_doc(doc_text()));
	EXPECT_TRUE(mentions(problems, "VLK_NEW_THING is not named")) << lines(problems);
	EXPECT_TRUE(mentions(problems, "### 43 `NewThing` (`VLK_NEW_THING`, 0x40042a2b)")) << lines(problems);
}

TEST(DocsCheck, AMissingUnassignedNumberAndAWrongValueAreReported)
{
	std::string doc = doc_text();
	size_t at = doc.find("### 24 (not assigned)");
	ASSERT_NE(at, std::string::npos);
	doc.replace(at, 21, "### 24 (free)");
	at = doc.find("(`VLK_STOP_VK`, 0x71482a16)");
	ASSERT_NE(at, std::string::npos);
	doc.replace(at, 27, "(`VLK_STOP_VK`, 0x71482a17)");
	std::vector<std::string> problems = check_header_names(parse_header(header_text()), parse_doc(doc));
	EXPECT_TRUE(mentions(problems, "number 24 has no command")) << lines(problems);
	EXPECT_TRUE(mentions(problems, "command StopVK needs the heading")) << lines(problems);
}

TEST(DocsCheck, AWrongOffsetOrDirectionInARecordTableIsCaught)
{
	std::string doc = doc_text();
	// session_list.mode and .error swapped: contiguous, so only the compiler sees it
	size_t a = doc.find("| 64 | 4 | `mode` |");
	size_t b = doc.find("| 68 | 4 | `error` |");
	ASSERT_NE(a, std::string::npos);
	ASSERT_NE(b, std::string::npos);
	doc.replace(b, 20, "| 68 | 4 | `mode` |");
	doc.replace(a, 19, "| 64 | 4 | `error` |");
	{
		scratch s;
		compile_result r = compile_c99(compiler, root, s.dir, "layout", layout_source(parse_doc(doc)));
		EXPECT_NE(r.status, 0) << r.output;
		EXPECT_NE(r.output.find("session_list.error at 64"), std::string::npos) << r.output;
	}

	doc = doc_text();
	size_t c = doc.find("| 8 | 4 | `file_fd` | int | in |");
	ASSERT_NE(c, std::string::npos);
	doc.replace(c, 32, "| 8 | 4 | `file_fd` | int | sideways |");
	std::vector<std::string> problems = check_header_names(parse_header(header_text()), parse_doc(doc));
	EXPECT_TRUE(mentions(problems, "zq_thread_info.file_fd is marked \"sideways\"")) << lines(problems);
}

TEST(DocsCheck, ALogLineTheDocumentLacksOrInventsIsReported)
{
	doc_info d = parse_doc(doc_text());
	std::vector<log_text> texts = log_texts("x.cpp", "int f(void)\n{\n"
						 "\tprintk(VLK_ERR \"a line nobody documented: %d.\\n\", VLK_TAG, 1);\n"
						 "\tprintk(VLK_INFO \"ioctl command \"\n\t       \"not found.\", VLK_TAG);\n"
						 "}\n");
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[0].expected, "<3>vlk: ERROR: a line nobody documented: %d.");
	EXPECT_EQ(texts[0].line, 3u);
	EXPECT_TRUE(texts[0].newline);
	EXPECT_EQ(texts[1].expected, "<6>vlk: INFO: ioctl command not found.");
	EXPECT_FALSE(texts[1].newline);
	std::vector<std::string> problems = check_log_texts(texts, d);
	EXPECT_TRUE(mentions(problems, "x.cpp:3 logs `<3>vlk: ERROR: a line nobody documented: %d.`"))
		<< lines(problems);
	// the document's own lines are unknown to this source
	EXPECT_TRUE(mentions(problems, "quotes `<3>vlk: ERROR: ioctl command not found.`, which the driver does not log"))
		<< lines(problems);
}

TEST(DocsCheck, ALogLineWithoutNewlineMustBeMarked)
{
	std::vector<log_text> texts =
		log_texts("y.cpp", "printk(VLK_ERR \"Could not get session ID from user space.\", VLK_TAG);\n");
	ASSERT_EQ(texts.size(), 1u);
	std::vector<std::string> problems = check_log_texts(texts, parse_doc(doc_text()));
	EXPECT_TRUE(mentions(problems, "its quote must say \"(no newline)\"")) << lines(problems);
}

TEST(DocsCheck, AFailureReasonWithoutARowIsReported)
{
	std::vector<std::string> reasons = failure_reasons("invalidate_session(cs, \"DISK ON FIRE\");\n"
							   "invalidate_session(f(a, b), \"NO COPY\");\n");
	ASSERT_EQ(reasons, (std::vector<std::string>{"DISK ON FIRE", "NO COPY"}));
	std::vector<std::string> problems = check_reasons(reasons, parse_doc(doc_text()));
	EXPECT_TRUE(mentions(problems, "\"DISK ON FIRE\", which has no row")) << lines(problems);
	EXPECT_TRUE(mentions(problems, "\"NO THREADS\" has a row, but the driver never gives it")) << lines(problems);
}

TEST(DocsCheck, AFragmentThatIsNotC99AgainstTheHeaderFails)
{
	scratch s;
	ASSERT_FALSE(s.dir.empty());
	const std::string prelude = parse_doc(doc_text()).fragments.at(0).code;
	compile_result good = compile_c99(compiler, root, s.dir, "good",
					  prelude + "int f(int ctl) { struct version_info v; return ioctl(ctl, VLK_GET_VERSION, &v); }\n");
	EXPECT_EQ(good.status, 0) << good.output;
	// a field the header does not have
	compile_result bad = compile_c99(compiler, root, s.dir, "bad",
					 prelude + "int f(int ctl) { struct version_info v; v.patch = 1; return ioctl(ctl, VLK_GET_VERSION, &v); }\n");
	EXPECT_NE(bad.status, 0);
	EXPECT_NE(bad.output.find("patch"), std::string::npos) << bad.output;
	// a warning is an error
	compile_result warn = compile_c99(compiler, root, s.dir, "warn",
					  prelude + "int f(int ctl) { int unused; return ioctl(ctl, VLK_UNBLOCK_CHANGE_RECORDS, 0); }\n");
	EXPECT_NE(warn.status, 0) << warn.output;
}
