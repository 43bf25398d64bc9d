// The whole flow of a backup and its verdict: see scenario.h.
#include "tests/flow/scenario.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "vlksim/backup.h"
#include "kernel/debug/debug.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/hostfile.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/time/time.h"
#include "kernel/user/process.h"

namespace flow {

namespace {

const char *const MOD = "vlkdriver";
constexpr unsigned long long CS = vlkagent::CHUNK_SIZE;
constexpr unsigned long long PART_START = 2048; // sectors

// What one phase (a snapshot and its reads) came to, as the agent saw it.
struct phase {
	std::vector<std::string> tags;
	bool started = false;
	bool all_read = false;	// every chunk it was to read came back
	bool clean = false;	// and the session never failed

	void tag(const std::string &t)
	{
		for (const std::string &have : tags)
			if (have == t)
				return;
		tags.push_back(t);
	}
	std::string text() const
	{
		if (tags.empty())
			return "ok";
		std::string out;
		for (const std::string &t : tags)
			out += (out.empty() ? "" : " + ") + t;
		return out;
	}
};

struct run_state {
	const options &opt;
	result &res;
	ksim::simdisk *disk = nullptr;
	ksim::simfs *fs = nullptr;
	std::unique_ptr<ksim::simfs_writer> writer;
	unsigned long long first = 0, span = 0;
	std::string cow_dir;

	void violation(const std::string &v)
	{
		if (res.violations.size() < 32)
			res.violations.push_back(v);
	}

	// Reports since the last look are a violation each: they name faults
	// of the driver or the model.
	void take_reports(const char *when)
	{
		int n = ksim::take_debug_reports();
		if (!n)
			return;
		std::vector<std::string> lines;
		for (const ksim::log_line &l : ksim::klog::lines())
			if (l.text.rfind("ksim: BUG: ", 0) == 0)
				lines.push_back(l.text);
		std::string last = lines.empty() ? "" : ": " + lines.back();
		violation(std::to_string(n) + " debug report(s) " + when + last);
	}

