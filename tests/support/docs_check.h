#pragma once
// Checks of docs/control-interface.md against what it documents: the public
// header (every name, record, field and command value), the driver's log
// texts and failure reasons, and the C fragments (each one compiled against
// the header). Everything here works on texts, so a test can also feed it a
// doctored header or document and see the check fail.

#include <map>
#include <string>
#include <vector>

namespace vlkdocs {

// ---- the header ------------------------------------------------------------

struct header_record {
	std::string name;
	std::vector<std::string> fields;
};

struct header_command {
	std::string macro;	// VLK_START_VK2
	std::string name;	// StartVK2, from the header's value check
	unsigned nr = 0;
	unsigned size = 0;	// size field
	unsigned long value = 0;
};

struct header_info {
	std::vector<std::string> defines;	// every macro but the include guard
	std::map<std::string, unsigned long> hex_values;	// #define NAME 0x...
	std::vector<header_record> records;
	std::vector<header_command> commands;
};

header_info parse_header(const std::string &text);

// ---- the document ----------------------------------------------------------

struct doc_row {
	unsigned line = 0;
	unsigned long offset = 0, size = 0;
	std::string field;	// "" for padding
	std::string dir;
};

struct doc_record {
	std::string name;
	unsigned long size = 0;
	unsigned line = 0;
	std::vector<doc_row> rows;
};

struct doc_command {
	unsigned nr = 0;
	std::string name, macro;
	unsigned long value = 0;
	unsigned line = 0;
};

struct doc_fragment {
	unsigned line = 0;	// of the opening fence
	std::string heading;	// the section it is in
	std::string code;
};

struct doc_info {
	std::string text;
	std::vector<doc_record> records;
	std::vector<doc_command> commands;
	std::vector<unsigned> unassigned;
	std::vector<doc_fragment> fragments;	// the first one is the prelude
	std::vector<std::string> problems;	// malformed rows and headings
};

doc_info parse_doc(const std::string &text);

// Every macro, record, field and command of the header in the document, and
// nothing in the document's record tables and command headings that the
// header does not have. One line per problem; empty when all is well.
std::vector<std::string> check_header_names(const header_info &h, const doc_info &d);

// A C translation unit that asserts every documented offset, size and
// command value against the header; it compiles only if they all hold.
std::string layout_source(const doc_info &d);

// ---- the driver's sources ----------------------------------------------------

struct log_text {
	std::string file;
	unsigned line = 0;
	std::string expected;	// as the document quotes it: "<3>vlk: ERROR: ..."
	bool newline = true;	// the message ends its line
};

// The log messages of one source file: every string that starts with one of
// the driver's log prefixes.
std::vector<log_text> log_texts(const std::string &file, const std::string &source);
// Each text quoted in the document; a message without a newline quoted on a
// line that says "(no newline)".
std::vector<std::string> check_log_texts(const std::vector<log_text> &texts, const doc_info &d);

// The reasons a session can fail with (the texts given to invalidate_session).
std::vector<std::string> failure_reasons(const std::string &source);
// Each reason a row of the failure reason table.
std::vector<std::string> check_reasons(const std::vector<std::string> &reasons, const doc_info &d);

// ---- compiling -------------------------------------------------------------

struct compile_result {
	int status = -1;	// the compiler's exit status; -1 when it did not run
	std::string output;
};

// Compiles source as C99 against the header (include root: the repository)
// with warnings as errors, in dir, to an object file; or, with shared, to a
// shared object dir/name.so. extra is added to the compiler's arguments.
compile_result compile_c99(const std::string &compiler, const std::string &include_root,
			   const std::string &dir, const std::string &name, const std::string &source,
			   bool shared = false, const std::vector<std::string> &extra = {});

std::string read_file(const std::string &path);

} // namespace vlkdocs
