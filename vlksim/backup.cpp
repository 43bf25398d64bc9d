// The backup cycle of vlksim: full backup, incremental backup from the change
// records, and the checks of both against the writer's snapshot moments.

#include "vlksim/backup.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vlksim {

namespace {

// Runs a full and an incremental backup from two snapshots and checks both against the generations
// the writer had at each freeze. run_cycle takes its snapshots through snap, reads chunks into one
// buffer, checks them and keeps only their blocks' generations in image. The second pass copies
// the chunks named by the change collector, or every chunk when tracking was incomplete, and the
// merged image must then match the second freeze. Errors end the cycle through failed, while bad
// chunks are first counted and described through note.
constexpr unsigned BLOCKS_PER_CHUNK = vlkagent::CHUNK_SIZE / ksim::SIMFS_BLOCK_SIZE;

double since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void note(cycle_result &res, const std::string &what)
{
	// Keeps the first 8 texts; the counters in res go on beyond them.
	if (res.problems.size() < 8)
		res.problems.push_back(what);
}

int failed(cycle_result &res, const std::string &what)
{
	// The first error stays, and the -1 lets callers return this call directly.
	if (res.error.empty())
		res.error = what;
	res.verified = false;
	return -1;
}

// Waits until the writer has done n more writes than at the call, or fails.
bool writer_moves_on(ksim::simfs_writer *w, unsigned long long n)
{
	// Counts from the writes already done: with 100 done and n of 5 it waits for 105. With n of 0
	// it returns true without looking at error.
	unsigned long long target = w->writes() + n;
	while (w->writes() < target) {
		if (w->error())
			return false;
		std::this_thread::yield();
	}
	return true;
}

// Takes a snapshot and the writer's generations at its freeze.
int snap(vlkagent::snapshot &s, const cycle_options &opt, std::vector<u64> &gens, cycle_result &res,
	 const char *which)
{
	vlkagent::session_options so;
	so.origin_major = opt.major;
	so.origin_minor = opt.minor;
	so.origin_path = opt.origin_path;
	so.cow_dir = opt.cow_dir;
	so.cow_name = std::string("vlksim-") + which;
	so.workers = opt.workers;
	// Read before the start, so that the count after it can show exactly one freeze; with more,
	// the generations might belong to another moment.
	u64 freezes = opt.writer ? opt.writer->freezes() : 0;
	if (s.start(so) != 0)
		return failed(res, std::string(which) + " snapshot: " + s.error());
	if (opt.writer) {
		if (opt.writer->freezes() != freezes + 1)
			return failed(res, std::string(which) + " snapshot: the file system saw " +
						   std::to_string(opt.writer->freezes() - freezes) +
						   " freezes instead of one");
		gens = opt.writer->frozen_generations();
	}
	return 0;
}

} // namespace

namespace {

// A block of the image that holds no pattern of the writer's.
constexpr u64 NOT_PATTERN = ~0ull;

// What the image keeps of a chunk: its blocks' generations.
void summarize(const unsigned char *data, u64 chunk, u64 *blocks)
{
	for (unsigned i = 0; i < BLOCKS_PER_CHUNK; i++) {
		u64 gen = 0;
		bool ok = ksim::simfs_pattern_check(data + (size_t)i * ksim::SIMFS_BLOCK_SIZE,
						    chunk * BLOCKS_PER_CHUNK + i, &gen);
		// A failed check is stored as NOT_PATTERN, so the later comparison needs no data.
		blocks[i] = ok ? gen : NOT_PATTERN;
	}
}

unsigned check_blocks(const u64 *have, u64 chunk, u64 first_block, const std::vector<u64> &gens, std::string *why)
{
	unsigned bad = 0;
	for (unsigned i = 0; i < BLOCKS_PER_CHUNK; i++) {
		u64 block = chunk * BLOCKS_PER_CHUNK + i;
		u64 want = 0;
		// gens starts at first_block: with first_block 100 and 10 entries, block 103 expects
		// gens[3], while blocks 99 and 110 expect 0. The first test keeps the unsigned subtraction
		// from wrapping.
		if (block >= first_block && block - first_block < gens.size())
			want = gens[block - first_block];
		if (have[i] == want)
			continue;
		// Only the first bad block is described, the rest are just counted; why may be null.
		if (!bad++ && why) {
			char buf[160];
			if (have[i] != NOT_PATTERN)
				snprintf(buf, sizeof(buf), "chunk %llu block %llu: generation %llu, expected %llu",
					 chunk, block, have[i], want);
			else
				snprintf(buf, sizeof(buf), "chunk %llu block %llu: not a pattern block (expected generation %llu)",
					 chunk, block, want);
			*why = buf;
		}
	}
	return bad;
}

} // namespace

