// Restore: a snapshot written to a file or device in large writes, several
// in flight, every chunk checked before it is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "bridge/workload.h"
#include "vlkbackup/repo/repository.h"

namespace vlkbackup::repo {

namespace {

// Copies a snapshot's chunks onto a descriptor with a small pool of threads. restore() cuts the
// chunk list into segments of about one write each; a worker claims the next segment from a shared
// counter, fetch() fills its buffer from the packs, and write_all() puts the runs of that buffer
// at their own offsets, so segments may finish in any order. An error raises a shared stop flag,
// and the target is sized and synced only once the threads have joined without one.
struct want {
	uint64_t n;
	chunk_id id;
	location loc;
	chunk_id pack;
};

// The chunks [first, end) of s decoded into buf, reads of one pack merged
// where their blobs lie close.
status fetch(repository &repo, const snapshot &s, uint64_t first, uint64_t end, std::string &buf)
{
	std::vector<want> ws;
	for (uint64_t n = first; n < end; n++) {
		const chunk_id &id = s.chunks[n];
		// buf must come in zeroed: a zero chunk is skipped here and keeps the caller's zeros.
		if (is_zero_id(id))
			continue;
		want w{n, id, {}, {}};
		if (!repo.find_chunk(id, w.loc, w.pack))
			return err(fail::damaged, "chunk ", std::to_string(n), " (", hex(id), ") of snapshot ",
				   s.short_id(), " is in no index");
		ws.push_back(w);
	}
	// Sorting makes blobs that can share a read neighbours; a chunk that occurs twice is read once
	// and decoded twice.
	std::sort(ws.begin(), ws.end(), [](const want &a, const want &b) {
		return a.pack != b.pack ? a.pack < b.pack : a.loc.offset < b.loc.offset;
	});
	std::string range, plain, why;
	for (size_t i = 0; i < ws.size();) {
		size_t j = i + 1;
		uint64_t lo = ws[i].loc.offset, hi = lo + ws[i].loc.length;
		// A gap of up to 256 KiB is read and dropped to save a request, while the whole range
		// stays within 8 MiB. Blobs of 40 KiB at 0 and at 200 KiB become one read of 240 KiB.
		while (j < ws.size() && ws[j].pack == ws[i].pack && ws[j].loc.offset <= hi + (256u << 10) &&
		       ws[j].loc.offset + ws[j].loc.length - lo <= (8u << 20)) {
			hi = std::max(hi, ws[j].loc.offset + ws[j].loc.length);
			j++;
		}
		status st = repo.store().get_range(pack_name(ws[i].pack), lo, hi - lo, range);
		if (!st) {
			if (st.what != fail::not_found)
				return err(st.what, "chunk ", std::to_string(ws[i].n), " of snapshot ", s.short_id(), ": ",
					   st.message);
			return err(fail::damaged, "chunk ", std::to_string(ws[i].n), " (", hex(ws[i].id),
				   ") of snapshot ", s.short_id(), ": its pack ", hex(ws[i].pack), " is missing");
		}
		for (size_t k = i; k < j; k++) {
			const want &w = ws[k];
			uint64_t at = w.loc.offset - lo;
			// A short read can end before this blob, where substr() would throw.
			std::string bytes = at < range.size() ? range.substr(at, w.loc.length) : std::string();
			// The length check also guards the copy below, which could otherwise run past the end
			// of buf.
			if (!decode_blob(bytes, w.loc, w.id, plain, why) || plain.size() != s.chunk_len(w.n))
				return err(fail::damaged, "chunk ", std::to_string(w.n), " (", hex(w.id), ") of snapshot ",
					   s.short_id(), " ", why.empty() ? "has the wrong length" : why, " (pack ",
					   hex(w.pack), ")");
			memcpy(buf.data() + (w.n - first) * s.chunk_size, plain.data(), plain.size());
		}
		i = j;
	}
	return status::ok();
}

status write_all(int fd, const char *p, size_t len, uint64_t off)
{
	size_t done = 0;
	int r = vlkbridge::workload::write_full(fd, p, len, (off_t)off, &done);
	if (r)
		return err(fail::io, "cannot write the target at ", std::to_string(off + done), ": ", strerror(-r));
	return status::ok();
}

} // namespace

status restore(repository &repo, const snapshot &s, int fd, const restore_options &opt, restore_stats &out)
{
	out = {};
	if (s.chunks.size() != s.chunk_count())
		return err(fail::io, "snapshot ", s.short_id(), " was loaded without its chunks");
	// With 1 MiB writes and 64 KiB chunks a segment is 16 chunks; a write_size below the chunk
	// size still gives one.
	uint64_t per = std::max<uint64_t>(1, opt.write_size / s.chunk_size);
	uint64_t segments = (s.chunks.size() + per - 1) / per;
	unsigned threads = opt.threads ? opt.threads : 4;
	std::atomic<uint64_t> next{0}, done{0}, zeros{0};
	std::atomic<bool> stop{false};
	std::mutex mu;
	status first_err;
	uint64_t err_at = UINT64_MAX;
	// Segments are claimed in order and a claimed one is carried on even after stop is set, so
	// those below a failed one still get to report.
	auto failed = [&](uint64_t seg, const status &st) {
		std::lock_guard g(mu);
		if (seg < err_at) {	// the lowest chunk's error: the same every run
			err_at = seg;
			first_err = st;
		}
		stop = true;
	};
	auto worker = [&] {
		std::string buf;
		for (;;) {
			if (stop)
				return;
			uint64_t seg = next++;
			if (seg >= segments)
				return;
			uint64_t first = seg * per, end = std::min<uint64_t>(s.chunks.size(), first + per);
			// The last segment ends with the device: for 100 KiB in 64 KiB chunks, end *
			// chunk_size is 128 KiB but bytes is 100 KiB.
			uint64_t bytes = std::min<uint64_t>(s.size, end * s.chunk_size) - first * s.chunk_size;
			buf.assign(bytes, '\0');
			status st = fetch(repo, s, first, end, buf);
			if (!st) {
				failed(seg, st);
				return;
			}
			// Runs of data written whole; zero runs too unless they may stay holes.
			uint64_t n = first;
			while (n < end) {
				bool z = is_zero_id(s.chunks[n]);
				uint64_t m = n;
				while (m < end && is_zero_id(s.chunks[m]) == z)
					m++;
				if (z)
					zeros += m - n;
				if (!z || !opt.sparse) {
					uint64_t a = (n - first) * s.chunk_size;
					uint64_t b = std::min<uint64_t>(bytes, (m - first) * s.chunk_size);
					if (!(st = write_all(fd, buf.data() + a, b - a, n * s.chunk_size))) {
						failed(seg, st);
						return;
					}
				}
				n = m;
			}
			uint64_t d = done += bytes;
			if (opt.progress) {
				std::lock_guard g(mu);
				if (!stop && !opt.progress(d, s.size)) {
					// An interruption ranks below a real error: UINT64_MAX - 1 lets a segment
					// still in flight replace it through failed().
					if (err_at == UINT64_MAX) {
						err_at = UINT64_MAX - 1;
						first_err = err(fail::interrupted, "restore interrupted");
					}
					stop = true;
				}
			}
		}
	};
	std::vector<std::thread> pool;
	for (unsigned i = 1; i < threads; i++)
		pool.emplace_back(worker);
	worker();
	for (std::thread &t : pool)
		t.join();
	if (!first_err)
		return first_err;
	struct stat st;
	// A file that ends in skipped zeros is still too short here; this only grows a regular file
	// and never cuts one.
	if (opt.sparse && !fstat(fd, &st) && S_ISREG(st.st_mode) && (uint64_t)st.st_size < s.size &&
	    ftruncate(fd, (off_t)s.size))
		return err(fail::io, "cannot set the target's size: ", strerror(errno));
	if (fdatasync(fd) && errno != EINVAL && errno != EROFS)
		return err(fail::io, "cannot sync the target: ", strerror(errno));
	out.chunks = s.chunks.size();
	out.zero_chunks = zeros;
	out.bytes = s.size;
	return status::ok();
}

} // namespace vlkbackup::repo
