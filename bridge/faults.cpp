// Fault lines: parsed, checked as a whole, then armed in the model's own
// fault injection. Each armed fault keeps its line and a firing count that
// the model's callbacks raise.

#include "bridge/faults.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "bridge/bridge.h"
#include "bridge/fuse_dir.h"
#include "kernel/block/genhd.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/errno.h"
#include "kernel/fs/hostfile.h"
#include "kernel/fs/super.h"
#include "kernel/mm/fault.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"

namespace vlkbridge {

namespace {

// Whose allocations "alloc" lines count.
constexpr const char *DRIVER_MODULE = "vlkdriver";
// A delay logs its first bio and then every this many.
constexpr unsigned long DELAY_LOG_EVERY = 1000;
// Ten seconds, small enough for the cast to unsigned in parse_disk; the refusal text there spells
// the same limit out.
constexpr unsigned long long MAX_DELAY_US = 10'000'000;

// F_CLEAR is an action, not a fault: write() carries it out itself and never passes it to arm().
enum fault_type { F_ALLOC, F_COWFILE, F_DISK_ERROR, F_DISK_DELAY, F_FREEZE, F_CLEAR };

// One parsed line, not yet armed.
struct plan {
	fault_type type = F_CLEAR;
	// The words joined by single spaces, so list() and the log show it tidied.
	std::string line;
	// alloc
	unsigned kinds = ksim::FAULT_ALL;
	std::string cache;
	unsigned long nth = 0;
	bool from_then_on = false;
	double rate = 0;
	unsigned long long seed = 1;
	// cowfile
	ksim::hostfile_fault hf;
	// disk
	std::string disk;
	// Counted from the start of the whole disk, also when the line names a partition.
	sector_t start = 0, nr = 0;
	// 0 for read, 1 for write, -1 while the line has named neither.
	int rw = -1;
	int error = 0;
	bool once = false;
	unsigned delay_us = 0;
};

// Thrown by the parsers with the reason alone; faults::write() catches it and puts the offending
// line in front.
struct bad_line {
	std::string why;
};

std::vector<std::string> split(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	std::string w;
	while (in >> w)
		out.push_back(w);
	return out;
}

bool parse_ull(const std::string &s, unsigned long long *v, bool suffix = false)
{
	// strtoull itself would take leading blanks and a sign, and turn "-1" into a huge count, so
	// the first character must be a digit.
	if (s.empty() || s[0] < '0' || s[0] > '9')
		return false;
	// Overflow shows only in errno, since the value returned for it is also a valid number; a
	// stale errno would refuse good input.
	errno = 0;
	char *end = nullptr;
	unsigned long long n = strtoull(s.c_str(), &end, 10);
	if (errno)
		return false;
	unsigned long long mul = 1;
	if (suffix && *end) {
		switch (*end) {
		case 'K': mul = 1ull << 10; break;
		case 'M': mul = 1ull << 20; break;
		case 'G': mul = 1ull << 30; break;
		default: return false;
		}
		end++;
	}
	// Anything left over is refused, as the B in "64KB", or the K in "64K" when suffixes are off.
	// The division tests for overflow before multiplying: 2^54 with K fails because 1024 is above
	// the quotient 1023. Testing n first avoids dividing by zero.
	if (*end || (n && mul > ~0ull / n))
		return false;
	*v = n * mul;
	return true;
}

// "0.25" or "25%": a share in (0, 1].
bool parse_rate(const std::string &s, double *v)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	double d = strtod(s.c_str(), &end);
	if (end == s.c_str())
		return false;
	if (*end == '%') {
		d /= 100;
		end++;
	}
	// Written as a negated range so that the "nan" strtod accepts is refused too. "25%" arrives
	// here as 0.25, "150%" as 1.5 and fails.
	if (*end || !(d > 0 && d <= 1))
		return false;
	*v = d;
	return true;
}

unsigned kind_of(const std::string &k)
{
	static const std::map<std::string, unsigned> kinds = {
		{"kmalloc", ksim::FAULT_KMALLOC}, {"vmalloc", ksim::FAULT_VMALLOC},
		{"page", ksim::FAULT_PAGE},       {"slab", ksim::FAULT_SLAB},
		{"mempool", ksim::FAULT_MEMPOOL}, {"bio", ksim::FAULT_BIO},
	};
	auto it = kinds.find(k);
	return it == kinds.end() ? 0 : it->second;
}

// key=value; false when the word has no '='.
bool key_value(const std::string &w, std::string *k, std::string *v)
{
	// Only the first '=' splits, so a value may hold more of them; "=5" gives an empty key, which
	// the callers refuse as unknown.
	size_t eq = w.find('=');
	if (eq == std::string::npos)
		return false;
	*k = w.substr(0, eq);
	*v = w.substr(eq + 1);
	return true;
}

void parse_alloc(const std::vector<std::string> &w, plan &p)
{
	bool have_nth = false, have_rate = false, have_kind = false;
	for (size_t i = 1; i < w.size(); i++) {
		std::string k, v;
		if (w[i] == "from-then-on") {
			p.from_then_on = true;
			continue;
		}
		if (!key_value(w[i], &k, &v))
			throw bad_line{"unknown word \"" + w[i] + "\""};
		unsigned long long n;
		// The upper bound matters where unsigned long is narrower than unsigned long long: the
		// cast below would cut the count.
		if (k == "nth") {
			if (!parse_ull(v, &n) || n < 1 || n > ~0ul)
				throw bad_line{"nth wants a count of 1 or more"};
			p.nth = (unsigned long)n;
			have_nth = true;
		} else if (k == "rate") {
			if (!parse_rate(v, &p.rate))
				throw bad_line{"rate wants a share above 0 and at most 1 (0.25 or 25%)"};
			have_rate = true;
		} else if (k == "cache") {
			if (v.empty())
				throw bad_line{"cache wants a cache name"};
			p.cache = v;
		} else if (k == "kind") {
			p.kinds = kind_of(v);
			if (!p.kinds)
				throw bad_line{"kind is one of kmalloc, vmalloc, page, slab, mempool, bio"};
			have_kind = true;
		} else if (k == "seed") {
			if (!parse_ull(v, &n))
				throw bad_line{"seed wants a number"};
			p.seed = n;
		} else {
			throw bad_line{"unknown key \"" + k + "\""};
		}
	}
	// Equal flags mean neither was given or both were. alloc_hit() relies on exactly one, as it
	// picks its way of counting by whether rate is above 0.
	if (have_nth == have_rate)
		throw bad_line{"give either nth=N or rate=P"};
	if (p.from_then_on && !have_nth)
		throw bad_line{"from-then-on goes with nth=N"};
	// Checked after the loop so that cache= and kind= may come in either order. A cache name
	// narrows the default of all kinds to slab.
	if (!p.cache.empty()) {
		if (have_kind && p.kinds != ksim::FAULT_SLAB)
			throw bad_line{"cache=NAME counts slab allocations only"};
		p.kinds = ksim::FAULT_SLAB;
	}
	p.type = F_ALLOC;
}

void parse_cowfile(const std::vector<std::string> &w, plan &p)
{
	bool have_dir = false;
	ksim::hostfile_fault &f = p.hf;
	// Set before the loop, so "once" can lower it to a single firing wherever it stands in the
	// line.
	f.times = -1;
	for (size_t i = 1; i < w.size(); i++) {
		std::string k, v;
		if (w[i] == "once") {
			f.times = 1;
			continue;
		}
		if (!key_value(w[i], &k, &v))
			throw bad_line{"unknown word \"" + w[i] + "\""};
		if (k == "write" || k == "read") {
			if (have_dir)
				throw bad_line{"give one of write= or read="};
			have_dir = true;
			// "zero" and "enospc" are accepted for writes only; "read=zero" falls through to the
			// error, whose text also depends on the direction.
			bool write = k == "write";
			f.dir = write ? ksim::HOSTFILE_WRITE : ksim::HOSTFILE_READ;
			if (v == "short")
				f.short_io = true;
			else if (v == "zero" && write)
				f.max_bytes = 0;
			else if (v == "enospc" && write)
				f.error = -ENOSPC;
			else if (v == "eio")
				f.error = -EIO;
			else
				throw bad_line{write ? "write= is one of short, zero, enospc, eio"
						     : "read= is one of short, eio"};
		} else if (k == "after") {
			if (!parse_ull(v, &f.after_bytes, true))
				throw bad_line{"after wants a byte count (4096, 64K, 1M)"};
		} else {
			throw bad_line{"unknown key \"" + k + "\""};
		}
	}
	if (!have_dir)
		throw bad_line{"give write=... or read=..."};
	p.type = F_COWFILE;
}

// A disk by name, or a partition ("sda1") with its place on the disk;
// "/dev/" before the name is fine.
ksim::simdisk *find_disk(std::string name, sector_t *first, sector_t *sectors)
{
	if (name.rfind("/dev/", 0) == 0)
		name.erase(0, 5);
	// The full name is tried first, so a disk whose own name ends in a digit is not mistaken for a
	// partition.
	if (ksim::simdisk *d = ksim::simdisk::find(name.c_str())) {
		*first = 0;
		*sectors = d->sectors();
		return d;
	}
	// Walks back over the trailing digits: "sda12" leaves cut at 3, giving disk "sda" and
	// partition 12.
	size_t cut = name.size();
	while (cut > 0 && name[cut - 1] >= '0' && name[cut - 1] <= '9')
		cut--;
	// Refuses a name without digits, one of digits only, and more than three digits, which also
	// keeps atoi within range.
	if (cut == 0 || cut == name.size() || name.size() - cut > 3)
		return nullptr;
	ksim::simdisk *d = ksim::simdisk::find(name.substr(0, cut).c_str());
	int partno = atoi(name.c_str() + cut);
	struct gendisk *g = d ? d->disk() : nullptr;
	// Partition numbers start at 1 while the array index starts at 0. Number 0 would be the disk
	// itself, so partno must lie in 1 to minors - 1.
	if (!g || partno < 1 || partno >= g->minors || !g->part[partno - 1])
		return nullptr;
	*first = g->part[partno - 1]->start_sect;
	*sectors = g->part[partno - 1]->nr_sects;
	return d;
}

void parse_disk(const std::vector<std::string> &w, plan &p)
{
	// An '=' in the second word means the device was left out, as in "disk sectors=0-7 eio".
	if (w.size() < 2 || w[1].find('=') != std::string::npos)
		throw bad_line{"disk wants a device name first (sda, sda1)"};
	sector_t first = 0, sectors = 0;
	ksim::simdisk *d = find_disk(w[1], &first, &sectors);
	if (!d)
		throw bad_line{"no disk or partition \"" + w[1] + "\""};
	// The disk's own name, not the partition's: arm() and disarm() look the disk up by it again.
	p.disk = d->name();
	bool have_sectors = false, have_delay = false;
	for (size_t i = 2; i < w.size(); i++) {
		const std::string &x = w[i];
		std::string k, v;
		if (x == "read" || x == "write") {
			if (p.rw != -1)
				throw bad_line{"give read or write once"};
			p.rw = x == "read" ? 0 : 1;
		} else if (x == "eio" || x == "enodata") {
			if (p.error)
				throw bad_line{"give eio or enodata once"};
			p.error = x == "eio" ? -EIO : -ENODATA;
		} else if (x == "once") {
			p.once = true;
		} else if (key_value(x, &k, &v) && k == "sectors") {
			size_t dash = v.find('-');
			unsigned long long a, b;
			if (dash == std::string::npos) {
				if (!parse_ull(v, &a))
					throw bad_line{"sectors wants A-B or A"};
				b = a;
			} else if (!parse_ull(v.substr(0, dash), &a) || !parse_ull(v.substr(dash + 1), &b)) {
				throw bad_line{"sectors wants A-B or A"};
			}
			// The range is checked against the partition or disk named, before the offset is
			// added, so a partition's line cannot reach its neighbours.
			if (a > b || b >= sectors)
				throw bad_line{"sectors " + v + " lie outside " + w[1] + " (0-" +
					       std::to_string(sectors - 1) + ")"};
			// Both ends count: sectors=0-7 on a partition starting at 2048 gives start 2048 and nr
			// 8.
			p.start = first + a;
			p.nr = b - a + 1;
			have_sectors = true;
		} else if (key_value(x, &k, &v) && k == "delay") {
			unsigned long long us;
			if (!parse_ull(v, &us) || us < 1 || us > MAX_DELAY_US)
				throw bad_line{"delay wants microseconds from 1 to 10000000"};
			p.delay_us = (unsigned)us;
			have_delay = true;
		} else {
			throw bad_line{"unknown word \"" + x + "\""};
		}
	}
	if (have_delay) {
		// set_delay() is given no range, direction or count, so words asking for one are refused
		// rather than dropped.
		if (have_sectors || p.error || p.rw != -1 || p.once)
			throw bad_line{"delay=US stands alone"};
		p.type = F_DISK_DELAY;
		return;
	}
	if (!have_sectors)
		throw bad_line{"give sectors=A-B or delay=US"};
	if (!p.error)
		throw bad_line{"give eio or enodata"};
	p.type = F_DISK_ERROR;
}

// A key (or a flag) given twice: which one would count is anybody's guess.
void refuse_repeats(const std::vector<std::string> &w)
{
	std::set<std::string> seen;
	for (size_t i = 1; i < w.size(); i++) {
		std::string k, v;
		if (!key_value(w[i], &k, &v)) {
			// Other bare words are left to the verb's own parser, which has its own message for a
			// second read, write, eio or enodata.
			if (w[i] != "once" && w[i] != "from-then-on")
				continue;
			k = w[i];
		}
		if (!seen.insert(k).second)
			throw bad_line{"\"" + k + "\" is given twice"};
	}
}

plan parse(const std::string &line)
{
	// The line must hold at least one word, because w[0] is read below; write() skips blank lines
	// before calling.
	std::vector<std::string> w = split(line);
	refuse_repeats(w);
	plan p;
	for (const std::string &x : w)
		p.line += (p.line.empty() ? "" : " ") + x;
	const std::string &verb = w[0];
	if (verb == "alloc")
		parse_alloc(w, p);
	else if (verb == "cowfile")
		parse_cowfile(w, p);
	else if (verb == "disk")
		parse_disk(w, p);
	else if (verb == "freeze") {
		if (w.size() < 2 || w[1] != "fail" || w.size() > 3 || (w.size() == 3 && w[2] != "once"))
			throw bad_line{"say \"freeze fail\" or \"freeze fail once\""};
		p.once = w.size() == 3;
		p.type = F_FREEZE;
	} else if (verb == "clear") {
		if (w.size() != 1)
			throw bad_line{"clear takes nothing more"};
		p.type = F_CLEAR;
	} else {
		throw bad_line{"unknown fault \"" + verb + "\" (alloc, cowfile, disk, freeze, clear)"};
	}
	return p;
}

} // namespace

