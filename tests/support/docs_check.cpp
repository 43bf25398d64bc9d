// See docs_check.h. Plain hand-written scanners: the inputs are small, and a
// scanner says exactly which line it did not understand.

#include "tests/support/docs_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

// compile_c99 hands this to posix_spawnp, so the compiler runs with the test's own environment,
// PATH and temporary directory included.
extern char **environ;

namespace vlkdocs {

namespace {

// The two ends close in on each other and stop when they meet, so a string of blanks gives "". The
// cast matters because isspace is undefined for a negative char, which a UTF-8 byte can be.
std::string trim(const std::string &s)
{
	size_t b = 0, e = s.size();
	while (b < e && isspace((unsigned char)s[b]))
		b++;
	while (e > b && isspace((unsigned char)s[e - 1]))
		e--;
	return s.substr(b, e - b);
}

// compare clamps its length to the string, so an s shorter than p is simply unequal and nothing
// throws.
bool starts_with(const std::string &s, const std::string &p)
{
	return s.compare(0, p.size(), p) == 0;
}

// A final newline adds no empty line, and a last line without one is still kept. The line at index
// i is therefore line i + 1 of the text, which the reported line numbers rely on.
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::string cur;
	for (char c : text) {
		if (c == '\n') {
			lines.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	if (!cur.empty())
		lines.push_back(cur);
	return lines;
}

bool is_ident(char c)
{
	return isalnum((unsigned char)c) || c == '_';
}

// C and C++ comments become blanks (newlines kept, so line numbers hold);
// string and character literals are left alone.
std::string strip_comments(const std::string &src)
{
	// Blanks are written to a copy of the same length while the scan reads src, so an offset means
	// the same place in both texts.
	std::string out = src;
	size_t i = 0, n = src.size();
	while (i < n) {
		char c = src[i];
		if (c == '"' || c == '\'') {
			char q = c;
			i++;
			// A backslash skips the character after it, so an escaped quote does not end the
			// literal. An unescaped newline does end it, which keeps a lone apostrophe from
			// swallowing the lines below.
			while (i < n && src[i] != q && src[i] != '\n') {
				if (src[i] == '\\')
					i++;
				i++;
			}
			i++;
		} else if (c == '/' && i + 1 < n && src[i + 1] == '/') {
			while (i < n && src[i] != '\n')
				out[i++] = ' ';
		} else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
			out[i] = out[i + 1] = ' ';
			i += 2;
			while (i < n && !(src[i] == '*' && i + 1 < n && src[i + 1] == '/')) {
				if (src[i] != '\n')
					out[i] = ' ';
				i++;
			}
			// An unclosed comment has been blanked up to the end of the text by now, and there is
			// no closing pair left to overwrite.
			if (i < n) {
				out[i] = out[i + 1] = ' ';
				i += 2;
			}
		} else {
			i++;
		}
	}
	return out;
}

// Counts the newlines before pos, so a newline belongs to the line it ends. A pos past the end is
// clamped and gives the number after the last newline.
unsigned line_of(const std::string &text, size_t pos)
{
	return 1 + (unsigned)std::count(text.begin(), text.begin() + (long)std::min(pos, text.size()), '\n');
}

// The name a member declaration declares: its last identifier before any
// array bounds.
std::string declared_name(std::string decl)
{
	decl = trim(decl);
	// Bounds are peeled off from the right, one pair per round: "char name[16][4]" becomes "char
	// name[16]", then "char name", and the identifier scan below returns "name". A blank statement
	// returns "".
	while (!decl.empty() && decl.back() == ']') {
		size_t open = decl.rfind('[');
		if (open == std::string::npos)
			break;
		decl = trim(decl.substr(0, open));
	}
	size_t e = decl.size();
	size_t b = e;
	while (b > 0 && is_ident(decl[b - 1]))
		b--;
	return decl.substr(b, e - b);
}

// The whole string must be a number, so "12 bytes" fails. Base 0 takes decimal and 0x forms, and
// reads a leading 0 as octal. v can be overwritten even when the result is false.
bool parse_ulong(const std::string &s, unsigned long &v)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	v = strtoul(s.c_str(), &end, 0);
	return end && *end == 0;
}

// A little parser over one line: each step consumes what it names, or fails.
struct cursor {
	// Held by reference: the string must outlive the cursor, so callers keep it in a named
	// variable.
	const std::string &s;
	size_t p = 0;
	explicit cursor(const std::string &str) : s(str) {}
	// A literal that does not match leaves p where it was. A chain of steps that fails halfway
	// does not go back, though, so each alternative form of a line needs its own cursor.
	bool lit(const char *t)
	{
		size_t n = strlen(t);
		if (s.compare(p, n, t) != 0)
			return false;
		p += n;
		return true;
	}
	bool ident(std::string &out)
	{
		size_t b = p;
		while (p < s.size() && is_ident(s[p]))
			p++;
		out = s.substr(b, p - b);
		return !out.empty();
	}
	// The digits are picked out before strtoul sees them, so signs, blanks and a 0x prefix are
	// refused here. For hex, the caller consumes the 0x with lit first.
	bool number(unsigned long &v, int base = 10)
	{
		size_t b = p;
		while (p < s.size() && (base == 16 ? isxdigit((unsigned char)s[p]) : isdigit((unsigned char)s[p])))
			p++;
		if (p == b)
			return false;
		v = strtoul(s.substr(b, p - b).c_str(), nullptr, base);
		return true;
	}
	void spaces()
	{
		while (p < s.size() && isspace((unsigned char)s[p]))
			p++;
	}
	bool end() const { return p == s.size(); }
};

} // namespace

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// ---- the header ------------------------------------------------------------

