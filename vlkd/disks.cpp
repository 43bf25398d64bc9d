// Disk arguments of vlkd: parsing, checks and the partition layout.

#include "vlkd/disks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vlkd {

namespace {

// Empty fields are kept: "sda::" gives "sda", "" and "", and an empty string gives one empty
// field. The result therefore has at least one element, and an empty partition size reaches
// parse_size, which refuses it.
std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> v;
	size_t from = 0;
	for (;;) {
		size_t at = s.find(sep, from);
		v.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
		if (at == std::string::npos)
			return v;
		from = at + 1;
	}
}

// Gives back -1 so that a failed check can set its message and return in one statement.
int bad(std::string *err, const std::string &what)
{
	*err = what;
	return -1;
}

// Checks only the form of each size. Whether the partitions fit is left to disk_options, since an
// image's size is not known until check_image has run.
int parse_parts(const std::string &opt, const std::string &arg, const std::string &text, disk_spec *out,
		std::string *err)
{
	std::vector<std::string> items = split(text, ',');
	// One of the 16 minors is the whole disk itself, which leaves 15 for partitions.
	if ((int)items.size() > MINORS_PER_DISK - 1)
		return bad(err, opt + " " + arg + ": at most " + std::to_string(MINORS_PER_DISK - 1) + " partitions");
	for (size_t i = 0; i < items.size(); i++) {
		const std::string &p = items[i];
		if (p == "+") {
			if (i + 1 != items.size())
				return bad(err, opt + " " + arg + ": only the last partition may be \"+\" (the rest)");
			// 0 can stand for the rest because a written size of 0 is refused below; disk_options
			// turns it into sectors.
			out->parts.push_back(0);
			continue;
		}
		unsigned long long n;
		if (!parse_size(p, &n) || n == 0)
			return bad(err, opt + " " + arg + ": \"" + p + "\" is not a partition size (e.g. 32M, or + for the rest)");
		if (n % SECTOR)
			return bad(err, opt + " " + arg + ": partition size " + p + " is not a whole number of 512-byte sectors");
		out->parts.push_back(n);
	}
	return 0;
}

// Digits are refused so that "sda1" can only mean partition 1 of sda and never a disk of that
// name.
bool good_name(const std::string &n)
{
	if (n.empty() || n.size() > 15)
		return false;
	for (char c : n)
		if (c < 'a' || c > 'z')
			return false;
	return true;
}

int parse_common(const std::string &opt, const std::string &arg, const char *second, disk_spec *out,
		 std::string *err, std::vector<std::string> *fields)
{
	*out = disk_spec();
	*fields = split(arg, ':');
	if (fields->size() < 2 || fields->size() > 3)
		return bad(err, opt + " " + arg + ": give NAME:" + second + "[:PARTS]" +
				     (fields->size() > 3 && !strcmp(second, "FILE") ? " (FILE may not contain ':')" : ""));
	out->name = (*fields)[0];
	if (!good_name(out->name))
		return bad(err, opt + " " + arg + ": the disk name \"" + out->name +
				     "\" must be 1 to 15 letters a-z (its partitions are NAME1, NAME2, ...)");
	if (fields->size() == 3 && parse_parts(opt, arg, (*fields)[2], out, err) != 0)
		return -1;
	return 0;
}

} // namespace

// Leaves *out untouched when it returns false. Signs, blanks and anything after the one unit
// letter are refused, so "64MB" is not a size.
bool parse_size(const std::string &text, unsigned long long *out)
{
	if (text.empty() || text[0] < '0' || text[0] > '9')
		return false;
	size_t i = 0;
	unsigned long long v = 0;
	while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
		unsigned d = (unsigned)(text[i] - '0');
		// Tested before the multiplication, so v * 10 + d stays within twice MAX_BYTES (32 TiB)
		// and cannot overflow. The margin above MAX_BYTES lets parse_disk answer "20T" with the
		// real limit, while "40T" is simply not a size.
		if (v > (MAX_BYTES * 2 - d) / 10)
			return false;
		v = v * 10 + d;
		i++;
	}
	unsigned shift = 0;
	if (i < text.size()) {
		switch (text[i]) {
		case 'K': case 'k': shift = 10; break;
		case 'M': case 'm': shift = 20; break;
		case 'G': case 'g': shift = 30; break;
		case 'T': case 't': shift = 40; break;
		default: return false;
		}
		i++;
	}
	if (i != text.size())
		return false;
	// The limit is shifted down instead of v up, so no high bits are lost before the comparison:
	// with T the limit is 32, so 32T passes and 33T does not.
	if (v > (MAX_BYTES * 2) >> shift)
		return false;
	*out = v << shift;
	return true;
}

int parse_disk(const std::string &arg, disk_spec *out, std::string *err)
{
	std::vector<std::string> f;
	if (parse_common("--disk", arg, "SIZE", out, err, &f) != 0)
		return -1;
	if (!parse_size(f[1], &out->bytes) || out->bytes == 0)
		return bad(err, "--disk " + arg + ": \"" + f[1] + "\" is not a size (e.g. 64M, 1G)");
	if (out->bytes % SECTOR)
		return bad(err, "--disk " + arg + ": size " + f[1] + " is not a whole number of 512-byte sectors");
	if (out->bytes > MAX_BYTES)
		return bad(err, "--disk " + arg + ": a disk has at most " + size_text(MAX_BYTES));
	return 0;
}

