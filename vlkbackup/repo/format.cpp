// The repository's objects as bytes; docs/repository.md is the reference.
#include "vlkbackup/repo/format.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <ctime>

#include <nlohmann/json.hpp>

namespace vlkbackup::repo {

using json = nlohmann::json;

chunk_id sha256(const void *data, size_t len)
{
	chunk_id id{};
	unsigned int n = 0;
	EVP_Digest(data, len, id.data(), &n, EVP_sha256(), nullptr);
	return id;
}

// High four bits first, so byte 0xa3 becomes "a3"; parse_id() reverses it.
std::string hex(const chunk_id &id)
{
	static const char digits[] = "0123456789abcdef";
	std::string s(64, '0');
	for (size_t i = 0; i < 32; i++) {
		s[2 * i] = digits[id[i] >> 4];
		s[2 * i + 1] = digits[id[i] & 15];
	}
	return s;
}

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Refuses upper case, so an id has exactly one spelling and object names can be compared as text.
// On false, out may already hold some of the bytes.
bool parse_id(const std::string &h, chunk_id &out)
{
	if (h.size() != 64)
		return false;
	for (size_t i = 0; i < 32; i++) {
		int a = hexval(h[2 * i]), b = hexval(h[2 * i + 1]);
		if (a < 0 || b < 0)
			return false;
		out[i] = (uint8_t)(a << 4 | b);
	}
	return true;
}

// Compares whole 4096-byte blocks against a static zero block, then the rest: 10000 bytes are two
// blocks and 1808 bytes. A length of 0 counts as all zero.
bool all_zero(const void *data, size_t len)
{
	const unsigned char *p = (const unsigned char *)data;
	static const unsigned char zeros[4096] = {};
	while (len >= sizeof(zeros)) {
		if (memcmp(p, zeros, sizeof(zeros)))
			return false;
		p += sizeof(zeros);
		len -= sizeof(zeros);
	}
	return !len || !memcmp(p, zeros, len);
}

// Returns an empty string on failure; a real frame is never empty, even for empty input, so
// callers can tell the two apart.
std::string zstd_compress(const void *data, size_t len, int level)
{
	// one context a thread: a new one for every chunk costs its tables'
	// allocation and first touch each time
	struct cctx_free {
		void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
	};
	static thread_local std::unique_ptr<ZSTD_CCtx, cctx_free> cctx(ZSTD_createCCtx());
	if (!cctx)
		return {};
	// Sized for the worst case, incompressible data, then trimmed to what was written.
	std::string out(ZSTD_compressBound(len), '\0');
	size_t n = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), data, len, level);
	if (ZSTD_isError(n))
		return {};
	out.resize(n);
	return out;
}

bool zstd_decompress(const void *data, size_t len, size_t plain_len, std::string &out)
{
	// The size the frame declares is checked before anything is allocated for it. A frame without
	// a declared size, or bytes that are no frame, give huge marker values here that do not match
	// plain_len.
	unsigned long long size = ZSTD_getFrameContentSize(data, len);
	if (size != plain_len)
		return false;
	out.resize(plain_len);
	size_t n = ZSTD_decompress(out.data(), plain_len, data, len);
	return !ZSTD_isError(n) && n == plain_len;
}

// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::string &s, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		s.push_back((char)(v >> (8 * i)));
}

void put_u64(std::string &s, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		s.push_back((char)(v >> (8 * i)));
}

uint32_t get_u32(const char *p)
{
	uint32_t v = 0;
	// Starts at the highest byte and shifts down to p[0]. The cast matters: a plain char of 0x80
	// may be negative and would set all the upper bits. The caller must have checked that four
	// bytes are there.
	for (int i = 3; i >= 0; i--)
		v = v << 8 | (unsigned char)p[i];
	return v;
}

uint64_t get_u64(const char *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | (unsigned char)p[i];
	return v;
}

// Writes one table entry of PACK_ENTRY (49) bytes: id at 0, offset at 32, length at 40, plain at
// 44, codec at 48. Packs and index objects share it, so a change here must be matched in
// get_blob() and PACK_ENTRY, and it changes both formats.
static void put_blob(std::string &s, const blob &b)
{
	s.append((const char *)b.id.data(), 32);
	put_u64(s, b.offset);
	put_u32(s, b.length);
	put_u32(s, b.plain);
	s.push_back((char)b.codec);
}