header_info parse_header(const std::string &text)
{
	header_info h;
	// Comments go first, so that a semicolon, brace or define inside one is not taken for code.
	std::string src = strip_comments(text);
	std::vector<std::string> lines = split_lines(src);

	std::vector<header_command> cmds;
	for (const std::string &raw : lines) {
		std::string line = trim(raw);
		cursor d(line);
		std::string name;
		// The comma operator drops the result of spaces(), so the chain depends on the identifier
		// alone. A macro with parameters is recorded too, since ident stops at its parenthesis.
		if (d.lit("#define") && (d.spaces(), d.ident(name))) {
			if (name != "VLKDRIVER_H")
				h.defines.push_back(name);
			unsigned long v;
			d.spaces();
			// The U suffix is optional because its result is dropped, but the line must end after
			// it: 0x1f and 0x1fU are stored, 0x1f + 1 is not.
			if (d.lit("0x") && d.number(v, 16) && (d.lit("U"), d.end()))
				h.hex_values[name] = v;
		}
		// VLK_ABI_ASSERT(VLK_X == VLK_IOC_W(nr, size), "Name");
		size_t at = line.find("VLK_ABI_ASSERT(");
		if (at == std::string::npos)
			continue;
		std::string rest = line.substr(at);
		cursor c(rest);
		header_command hc;
		unsigned long nr, size;
		// The spelling must match to the last character, single spaces included. An assertion of
		// another form fails at one of the steps and is passed over.
		if (c.lit("VLK_ABI_ASSERT(") && c.ident(hc.macro) && c.lit(" == VLK_IOC_W(") && c.number(nr) &&
		    c.lit(", ") && c.number(size) && c.lit("), \"") && c.ident(hc.name) && c.lit("\");") && c.end()) {
			hc.nr = (unsigned)nr;
			hc.size = (unsigned)size;
			cmds.push_back(hc);
		}
	}
	// Values are joined in after the last line is read, so an assertion may stand above the define
	// it checks. A macro without a plain hex define gets 0.
	for (header_command &c : cmds) {
		auto it = h.hex_values.find(c.macro);
		c.value = it != h.hex_values.end() ? it->second : 0;
		h.commands.push_back(c);
	}

	// struct NAME { members };
	size_t pos = 0;
	while ((pos = src.find("struct ", pos)) != std::string::npos) {
		// This is the tail of a longer identifier, not the keyword; 7 is the length of "struct "
		// with its space.
		if (pos > 0 && is_ident(src[pos - 1])) {
			pos += 7;
			continue;
		}
		size_t p = pos + 7;
		size_t b = p;
		while (p < src.size() && is_ident(src[p]))
			p++;
		std::string name = src.substr(b, p - b);
		size_t q = p;
		while (q < src.size() && isspace((unsigned char)src[q]))
			q++;
		// Without a brace after the name this is a use of the type, such as a pointer parameter,
		// and not its definition.
		if (name.empty() || q >= src.size() || src[q] != '{') {
			pos = p;
			continue;
		}
		// The first closing brace ends the record, so this scan expects members without braces of
		// their own.
		size_t close = src.find('}', q);
		if (close == std::string::npos)
			break;
		header_record r;
		r.name = name;
		std::string body = src.substr(q + 1, close - q - 1);
		std::string stmt;
		// Each semicolon closes one member. Text after the last semicolon is dropped, and a
		// statement without a name adds no field.
		for (char c : body) {
			if (c == ';') {
				std::string f = declared_name(stmt);
				if (!f.empty())
					r.fields.push_back(f);
				stmt.clear();
			} else {
				stmt += c;
			}
		}
		h.records.push_back(r);
		// The search goes on behind the body, so members that are themselves of a struct type are
		// not looked at again.
		pos = close;
	}
	return h;
}