// Does not touch the file: bytes stays 0 until check_image fills it, which must happen before
// disk_options.
int parse_image(const std::string &arg, disk_spec *out, std::string *err)
{
	std::vector<std::string> f;
	if (parse_common("--image", arg, "FILE", out, err, &f) != 0)
		return -1;
	out->image = f[1];
	if (out->image.empty())
		return bad(err, "--image " + arg + ": no FILE");
	return 0;
}

// Sets d->bytes only once every check has passed.
int check_image(disk_spec *d, std::string *err)
{
	struct stat st;
	if (stat(d->image.c_str(), &st) != 0)
		return bad(err, "--image " + d->name + ":" + d->image + ": " + strerror(errno) +
					" (make it first, e.g. truncate -s 1G " + d->image + ")");
	if (!S_ISREG(st.st_mode))
		return bad(err, "--image " + d->name + ":" + d->image + ": not a regular file");
	unsigned long long n = (unsigned long long)st.st_size;
	if (n == 0 || n % SECTOR)
		return bad(err, "--image " + d->name + ":" + d->image + ": its size (" + std::to_string(n) +
					" bytes) is not a whole, non-zero number of 512-byte sectors");
	if (n > MAX_BYTES)
		return bad(err, "--image " + d->name + ":" + d->image + ": a disk has at most " + size_text(MAX_BYTES));
	d->bytes = n;
	return 0;
}

// The result depends only on d and index, so the early argument check, the layout records and the
// making of the disk all get the same partitions. For a 64 MiB disk (131072 sectors) with "32M,+",
// the first partition gets 65536 sectors at 2048 and the second the remaining 63488 at 67584.
int disk_options(const disk_spec &d, int index, ksim::simdisk_options *o, std::string *err)
{
	*o = ksim::simdisk_options();
	o->name = d.name;
	o->major = 8;
	o->first_minor = index * MINORS_PER_DISK;
	o->minors = MINORS_PER_DISK;
	o->sectors = d.bytes / SECTOR;
	o->image = d.image;
	// A disk's request queue, as a real disk has: bios that continue one
	// another merge into one request while it is plugged (a snapshot
	// device's page-sized bios too), served and completed from the disk's
	// own thread, as interrupts would.
	o->elevator = true;
	sector_t at = FIRST_PART_SECTOR;
	for (size_t i = 0; i < d.parts.size(); i++) {
		// A disk of 1 MiB or less ends at or before the first partition's start; it gets 0 here,
		// as the subtraction must not go below zero.
		sector_t left = o->sectors > at ? o->sectors - at : 0;
		sector_t want = d.parts[i] ? d.parts[i] / SECTOR : left;
		if (!d.parts[i] && !want)
			return bad(err, "no room is left on " + d.name + " (" + size_text(d.bytes) + ") for its partition " +
						std::to_string(i + 1) + " (\"+\"; the first starts at 1 MiB)");
		// Also keeps at from passing the end of the disk in the next round. The size named is what
		// is needed up to and including this partition, not the later ones.
		if (want > left)
			return bad(err, "the partitions of " + d.name + " need " + size_text((at + want) * SECTOR) +
						" (the first starts at 1 MiB); the disk has " + size_text(d.bytes));
		o->partitions.push_back({(int)i + 1, at, want});
		at += want;
	}
	return 0;
}

// before holds the disks given earlier, so the second of two equal names is the one reported.
std::string name_problem(const std::string &name, const std::vector<disk_spec> &before)
{
	// Matches the prefix, so a name such as "vlkx" is refused too.
	if (name.rfind("vlk", 0) == 0)
		return "the name " + name + " is kept for the driver's devices (vlkdriver, vlk<N>)";
	if (name == "faults")
		return "the name faults is kept for the fault file of the bridge directory";
	if (name == "lifecycle")
		return "the name lifecycle is kept for the lifecycle file of the bridge directory";
	if (name == "kmsg")
		return "the name kmsg is kept for the kernel log file of the bridge directory";
	for (const disk_spec &d : before)
		if (d.name == name)
			return "two disks named " + name;
	return "";
}

// A file that cannot be opened, or that ends before the magic, counts as holding none.
bool holds_ext4(const std::string &image, unsigned long long at)
{
	// The super block is 1024 bytes in; its magic 0xef53 at byte 56.
	int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	unsigned char m[2] = {0, 0};
	ssize_t n = pread(fd, m, 2, (off_t)(at + 1024 + 56));
	close(fd);
	// The magic is stored little-endian, low byte first.
	return n == 2 && m[0] == 0x53 && m[1] == 0xef;
}

std::string size_text(unsigned long long b)
{
	static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
	int u = 0;
	// Divides only while nothing is lost: 1536 MiB stays as it is because 1536 is not a multiple
	// of 1024. The b >= 1024 test keeps 0 at "0 bytes".
	while (u < 4 && b >= 1024 && b % 1024 == 0) {
		b /= 1024;
		u++;
	}
	return std::to_string(b) + " " + units[u];
}

} // namespace vlkd