static blob get_blob(const char *p)
{
	blob b;
	memcpy(b.id.data(), p, 32);
	b.offset = get_u64(p + 32);
	b.length = get_u32(p + 40);
	b.plain = get_u32(p + 44);
	b.codec = (uint8_t)p[48];
	return b;
}

// Checks an entry by itself, without reading the chunk: a known codec, a place after the pack's
// header and not past body_end, and contents that are not empty. A stored chunk is kept as it is,
// so its two lengths must agree. why names the chunk for the user.
static bool blob_sane(const blob &b, uint64_t body_end, std::string &why)
{
	if (b.codec != CODEC_STORED && b.codec != CODEC_ZSTD) {
		why = "unknown codec " + std::to_string(b.codec) + " of chunk " + hex(b.id);
		return false;
	}
	if (b.offset < PACK_HEADER || b.offset + b.length > body_end || !b.plain) {
		why = "chunk " + hex(b.id) + " lies outside its pack's data";
		return false;
	}
	if (b.codec == CODEC_STORED && b.length != b.plain) {
		why = "stored chunk " + hex(b.id) + " has two lengths";
		return false;
	}
	return true;
}

// body_end is also where the table begins, as the table directly follows the last blob. Two blobs
// give 2 * 49 + 20 = 118 bytes.
std::string pack_trailer(const std::vector<blob> &blobs, uint64_t body_end)
{
	std::string s;
	s.reserve(blobs.size() * PACK_ENTRY + PACK_FOOTER);
	for (const blob &b : blobs)
		put_blob(s, b);
	put_u32(s, (uint32_t)blobs.size());
	put_u64(s, body_end);
	s.append(PACK_END, 8);
	return s;
}

bool parse_pack_footer(const std::string &f, uint64_t pack_size, uint64_t &table_off, uint32_t &count,
		       std::string &why)
{
	if (f.size() != PACK_FOOTER || memcmp(f.data() + 12, PACK_END, 8)) {
		why = "no pack footer";
		return false;
	}
	count = get_u32(f.data());
	table_off = get_u64(f.data() + 4);
	// Header, table and footer must account for the pack's size exactly, which catches a pack cut
	// short or grown. With count 2 and table_off 1000 the pack must have 1000 + 98 + 20 = 1118
	// bytes.
	if (table_off < PACK_HEADER || table_off + (uint64_t)count * PACK_ENTRY + PACK_FOOTER != pack_size) {
		why = "pack footer does not fit the pack's size";
		return false;
	}
	return true;
}

// Takes count and table_off as parse_pack_footer() returned them. The blobs must end by table_off,
// since the table starts there. On false, out holds the entries read so far, the bad one included.
bool parse_pack_table(const std::string &t, uint32_t count, uint64_t table_off, std::vector<blob> &out,
		      std::string &why)
{
	if (t.size() != (uint64_t)count * PACK_ENTRY) {
		why = "pack table cut short";
		return false;
	}
	out.clear();
	out.reserve(count);
	for (uint32_t i = 0; i < count; i++) {
		out.push_back(get_blob(t.data() + (size_t)i * PACK_ENTRY));
		if (!blob_sane(out.back(), table_off, why))
			return false;
	}
	return true;
}

std::string pack_name(const chunk_id &pack)
{
	std::string h = hex(pack);
	return "data/" + h.substr(0, 2) + "/" + h;
}

bool pack_from_name(const std::string &name, chunk_id &pack)
{
	if (name.size() != 5 + 3 + 64 || name.compare(0, 5, "data/") || name[7] != '/')
		return false;
	// The id starts at position 8, and the folder's two digits must repeat its first two;
	// otherwise one pack could be reached under several names. pack may be written even when the
	// result is false.
	return parse_id(name.substr(8), pack) && name.compare(5, 2, name, 8, 2) == 0;
}

static constexpr char INDEX_MAGIC[9] = "VLKINDX1";

// After the magic and the pack count, each pack takes 36 bytes (id and blob count) plus 49 for
// each blob.
std::string encode_index(const std::vector<index_pack> &packs)
{
	std::string s(INDEX_MAGIC, 8);
	put_u32(s, (uint32_t)packs.size());
	for (const index_pack &p : packs) {
		s.append((const char *)p.pack.data(), 32);
		put_u32(s, (uint32_t)p.blobs.size());
		for (const blob &b : p.blobs)
			put_blob(s, b);
	}
	return s;
}

