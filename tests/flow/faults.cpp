// Fault points of the sweeps: see faults.h.
#include "tests/flow/faults.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "kernel/drivers/simdisk.h"
#include "kernel/fs/hostfile.h"
#include "kernel/mm/fault.h"
#include "kernel/module/module.h"

namespace flow {

namespace {

// Turns a textual fault point into hooks around one flow run and reports what the fault did.
// point::parse and point::name convert between text and a point, sharing kind_name for the
// spelling of the kinds. run_point picks the hooks for the point's kind, passes them to run, and
// gathers hit counts and, for allocations, the site that failed first. The hooks capture
// run_point's locals by reference, so they must not be called after it returns.
const char *kind_name(fault_kind k)
{
	switch (k) {
	case fault_kind::alloc: return "alloc";
	case fault_kind::cow_write: return "cow-write";
	case fault_kind::cow_read: return "cow-read";
	case fault_kind::origin_read: return "origin-read";
	default: return "none";
	}
}

bool valid_how(fault_kind k, const std::string &how)
{
	switch (k) {
	case fault_kind::alloc: return how == "once" || how == "from";
	case fault_kind::cow_write: return how == "short" || how == "zero" || how == "enospc" || how == "eio";
	case fault_kind::cow_read: return how == "short" || how == "zero" || how == "eio";
	case fault_kind::origin_read: return how == "chunk" || how == "partition";
	default: return how.empty();
	}
}

// A transfer fault on every cow file (they are the only host files the
// driver moves data through).
int arm_cow(const point &p)
{
	ksim::hostfile_fault f;
	f.dir = p.kind == fault_kind::cow_write ? ksim::HOSTFILE_WRITE : ksim::HOSTFILE_READ;
	// n counts from 1 and skip from 0: n=3 lets two transfers pass and faults the third. The cast
	// to int is lossless for parsed points, since parse caps n at 100000000.
	f.skip = (int)p.n - 1;
	f.times = p.left_on ? -1 : 1;
	if (p.how == "enospc")
		f.error = -ENOSPC;
	else if (p.how == "eio")
		f.error = -EIO;
	else if (p.how == "short")
		f.max_bytes = 4096; // less than the chunk a transfer carries
	else
		f.max_bytes = 0;
	return ksim::hostfile_inject(f);
}

// The allocation a point failed first, copied out while it was alive.
struct failed_site {
	unsigned kind = 0;
	size_t size = 0;
	char name[48] = {};
};

std::string site_name(const failed_site &a)
{
	const char *k = "?";
	switch (a.kind) {
	case ksim::FAULT_KMALLOC: k = "kmalloc"; break;
	case ksim::FAULT_VMALLOC: k = "vmalloc"; break;
	case ksim::FAULT_PAGE: k = "page"; break;
	case ksim::FAULT_SLAB: k = "slab"; break;
	case ksim::FAULT_SLAB_CREATE: k = "cache create"; break;
	case ksim::FAULT_MEMPOOL: k = "mempool"; break;
	case ksim::FAULT_MEMPOOL_CREATE: k = "mempool create"; break;
	case ksim::FAULT_BIO: k = "bio"; break;
	}
	std::string s = k;
	if (a.name[0])
		s += std::string(" ") + a.name;
	s += " " + std::to_string(a.size);
	return s;
}

} // namespace

std::string point::name() const
{
	if (kind == fault_kind::none)
		return "none";
	std::string s = std::string(kind_name(kind)) + ":" + how + ":" + std::to_string(n);
	if (left_on)
		s += ":left";
	return s;
}

// Reads the form name() writes, such as "cow-write:short:3:left". *out is assigned only on
// success, so a refused string leaves the caller's point untouched.
bool point::parse(const std::string &s, point *out)
{
	point p;
	if (s == "none") {
		*out = p;
		return true;
	}
	std::vector<std::string> parts;
	std::stringstream ss(s);
	std::string part;
	while (std::getline(ss, part, ':'))
		parts.push_back(part);
	if (parts.size() < 3 || parts.size() > 4)
		return false;
	for (fault_kind k : {fault_kind::alloc, fault_kind::cow_write, fault_kind::cow_read, fault_kind::origin_read})
		if (parts[0] == kind_name(k))
			p.kind = k;
	if (p.kind == fault_kind::none || !valid_how(p.kind, parts[1]))
		return false;
	p.how = parts[1];
	char *end = nullptr;
	// strtoul accepts a minus sign and wraps, so "-1" becomes ULONG_MAX and is refused by the
	// upper bound. The *end test refuses trailing text such as "3x".
	unsigned long n = strtoul(parts[2].c_str(), &end, 10);
	if (parts[2].empty() || *end || n == 0 || n > 100000000)
		return false;
	p.n = n;
	if (parts.size() == 4) {
		// An allocation rule is always removed in lift, so "left" has no meaning for it; "from" is
		// its lasting form.
		if (parts[3] != "left" || p.kind == fault_kind::alloc)
			return false;
		p.left_on = true;
	}
	*out = p;
	return true;
}

point_result run_point(const options &opt, const point &p)
{
	point_result pr;
	hooks h;
	const struct module *mod = ksim::module_info("vlkdriver");
	auto of_module = [mod](const ksim::alloc_site &a) { return a.owner == mod; };
	int rule = 0;
	int cow_rule = 0;
	auto first = std::make_shared<failed_site>();
	auto origin_hits = std::make_shared<std::atomic<unsigned long>>(0);

	switch (p.kind) {
	case fault_kind::none:
		// Counts without failing: the nth match never comes.
		h.before_load = [&](ksim::simdisk *) {
			rule = ksim::fail_alloc({.nth = ~0ul, .once = true, .pred = of_module});
		};
		h.after_load = [&](ksim::simdisk *) { pr.load_allocations = ksim::fault_matches(rule); };
		h.before_unload = [&](ksim::simdisk *) { pr.allocations = ksim::fault_matches(rule); };
		break;
	case fault_kind::alloc:
		// The site of the n-th match, kept without allocating (the rule's
		// predicate runs under the fault lock).
		h.before_load = [&, first](ksim::simdisk *) {
			auto seen = std::make_shared<unsigned long>(0);
			rule = ksim::fail_alloc({.nth = p.n,
						 .once = p.how == "once",
						 .pred = [mod, first, seen, n = p.n](const ksim::alloc_site &a) {
							 if (a.owner != mod)
								 return false;
							 // seen keeps its own count of the module's allocations in step with
							 // the rule's. Testing for equality records only the n-th, so with
							 // "from" the later failures don't overwrite the first site.
							 if (++*seen == n) {
								 first->kind = a.kind;
								 first->size = a.size;
								 snprintf(first->name, sizeof(first->name), "%s",
									  a.name && a.kind != ksim::FAULT_KMALLOC ? a.name : "");
							 }
							 return true;
						 }});
		};
		// Memory comes back once the agent is done: the stops it retries
		// and the unload must not meet the fault.
		h.lift = [&](ksim::simdisk *) {
			// Hits are read before the rule is removed, and zeroing rule tells the code after
			// run() that nothing is left to collect or remove.
			pr.hits = ksim::fault_hits(rule);
			ksim::fault_remove(rule);
			rule = 0;
		};
		break;
	case fault_kind::cow_write:
	case fault_kind::cow_read:
		h.after_load = [&](ksim::simdisk *) { cow_rule = arm_cow(p); };
		h.lift = [&](ksim::simdisk *) {
			pr.hits = (unsigned long)ksim::hostfile_fault_hits(cow_rule);
			ksim::hostfile_clear_faults();
		};
		break;
	case fault_kind::origin_read: {
		// The n-th read bio after the load starts the errors: on its chunk of
		// sda1, or on all of sda1.
		auto seen = std::make_shared<std::atomic<unsigned long>>(0);
		h.after_load = [&, seen, origin_hits](ksim::simdisk *d) {
			const unsigned long long part_start = 2048, part_end = d->sectors();
			d->set_bio_hook([=, &p](const ksim::simdisk_bio_record &r) {
				// Writes short-circuit before the increment, so only reads are counted. Equality
				// makes the errors get injected once, however many reads follow.
				if (r.rw != 0 || ++*seen != p.n)
					return;
				sector_t start = part_start, nr = part_end - part_start;
				if (p.how == "chunk") {
					// Rounds down to a 128-sector chunk counted from the partition start, not the
					// disk start: sector 12850 is 10802 into sda1, chunk 84, so start is 12800.
					start = part_start + (r.sector - part_start) / 128 * 128;
					nr = 128;
				}
				d->inject_error(start, nr, 0, -5, false, [origin_hits] { ++*origin_hits; });
			});
		};
		// Without left_on the errors end at full_done; with it they last until lift.
		if (!p.left_on)
			h.full_done = [](ksim::simdisk *d) {
				d->set_bio_hook({});
				d->clear_errors();
			};
		h.lift = [](ksim::simdisk *d) {
			d->set_bio_hook({});
			d->clear_errors();
		};
		break;
	}
	}
	pr.flow = run(opt, h);
	// Still set when no lift hook removed the rule, which is the normal case for a counting run.
	if (rule) {
		if (p.kind == fault_kind::alloc)
			pr.hits = ksim::fault_hits(rule);
		ksim::fault_remove(rule);
	}
	if (p.kind == fault_kind::origin_read)
		pr.hits = origin_hits->load();
	if (first->kind)
		pr.site = site_name(*first);
	ksim::hostfile_clear_faults();
	return pr;
}

} // namespace flow
