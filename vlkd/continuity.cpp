// The layout and clean-stop records beside vlkd's image files.

#include "vlkd/continuity.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "vlkd/disks.h"
#include "vlkd/private_file.h"

namespace vlkd {

namespace {

// Keeps two small text records beside an image: its partition layout, and the state it was left in
// by a clean stop. Each is a magic line, "key value" lines and a closing SHA-256 line, which
// unseal checks before any field is believed. check_layout compares the kept layout with the one a
// start asks for. take_stop uses up the stop record and reports a resume, with the stored stamp,
// only when the file's identity, size, times and layout all equal what write_stop recorded.
const char *const STOP_MAGIC = "vlkd-clean-stop 1";
const char *const LAYOUT_MAGIC = "vlkd-layout 1";

// Lower-case hex, two digits a byte. unseal compares the checksum line as text, so the case of the
// digits is part of the format.
std::string sha256_hex(const std::string &s)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (unsigned i = 0; i < n; i++) {
		hex += digits[md[i] >> 4];
		hex += digits[md[i] & 15];
	}
	return hex;
}

// body + its checksum line.
std::string sealed(const std::string &body)
{
	return body + "sha256 " + sha256_hex(body) + "\n";
}

// The lines of a sealed text as key -> rest, or -1 with *why.
int unseal(const std::string &text, const char *magic, std::map<std::string, std::string> *out, std::string *why)
{
	// The search starts before the final newline, so it finds the one that ends the body: in "m\nk
	// v\nsha256 X\n" the body is "m\nk v\n" and the tail "sha256 X\n". A text of a single line has
	// no such newline and counts as cut short.
	size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
	if (text.empty() || text.back() != '\n' || last == std::string::npos) {
		*why = "cut short";
		return -1;
	}
	std::string body = text.substr(0, last + 1), tail = text.substr(last + 1);
	if (tail != "sha256 " + sha256_hex(body) + "\n") {
		*why = "its checksum does not match";
		return -1;
	}
	std::istringstream in(body);
	std::string line;
	if (!std::getline(in, line) || line != magic) {
		*why = "not a record of this kind";
		return -1;
	}
	while (std::getline(in, line)) {
		// Only the first space splits, so a path with spaces stays whole. A line without a space
		// becomes a key with an empty value, and a repeated key keeps its last value.
		size_t sp = line.find(' ');
		(*out)[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
	}
	return 0;
}

// Takes decimal digits only: an empty string, a sign or a blank is refused, and out is then left
// untouched.
bool number(const std::string &s, long long *out)
{
	if (s.empty() || s.size() > 19)
		return false;
	long long v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + (c - '0');
	}
	*out = v;
	return true;
}

// The part after the dot is a count of nanoseconds, not a decimal fraction: "5.000000042" gives 5
// and 42.
bool time_pair(const std::string &s, long long *sec, long long *ns)
{
	size_t dot = s.find('.');
	return dot != std::string::npos && number(s.substr(0, dot), sec) && number(s.substr(dot + 1), ns);
}

std::string time_text(long long s, long long ns)
{
	char b[48];
	snprintf(b, sizeof(b), "%lld.%09lld", s, ns);
	return b;
}

std::string sectors_text(unsigned long long sectors)
{
	return size_text(sectors * SECTOR);
}

} // namespace

// stat follows symbolic links, so the identity is that of the file holding the data, not of a link
// to it.
int stat_image(const std::string &path, image_id *out, std::string *err)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		*err = path + ": " + strerror(errno);
		return -1;
	}
	out->size = (unsigned long long)st.st_size;
	out->dev = (unsigned long long)st.st_dev;
	out->ino = (unsigned long long)st.st_ino;
	out->mtime_s = st.st_mtim.tv_sec;
	out->mtime_ns = st.st_mtim.tv_nsec;
	out->ctime_s = st.st_ctim.tv_sec;
	out->ctime_ns = st.st_ctim.tv_nsec;
	return 0;
}

// Partitions starting at 2048 and 8192 with 4096 and 100 sectors give "2048+4096 8192+100".
// Partition numbers are left out, so start, length and order are what make two layouts equal; no
// partitions give an empty key.
std::string layout_key(const std::vector<ksim::simdisk_partition> &parts)
{
	std::string k;
	for (const ksim::simdisk_partition &p : parts) {
		if (!k.empty())
			k += ' ';
		k += std::to_string((unsigned long long)p.start_sect) + "+" + std::to_string((unsigned long long)p.nr_sects);
	}
	return k;
}

// Wording for messages only; layouts are compared by layout_key, as sizes made readable are not
// meant to be parsed back.
std::string layout_text(const std::string &disk, const std::vector<ksim::simdisk_partition> &parts)
{
	if (parts.empty())
		return "no partitions";
	std::string t;
	for (const ksim::simdisk_partition &p : parts) {
		if (!t.empty())
			t += ", ";
		t += disk + std::to_string(p.partno) + " " + sectors_text(p.nr_sects) + " at " + sectors_text(p.start_sect);
	}
	return t;
}