// ---- the document ----------------------------------------------------------

doc_info parse_doc(const std::string &text)
{
	doc_info d;
	d.text = text;
	std::vector<std::string> lines = split_lines(text);

	std::string heading;
	// Points at the last element of d.records while its table is read. Adding a record may move
	// the vector, so the pointer is cleared at each heading and taken anew after the push.
	doc_record *rec = nullptr;
	bool in_c = false, in_other = false;
	doc_fragment frag;
	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		unsigned ln = (unsigned)i + 1;
		// Inside a block nothing is interpreted, so a #include is not taken for a heading. Only a
		// bare fence closes the block, and a fragment is stored at that moment.
		if (in_c) {
			if (line == "```") {
				d.fragments.push_back(frag);
				in_c = false;
			} else {
				frag.code += line + "\n";
			}
			continue;
		}
		if (in_other) {
			if (line == "```")
				in_other = false;
			continue;
		}
		// This exact test must come before the prefix test below, which would also match it. A
		// fence such as ```cpp falls through to there and its block is skipped.
		if (line == "```c") {
			in_c = true;
			frag = doc_fragment();
			frag.line = ln;
			frag.heading = heading;
			continue;
		}
		if (starts_with(line, "```")) {
			in_other = true;
			continue;
		}
		if (starts_with(line, "#")) {
			heading = line;
			// A heading of any level ends the table of the record before it.
			rec = nullptr;
			doc_record r;
			doc_command dc;
			unsigned long size, nr;
			// One cursor for each accepted form, all at the start of the line, because a failed
			// attempt leaves its cursor partway.
			cursor a(line), b(line), u(line);
			if (a.lit("### `struct ") && a.ident(r.name) && a.lit("` (") && a.number(size) &&
			    a.lit(" bytes)") && a.end()) {
				r.size = size;
				r.line = ln;
				d.records.push_back(r);
				rec = &d.records.back();
			} else if (b.lit("### ") && b.number(nr) && b.lit(" `") && b.ident(dc.name) && b.lit("` (`") &&
				   b.ident(dc.macro) && b.lit("`, 0x") && b.number(dc.value, 16) && b.lit(")") && b.end()) {
				dc.nr = (unsigned)nr;
				dc.line = ln;
				d.commands.push_back(dc);
			} else if (u.lit("### ") && u.number(nr) && u.lit(" (not assigned)") && u.end()) {
				d.unassigned.push_back((unsigned)nr);
			} else if (starts_with(line, "### ") && line.size() > 4 && isdigit((unsigned char)line[4])) {
				// A near miss is reported here. Were it ignored, the command would merely look
				// absent and the message would not point at the mistyped line.
				d.problems.push_back("line " + std::to_string(ln) +
						     ": a numbered heading that is neither \"### NR `Name` (`VLK_MACRO`, 0xVALUE)\""
						     " nor \"### NR (not assigned)\": " + line);
			} else if (starts_with(line, "### `struct")) {
				d.problems.push_back("line " + std::to_string(ln) +
						     ": a record heading that is not \"### `struct name` (N bytes)\": " + line);
			}
			continue;
		}
		// Tables count only below a record heading; those in other sections are free in form.
		if (!rec || !starts_with(line, "|"))
			continue;

		// | Offset | Size | Field | Type | Dir | Meaning |
		std::vector<std::string> cells;
		std::string cur;
		// Starting at 1 skips the leading bar. After five cells further bars are ordinary text, so
		// | 0 | 4 | x | int | in | a|b | has the sixth cell "a|b |": the meaning may contain bars,
		// and keeps the closing one.
		for (size_t k = 1; k < line.size(); k++) {
			if (line[k] == '|' && cells.size() < 5) {
				cells.push_back(trim(cur));
				cur.clear();
			} else {
				cur += line[k];
			}
		}
		cells.push_back(trim(cur));
		if (cells.size() < 6) {
			d.problems.push_back("line " + std::to_string(ln) + ": a row of struct " + rec->name +
					     " with fewer than six columns");
			continue;
		}
		// The title row and the dashed line below it carry no data; a leading colon is an
		// alignment mark.
		if (cells[0] == "Offset" || starts_with(cells[0], "-") || starts_with(cells[0], ":"))
			continue;
		doc_row row;
		row.line = ln;
		if (!parse_ulong(cells[0], row.offset) || !parse_ulong(cells[1], row.size)) {
			// The row is dropped, so the coverage check in check_header_names may report a gap at
			// the same place as well.
			d.problems.push_back("line " + std::to_string(ln) + ": offset or size of struct " +
					     rec->name + " is not a number");
			continue;
		}
		row.dir = cells[4];
		// A padding row keeps an empty field name but is stored like the others, because its bytes
		// count when the rows are checked for gaps.
		if (cells[2] == "(padding)") {
			if (!row.dir.empty())
				d.problems.push_back("line " + std::to_string(ln) + ": padding of struct " +
						     rec->name + " has a direction");
		} else if (cells[2].size() > 2 && cells[2].front() == '`' && cells[2].back() == '`') {
			row.field = cells[2].substr(1, cells[2].size() - 2);
			// A bad direction is noted but the row is kept: its offset and size are still good for
			// the later checks.
			if (row.dir != "in" && row.dir != "out" && row.dir != "in-out")
				d.problems.push_back("line " + std::to_string(ln) + ": " + rec->name + "." +
						     row.field + " is marked \"" + row.dir +
						     "\", not in, out or in-out");
		} else {
			d.problems.push_back("line " + std::to_string(ln) + ": the field cell of struct " +
					     rec->name + " is neither `name` nor (padding): " + cells[2]);
			continue;
		}
		rec->rows.push_back(row);
	}
	// A C fragment left open was never stored, so without this message its code would vanish from
	// the result unnoticed.
	if (in_c || in_other)
		d.problems.push_back("a code block is not closed");
	return d;
}

