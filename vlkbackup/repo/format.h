#pragma once
// The repository's objects as bytes (docs/repository.md has the layout):
// chunk ids, the pack trailer, index objects, snapshot records, the config.
// Pure functions: nothing here touches storage.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vlkbackup::repo {

constexpr uint32_t FORMAT_VERSION = 1;
constexpr uint32_t DEFAULT_CHUNK_SIZE = 65536;
constexpr uint64_t DEFAULT_PACK_SIZE = 16ull << 20;
constexpr int DEFAULT_LEVEL = 3;

// SHA-256 of a chunk's plain contents. All zero bytes marks a zero chunk in
// a snapshot record (no chunk hashes to it).
using chunk_id = std::array<uint8_t, 32>;

chunk_id sha256(const void *data, size_t len);
std::string hex(const chunk_id &id);
// 64 hex digits, lower case; false for anything else.
bool parse_id(const std::string &hex, chunk_id &out);
inline bool is_zero_id(const chunk_id &id)
{
	for (uint8_t b : id)
		if (b)
			return false;
	return true;
}
bool all_zero(const void *data, size_t len);

struct chunk_id_hash {
	size_t operator()(const chunk_id &id) const
	{
		size_t h;
		__builtin_memcpy(&h, id.data(), sizeof(h));
		return h;
	}
};

// zstd. compress() at level; decompress() of a frame whose plain size is
// known, false when the bytes are not that frame.
std::string zstd_compress(const void *data, size_t len, int level);
bool zstd_decompress(const void *data, size_t len, size_t plain_len, std::string &out);

// How a chunk is kept in its pack.
enum codec : uint8_t { CODEC_STORED = 0, CODEC_ZSTD = 1 };

// Where a chunk is: its pack (the pack's id), the bytes of its blob there.
struct blob {
	chunk_id id{};
	uint64_t offset = 0;
	uint32_t length = 0;	// bytes in the pack
	uint32_t plain = 0;	// bytes once decoded
	uint8_t codec = CODEC_ZSTD;
};

// Pack files: "VLKPACK1", the blobs, their table, its place and "VLKPEND1".
constexpr char PACK_MAGIC[9] = "VLKPACK1";
constexpr char PACK_END[9] = "VLKPEND1";
constexpr size_t PACK_HEADER = 8;
constexpr size_t PACK_FOOTER = 4 + 8 + 8;	// count, table offset, end magic
constexpr size_t PACK_ENTRY = 32 + 8 + 4 + 4 + 1;
// The table and footer that end a pack whose blobs take [8, body_end).
std::string pack_trailer(const std::vector<blob> &blobs, uint64_t body_end);
// Reads the footer (the last PACK_FOOTER bytes): the table's offset and count.
bool parse_pack_footer(const std::string &footer, uint64_t pack_size, uint64_t &table_off, uint32_t &count,
		       std::string &why);
// Reads the table (from table_off to the footer).
bool parse_pack_table(const std::string &table, uint32_t count, uint64_t table_off, std::vector<blob> &out,
		      std::string &why);
// Object name of a pack: "data/<2 hex>/<64 hex>".
std::string pack_name(const chunk_id &pack);
bool pack_from_name(const std::string &name, chunk_id &pack);

// Index objects: "VLKINDX1", then per pack its id and its blobs.
struct index_pack {
	chunk_id pack{};
	std::vector<blob> blobs;
};
std::string encode_index(const std::vector<index_pack> &packs);
bool decode_index(const std::string &bytes, std::vector<index_pack> &out, std::string &why);

// One backup of one device.
struct snapshot {
	std::string id;			// 64 hex: its object name's, once stored
	std::string device;		// as the user named it ("sda1")
	unsigned major = 0, minor = 0;
	uint64_t size = 0;		// bytes
	int64_t moment = 0;		// the snapshot moment, wall seconds
	int64_t taken = 0;		// when the backup ran, wall seconds
	std::string host;
	bool tracking_complete = false;	// read only the changed chunks
	std::vector<std::string> notes;	// incidents, e.g. why the whole device was read
	std::string parent;		// the snapshot its unchanged chunks came from
	std::map<std::string, std::string> tags; // the commands' own
	uint32_t chunk_size = DEFAULT_CHUNK_SIZE;
	std::vector<chunk_id> chunks;	// every chunk; zero id: a zero chunk

	uint64_t chunk_count() const { return (size + chunk_size - 1) / chunk_size; }
	// Bytes of chunk n (the last may be short).
	uint32_t chunk_len(uint64_t n) const
	{
		uint64_t end = std::min<uint64_t>(size, (n + 1) * chunk_size);
		return (uint32_t)(end - n * chunk_size);
	}
	std::string short_id() const { return id.substr(0, 8); }
};
std::string encode_snapshot(const snapshot &s);
// The header alone is enough for listing; with_chunks reads the table too.
bool decode_snapshot(const std::string &bytes, snapshot &out, std::string &why, bool with_chunks = true);

// The config record (JSON text).
struct config {
	uint32_t version = FORMAT_VERSION;
	uint32_t chunk_size = DEFAULT_CHUNK_SIZE;
	std::string compression = "zstd";
	int level = DEFAULT_LEVEL;
	uint64_t pack_size = DEFAULT_PACK_SIZE;
	std::string id;			// 64 hex, random at init
	int64_t created = 0;
};
std::string encode_config(const config &c);
bool decode_config(const std::string &bytes, config &out, std::string &why);

// Little-endian integers.
void put_u32(std::string &s, uint32_t v);
void put_u64(std::string &s, uint64_t v);
uint32_t get_u32(const char *p);
uint64_t get_u64(const char *p);

// UTC ISO 8601 of wall seconds: "2027-01-04T12:00:00Z".
std::string iso_time(int64_t t);
// Random 64 hex digits.
std::string random_hex();

} // namespace vlkbackup::repo