// Goes through the same two steps as the kept image, so both are judged by one comparison.
unsigned check_chunk(const unsigned char *data, unsigned long long chunk, unsigned long long first_block,
		     const std::vector<u64> &gens, std::string *why)
{
	u64 have[BLOCKS_PER_CHUNK];
	summarize(data, chunk, have);
	return check_blocks(have, chunk, first_block, gens, why);
}

int run_cycle(vlkagent::control &ctl, const cycle_options &opt, cycle_result &res)
{
	res = cycle_result();
	const size_t CS = vlkagent::CHUNK_SIZE;
	std::vector<u64> image; // one generation per block
	std::vector<unsigned char> chunk(CS);
	// Runs after the chunk's own check, so bytes that before_image altered would show only in the
	// comparison of the merged image.
	auto into_image = [&](u64 c) {
		if (opt.before_image)
			opt.before_image(c, chunk.data());
		summarize(chunk.data(), c, &image[(size_t)(c * BLOCKS_PER_CHUNK)]);
	};
	std::vector<u64> gens1, gens2;
	std::string why;

	// ---- full backup ----
	auto t0 = std::chrono::steady_clock::now();
	u64 w0 = opt.writer ? opt.writer->writes() : 0;
	vlkagent::snapshot s1(ctl);
	if (snap(s1, opt, gens1, res, "full") != 0)
		return -1;
	res.full.session_id = s1.id();
	res.full.freeze_seconds = s1.freeze_seconds();
	res.full.frozen_seconds = s1.frozen_seconds();
	// Collection starts before the long copy, so it is already running for writes made while the
	// copy is under way.
	vlkagent::change_collector changes(ctl, opt.major, opt.minor);
	if (changes.start() != 0)
		return failed(res, "change collection: " + changes.error());

	res.chunks = s1.chunks();
	// The loops read whole chunks only, so a remainder would stay uncopied and unchecked.
	if (s1.size() % CS)
		return failed(res, "the snapshot device is not a whole number of chunks: " +
					   std::to_string(s1.size()) + " bytes");
	image.assign((size_t)(res.chunks * BLOCKS_PER_CHUNK), 0);
	for (u64 c = 0; c < res.chunks; c++) {
		if (s1.read(chunk.data(), CS, c * CS) != 0)
			return failed(res, "full backup: " + s1.error());
		res.full.chunks_read++;
		res.full.bytes_read += CS;
		if (check_chunk(chunk.data(), c, opt.first_block, gens1, &why)) {
			res.full.bad_chunks++;
			note(res, "full backup, " + why);
		}
		into_image(c);
	}
	// The result is held until preserved_chunks has been read, so that the count is filled in even
	// when the stop fails.
	int stopped = s1.stop();
	res.full.preserved_chunks = s1.preserved_chunks();
	if (stopped != 0)
		return failed(res, "full backup stop: " + s1.error());
	res.full.seconds = since(t0);
	res.full.writer_writes = opt.writer ? opt.writer->writes() - w0 : 0;
	if (res.full.bad_chunks)
		return failed(res, std::to_string(res.full.bad_chunks) + " chunks of the full backup differ from the first snapshot moment");

	// ---- incremental backup ----
	if (opt.between_backups)
		opt.between_backups(ctl);
	if (opt.writer && !writer_moves_on(opt.writer, opt.writes_between))
		return failed(res, "the writer failed: " + std::to_string(opt.writer->error()));
	t0 = std::chrono::steady_clock::now();
	w0 = opt.writer ? opt.writer->writes() : 0;
	// The next start clears a change-tracking failure: learn of one now.
	vlkagent::change_set before;
	if (changes.take(before) != 0)
		return failed(res, "change collection: " + changes.error());
	vlkagent::snapshot s2(ctl);
	if (snap(s2, opt, gens2, res, "incremental") != 0)
		return -1;
	res.incremental.session_id = s2.id();
	res.incremental.freeze_seconds = s2.freeze_seconds();
	res.incremental.frozen_seconds = s2.frozen_seconds();
	// image is laid out for the first size, and chunk numbers index straight into it.
	if (s2.size() != s1.size())
		return failed(res, "the second snapshot device has " + std::to_string(s2.size()) +
					   " bytes, the first " + std::to_string(s1.size()));

	// Everything written before the second freeze is queued by now.
	vlkagent::change_set cs;
	if (changes.take(cs) != 0)
		return failed(res, "change collection: " + changes.error());
	if (changes.stop() != 0)
		return failed(res, "change collection: " + changes.error());
	// The two takes together cover the time since collection started; a gap in either makes the
	// whole incomplete.
	cs.chunks.insert(before.chunks.begin(), before.chunks.end());
	cs.records += before.records;
	cs.other += before.other;
	cs.complete = cs.complete && before.complete;
	res.records = cs.records;
	res.tracking_complete = cs.complete;
	std::set<u64> todo;
	if (cs.complete) {
		// A chunk number past the device's end has no place in image and is skipped, though
		// changed_chunks still counts it.
		for (u64 c : cs.chunks)
			if (c < res.chunks)
				todo.insert(c);
	} else {
		// Changes may have been missed: only a whole copy is safe.
		for (u64 c = 0; c < res.chunks; c++)
			todo.insert(c);
		res.notes.push_back("change tracking was incomplete: the incremental backup copied every chunk");
	}
	res.changed_chunks = cs.chunks.size();
	for (u64 c : todo) {
		if (s2.read(chunk.data(), CS, c * CS) != 0)
			return failed(res, "incremental backup: " + s2.error());
		res.incremental.chunks_read++;
		res.incremental.bytes_read += CS;
		if (check_chunk(chunk.data(), c, opt.first_block, gens2, &why)) {
			res.incremental.bad_chunks++;
			note(res, "incremental backup, " + why);
		}
		into_image(c);
	}

	// The merged image must be the second moment, chunk for chunk.
	for (u64 c = 0; c < res.chunks; c++) {
		// Finds changes that no record named: a block at generation 5 in the full backup and 7 at
		// the second freeze, in a chunk not copied, still has 5 here and is reported.
		if (check_blocks(&image[(size_t)(c * BLOCKS_PER_CHUNK)], c, opt.first_block, gens2, &why)) {
			res.image_bad_chunks++;
			note(res, "image, " + why + (todo.count(c) ? " (copied)" : " (not named by any change record)"));
		}
	}
	stopped = s2.stop();
	res.incremental.preserved_chunks = s2.preserved_chunks();
	if (stopped != 0)
		return failed(res, "incremental backup stop: " + s2.error());
	res.incremental.seconds = since(t0);
	res.incremental.writer_writes = opt.writer ? opt.writer->writes() - w0 : 0;

	// Judged only now, so that the counters and times are filled in and the session is stopped
	// before the cycle fails.
	if (res.incremental.bad_chunks)
		return failed(res, std::to_string(res.incremental.bad_chunks) +
					   " chunks of the incremental backup differ from the second snapshot moment");
	if (res.image_bad_chunks)
		return failed(res, std::to_string(res.image_bad_chunks) +
					   " chunks of the merged image differ from the second snapshot moment");
	// Reached only when no step failed; otherwise verified stays false.
	res.verified = true;
	return 0;
}

} // namespace vlksim