// An armed fault, shared between armed_ and the callbacks handed to the model. The callbacks run
// without lock_, hence the atomic count.
struct faults::fault {
	fault_type type;
	std::string line;
	std::atomic<unsigned long> fired{0};
	int id = 0;		// the model's rule
	std::string disk;	// disk kinds
	ksim::simdisk *d = nullptr;
	// alloc counting, under the model's allocation fault lock
	unsigned long seen = 0;
	unsigned long nth = 0;
	bool from_then_on = false;
	double rate = 0;
	unsigned long long rng = 1;

	void fire()
	{
		// Takes the number from the increment itself, so firings at the same time each get their
		// own. A delay logs numbers 1, 1000, 2000 and so on; other faults log each one.
		unsigned long n = ++fired;
		if (type == F_DISK_DELAY && n != 1 && n % DELAY_LOG_EVERY)
			return;
		printk(KERN_WARNING "ksim: fault fired: %s (%lu)\n", line.c_str(), n);
	}

	// splitmix64: the same seed gives the same failures.
	double next_random()
	{
		unsigned long long z = (rng += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		z ^= z >> 31;
		// The top 53 bits, as many as a double holds exactly, give a value from 0 up to but not
		// including 1. So a rate of 1 hits each time.
		return (double)(z >> 11) / (double)(1ull << 53);
	}

	// Model allocation fault lock held; must not allocate.
	bool alloc_hit(const ksim::alloc_site &s)
	{
		// Allocations of other owners return before anything is counted or drawn, so they shift
		// neither nth nor the random sequence of a seed.
		if (!s.owner || !s.owner->name || strcmp(s.owner->name, DRIVER_MODULE))
			return false;
		bool hit;
		if (rate > 0)
			hit = next_random() < rate;
		else {
			unsigned long n = ++seen;
			// With nth=3 only the third allocation fails; with from-then-on the third and all
			// after it do.
			hit = from_then_on ? n >= nth : n == nth;
		}
		if (hit)
			fire();
		return hit;
	}

	void disarm()
	{
		switch (type) {
		case F_ALLOC:
			ksim::fault_remove(id);
			break;
		case F_COWFILE:
			ksim::hostfile_remove_fault(id);
			break;
		case F_DISK_ERROR:
			// The disk may have gone, or another may have taken its name, since arming. The
			// pointer is only compared until the lookup shows that it is still the same disk.
			if (ksim::simdisk::find(disk.c_str()) == d)
				d->remove_error(id);
			break;
		case F_DISK_DELAY:
			if (ksim::simdisk::find(disk.c_str()) == d)
				d->set_delay(0);
			break;
		case F_FREEZE:
			ksim::freeze_finds_nothing(0);
			break;
		case F_CLEAR:
			break;
		}
	}
};

namespace {

std::shared_ptr<faults::fault> arm(const plan &p)
{
	auto f = std::make_shared<faults::fault>();
	f->type = p.type;
	f->line = p.line;
	// Holds a reference to f, so the fault outlives its removal from armed_ for as long as the
	// model keeps the callback.
	std::function<void()> fired = [f] { f->fire(); };
	switch (p.type) {
	case F_ALLOC: {
		f->nth = p.nth;
		f->from_then_on = p.from_then_on;
		f->rate = p.rate;
		f->rng = p.seed;
		ksim::fault_rule r;
		r.kinds = p.kinds;
		r.name = p.cache.empty() ? nullptr : p.cache.c_str();
		// These are the same for every alloc line: the line's own nth, from-then-on and rate are
		// applied in alloc_hit(), through pred.
		r.nth = 1;
		r.once = false;
		r.pred = [f](const ksim::alloc_site &s) { return f->alloc_hit(s); };
		f->id = ksim::fail_alloc(r);
		break;
	}
	case F_COWFILE: {
		ksim::hostfile_fault h = p.hf;
		h.fired = fired;
		f->id = ksim::hostfile_inject(h);
		break;
	}
	case F_DISK_ERROR:
	case F_DISK_DELAY:
		f->disk = p.disk;
		// Looked up anew, since the disk found while parsing may have gone; the null result makes
		// write() refuse the line.
		f->d = ksim::simdisk::find(p.disk.c_str());
		if (!f->d)
			return nullptr;
		if (p.type == F_DISK_ERROR)
			f->id = f->d->inject_error(p.start, p.nr, p.rw, p.error, p.once, fired);
		else
			f->d->set_delay(p.delay_us, fired);
		break;
	case F_FREEZE:
		ksim::freeze_finds_nothing(p.once ? 1 : -1, fired);
		break;
	case F_CLEAR:
		break;
	}
	return f;
}

} // namespace

faults::faults() = default;

faults::~faults()
{
	std::lock_guard<std::mutex> g(lock_);
	__clear();
}

// lock_ must be held. It is not recursive, so write() and the destructor, which hold it, call this
// and not clear().
void faults::__clear()
{
	for (auto &f : armed_)
		f->disarm();
	armed_.clear();
}

int faults::write(const std::string &text, std::string *err)
{
	// All lines are parsed before the first is armed, so a bad line anywhere leaves the armed
	// faults as they were.
	std::vector<plan> plans;
	std::string line;
	std::istringstream in(text);
	std::lock_guard<std::mutex> g(lock_);
	while (std::getline(in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		std::vector<std::string> w = split(line);
		if (w.empty() || w[0][0] == '#')
			continue;
		try {
			plans.push_back(parse(line));
		} catch (const bad_line &b) {
			std::string e = "bad fault line \"";
			for (size_t i = 0; i < w.size(); i++)
				e += (i ? " " : "") + w[i];
			e += "\": " + b.why;
			// Kept for list() until a later text parses whole or clear() is called.
			last_error_ = e;
			if (err)
				*err = e;
			printk(KERN_WARNING "ksim: fault refused: %s\n", e.c_str());
			return -EINVAL;
		}
	}
	last_error_.clear();
	for (const plan &p : plans) {
		// Runs in its place among the lines: it drops what earlier lines of the same text armed,
		// and later lines arm afresh.
		if (p.type == F_CLEAR) {
			__clear();
			printk(KERN_WARNING "ksim: faults cleared\n");
			continue;
		}
		// One delay per disk and one freeze fault: a new line replaces the old.
		for (auto it = armed_.begin(); it != armed_.end();) {
			// The old fault must be disarmed before the new one is armed: disarming sets the
			// disk's delay to 0 or turns the freeze fault off, which would undo the new one.
			bool same = (*it)->type == p.type &&
				    (p.type == F_FREEZE || (p.type == F_DISK_DELAY && (*it)->disk == p.disk));
			if (same) {
				(*it)->disarm();
				it = armed_.erase(it);
			} else {
				++it;
			}
		}
		std::shared_ptr<fault> f = arm(p);
		if (!f) {
			// the disk went away since the check
			last_error_ = "bad fault line \"" + p.line + "\": no disk \"" + p.disk + "\"";
			if (err)
				*err = last_error_;
			printk(KERN_WARNING "ksim: fault refused: %s\n", last_error_.c_str());
			// Faults armed by earlier lines of this text stay armed.
			return -EINVAL;
		}
		armed_.push_back(f);
		printk(KERN_WARNING "ksim: fault armed: %s\n", p.line.c_str());
	}
	return 0;
}

int faults::write_file(const std::string &path, std::string *err)
{
	std::ifstream in(path);
	if (!in) {
		// The stream need not set errno, and returning 0 here would read as success.
		int e = errno ? errno : ENOENT;
		if (err)
			*err = "cannot read " + path + ": " + strerror(e);
		return -e;
	}
	std::stringstream s;
	s << in.rdbuf();
	return write(s.str(), err);
}

void faults::clear()
{
	std::lock_guard<std::mutex> g(lock_);
	__clear();
	last_error_.clear();
	printk(KERN_WARNING "ksim: faults cleared\n");
}

std::string faults::list() const
{
	std::lock_guard<std::mutex> g(lock_);
	std::string out;
	for (const auto &f : armed_)
		out += f->line + " fired=" + std::to_string(f->fired.load()) + "\n";
	if (!last_error_.empty())
		out += "error: " + last_error_ + "\n";
	return out;
}

size_t faults::armed() const
{
	std::lock_guard<std::mutex> g(lock_);
	return armed_.size();
}

unsigned long faults::fired(size_t i) const
{
	std::lock_guard<std::mutex> g(lock_);
	// i is the place in arming order, the order of list(); it shifts when a fault is replaced or
	// cleared. Past the end gives 0.
	return i < armed_.size() ? armed_[i]->fired.load() : 0;
}

namespace {

// The node: writes arm, reads list (one consistent listing per reader).
class faults_node : public node_ops {
public:
	explicit faults_node(std::shared_ptr<faults> f) : f_(std::move(f)) {}

	int open(const caller &c, int, uint64_t *handle) override
	{
		if (c.uid != 0)
			return -EACCES;
		texts_.open(handle);
		return 0;
	}
	void release(const caller &, uint64_t handle) override { texts_.release(handle); }
	long read(const caller &, uint64_t handle, void *buf, size_t count, long long pos) override
	{
		return texts_.read(handle, buf, count, pos, [this] { return f_->list(); });
	}
	// Each write is parsed as a text of its own and the position is ignored, so a line must not be
	// split over two writes.
	long write(const caller &, uint64_t, const void *buf, size_t count, long long) override
	{
		std::string err;
		// The caller gets only -EINVAL; the reason is in the "error:" line of the next listing.
		if (f_->write(std::string((const char *)buf, count), &err))
			return -EINVAL;
		return (long)count;
	}

private:
	std::shared_ptr<faults> f_;
	detail::text_snapshots texts_;
};

} // namespace

int add_faults_node(server &br, std::shared_ptr<faults> f)
{
	// The node uses the pointer at each read and write without testing it.
	if (!f)
		return -EINVAL;
	node_spec s;
	s.name = "faults";
	s.mode = 0600;
	s.uid = 0;
	s.gid = 0;
	s.nonseekable = false;
	s.ops = std::make_shared<faults_node>(std::move(f));
	return br.add_node(s);
}

} // namespace vlkbridge
