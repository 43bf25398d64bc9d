// flowrun: one point of a fault sweep over the whole backup flow, in a
// process of its own (tools/sweep runs many at once).
//
//   flowrun [--point P] [--seed N] [--bound S] [--quiet]
//
// P is "none" (a counting run: the module's allocations, the cow-file
// transfers and the origin reads of one clean run), or KIND:HOW:N[:left]:
//   alloc:once:N  alloc:from:N               the module's N-th allocation fails
//                                            (from: and every later one)
//   cow-write:{short,zero,enospc,eio}:N      the N-th write to a cow file
//   cow-read:{short,zero,eio}:N              the N-th read of a cow file
//   origin-read:{chunk,partition}:N          from the N-th read bio on the
//                                            disk, its chunk or all of sda1
//                                            fails; cleared after the first
//                                            backup unless :left
// Prints "point:", "outcome:", "hits:" and one "violation:" line each, then
// the kernel log after a violation. Exit status: 0 when the verdict holds
// and the point's fault fired, 1 on a violation, 2 on bad usage, 3 when the
// fault never fired (the run says nothing of it), 124 when the run hung
// past its bound.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/debug/debug.h"
#include "kernel/debug/hang.h"
#include "kernel/ksim.h"
#include "tests/flow/faults.h"

namespace {

void usage(FILE *out)
{
	fputs("usage: flowrun [--point none|KIND:HOW:N[:left]] [--seed N] [--bound SECONDS] [--quiet]\n"
	      "  kinds: alloc:{once,from}:N  cow-write:{short,zero,enospc,eio}:N\n"
	      "         cow-read:{short,zero,eio}:N  origin-read:{chunk,partition}:N\n",
	      out);
}

bool number(const char *s, unsigned long long *out)
{
	if (!s || !*s || *s == '-')
		return false;
	char *end = nullptr;
	unsigned long long v = strtoull(s, &end, 10);
	if (*end)
		return false;
	*out = v;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	flow::point p;
	flow::options opt;
	unsigned long long bound = 120;
	bool quiet = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
		unsigned long long n = 0;
		if (a == "-h" || a == "--help") {
			usage(stdout);
			return 0;
		} else if (a == "--point" && v && flow::point::parse(v, &p)) {
			i++;
		} else if (a == "--seed" && number(v, &n)) {
			opt.seed = n;
			i++;
		} else if (a == "--bound" && number(v, &n)) {
			bound = n;
			i++;
		} else if (a == "--quiet") {
			quiet = true;
		} else {
			fprintf(stderr, "flowrun: bad argument %s%s%s\n", a.c_str(), v ? " " : "", v ? v : "");
			usage(stderr);
			return 2;
		}
	}

	ksim::hang_bound hb((double)bound, "flowrun --point " + p.name());
	ksim::boot();
	flow::point_result pr = flow::run_point(opt, p);
	ksim::shutdown();
	if (int late = ksim::take_debug_reports())
		pr.flow.violations.push_back(std::to_string(late) + " debug report(s) at shutdown");

	printf("point: %s\n", p.name().c_str());
	printf("outcome: %s\n", pr.flow.outcome.c_str());
	printf("hits: %lu\n", pr.hits);
	if (!pr.site.empty())
		printf("site: %s\n", pr.site.c_str());
	if (p.kind == flow::fault_kind::none) {
		printf("allocations: %lu\n", pr.allocations);
		printf("load allocations: %lu\n", pr.load_allocations);
		printf("cow writes: %llu\n", pr.flow.cow_writes);
		printf("cow reads: %llu\n", pr.flow.cow_reads);
		printf("origin reads: %llu\n", pr.flow.origin_reads);
		printf("chunks: %llu read %llu failed %llu\n", pr.flow.chunks, pr.flow.chunks_read,
		       pr.flow.reads_failed);
	}
	for (const std::string &v : pr.flow.violations)
		printf("violation: %s\n", v.c_str());
	if (!pr.flow.violations.empty() && !quiet)
		printf("--- kernel log ---\n%s--- end of kernel log ---\n", pr.flow.log.c_str());
	if (!pr.flow.violations.empty())
		return 1;
	if (p.kind != flow::fault_kind::none && pr.hits == 0) {
		printf("not reached: the fault never fired\n");
		return 3;
	}
	return 0;
}
