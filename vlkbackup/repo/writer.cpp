// The backup writer: chunks hashed and compressed on a pool of threads,
// packs stored as they fill, then the index and the snapshot record.
#define ZSTD_STATIC_LINKING_ONLY	// ZSTD_estimateCCtxSize_usingCParams
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "vlkbackup/repo/repository.h"

namespace vlkbackup::repo {

// Turns a device's chunks, handed in through add(), reuse() or zero(), into packs, an index and a
// snapshot record. add() copies data into a bounded queue; the threads started here take jobs off
// it, drop zero and known chunks, and append the rest to one shared pack, which seal_pack() stores
// once it is full. mu_ guards what the threads share and is let go while they hash, compress and
// store. finish() completes the backup, and abort(), also run by the destructor, removes packs
// that no index names yet.
backup_writer::backup_writer(repository &repo, const snapshot &meta, const writer_options &opt)
	: repo_(repo), meta_(meta), opt_(opt), level_(repo.cfg().level), pack_target_(repo.cfg().pack_size)
{
	meta_.chunk_size = repo.cfg().chunk_size;
	meta_.id.clear();
	uint64_t n = meta_.chunk_count();
	chunks_.assign(n, chunk_id{});
	given_.assign(n, 0);
	stats_.chunks = n;
	unsigned t = opt_.threads ? opt_.threads : std::max(1u, std::thread::hardware_concurrency());
	t = std::min(t, 64u);
	// each thread keeps a compression context: 32 MiB of them at most
	size_t cctx = ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level_, meta_.chunk_size, 0));
	t = std::max(1u, std::min<unsigned>(t, (unsigned)((32u << 20) / std::max<size_t>(cctx, 1))));
	// One MiB a thread, held between 8 and 32 MiB: 4 threads get 8 MiB, 16 get 16, 64 get 32.
	if (!opt_.queue_bytes)
		opt_.queue_bytes = std::clamp<uint64_t>((uint64_t)t << 20, 8u << 20, 32u << 20);
	if (!opt_.pack_bytes)
		opt_.pack_bytes = 64u << 20;
	// the largest blob is a chunk stored as it is
	uint64_t blob_max = meta_.chunk_size + PACK_ENTRY;
	// Half the pack budget bounds the target, but a header and one largest blob must still fit.
	pack_target_ = std::min(pack_target_, std::max<uint64_t>(opt_.pack_bytes / 2, PACK_HEADER + blob_max));
	pack_cap_ = pack_target_ + blob_max + PACK_FOOTER;
	for (unsigned i = 0; i < t; i++)
		threads_.emplace_back([this] { work(); });
}

backup_writer::~backup_writer()
{
	abort();
}

// A status tests true while all is well, so only the first failure is kept. Waiters are woken
// because their conditions look at fail_.
void backup_writer::fail_with(const status &s)
{
	// Under mu_.
	if (fail_)
		fail_ = s;
	room_cv_.notify_all();
	idle_cv_.notify_all();
	pack_room_cv_.notify_all();
}

status backup_writer::failed() const
{
	std::lock_guard g(mu_);
	return fail_;
}

// data must start on a chunk boundary and hold whole chunks; only the device's last may be
// shorter. On an error, earlier chunks of the same call may already be queued.
status backup_writer::add(uint64_t first, const void *data, size_t len)
{
	const char *p = (const char *)data;
	uint64_t count = chunks_.size();
	for (uint64_t n = first; len; n++) {
		if (n >= count)
			return err(fail::io, "chunk ", std::to_string(n), " is past the device's end (",
				   std::to_string(count), " chunks)");
		size_t l = meta_.chunk_len(n);
		if (len < l)
			return err(fail::io, "chunk ", std::to_string(n), " given with ", std::to_string(len),
				   " bytes, not ", std::to_string(l));
		job j{n, std::string(p, l)};
		p += l;
		len -= l;
		std::unique_lock g(mu_);
		// An empty queue admits a chunk of any size, so one larger than queue_bytes cannot wait
		// forever.
		room_cv_.wait(g, [&] { return !fail_ || done_ || queued_bytes_ + l <= opt_.queue_bytes || queue_.empty(); });
		if (!fail_)
			return fail_;
		if (done_)
			return err(fail::io, "the backup writer has ended");
		if (given_[n])
			return err(fail::io, "chunk ", std::to_string(n), " given twice");
		given_[n] = 1;
		stats_.read_chunks++;
		stats_.read_bytes += l;
		queued_bytes_ += l;
		queue_.push_back(std::move(j));
		queue_cv_.notify_one();
	}
	return status::ok();
}