// The suffix goes on the path as given, so an image named through a symbolic link has its records
// beside the link.
std::string layout_path(const std::string &image)
{
	return image + ".vlkd-layout";
}

std::string stop_path(const std::string &image)
{
	return image + ".vlkd-stop";
}

namespace {

// "START+N ..." back into partitions; false when it does not parse.
bool parse_layout(const std::string &key, std::vector<ksim::simdisk_partition> *out)
{
	out->clear();
	std::istringstream in(key);
	std::string item;
	int n = 0;
	while (in >> item) {
		size_t plus = item.find('+');
		long long a, b;
		if (plus == std::string::npos || !number(item.substr(0, plus), &a) || !number(item.substr(plus + 1), &b))
			return false;
		// The key holds no partition numbers, so they are given again from 1 in the order of the
		// items.
		out->push_back({++n, (sector_t)a, (sector_t)b});
	}
	return true;
}

} // namespace

// An empty return lets the start go on. missing tells the two such cases apart: set, there is no
// record yet; clear, the record matches.
std::string check_layout(const std::string &disk, const std::string &image,
			 const std::vector<ksim::simdisk_partition> &parts, bool *missing)
{
	*missing = false;
	std::string path = layout_path(image), text, err, why;
	int r = read_own(path, &text, &err);
	if (r == -ENOENT) {
		*missing = true;
		return "";
	}
	if (r != 0)
		return "--image " + disk + ":" + image + ": its layout record " + err;
	std::map<std::string, std::string> kv;
	std::vector<ksim::simdisk_partition> kept;
	// The order matters: kv is filled by unseal, and the count test comes before kv["layout"],
	// which would insert an empty value. When unseal passed, why is still empty and the message
	// says "no layout".
	if (unseal(text, LAYOUT_MAGIC, &kv, &why) != 0 || !kv.count("layout") || !parse_layout(kv["layout"], &kept))
		return "--image " + disk + ":" + image + ": its layout record " + path + " is damaged (" +
		       (why.empty() ? "no layout" : why) + "); remove it to lay the image out anew";
	// The keys decide; the parsed partitions in kept serve only the message below.
	if (kv["layout"] == layout_key(parts))
		return "";
	return "--image " + disk + ":" + image + ": the image is laid out as " + layout_text(disk, kept) + " (kept in " +
	       path + "); this start asks for " + layout_text(disk, parts) +
	       ": give the same partitions, or remove " + path + " to lay it out anew";
}

// An empty list is recorded too, as "layout " with nothing after it, which reads back as no
// partitions rather than as a missing key.
int keep_layout(const std::string &image, const std::vector<ksim::simdisk_partition> &parts, std::string *err)
{
	return replace_private(layout_path(image), sealed(std::string(LAYOUT_MAGIC) + "\nlayout " + layout_key(parts) + "\n"),
			       err);
}

// parse_stop demands every key written here, so a key added or renamed must change in both. Each
// value must fit on one line, since the reader splits the body at newlines.
std::string format_stop(const clean_stop &c)
{
	std::string b = std::string(STOP_MAGIC) + "\n";
	b += "disk " + c.disk + "\n";
	b += "image " + c.image + "\n";
	b += "size " + std::to_string(c.id.size) + "\n";
	b += "device " + std::to_string(c.id.dev) + "\n";
	b += "inode " + std::to_string(c.id.ino) + "\n";
	b += "mtime " + time_text(c.id.mtime_s, c.id.mtime_ns) + "\n";
	b += "ctime " + time_text(c.id.ctime_s, c.id.ctime_ns) + "\n";
	b += "layout " + c.layout + "\n";
	b += "stopped " + std::to_string(c.stopped) + "\n";
	b += "stamp " + c.stamp + "\n";
	b += c.complete ? std::string("complete yes\n") : "complete no " + c.why_not + "\n";
	return sealed(b);
}

int parse_stop(const std::string &text, clean_stop *out, std::string *why)
{
	std::map<std::string, std::string> kv;
	if (unseal(text, STOP_MAGIC, &kv, why) != 0)
		return -1;
	*out = clean_stop();
	long long v;
	// All keys are checked before the lookups below, which would otherwise create absent ones as
	// empty strings. Keys not in this list are ignored.
	for (const char *k : {"disk", "image", "size", "device", "inode", "mtime", "ctime", "layout", "stopped", "stamp",
			      "complete"})
		if (!kv.count(k)) {
			*why = std::string("no ") + k;
			return -1;
		}
	out->disk = kv["disk"];
	out->image = kv["image"];
	out->layout = kv["layout"];
	out->stamp = kv["stamp"];
	// Each comma expression stores v and yields true, so the chain goes on; the first field that
	// fails stops it, leaving the later ones at their defaults.
	bool ok = number(kv["size"], &v) && (out->id.size = (unsigned long long)v, true) && number(kv["device"], &v) &&
		  (out->id.dev = (unsigned long long)v, true) && number(kv["inode"], &v) &&
		  (out->id.ino = (unsigned long long)v, true) && time_pair(kv["mtime"], &out->id.mtime_s, &out->id.mtime_ns) &&
		  time_pair(kv["ctime"], &out->id.ctime_s, &out->id.ctime_ns) && number(kv["stopped"], &out->stopped);
	if (!ok || out->stamp.size() != 32) {
		*why = "a field does not parse";
		return -1;
	}
	const std::string &c = kv["complete"];
	if (c == "yes") {
		out->complete = true;
	} else if (c.rfind("no", 0) == 0) {
		// Skips "no" and the space after it: "no disk full" gives "disk full", while a bare "no"
		// has no reason to show.
		out->why_not = c.size() > 3 ? c.substr(3) : "not said why";
	} else {
		*why = "a field does not parse";
		return -1;
	}
	return 0;
}