// Walks the object with at, which never passes the end of bytes, so the subtractions from its size
// cannot wrap. The whole object must be used up; on false, out may hold the packs read before the
// error.
bool decode_index(const std::string &bytes, std::vector<index_pack> &out, std::string &why)
{
	out.clear();
	if (bytes.size() < 12 || memcmp(bytes.data(), INDEX_MAGIC, 8)) {
		why = "not an index object";
		return false;
	}
	uint32_t npacks = get_u32(bytes.data() + 8);
	size_t at = 12;
	for (uint32_t i = 0; i < npacks; i++) {
		if (bytes.size() - at < 36) {
			why = "index cut short";
			return false;
		}
		index_pack p;
		memcpy(p.pack.data(), bytes.data() + at, 32);
		uint32_t n = get_u32(bytes.data() + at + 32);
		at += 36;
		// Dividing what is left avoids an overflow in n * PACK_ENTRY, and checking before the
		// reserve keeps a damaged count from asking for a huge allocation.
		if ((bytes.size() - at) / PACK_ENTRY < n) {
			why = "index cut short";
			return false;
		}
		p.blobs.reserve(n);
		for (uint32_t j = 0; j < n; j++, at += PACK_ENTRY) {
			p.blobs.push_back(get_blob(bytes.data() + at));
			// An index does not record where a pack's data ends, so the upper bound is set far
			// beyond real packs; the other checks apply in full.
			if (!blob_sane(p.blobs.back(), UINT64_MAX / 2, why))
				return false;
		}
		out.push_back(std::move(p));
	}
	if (at != bytes.size()) {
		why = "index has bytes past its end";
		return false;
	}
	return true;
}

static constexpr char SNAP_MAGIC[9] = "VLKSNAP1";

// Layout: magic, header length (4 bytes), JSON header, table length (8 bytes), compressed table of
// 32-byte ids. The JSON stays uncompressed, so a listing can read it without unpacking the table.
// s.id is not written, and decode_snapshot() leaves it to the caller.
std::string encode_snapshot(const snapshot &s)
{
	json h = {{"device", s.device},	      {"major", s.major},   {"minor", s.minor},
		  {"size", s.size},	      {"chunk_size", s.chunk_size}, {"moment", s.moment},
		  {"taken", s.taken},	      {"host", s.host},	    {"tracking_complete", s.tracking_complete},
		  {"notes", s.notes},	      {"parent", s.parent}, {"tags", s.tags},
		  {"chunks", s.chunks.size()}};
	std::string head = h.dump();
	std::string table;
	table.reserve(s.chunks.size() * 32);
	for (const chunk_id &c : s.chunks)
		table.append((const char *)c.data(), 32);
	std::string z = zstd_compress(table.data(), table.size(), 3);
	std::string out(SNAP_MAGIC, 8);
	put_u32(out, (uint32_t)head.size());
	out += head;
	put_u64(out, z.size());
	out += z;
	return out;
}

bool decode_snapshot(const std::string &bytes, snapshot &s, std::string &why, bool with_chunks)
{
	if (bytes.size() < 12 || memcmp(bytes.data(), SNAP_MAGIC, 8)) {
		why = "not a snapshot record";
		return false;
	}
	uint32_t hl = get_u32(bytes.data() + 8);
	// The 8 bytes are the table's length field after the header. Widening hl to 64 bits first
	// keeps the sum from wrapping.
	if (bytes.size() - 12 < (uint64_t)hl + 8) {
		why = "snapshot record cut short";
		return false;
	}
	uint64_t count = 0;
	try {
		json h = json::parse(bytes.substr(12, hl));
		s.device = h.at("device").get<std::string>();
		s.major = h.at("major").get<unsigned>();
		s.minor = h.at("minor").get<unsigned>();
		s.size = h.at("size").get<uint64_t>();
		s.chunk_size = h.at("chunk_size").get<uint32_t>();
		s.moment = h.at("moment").get<int64_t>();
		s.taken = h.at("taken").get<int64_t>();
		s.host = h.at("host").get<std::string>();
		s.tracking_complete = h.at("tracking_complete").get<bool>();
		s.notes = h.at("notes").get<std::vector<std::string>>();
		s.parent = h.at("parent").get<std::string>();
		s.tags = h.at("tags").get<std::map<std::string, std::string>>();
		count = h.at("chunks").get<uint64_t>();
	} catch (const std::exception &e) {
		why = std::string("snapshot record's header: ") + e.what();
		return false;
	}
	// chunk_count() divides by chunk_size, so zero must be ruled out first. A device of 100000
	// bytes in chunks of 65536 needs 2 ids, the last for a short chunk.
	if (!s.chunk_size || count != s.chunk_count()) {
		why = "snapshot record's chunk count does not fit its size";
		return false;
	}
	size_t at = 12 + hl;
	uint64_t zl = get_u64(bytes.data() + at);
	at += 8;
	// Equality refuses both a table cut short and bytes left over after it.
	if (zl != bytes.size() - at) {
		why = "snapshot record's chunk table cut short";
		return false;
	}
	s.chunks.clear();
	// Without the table s.chunks is empty although the size implies chunks; the table's length was
	// checked, its contents were not.
	if (!with_chunks)
		return true;
	std::string table;
	if (!zstd_decompress(bytes.data() + at, zl, count * 32, table)) {
		why = "snapshot record's chunk table does not decode";
		return false;
	}
	s.chunks.resize(count);
	for (uint64_t i = 0; i < count; i++)
		memcpy(s.chunks[i].data(), table.data() + i * 32, 32);
	return true;
}