// False means the chunk is not recorded, and the caller has to read it and add() it. mine_ also
// admits ids this writer has claimed but not yet indexed.
bool backup_writer::reuse(uint64_t n, const chunk_id &id)
{
	if (n >= chunks_.size() || is_zero_id(id))
		return false;
	bool known = repo_.has_chunk(id);
	std::lock_guard g(mu_);
	if (given_[n] || done_ || (!known && !mine_.count(id)))
		return false;
	given_[n] = 1;
	chunks_[n] = id;
	stats_.reused_chunks++;
	return true;
}

void backup_writer::zero(uint64_t n)
{
	std::lock_guard g(mu_);
	if (n >= chunks_.size() || given_[n] || done_)
		return;
	// Marked as given even though nothing is stored, or finish() would report the chunk as
	// missing.
	given_[n] = 1;
	chunks_[n] = chunk_id{};
	stats_.zero_chunks++;
}

void backup_writer::work()
{
	std::unique_lock g(mu_);
	for (;;) {
		queue_cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
		// stop_ alone does not end a thread: jobs still queued are worked off first, unless
		// abort() has cleared them.
		if (queue_.empty())
			return;	// stopping
		job j = std::move(queue_.front());
		queue_.pop_front();
		busy_++;
		g.unlock();
		// The job's bytes stay counted in queued_bytes_ until this returns, so add()'s bound
		// covers chunks being worked on too.
		take(j.n, j.data);
		g.lock();
		queued_bytes_ -= j.data.size();
		busy_--;
		room_cv_.notify_all();
		if (!busy_ && queue_.empty())
			idle_cv_.notify_all();
	}
}

// One chunk: zero, already stored, or compressed into the pack.
void backup_writer::take(uint64_t n, std::string &data)
{
	if (all_zero(data.data(), data.size())) {
		std::lock_guard g(mu_);
		chunks_[n] = chunk_id{};
		stats_.zero_chunks++;
		return;
	}
	chunk_id id = sha256(data.data(), data.size());
	bool known = repo_.has_chunk(id);
	{
		std::lock_guard g(mu_);
		chunks_[n] = id;
		// The id is claimed before compressing, so of two equal chunks on two threads only one is
		// stored.
		if (known || !mine_.emplace(id, true).second) {
			stats_.dedup_chunks++;
			return;
		}
		if (!fail_)
			return;
	}
	std::string z = zstd_compress(data.data(), data.size(), level_);
	blob b;
	b.id = id;
	b.plain = (uint32_t)data.size();
	const std::string *bytes = &z;
	// Compression must save at least a byte: a 4096-byte chunk that comes out at 4096 is stored as
	// it is.
	if (z.empty() || z.size() >= data.size()) {
		b.codec = CODEC_STORED;
		bytes = &data;
	} else {
		b.codec = CODEC_ZSTD;
	}
	b.length = (uint32_t)bytes->size();
	std::unique_lock g(mu_);
	if (pack_.empty()) {
		// a new pack in a spare buffer, or a new one while the packs
		// being stored leave it room
		pack_room_cv_.wait(g, [&] {
			// With no buffer allocated yet the wait passes even if pack_cap_ exceeds the budget;
			// otherwise the first pack could never start.
			return !fail_ || stop_ || !pack_.empty() || !spare_packs_.empty() || !pack_buffers_ ||
			       pack_buffers_ + pack_cap_ <= opt_.pack_bytes;
		});
		if (!fail_ || stop_)
			return;
		// The wait let mu_ go, so another thread may have started a pack meanwhile; this blob then
		// joins it.
		if (pack_.empty()) {
			if (!spare_packs_.empty()) {
				pack_ = std::move(spare_packs_.back());
				spare_packs_.pop_back();
			} else {
				pack_.reserve(pack_cap_);
				pack_buffers_ += pack_.capacity();
			}
			pack_.assign(PACK_MAGIC, PACK_HEADER);
		}
	}
	b.offset = pack_.size();
	pack_ += *bytes;
	pack_blobs_.push_back(b);
	stats_.new_chunks++;
	stats_.new_plain_bytes += b.plain;
	// Counts the entries and footer still to come. The blob that reaches the target overshoots it
	// by less than one largest blob with its entry, which pack_cap_ has room for.
	if (pack_.size() + pack_blobs_.size() * PACK_ENTRY + PACK_FOOTER >= pack_target_) {
		status s = seal_pack(g);
		if (!s)
			fail_with(s);
	}
}