// The identity in c must be taken after the last write to the image, or its times will differ at
// the next start and take_stop will refuse to resume.
int write_stop(const clean_stop &c, std::string *err)
{
	return replace_private(stop_path(c.image), format_stop(c), err);
}

// Works once per record: the file is removed even when it then proves unusable. Every path but the
// last branch returns with a reason and does not set resumed.
verdict take_stop(const std::string &disk, const std::string &image, const std::string &layout)
{
	verdict v;
	std::string path = stop_path(image), text, err, why;
	int r = read_own(path, &text, &err);
	if (r == -ENOENT) {
		v.reason = "vlkd did not stop cleanly (no clean-stop record beside " + image + ")";
		return v;
	}
	// Gone before it is believed: a crash of this run must not find it.
	if (unlink(path.c_str()) != 0 && errno != ENOENT) {
		v.reason = "the clean-stop record " + path + " cannot be removed: " + strerror(errno);
		return v;
	}
	// The read error is looked at only after the removal, so an unreadable record does not stay
	// for the next start.
	if (r != 0) {
		v.reason = "the clean-stop record is not usable: " + err;
		return v;
	}
	clean_stop c;
	if (parse_stop(text, &c, &why) != 0) {
		v.reason = "the clean-stop record " + path + " is damaged (" + why + ")";
		return v;
	}
	image_id now;
	if (stat_image(image, &now, &err) != 0) {
		v.reason = "the image cannot be looked at: " + err;
		return v;
	}
	// The first difference found gives the reason, so the telling ones come first. A write moves
	// both times and is reported by the modification time; the status change time alone catches a
	// change of mode or owner, or a modification time that was set back.
	if (c.image != image)
		v.reason = "the clean-stop record beside " + image + " names another image (" + c.image + ")";
	else if (c.disk != disk)
		v.reason = "the image was the disk " + c.disk + " at the clean stop";
	else if (!c.complete)
		v.reason = "the last stop could not account for every write (" + c.why_not + ")";
	else if (c.id.dev != now.dev || c.id.ino != now.ino)
		v.reason = "the image " + image + " is another file than at the clean stop (its device or inode changed)";
	else if (c.id.size != now.size)
		v.reason = "the image " + image + " was resized while vlkd was down (" + std::to_string(c.id.size) +
			   " bytes at the stop, " + std::to_string(now.size) + " now)";
	else if (c.id.mtime_s != now.mtime_s || c.id.mtime_ns != now.mtime_ns)
		v.reason = "the image " + image + " was written while vlkd was down (modification time changed)";
	else if (c.id.ctime_s != now.ctime_s || c.id.ctime_ns != now.ctime_ns)
		v.reason = "the image " + image + " was changed while vlkd was down (status change time changed)";
	else if (c.layout != layout)
		v.reason = "the partitions of " + disk + " are not those of the clean stop";
	else {
		// The sole place a resume is granted; the stamp goes back to the caller exactly as
		// recorded.
		v.resumed = true;
		v.stamp = c.stamp;
	}
	return v;
}

// File times come from a clock that advances in ticks, so a write in the same tick as the recorded
// times could leave them unchanged and go unseen by take_stop. This waits for that tick to pass,
// for about limit_ms at least, and returns without a sign if it has not.
void wait_clock_past(const image_id &id, int limit_ms)
{
	// The later of the two times is the one to get past: with mtime 5 s 9 ns and ctime 5 s 12 ns,
	// the wait is for a clock beyond 5 s 12 ns.
	bool c_later = id.ctime_s > id.mtime_s || (id.ctime_s == id.mtime_s && id.ctime_ns > id.mtime_ns);
	long long t_s = c_later ? id.ctime_s : id.mtime_s, t_ns = c_later ? id.ctime_ns : id.mtime_ns;
	for (int i = 0; i < limit_ms; i++) {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME_COARSE, &now);
		// Strictly later, as an equal reading means the tick is still running.
		if (now.tv_sec > t_s || (now.tv_sec == t_s && now.tv_nsec > t_ns))
			return;
		usleep(1000);
	}
}

} // namespace vlkd