namespace {

// The config's checksum: the SHA-256 of its other members as compact JSON,
// members sorted by name, in lower-case hex.
std::string config_sum(const json &members)
{
	std::string text = members.dump();
	return hex(sha256(text.data(), text.size()));
}

} // namespace

std::string encode_config(const config &c)
{
	json j = {{"format", "vlkbackup-repository"}, {"version", c.version},	  {"chunk_size", c.chunk_size},
		  {"compression", c.compression},      {"level", c.level},	  {"pack_size", c.pack_size},
		  {"id", c.id},			       {"created", c.created}};
	// The sum is taken before the checksum member is added, so it covers the eight others;
	// decode_config() removes the member again to repeat the calculation. The indentation below
	// does not affect it, as config_sum() dumps the parsed members afresh.
	j["checksum"] = config_sum(j);
	return j.dump(1, '\t') + "\n";
}

bool decode_config(const std::string &bytes, config &c, std::string &why)
{
	try {
		json j = json::parse(bytes);
		if (j.at("format").get<std::string>() != "vlkbackup-repository") {
			why = "not a vlkbackup repository";
			return false;
		}
		// The version is looked at before the members and the checksum, so a repository of another
		// format is reported as such and not as damaged.
		c.version = j.at("version").get<uint32_t>();
		if (c.version != FORMAT_VERSION) {
			why = "repository format version " + std::to_string(c.version) + " (this vlkbackup reads " +
			      std::to_string(FORMAT_VERSION) + ")";
			return false;
		}
		std::string sum = j.at("checksum").get<std::string>();
		j.erase("checksum");
		if (j.size() != 8) {
			why = "config has members this vlkbackup does not know";
			return false;
		}
		if (sum != config_sum(j)) {
			why = "config does not match its checksum (damaged?)";
			return false;
		}
		c.chunk_size = j.at("chunk_size").get<uint32_t>();
		c.compression = j.at("compression").get<std::string>();
		c.level = j.at("level").get<int>();
		c.pack_size = j.at("pack_size").get<uint64_t>();
		c.id = j.at("id").get<std::string>();
		c.created = j.at("created").get<int64_t>();
	} catch (const std::exception &e) {
		why = std::string("config: ") + e.what();
		return false;
	}
	chunk_id id;
	// A matching checksum only shows that the text is unchanged; the values must still be usable.
	// Packs may be from one chunk (65536 bytes) to 4 GiB, levels from 1 to 22. The parsed id is
	// dropped, only its form matters.
	if (c.chunk_size != DEFAULT_CHUNK_SIZE || c.compression != "zstd" || c.level < 1 || c.level > 22 ||
	    c.pack_size < c.chunk_size || c.pack_size > (1ull << 32) || !parse_id(c.id, id)) {
		why = "config holds values this vlkbackup does not use";
		return false;
	}
	return true;
}

// Takes whole seconds since 1970 and ignores the local time zone: 0 gives "1970-01-01T00:00:00Z".
std::string iso_time(int64_t t)
{
	char buf[32];
	time_t tt = (time_t)t;
	struct tm tm;
	gmtime_r(&tt, &tm);
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
	return buf;
}

// Has the form parse_id() accepts, which decode_config() demands of a repository's id; take_lock()
// names its lock objects with it too.
std::string random_hex()
{
	chunk_id r{};
	RAND_bytes(r.data(), 32);
	return hex(r);
}

} // namespace vlkbackup::repo
