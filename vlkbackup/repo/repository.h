#pragma once
// vlkbackup's repository: chunks of 64 KiB named by the SHA-256 of their
// contents, compressed with zstd, stored once in pack files with an index,
// and one snapshot record per backup naming every chunk of its device.
// docs/repository.md has the layout byte for byte.
//
// Order of writes, which every promise rests on: a pack is stored (synced,
// renamed) before any index object names it, an index object before any
// snapshot record names its chunks, new packs and index before old ones are
// removed. A crash anywhere leaves at most objects nothing names.
//
// The caller takes the lock (lock.h) that fits the command first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vlkbackup/repo/format.h"
#include "vlkbackup/repo/storage.h"

namespace vlkbackup::repo {

struct init_options {
	int level = DEFAULT_LEVEL;		// zstd level, 1..22
	uint64_t pack_size = DEFAULT_PACK_SIZE;	// target bytes of a pack
};

// Makes a repository in st (st.create(), then the config). Refuses with
// fail::exists where a config is there already.
status init(storage &st, const init_options &opt = {});

// A chunk's place, as the index holds it.
struct location {
	uint32_t pack = 0;	// into repository::pack_ids()
	uint64_t offset = 0;
	uint32_t length = 0;
	uint32_t plain = 0;
	uint8_t codec = CODEC_ZSTD;
};

class repository {
public:
	// Reads and checks the config and loads the index. Errors: fail::not_found
	// or unreachable (no repository there: exit 10), format (not ours or
	// another version), io, denied.
	static std::unique_ptr<repository> open(std::unique_ptr<storage> st, status &s);
	// open_storage(spec) then open().
	static std::unique_ptr<repository> open(const std::string &spec, status &s);

	storage &store() { return *st_; }
	const config &cfg() const { return cfg_; }

	// The index in memory (every index object's entries); safe from any
	// thread. reload_index() reads the index objects again.
	status reload_index();
	bool has_chunk(const chunk_id &id) const;
	bool find_chunk(const chunk_id &id, location &loc, chunk_id &pack) const;
	size_t chunk_count() const;
	std::vector<std::string> index_names() const;

	// Snapshot records, newest moment first (ties by id). Headers only:
	// load_snapshot() reads one with its chunk list.
	status list_snapshots(std::vector<snapshot> &out);
	status load_snapshot(const std::string &id, snapshot &out);
	// A snapshot by its id or a unique prefix of it (at least 4 digits), or
	// "latest" (of device, which must then be given). fail::not_found when
	// none or several match.
	status find_snapshot(const std::string &ref, const std::string &device, snapshot &out);
	// The newest snapshot of device, with its chunks; fail::not_found when none.
	status latest_snapshot(const std::string &device, snapshot &out);
	// Removes snapshot records (forget); their chunks stay until prune.
	status remove_snapshot(const std::string &id);

	// Reads a chunk, decoded and checked against its id: fail::damaged
	// (the message names the chunk and its pack) when it does not match,
	// fail::not_found when the index lacks it.
	status read_chunk(const chunk_id &id, std::string &out);

	// Removes the temporaries of this host's dead processes from tmp/
	// (those a killed run left); what it removed goes to removed.
	status clean_tmp(std::vector<std::string> &removed);

	// For the writer and prune.
	void add_index(const chunk_id &pack, const std::vector<blob> &blobs);
	status store_index(const std::vector<index_pack> &packs, std::string &name);
	status store_snapshot(snapshot &s);

	~repository();

private:
	repository() = default;
	status load_index_locked();

	std::unique_ptr<storage> st_;
	config cfg_;
	mutable std::shared_mutex mu_;
	std::vector<chunk_id> packs_;
	std::unordered_map<chunk_id, uint32_t, chunk_id_hash> pack_no_;
	std::unordered_map<chunk_id, location, chunk_id_hash> index_;
	std::vector<std::string> index_names_;
};

// Decodes a blob read from its pack and checks it against id. why names
// what failed.
bool decode_blob(const std::string &bytes, const location &loc, const chunk_id &id, std::string &out,
		 std::string &why);

// The writer's memory is bounded by bytes whatever the machine: chunks
// waiting or being hashed and compressed, and packs in memory (the one being
// filled and those being stored). A pack is sealed before the repository's
// pack size when half the pack bound is less.
struct writer_options {
	unsigned threads = 0;		// hashing and compression; 0: one per CPU
	uint64_t queue_bytes = 0;	// chunk data in the writer; 0: 1 MiB per thread, 8 to 32 MiB
	uint64_t pack_bytes = 0;	// packs in memory; 0: 64 MiB
};

struct writer_stats {
	uint64_t chunks = 0;		// of the device
	uint64_t read_chunks = 0;	// given with data
	uint64_t zero_chunks = 0;
	uint64_t reused_chunks = 0;	// taken from a previous snapshot
	uint64_t new_chunks = 0;	// stored by this backup
	uint64_t dedup_chunks = 0;	// read, but already in the repository
	uint64_t read_bytes = 0;
	uint64_t new_plain_bytes = 0;
	uint64_t stored_bytes = 0;	// pack, index and snapshot bytes written
	uint64_t packs = 0;
};

// One backup of one device. meta holds everything of the snapshot record
// but its chunks (device, major:minor, size, moments, host, tracking,
// notes, parent, tags); chunk_size is the repository's. add(), reuse() and
// zero() may be called from any threads at once, each chunk once; packs are
// stored while the chunks come. finish() stores the last pack, the index
// and the snapshot record, in that order; abort() (or the destructor
// before finish) removes the packs it stored and names nothing.
class backup_writer {
public:
	backup_writer(repository &repo, const snapshot &meta, const writer_options &opt = {});
	~backup_writer();
	backup_writer(const backup_writer &) = delete;
	backup_writer &operator=(const backup_writer &) = delete;