// Takes over parse_doc's problems and adds its own without stopping at the first, so one run shows
// the full list. Records and commands are compared in both directions.
std::vector<std::string> check_header_names(const header_info &h, const doc_info &d)
{
	std::vector<std::string> problems = d.problems;

	// The backquotes on both sides make this a match of the whole name: a mention of a longer
	// macro that begins the same way does not count.
	for (const std::string &name : h.defines)
		if (d.text.find("`" + name + "`") == std::string::npos)
			problems.push_back("the header's " + name + " is not named (as `" + name + "`)");

	std::set<std::string> header_records;
	for (const header_record &hr : h.records) {
		header_records.insert(hr.name);
		auto it = std::find_if(d.records.begin(), d.records.end(),
				       [&](const doc_record &r) { return r.name == hr.name; });
		if (it == d.records.end()) {
			problems.push_back("struct " + hr.name + " has no section \"### `struct " + hr.name +
					   "` (N bytes)\"");
			continue;
		}
		std::set<std::string> fields(hr.fields.begin(), hr.fields.end());
		for (const std::string &f : hr.fields) {
			bool found = std::any_of(it->rows.begin(), it->rows.end(),
						 [&](const doc_row &r) { return r.field == f; });
			if (!found)
				problems.push_back("field " + hr.name + "." + f + " has no row in its table (line " +
						   std::to_string(it->line) + ")");
		}
		for (const doc_row &r : it->rows)
			if (!r.field.empty() && !fields.count(r.field))
				problems.push_back("line " + std::to_string(r.line) + ": " + hr.name + "." + r.field +
						   " is not a field of the header");

		// the rows cover the record without gaps or overlaps
		std::vector<doc_row> rows = it->rows;
		// A copy is sorted, so the table may list its rows in another order and the messages still
		// name their own lines.
		std::sort(rows.begin(), rows.end(),
			  [](const doc_row &a, const doc_row &b) { return a.offset < b.offset; });
		// The offset the next row must have. With rows (0, 4), (4, 8), (16, 4) the third is
		// reported as 16, expected 12. Then at becomes 16 + 4 = 20, taken from the row itself, so
		// one gap gives one message and the end still fits a heading of 20 bytes.
		unsigned long at = 0;
		for (const doc_row &r : rows) {
			if (r.offset != at)
				problems.push_back("line " + std::to_string(r.line) + ": struct " + hr.name +
						   " row at offset " + std::to_string(r.offset) + ", expected " +
						   std::to_string(at));
			at = r.offset + r.size;
		}
		if (at != it->size)
			problems.push_back("struct " + hr.name + ": rows end at " + std::to_string(at) +
					   ", the heading says " + std::to_string(it->size) + " bytes");
	}
	for (const doc_record &r : d.records)
		if (!header_records.count(r.name))
			problems.push_back("line " + std::to_string(r.line) + ": struct " + r.name +
					   " is not a record of the header");

	std::set<unsigned> numbers;
	// With no commands lo stays above hi, and the loop over the numbers does not run.
	unsigned lo = ~0u, hi = 0;
	for (const header_command &c : h.commands) {
		numbers.insert(c.nr);
		lo = std::min(lo, c.nr);
		hi = std::max(hi, c.nr);
		char want[160];
		// Used for the message alone, so cutting an overlong name at the buffer's end does no
		// harm. The comparison below works on the parsed parts, so leading zeros of a documented
		// value do not matter.
		snprintf(want, sizeof(want), "### %u `%s` (`%s`, 0x%08lx)", c.nr, c.name.c_str(), c.macro.c_str(),
			 c.value);
		auto it = std::find_if(d.commands.begin(), d.commands.end(),
				       [&](const doc_command &dc) { return dc.nr == c.nr; });
		if (it == d.commands.end() || it->name != c.name || it->macro != c.macro || it->value != c.value)
			problems.push_back(std::string("command ") + c.name + " needs the heading \"" + want + "\"");
	}
	for (const doc_command &dc : d.commands)
		if (!numbers.count(dc.nr))
			problems.push_back("line " + std::to_string(dc.line) + ": command number " +
					   std::to_string(dc.nr) + " is not a command of the header");
	// Holes are sought between the lowest and highest command. With commands 1, 2 and 4, number 3
	// must be listed as not assigned, while 5 is outside the range and not examined.
	for (unsigned nr = lo; nr <= hi && lo <= hi; nr++) {
		bool listed = std::find(d.unassigned.begin(), d.unassigned.end(), nr) != d.unassigned.end();
		if (!numbers.count(nr) && !listed)
			problems.push_back("number " + std::to_string(nr) +
					   " has no command: it needs the heading \"### " + std::to_string(nr) +
					   " (not assigned)\"");
		if (numbers.count(nr) && listed)
			problems.push_back("number " + std::to_string(nr) + " is a command, not unassigned");
	}

	// every command section shows its call
	for (const doc_command &dc : d.commands) {
		// The space at the end keeps command 1 from being satisfied by a fragment under "### 12 ".
		std::string prefix = "### " + std::to_string(dc.nr) + " ";
		bool has = std::any_of(d.fragments.begin(), d.fragments.end(),
				       [&](const doc_fragment &f) { return starts_with(f.heading, prefix); });
		if (!has)
			problems.push_back("command " + dc.name + " (line " + std::to_string(dc.line) +
					   ") has no C fragment");
	}
	return problems;
}