	// The writers go on until `budget` more writes were made, or stop is
	// asked for by the reading side.
	void writers_until(unsigned long long target)
	{
		if (writer->writes() >= target)
			writer->stop();
	}
};

std::string lower_errno(int e)
{
	switch (e) {
	case 5: return "EIO";
	case 12: return "ENOMEM";
	case 16: return "EBUSY";
	case 19: return "ENODEV";
	case 22: return "EINVAL";
	case 28: return "ENOSPC";
	default: return "errno " + std::to_string(e);
	}
}

unsigned long long cow_writes()
{
	unsigned long long n = 0;
	for (const ksim::hostfile_io &io : ksim::hostfile_io_log())
		n += io.write;
	return n;
}

// The writers make `writes` writes into the snapshot; then the workers get
// the time to write the copies out (each copy is one transfer, the buffer
// being one chunk), so that the reads meet chunks in the cow files as well
// as in memory and on the origin.
void dirty_and_settle(run_state &st, vlkagent::snapshot &s, unsigned long long writes)
{
	unsigned long long before = cow_writes(); // the copies of earlier sessions
	st.writer->start();
	unsigned long long target = st.writer->writes() + writes;
	while (st.writer->writes() < target && !st.writer->error())
		std::this_thread::yield();
	st.writer->stop();
	// One question to the driver, so that a run makes about the same
	// allocations each time; then only the host's count of transfers.
	long long copied = s.preserved_chunks();
	unsigned long until = jiffies + 20000;
	while (copied > 0 && (unsigned long long)copied > cow_writes() - before && time_before(jiffies, until))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Reads chunks `todo` of s into image, checking each against gens, while
// the writers go on until their budget is spent.
void read_chunks(run_state &st, vlkagent::snapshot &s, phase &ph, const std::vector<unsigned long long> &todo,
		 const std::vector<u64> &gens, std::vector<unsigned char> &image, unsigned long long writes_target,
		 const char *name)
{
	std::vector<unsigned char> buf(CS);
	ph.all_read = true;
	st.writer->start();
	for (unsigned long long c : todo) {
		st.writers_until(writes_target);
		if (s.read(buf.data(), CS, c * CS) != 0) {
			st.res.reads_failed++;
			ph.all_read = false;
			ph.tag("read failed (" + reason_of(s.error()) + ")");
			continue;
		}
		st.res.chunks_read++;
		std::string why;
		if (vlksim::check_chunk(buf.data(), c, st.first, gens, &why))
			st.violation(std::string(name) + " snapshot: a read that succeeded is not the snapshot moment: " +
				     why);
		memcpy(&image[(size_t)(c * CS)], buf.data(), CS);
	}
}

// Takes a snapshot; the writer's generations at its freeze in gens.
bool take(run_state &st, vlkagent::snapshot &s, phase &ph, std::vector<u64> &gens, const char *name)
{
	vlkagent::session_options so;
	so.origin_major = (unsigned)(st.disk->dev(1) >> 20);
	so.origin_minor = (unsigned)(st.disk->dev(1) & 0xfffff);
	so.origin_path = "/dev/sda1";
	so.cow_dir = st.cow_dir;
	so.cow_name = std::string("flow-") + name;
	so.workers = st.opt.workers;
	so.buffer_size = st.opt.buffer_size;
	u64 freezes = st.writer->freezes();
	if (s.start(so) != 0) {
		ph.tag("start failed (" + reason_of(s.error()) + ")");
		return false;
	}
	ph.started = true;
	if (st.writer->freezes() != freezes + 1) {
		st.violation(std::string(name) + " snapshot: the file system saw " +
			     std::to_string(st.writer->freezes() - freezes) + " freezes at its start, not one");
		return false;
	}
	gens = st.writer->frozen_generations();
	return true;
}

// Stops s; a session that failed says so here if not before. A stop the
// driver refused is tried again once the fault is gone.
void stop(run_state &st, vlkagent::snapshot &s, phase &ph, const char *name)
{
	if (!s.running())
		return;
	std::string se = s.session_error();
	if (se == "(session error unavailable)") // the question itself failed
		se.clear();
	int r = s.stop();
	if (r != 0) {
		std::string e = s.error();
		if (e.find("StopVK") != std::string::npos) {
			ph.tag("stop refused");
			return;
		}
		if (e.find("failed while running") != std::string::npos)
			ph.tag("session failed (" + reason_of(e) + ")");
		else
			ph.tag("stop failed (" + reason_of(e) + ")");
		return;
	}
	if (!se.empty())
		st.violation(std::string(name) + " snapshot: the session failed (" + se +
			     ") and the stop said nothing");
	ph.clean = ph.all_read;
}

void origin_check(run_state &st)
{
	if (long e = st.writer->error())
		st.violation("an origin write failed: " + std::to_string(e));
	if (int e = st.fs->flush())
		st.violation("writing the file system out failed: " + std::to_string(e));
	std::vector<unsigned char> blk(ksim::SIMFS_BLOCK_SIZE);
	unsigned long long bad = 0;
	std::string first_bad;
	for (unsigned long long i = 0; i < st.span; i++) {
		unsigned long long b = st.first + i;
		st.disk->read(PART_START * 512 + b * ksim::SIMFS_BLOCK_SIZE, blk.data(), blk.size());
		u64 g = ~0ull;
		if (ksim::simfs_pattern_check(blk.data(), b, &g) && g == st.writer->generation(i))
			continue;
		if (!bad++)
			first_bad = "block " + std::to_string(b) + " holds generation " + std::to_string(g) +
				    ", the last written is " + std::to_string(st.writer->generation(i));
	}
	if (bad)
		st.violation(std::to_string(bad) + " origin blocks lost their last write: " + first_bad);
}

void agent_flow(run_state &st, const hooks &h)
{
	result &res = st.res;
	vlkagent::control ctl;
	if (ctl.open() != 0) {
		st.violation("the control device does not open: " + ctl.error());
		return;
	}
	phase full, inc;
	std::vector<u64> gens1, gens2;
	std::vector<unsigned char> image;

	// ---- full backup ----
	st.writer->start();
	vlkagent::snapshot s1(ctl);
	bool have1 = take(st, s1, full, gens1, "full");
	if (h.full_started)
		h.full_started(st.disk);
	// Records are taken at two points only (the driver keeps them queued),
	// so that a run makes about the same allocations each time.
	vlkagent::change_collector changes(ctl, (unsigned)(st.disk->dev(1) >> 20), (unsigned)(st.disk->dev(1) & 0xfffff));
	bool collecting = true;
	if (have1) {
		dirty_and_settle(st, s1, st.opt.writes_full);
		if (h.before_full_reads)
			h.before_full_reads(st.cow_dir);
		res.chunks = s1.chunks();
		image.assign((size_t)(res.chunks * CS), 0);
		std::vector<unsigned long long> all;
		for (unsigned long long c = 0; c < res.chunks; c++)
			all.push_back(c);
		read_chunks(st, s1, full, all, gens1, image, st.writer->writes() + st.opt.writes_full, "full");
	}
	stop(st, s1, full, "full");
	if (h.full_done)
		h.full_done(st.disk);

	// ---- between the backups ----
	st.writer->start();
	unsigned long long target = st.writer->writes() + st.opt.writes_between;
	while (st.writer->writes() < target && !st.writer->error())
		std::this_thread::yield();
	vlkagent::change_set before;
	if (collecting && changes.take(before) != 0)
		inc.tag("changes failed (" + reason_of(changes.error()) + ")");

	// ---- incremental backup ----
	vlkagent::snapshot s2(ctl);
	bool have2 = take(st, s2, inc, gens2, "incremental");
	if (have2) {
		vlkagent::change_set cs;
		bool complete = collecting && full.clean;
		if (collecting) {
			if (changes.take(cs) != 0) {
				inc.tag("changes failed (" + reason_of(changes.error()) + ")");
				complete = false;
			}
		}
		if (!before.complete || !cs.complete) {
			if (full.clean)
				inc.tag("tracking incomplete");
			complete = false;
		}
		if (!res.chunks) {
			res.chunks = s2.chunks();
			image.assign((size_t)(res.chunks * CS), 0);
		}
		dirty_and_settle(st, s2, st.opt.writes_incremental);
		std::vector<unsigned long long> todo;
		std::set<unsigned long long> changed(before.chunks.begin(), before.chunks.end());
		changed.insert(cs.chunks.begin(), cs.chunks.end());
		for (unsigned long long c = 0; c < res.chunks; c++)
			if (!complete || changed.count(c))
				todo.push_back(c);
		read_chunks(st, s2, inc, todo, gens2, image, st.writer->writes() + st.opt.writes_incremental,
			    "incremental");
		// With a sound first image and complete records the merged image is
		// the second moment: a chunk no record named and the writer changed
		// is a lost record nobody was told of.
		if (complete && inc.all_read) {
			std::string why;
			unsigned long long bad = 0;
			for (unsigned long long c = 0; c < res.chunks; c++)
				if (vlksim::check_chunk(&image[(size_t)(c * CS)], c, st.first, gens2, bad ? nullptr : &why))
					bad++;
			if (bad)
				st.violation(std::to_string(bad) +
					     " chunks of the merged image are not the second moment, and the change records "
					     "said they were complete: " +
					     why);
		}
	}
	stop(st, s2, inc, "incremental");
	st.writer->stop();

	// The fault goes; what the driver refused meanwhile must work now.
	if (h.lift)
		h.lift(st.disk);
	for (vlkagent::snapshot *s : {&s1, &s2})
		if (s->running() && s->stop() != 0 && s->error().find("StopVK") != std::string::npos)
			st.violation("a stop is refused after the fault has gone: " + s->error());
	ctl.close();
	res.outcome = full.text() + " / " + inc.text();
}

} // namespace

std::string reason_of(const std::string &e)
{
	size_t at = e.find("[session error: ");
	if (at != std::string::npos && e.find("(session error unavailable)", at) != std::string::npos)
		return reason_of(e.substr(0, at));
	if (at != std::string::npos) {
		size_t end = e.find(']', at);
		return e.substr(at + 16, end == std::string::npos ? std::string::npos : end - at - 16);
	}
	at = e.find("failed while running: ");
	if (at != std::string::npos)
		return e.substr(at + 22);
	at = e.find("errno ");
	if (at != std::string::npos)
		return lower_errno(atoi(e.c_str() + at + 6));
	static const char *const known[] = {"StartVK2", "SetCowFile", "no worker", "did not reach", "left RunIOThread",
					    "cannot open /dev/vlk", "cannot create", "BLKGETSIZE64", "ended early",
					    "GetChangedRecordsV2", "UnblockChangeRecords", "missing from the session list"};
	for (const char *k : known)
		if (e.find(k) != std::string::npos)
			return k;
	// Unknown: the words without numbers.
	std::string out;
	for (char c : e)
		if (!isdigit((unsigned char)c))
			out += c;
	return out.substr(0, 60);
}

result run(const options &opt, const hooks &h)
{
	result res;
	run_state st{opt, res};
	ksim::set_time_scale(opt.time_scale);
	ksim::hostfile_io_log_clear();

	ksim::simdisk_options d;
	d.name = "sda";
	d.major = 8;
	d.minors = 16;
	d.sectors = opt.disk_mib * 2048;
	d.partitions = {{1, PART_START, d.sectors - PART_START}};
	d.threaded = true;
	d.completion_threads = 2;
	st.disk = ksim::simdisk::create(d);
	if (!st.disk) {
		st.violation("the disk could not be made");
		return res;
	}
	int err = 0;
	st.fs = ksim::simfs_mount(st.disk->dev(1), &err);
	if (!st.fs) {
		st.violation("simfs does not mount: " + std::to_string(err));
		st.disk->destroy();
		return res;
	}
	unsigned long long part_blocks = (d.sectors - PART_START) / 8;
	std::mt19937_64 rng(opt.seed);
	st.span = opt.span_blocks < part_blocks ? opt.span_blocks : part_blocks;
	st.first = rng() % (part_blocks - st.span + 1);
	st.writer = std::make_unique<ksim::simfs_writer>(st.fs, st.first, st.span, opt.writer_threads, 16);
	char tmpl[] = "/tmp/vlk_flow_XXXXXX";
	if (mkdtemp(tmpl))
		st.cow_dir = tmpl;
	else
		st.violation("no temporary directory");

	if (h.before_load)
		h.before_load(st.disk);
	int r = ksim::insmod(MOD);
	st.take_reports(r ? "at the failed load" : "at the load");
	res.loaded = r == 0;
	if (!res.loaded) {
		res.outcome = "load failed";
	} else {
		if (h.after_load)
			h.after_load(st.disk);
		ksim::process *agent = ksim::process_create("mox-agent");
		ksim::run_as(agent, [&] { agent_flow(st, h); });
		std::vector<std::string> open = ksim::process_open_node_names(agent);
		for (const std::string &n : open)
			st.violation("the agent still holds " + n + " open at the end");
		ksim::process_close_files(agent);
		if (h.before_unload)
			h.before_unload(st.disk);
		st.take_reports("during the run");
		r = ksim::rmmod(MOD);
		if (r)
			st.violation("rmmod: " + std::to_string(r));
		st.take_reports("at rmmod");
	}
	st.writer->stop();
	origin_check(st);
	res.origin_reads = st.disk->stats().reads;
	for (const ksim::hostfile_io &io : ksim::hostfile_io_log())
		(io.write ? res.cow_writes : res.cow_reads)++;
	st.writer.reset();
	if (ksim::simfs_umount(st.fs))
		st.violation("the unmount failed");
	st.disk->destroy();
	st.take_reports("at the end");
	if (!st.cow_dir.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(st.cow_dir, ec);
	}
	if (!res.violations.empty())
		res.log = ksim::klog::dump();
	ksim::set_time_scale(1);
	return res;
}

} // namespace flow