	// The chunks first, first+1, ... of data (len bytes: whole chunks, the
	// device's last chunk short). Copies data; blocks while the queue is full.
	status add(uint64_t first, const void *data, size_t len);
	// Chunk n is the chunk id of a previous snapshot (unchanged since): no
	// read. False when the repository lacks that chunk (read it instead).
	bool reuse(uint64_t n, const chunk_id &id);
	// Chunk n holds zeros only, known without reading it.
	void zero(uint64_t n);
	// The first error of the writer's threads (a failed store), or ok.
	status failed() const;

	// Every chunk must have been given. Fills meta's id and chunks.
	status finish(snapshot &out);
	void abort();

	writer_stats stats() const;

private:
	struct job {
		uint64_t n;
		std::string data;
	};
	void work();
	void take(uint64_t n, std::string &data);
	status seal_pack(std::unique_lock<std::mutex> &g);
	void fail_with(const status &s);

	repository &repo_;
	snapshot meta_;
	writer_options opt_;
	int level_;
	uint64_t pack_target_;

	mutable std::mutex mu_;
	std::condition_variable queue_cv_, room_cv_, idle_cv_, pack_room_cv_;
	std::deque<job> queue_;
	uint64_t queued_bytes_ = 0;
	unsigned busy_ = 0;
	bool stop_ = false;
	std::vector<std::thread> threads_;

	std::vector<chunk_id> chunks_;
	std::vector<uint8_t> given_;
	std::unordered_map<chunk_id, bool, chunk_id_hash> mine_;	// stored or pending here
	std::string pack_;		// the pack being filled
	std::vector<blob> pack_blobs_;
	uint64_t pack_cap_;		// bytes a pack may take, its trailer included
	unsigned storing_ = 0;	// packs being stored
	// Pack buffers are kept for the next packs, not freed: the host heap
	// would keep a freed one in the arena of each thread that filled one.
	std::vector<std::string> spare_packs_;
	uint64_t pack_buffers_ = 0;	// bytes of all pack buffers
	std::vector<index_pack> stored_;	// packs stored, for the index
	status fail_;
	bool done_ = false;
	writer_stats stats_;
};

struct restore_options {
	// Target is a new file (or one of zeros): zero chunks are left as holes
	// and the size set at the end. Otherwise zeros are written.
	bool sparse = true;
	unsigned threads = 0;			// in flight; 0: 4
	uint32_t write_size = 1u << 20;	// bytes per write
	// (done_bytes, total_bytes) now and then; false stops the restore
	// (fail::interrupted).
	std::function<bool(uint64_t, uint64_t)> progress;
};

struct restore_stats {
	uint64_t chunks = 0, zero_chunks = 0, bytes = 0;
};

// Writes snapshot s (loaded with its chunks) to fd from offset 0. Every
// chunk is checked against its id first: one that fails (fail::damaged)
// ends the restore with a message naming the chunk's number and id, and is
// never written.
status restore(repository &repo, const snapshot &s, int fd, const restore_options &opt, restore_stats &out);

// Random access to snapshots, for mount: any offset and length, from any
// thread, with a bounded cache of decoded chunks.
class chunk_reader {
public:
	explicit chunk_reader(repository &repo, size_t cache_bytes = 64u << 20);
	// Reads len bytes at off of s into out (fewer only past s's end).
	// fail::damaged or not_found names the chunk's number and id.
	status read(const snapshot &s, uint64_t off, size_t len, char *out, size_t &got);

private:
	status chunk(const chunk_id &id, std::shared_ptr<const std::string> &out);
	repository &repo_;
	size_t cap_;
	std::mutex mu_;
	struct entry {
		std::shared_ptr<const std::string> data;
		uint64_t used;
	};
	std::unordered_map<chunk_id, entry, chunk_id_hash> cache_;
	size_t bytes_ = 0;
	uint64_t clock_ = 0;
};

// This host's name in snapshot records and locks: VLK_HOST when set (tests
// that stand for several machines), else gethostname().
std::string host_name();

} // namespace vlkbackup::repo