// Each assertion carries the document's line in its message, so a failed compile points at the row
// or heading to look at.
std::string layout_source(const doc_info &d)
{
	std::ostringstream o;
	o << "/* Generated from docs/control-interface.md: every documented layout and value. */\n"
	  << "#include \"backupdriver/vlkdriver.h\"\n\n";
	for (const doc_record &r : d.records) {
		o << "VLK_ABI_ASSERT(sizeof(struct " << r.name << ") == " << r.size << ", \"line " << r.line
		  << ": struct " << r.name << " is " << r.size << " bytes\");\n";
		for (const doc_row &row : r.rows) {
			// Padding has no member that an assertion could name; its place is checked by the
			// coverage test instead.
			if (row.field.empty())
				continue;
			o << "VLK_ABI_ASSERT(VLK_ABI_OFFSET(" << r.name << ", " << row.field << ") == " << row.offset
			  << ", \"line " << row.line << ": " << r.name << "." << row.field << " at " << row.offset
			  << "\");\n";
			// The null pointer is never followed, because sizeof does not evaluate its operand
			// here.
			o << "VLK_ABI_ASSERT(sizeof(((struct " << r.name << " *)0)->" << row.field
			  << ") == " << row.size << ", \"line " << row.line << ": " << r.name << "." << row.field
			  << " is " << row.size << " bytes\");\n";
		}
	}
	for (const doc_command &c : d.commands) {
		char v[32];
		snprintf(v, sizeof(v), "0x%08lxUL", c.value);
		o << "VLK_ABI_ASSERT(" << c.macro << " == " << v << ", \"line " << c.line << ": " << c.macro
		  << "\");\n";
		// The low byte of a Linux ioctl number is the command number, so this ties the heading's
		// number to its value.
		o << "VLK_ABI_ASSERT((" << c.macro << " & 0xff) == " << c.nr << ", \"line " << c.line << ": "
		  << c.macro << " has number " << c.nr << "\");\n";
	}
	return o.str();
}

