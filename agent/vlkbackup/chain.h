#pragma once
// A backup chain on disk: one directory holding full images (sparse),
// incrementals (the changed chunks and their map) and the manifest that
// names them with their moments and a checksum of every chunk.
//
//   manifest.json        the chain (written whole, then renamed into place)
//   manifest.sum         SHA-256 of manifest.json, in sha256sum's format
//   NNNN-full.img        a whole device image, holes for zero chunks
//   NNNN-incr.chunks     the changed chunks, in map order
//   NNNN-incr.map        their chunk numbers, little-endian 64-bit each

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vlkbackup {

constexpr uint64_t CHUNK = 65536;
constexpr const char *FORMAT = "vlkbackup-chain-1";

// SHA-256 of data, as 64 hex digits.
std::string sha256_hex(const void *data, size_t len);

struct backup_entry {
	unsigned index = 0;
	std::string kind;		// "full" or "incremental"
	std::string file;		// image or chunks file, in the directory
	std::string map;		// incremental: its map file
	std::string map_sha256;
	uint64_t moment = 0;		// snapshot time, wall seconds (the driver's)
	std::string taken;		// when the backup ran, UTC, ISO 8601
	int session = 0;		// vlk<N> it was read from
	uint64_t chunks = 0;		// chunks stored
	std::vector<uint64_t> map_chunks; // incremental: chunk numbers (read from map)
	std::vector<std::string> checksums; // per stored chunk
	std::string note;		// why it is what it is (a fallback)
};

struct chain {
	std::string dir;
	std::string id;			// chain identity, also names its change book
	unsigned major = 0, minor = 0;
	std::string source;		// the origin as given
	uint64_t bytes = 0;		// device size
	std::vector<backup_entry> backups;

	uint64_t device_chunks() const { return (bytes + CHUNK - 1) / CHUNK; }
};

// True when dir holds a manifest.
bool chain_exists(const std::string &dir);
// Reads and checks the manifest (its checksum, its shape) and the maps.
// 0, or -1 with err.
int chain_load(const std::string &dir, chain &c, std::string &err);
// Writes the manifest and its checksum, each through a renamed temporary.
int chain_save(const chain &c, std::string &err);
// The checksum of every chunk of the device as it was at backup `at`.
std::vector<std::string> chain_checksums_at(const chain &c, size_t at);
// A new chain identity.
std::string new_chain_id();

struct verify_result {
	unsigned backups = 0;
	uint64_t chunks = 0;		// chunks checked
	std::vector<std::string> problems; // first ones, readable
	uint64_t problem_count = 0;
};
// Checks every file of the chain against the manifest: 0 when sound.
int chain_verify(const std::string &dir, verify_result &res, std::string &err);

struct restore_result {
	unsigned at = 0;
	uint64_t chunks = 0, bytes = 0;
	uint64_t from_full = 0, from_incremental = 0;
};
// Rebuilds the device as it was at backup `at` (-1: the last) into `to`,
// checking every chunk on the way. A new file is made sparse; an existing
// one is written over only with force. progress(done, total) after chunks;
// its false ends the restore as interrupted.
int chain_restore(const std::string &dir, long at, const std::string &to, bool force, restore_result &res,
		  std::string &err, const std::function<bool(uint64_t, uint64_t)> &progress = {});

// Writes a whole file through a temporary in the same directory.
int write_file_atomic(const std::string &path, const std::string &data, std::string &err);

std::string errno_text(int e);
std::string now_iso();

} // namespace vlkbackup
