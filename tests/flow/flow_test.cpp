// The whole flow, clean and with the faults its oracle must catch, and the
// sampled sweeps: each point a case of its own, so a process of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/drivers/simdisk.h"
#include "tests/flow/faults.h"

namespace flow {

// A point prints as its name: the test's listed name stays the same from
// build to build (the bytes of a point hold its string's address).
void PrintTo(const point &p, std::ostream *os)
{
	*os << p.name();
}

} // namespace flow

namespace {

void expect_verdict(const flow::point_result &pr)
{
	for (const std::string &v : pr.flow.violations)
		ADD_FAILURE() << "violation: " << v;
	if (!pr.flow.violations.empty())
		fprintf(stderr, "--- kernel log of the flow ---\n%s--- end ---\n", pr.flow.log.c_str());
}

TEST(Flow, CleanRunVerifiesBothBackups)
{
	flow::point_result pr = flow::run_point(flow::options(), flow::point());
	expect_verdict(pr);
	EXPECT_EQ(pr.flow.outcome, "ok / ok");
	EXPECT_GT(pr.flow.chunks, 0u);
	EXPECT_GT(pr.flow.chunks_read, pr.flow.chunks) << "the incremental backup read something";
	EXPECT_LT(pr.flow.chunks_read, 2 * pr.flow.chunks) << "and not everything";
	EXPECT_GT(pr.flow.cow_writes, 0u);
	EXPECT_GT(pr.flow.cow_reads, 0u) << "reads met chunks in the cow files";
	EXPECT_GT(pr.load_allocations, 0u);
	EXPECT_GT(pr.allocations, pr.load_allocations);
}

// The oracle fails a run whose snapshot reads come back wrong, and one whose
// origin lost writes, though every command succeeded.
TEST(Flow, OracleCatchesWrongBytesAndLostOriginWrites)
{
	flow::hooks spoil;
	spoil.before_full_reads = [](const std::string &dir) {
		std::vector<char> junk(65536, 0x5a);
		// The cow files sit in the session's private directory.
		for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
			if (!e.is_regular_file())
				continue;
			int fd = open(e.path().c_str(), O_WRONLY);
			if (fd < 0)
				continue;
			for (off_t at = 0; at < (off_t)(64 * junk.size()); at += (off_t)junk.size())
				EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), at), (ssize_t)junk.size());
			close(fd);
		}
	};
	flow::result r = flow::run(flow::options(), spoil);
	bool caught = false;
	for (const std::string &v : r.violations)
		caught |= v.find("is not the snapshot moment") != std::string::npos;
	EXPECT_TRUE(caught) << "outcome " << r.outcome;

	flow::hooks lose;
	lose.after_load = [](ksim::simdisk *d) { d->inject_error(0, d->sectors(), 1, -5); };
	lose.lift = [](ksim::simdisk *d) { d->clear_errors(); };
	r = flow::run(flow::options(), lose);
	caught = false;
	for (const std::string &v : r.violations)
		caught |= v.find("an origin write failed") != std::string::npos;
	EXPECT_TRUE(caught) << "outcome " << r.outcome;
}

// The sample CI runs: all of module load and the next few hundred
// allocations, then points spread over the rest of a run; every cow-file
// transfer fault on the first transfers; origin read errors from early and
// late reads. Sanitizer builds take every VLK_SAMPLE_STEP-th point.
std::vector<flow::point> sample()
{
	std::vector<flow::point> out;
	auto add = [&](flow::fault_kind k, const char *how, unsigned long n, bool left = false) {
		flow::point p;
		p.kind = k;
		p.how = how;
		p.n = n;
		p.left_on = left;
		out.push_back(p);
	};
	std::vector<unsigned long> ns;
	for (unsigned long n = 1; n <= 560; n += VLK_SAMPLE_STEP)
		ns.push_back(n);
	for (unsigned long n : {640ul, 800ul, 1000ul, 1300ul, 1700ul, 2200ul, 2900ul, 3700ul, 4600ul, 5600ul, 6600ul})
		ns.push_back(n);
	for (unsigned long n : ns) {
		add(flow::fault_kind::alloc, "once", n);
		add(flow::fault_kind::alloc, "from", n);
	}
	for (unsigned long n = 1; n <= 12; n += VLK_SAMPLE_STEP) {
		for (const char *how : {"short", "zero", "enospc", "eio"})
			add(flow::fault_kind::cow_write, how, n);
		add(flow::fault_kind::cow_write, "enospc", n, true);
	}
	for (unsigned long n = 1; n <= 8; n += VLK_SAMPLE_STEP)
		for (const char *how : {"short", "zero", "eio"})
			add(flow::fault_kind::cow_read, how, n);
	for (unsigned long n : {1ul, 3ul, 10ul, 40ul, 150ul, 400ul, 900ul, 1400ul})
		for (const char *how : {"chunk", "partition"}) {
			add(flow::fault_kind::origin_read, how, n);
			add(flow::fault_kind::origin_read, how, n, true);
		}
	return out;
}

class Sweep : public testing::TestWithParam<flow::point> {};

TEST_P(Sweep, VerdictHolds)
{
	flow::point_result pr = flow::run_point(flow::options(), GetParam());
	RecordProperty("outcome", pr.flow.outcome);
	expect_verdict(pr);
	EXPECT_GT(pr.hits, 0u) << "the point's fault never fired: the run says nothing of it";
}

INSTANTIATE_TEST_SUITE_P(Sample, Sweep, testing::ValuesIn(sample()),
			 [](const testing::TestParamInfo<flow::point> &i) {
				 std::string n = i.param.name();
				 for (char &c : n)
					 if (c == ':' || c == '-')
						 c = '_';
				 return n;
			 });

} // namespace