// ---- the driver's sources ----------------------------------------------------

std::vector<log_text> log_texts(const std::string &file, const std::string &source)
{
	// What each macro puts before the literals that follow it. An entry must equal what the macro
	// expands to in the driver, or the document is searched for a text that is never logged.
	static const std::map<std::string, std::string> prefixes = {
		{"VLK_ERR", "<3>vlk: ERROR: "},	 {"VLK_INFO", "<6>vlk: INFO: "},
		{"VLK_WARN", "<4>vlk: INFO: "},	 {"WD_LOCKED", "<3>vlk_watchdog[%d]"},
		{"KERN_ERR", "<3>"},		 {"KERN_WARNING", "<4>"},
		{"KERN_INFO", "<6>"},
	};
	std::vector<log_text> out;
	std::string src = strip_comments(source);
	std::vector<std::string> lines = split_lines(src);
	size_t i = 0, n = src.size();
	while (i < n) {
		// A prefix name that appears inside a string is text and must not start a message.
		if (src[i] == '"') {
			// skip literals not led by a prefix
			i++;
			while (i < n && src[i] != '"') {
				if (src[i] == '\\')
					i++;
				i++;
			}
			i++;
			continue;
		}
		// Tokens begin at the start of an identifier, so a name that merely ends in VLK_ERR is not
		// matched.
		if (!is_ident(src[i]) || (i > 0 && is_ident(src[i - 1]))) {
			i++;
			continue;
		}
		size_t b = i;
		while (i < n && is_ident(src[i]))
			i++;
		std::string tok = src.substr(b, i - b);
		auto pit = prefixes.find(tok);
		if (pit == prefixes.end())
			continue;
		unsigned ln = line_of(src, b);
		// the definitions of the prefixes themselves are no messages
		std::string where = trim(lines[ln - 1]);
		bool definition = false;
		// A define of one prefix can use another, as in #define VLK_ERR KERN_ERR "...", and
		// KERN_ERR would then look like a message. The 8 is the length of "#define "; the
		// character after the name must end it, so a longer macro name is not mistaken for a
		// prefix.
		for (const auto &p : prefixes)
			if (starts_with(where, "#define " + p.first) &&
			    (where.size() == 8 + p.first.size() || !is_ident(where[8 + p.first.size()])))
				definition = true;
		if (definition)
			continue;

		std::string text;
		size_t j = i;
		bool any = false;
		// Adjacent literals are joined as the C compiler joins them, across line breaks too.
		// Anything else between them, such as a format macro, ends the text.
		for (;;) {
			while (j < n && isspace((unsigned char)src[j]))
				j++;
			if (j >= n || src[j] != '"')
				break;
			j++;
			while (j < n && src[j] != '"') {
				// The backslash is kept and the character after it is taken unseen, so an escaped
				// quote does not end the literal and the text stays as the source spells it.
				if (src[j] == '\\' && j + 1 < n) {
					text += src[j];
					j++;
				}
				text += src[j];
				j++;
			}
			j++;
			any = true;
		}
		// The prefix stands alone, without a literal behind it. i is already past the token, so
		// the scan simply goes on.
		if (!any)
			continue;
		i = j;
		log_text t;
		t.file = file;
		t.line = ln;
		// Escapes are still in source form, so the newline is the two characters backslash and n:
		// "lost %d\n" is stored as "lost %d" with newline true.
		t.newline = text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0;
		if (t.newline)
			text.resize(text.size() - 2);
		t.expected = pit->second + text;
		out.push_back(t);
	}
	return out;
}