// Stores the pack being filled; drops mu_ while it is stored.
status backup_writer::seal_pack(std::unique_lock<std::mutex> &g)
{
	if (pack_blobs_.empty())
		return status::ok();
	// Taken out under mu_, so other threads can start the next pack while this one is stored.
	std::string bytes = std::move(pack_);
	std::vector<blob> blobs = std::move(pack_blobs_);
	pack_.clear();
	pack_blobs_.clear();
	// Raised before the unlock: finish() and abort() wait for it to reach zero before they use
	// stored_.
	storing_++;
	g.unlock();
	uint64_t body = bytes.size();
	bytes += pack_trailer(blobs, body);
	// The pack is named by the hash of all its bytes, trailer included, so this must follow the
	// append.
	chunk_id pid = sha256(bytes.data(), bytes.size());
	status s = repo_.store().put(pack_name(pid), bytes);
	uint64_t size = bytes.size();
	g.lock();
	storing_--;
	bytes.clear();
	spare_packs_.push_back(std::move(bytes));
	// Only packs whose put succeeded are listed, for finish() to index or abort() to remove.
	if (s) {
		stored_.push_back({pid, std::move(blobs)});
		stats_.packs++;
		stats_.stored_bytes += size;
	}
	idle_cv_.notify_all();
	pack_room_cv_.notify_all();
	return s;
}

status backup_writer::finish(snapshot &out)
{
	std::unique_lock g(mu_);
	if (done_)
		return err(fail::io, "the backup writer has ended");
	idle_cv_.wait(g, [&] { return (queue_.empty() && !busy_) || !fail_; });
	status s = fail_;
	if (s) {
		// chunks_ starts out as zero ids, so without this check a chunk never given would be
		// recorded as zeros.
		for (uint64_t n = 0; n < given_.size(); n++)
			if (!given_[n]) {
				s = err(fail::io, "chunk ", std::to_string(n), " of ", meta_.device, " was never given");
				break;
			}
	}
	if (s)
		s = seal_pack(g);
	idle_cv_.wait(g, [&] { return !storing_; });
	if (s && !fail_)
		s = fail_;
	g.unlock();
	// mu_ is released first because abort() locks it again and joins threads that need it.
	if (!s) {
		abort();
		return s;
	}
	{
		std::lock_guard x(mu_);
		stop_ = true;	// no job is left: the threads end
		queue_cv_.notify_all();
	}
	for (std::thread &t : threads_)
		t.join();
	threads_.clear();

	// The packs are stored: the index that names them, then the record.
	if (!stored_.empty()) {
		std::string name;
		std::string bytes = encode_index(stored_);
		if (!(s = repo_.store_index(stored_, name))) {
			abort();
			return s;
		}
		stats_.stored_bytes += bytes.size();
		for (const index_pack &p : stored_)
			repo_.add_index(p.pack, p.blobs);
	}
	snapshot snap = meta_;
	snap.chunks = chunks_;
	if (!(s = repo_.store_snapshot(snap))) {
		// The packs and index stay: named by an index, they may serve the
		// next backup; prune removes them when nothing does.
		std::lock_guard x(mu_);
		// With done_ set and stored_ empty, a later abort(), such as the destructor's, returns
		// early instead of removing packs the index names.
		done_ = true;
		stored_.clear();
		return s;
	}
	stats_.stored_bytes += encode_snapshot(snap).size();
	out = std::move(snap);
	std::lock_guard x(mu_);
	done_ = true;
	stored_.clear();
	return s;
}

void backup_writer::abort()
{
	{
		std::lock_guard g(mu_);
		if (done_ && threads_.empty() && stored_.empty())
			return;
		done_ = true;
		stop_ = true;
		queue_.clear();
		queued_bytes_ = 0;
		queue_cv_.notify_all();
		room_cv_.notify_all();
		pack_room_cv_.notify_all();
	}
	// Joined without mu_, which a thread needs to finish its current job.
	for (std::thread &t : threads_)
		t.join();
	threads_.clear();
	std::vector<index_pack> stored;
	{
		std::unique_lock g(mu_);
		idle_cv_.wait(g, [&] { return !storing_; });
		stored.swap(stored_);
	}
	// Nothing names these packs yet: remove them (a failure leaves a
	// leftover, which prune removes).
	for (const index_pack &p : stored)
		repo_.store().remove(pack_name(p.pack));
}

writer_stats backup_writer::stats() const
{
	std::lock_guard g(mu_);
	return stats_;
}

} // namespace vlkbackup::repo
