// One backup into a repository, as vlkbackup's backup does it, for the
// kill-point table: the parent sets VLK_REPO_CRASH_AT and runs this.
//   repo_crash_child SPEC DEVICE SEED GEN SIZE
// The device's bytes are device_bytes(SIZE, SEED, GEN); chunks unchanged
// since the device's latest snapshot (tag "gen") are reused, not read.
// VLK_TEST_LOCK_WAIT_MS bounds its wait for the lock (20 s).
// Exit: 0 stored (its id on stdout), 11 locked, 1 anything else.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vlkbackup/repo/lock.h"
#include "vlkbackup/repo/repository.h"
#include "tests/repo/devices.h"

namespace repo = vlkbackup::repo;

int main(int argc, char **argv)
{
	if (argc != 6) {
		fprintf(stderr, "usage: %s SPEC DEVICE SEED GEN SIZE\n", argv[0]);
		return 2;
	}
	std::string spec = argv[1], device = argv[2];
	uint64_t seed = strtoull(argv[3], nullptr, 10), size = strtoull(argv[5], nullptr, 10);
	unsigned gen = (unsigned)strtoul(argv[4], nullptr, 10);
	repo::status s;
	auto r = repo::repository::open(spec, s);
	if (!r) {
		fprintf(stderr, "open: %s\n", s.message.c_str());
		return 1;
	}
	repo::lock_options lo;
	lo.device = device;
	lo.command = "backup";
	const char *wait = getenv("VLK_TEST_LOCK_WAIT_MS");
	lo.wait = std::chrono::milliseconds(wait ? atol(wait) : 20000);
	std::unique_ptr<repo::lock> lk;
	if (!(s = repo::take_lock(r->store(), lo, lk))) {
		fprintf(stderr, "lock: %s\n", s.message.c_str());
		return s.what == repo::fail::locked ? 11 : 1;
	}
	std::vector<std::string> removed;
	r->clean_tmp(removed);

	std::string dev = repotest::device_bytes(size, seed, gen);
	repo::snapshot prev;
	std::string old;
	bool have_prev = r->latest_snapshot(device, prev) && prev.size == size && prev.tags.count("gen");
	if (have_prev)
		old = repotest::device_bytes(size, seed, (unsigned)std::stoul(prev.tags["gen"]));

	repo::snapshot meta;
	meta.device = device;
	meta.major = 8;
	meta.minor = 1;
	meta.size = size;
	meta.moment = 1000 + gen;
	meta.taken = 1000 + gen;
	meta.host = repo::host_name();
	meta.tracking_complete = have_prev;
	meta.parent = have_prev ? prev.id : "";
	meta.tags["gen"] = std::to_string(gen);
	if (!have_prev)
		meta.notes.push_back("no previous snapshot: the whole device was read");
	repo::writer_options wo;
	// One worker: packs are stored one after another, so the N-th kill
	// point of a kind finds the packs before it stored on every backend (an
	// object store has no temporary to stand for one still in flight).
	wo.threads = 1;
	repo::backup_writer w(*r, meta, wo);
	uint64_t chunks = (size + repotest::CH - 1) / repotest::CH;
	for (uint64_t n = 0; n < chunks; n++) {
		uint64_t off = n * repotest::CH, len = std::min<uint64_t>(repotest::CH, size - off);
		if (have_prev && old.compare(off, len, dev, off, len) == 0) {
			if (repo::is_zero_id(prev.chunks[n])) {
				w.zero(n);
				continue;
			}
			if (w.reuse(n, prev.chunks[n]))
				continue;
		}
		if (!(s = w.add(n, dev.data() + off, len))) {
			fprintf(stderr, "add: %s\n", s.message.c_str());
			return 1;
		}
	}
	repo::snapshot out;
	if (!(s = w.finish(out))) {
		fprintf(stderr, "finish: %s\n", s.message.c_str());
		return 1;
	}
	lk->release();
	printf("%s\n", out.id.c_str());
	return 0;
}