namespace {

// A quote of text as a whole code span: `text` or `` text ``.
std::vector<size_t> quoted_at(const std::string &doc, const std::string &text)
{
	std::vector<size_t> at;
	size_t pos = 0;
	while ((pos = doc.find(text, pos)) != std::string::npos) {
		size_t end = pos + text.size();
		bool single = pos > 0 && doc[pos - 1] == '`' && end < doc.size() && doc[end] == '`';
		// The doubled form lets the text itself contain a backquote. pos > 2 keeps pos - 3 from
		// wrapping below zero.
		bool doubled = pos > 2 && doc.compare(pos - 3, 3, "`` ") == 0 && doc.compare(end, 3, " ``") == 0;
		if (single || doubled)
			at.push_back(pos);
		pos++;
	}
	return at;
}

std::string line_at(const std::string &doc, size_t pos)
{
	// Without a newline before pos the line starts at 0, and without one after it the line runs to
	// the end of the text.
	size_t b = doc.rfind('\n', pos);
	b = b == std::string::npos ? 0 : b + 1;
	size_t e = doc.find('\n', pos);
	return doc.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

} // namespace

// The first pass goes from the driver to the document and collects the known texts; the second
// goes back from the document and needs that set complete.
std::vector<std::string> check_log_texts(const std::vector<log_text> &texts, const doc_info &d)
{
	std::vector<std::string> problems;
	std::set<std::string> known;
	for (const log_text &t : texts) {
		known.insert(t.expected);
		std::vector<size_t> at = quoted_at(d.text, t.expected);
		std::string where = t.file + ":" + std::to_string(t.line);
		if (at.empty()) {
			problems.push_back(where + " logs `" + t.expected + "`, which the document does not quote");
			continue;
		}
		if (!t.newline) {
			// One marked quote is enough when the text is quoted in several places.
			bool marked = std::any_of(at.begin(), at.end(), [&](size_t p) {
				return line_at(d.text, p).find("(no newline)") != std::string::npos;
			});
			if (!marked)
				problems.push_back(where + " logs `" + t.expected +
						   "` without a newline; its quote must say \"(no newline)\"");
		}
	}

	// and nothing quoted that the driver does not write
	static const char *const leads[] = {"<3>vlk", "<4>vlk", "<6>vlk"};
	for (const char *lead : leads) {
		size_t pos = 0;
		while ((pos = d.text.find(lead, pos)) != std::string::npos) {
			size_t e = std::string::npos;
			if (pos >= 3 && d.text.compare(pos - 3, 3, "`` ") == 0)
				e = d.text.find(" ``", pos);
			else if (pos >= 1 && d.text[pos - 1] == '`')
				e = d.text.find('`', pos);
			// The lead is not at the start of a code span, or the span is never closed, so it is
			// no quote and the search moves on by one character.
			if (e == std::string::npos) {
				pos++;
				continue;
			}
			std::string q = d.text.substr(pos, e - pos);
			// The whole span must equal a known text, so a shortened quote is reported as well.
			if (!known.count(q))
				problems.push_back("line " + std::to_string(line_of(d.text, pos)) + " quotes `" + q +
						   "`, which the driver does not log");
			pos = e;
		}
	}
	return problems;
}

std::vector<std::string> failure_reasons(const std::string &source)
{
	std::vector<std::string> out;
	std::string src = strip_comments(source);
	const std::string call = "invalidate_session(";
	size_t pos = 0;
	while ((pos = src.find(call, pos)) != std::string::npos) {
		size_t p = pos + call.size();
		int depth = 0;
		// Finds the end of the first argument. Commas inside parentheses do not count: in
		// invalidate_session(get(a, b), "x") the scan stops at the comma after get(a, b).
		while (p < src.size() && !(depth == 0 && (src[p] == ',' || src[p] == ')'))) {
			if (src[p] == '(')
				depth++;
			if (src[p] == ')')
				depth--;
			p++;
		}
		pos = p;
		if (p >= src.size() || src[p] != ',')
			continue;
		p++;
		while (p < src.size() && isspace((unsigned char)src[p]))
			p++;
		// A second argument that is no literal, such as the parameter in the function's own
		// definition, gives no reason.
		if (p >= src.size() || src[p] != '"')
			continue;
		// The next quote ends the reason; escapes are not interpreted.
		size_t e = src.find('"', p + 1);
		if (e == std::string::npos)
			break;
		out.push_back(src.substr(p + 1, e - p - 1));
		pos = e;
	}
	return out;
}

std::vector<std::string> check_reasons(const std::vector<std::string> &reasons, const doc_info &d)
{
	std::vector<std::string> problems;
	std::vector<std::string> lines = split_lines(d.text);
	std::set<std::string> rows;
	bool in = false;
	for (const std::string &l : lines) {
		// Any other heading closes the section, whatever its level, so rows of the same shape
		// elsewhere are not collected.
		if (starts_with(l, "#")) {
			in = l == "## Session failure reasons";
			continue;
		}
		if (in && starts_with(l, "| \"")) {
			// Index 3 is the first character after the opening quote; what follows the closing one
			// is ignored.
			size_t e = l.find('"', 3);
			if (e != std::string::npos)
				rows.insert(l.substr(3, e - 3));
		}
	}
	if (rows.empty())
		problems.push_back("no table of reasons under \"## Session failure reasons\"");
	// As a set, a reason given by several calls is reported once.
	std::set<std::string> known(reasons.begin(), reasons.end());
	for (const std::string &r : known)
		if (!rows.count(r))
			problems.push_back("the driver fails sessions with \"" + r + "\", which has no row");
	for (const std::string &r : rows)
		if (!known.count(r))
			problems.push_back("the reason \"" + r + "\" has a row, but the driver never gives it");
	return problems;
}

// ---- compiling -------------------------------------------------------------

compile_result compile_c99(const std::string &compiler, const std::string &include_root,
			   const std::string &dir, const std::string &name, const std::string &source,
			   bool shared, const std::vector<std::string> &extra)
{
	compile_result res;
	std::string c = dir + "/" + name + ".c";
	std::string obj = dir + "/" + name + (shared ? ".so" : ".o");
	std::string log = dir + "/" + name + ".log";
	{
		// The enclosing scope closes the stream, so the source is on disk before the compiler
		// opens it.
		std::ofstream out(c, std::ios::binary);
		out << source;
		if (!out) {
			res.output = "cannot write " + c;
			return res;
		}
	}
	std::string inc = "-I" + include_root;
	std::vector<std::string> args = {compiler, "-std=c99", "-Wall", "-Wextra", "-Werror", inc};
	// Placed after the fixed options, so an extra -Wno- option can take back one of the warnings.
	args.insert(args.end(), extra.begin(), extra.end());
	if (shared) {
		args.push_back("-shared");
		args.push_back("-fPIC");
	} else {
		args.push_back("-c");
	}
	args.insert(args.end(), {c, "-o", obj});
	// The pointers lead into the strings of args, which must therefore stay unchanged until the
	// spawn. No shell is involved, so paths with spaces need no quoting.
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// Order matters: descriptor 1 is opened on the log first, then 2 becomes its copy, so both
	// streams land in one file. Truncation removes the output of an earlier run.
	posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	pid_t pid;
	// The result is an error number and errno is not used. On failure status stays -1, which tells
	// callers that no compiler ran.
	int err = posix_spawnp(&pid, compiler.c_str(), &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (err) {
		res.output = "cannot run " + compiler + ": " + strerror(err);
		return res;
	}
	int status = 0;
	// A signal can interrupt the wait while the compiler still runs, so the wait is repeated.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	// Death by a signal is reported as a shell does it: signal 11 gives 139.
	res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	res.output = read_file(log);
	return res;
}

} // namespace vlkdocs
