// The backup chain's files: manifest, images, incrementals; verify and
// restore.

#include "agent/vlkbackup/chain.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vlkbackup {

using json = nlohmann::json;

// Keeps a backup chain in a directory and reads it back. Saving writes a JSON manifest and its
// SHA-256 through temporaries; loading checks the two against each other, then each entry and each
// incremental's map. Verify and restore both start from that load and index without further
// checks, because it has settled the counts, the order and the range of chunk numbers. The device
// is cut into chunks of CHUNK bytes; a full image stores all of them, an incremental only those
// its map lists, packed one after another. Failures come back as -1 with a readable err.
std::string errno_text(int e)
{
	return strerror(e);
}

std::string now_iso()
{
	char buf[32];
	time_t t = time(nullptr);
	struct tm tm;
	gmtime_r(&t, &tm);
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
	return buf;
}

std::string sha256_hex(const void *data, size_t len)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr);
	static const char hex[] = "0123456789abcdef";
	std::string s(2 * n, '0');
	// Two digits for each byte, high half first: 0xa7 becomes "a7".
	for (unsigned i = 0; i < n; i++) {
		s[2 * i] = hex[md[i] >> 4];
		s[2 * i + 1] = hex[md[i] & 15];
	}
	return s;
}

// Four 32-bit values from the system's random source, each padded to 8 digits, make 32 hex digits.
std::string new_chain_id()
{
	std::random_device rd;
	char buf[40];
	snprintf(buf, sizeof(buf), "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
	return buf;
}

namespace {

bool read_whole(const std::string &path, std::string &out, std::string &err)
{
	std::ifstream f(path, std::ios::binary);
	if (!f) {
		err = "cannot read " + path + ": " + errno_text(errno);
		return false;
	}
	std::ostringstream ss;
	ss << f.rdbuf();
	out = ss.str();
	return true;
}

std::string manifest_path(const std::string &dir)
{
	return dir + "/manifest.json";
}

std::string sum_path(const std::string &dir)
{
	return dir + "/manifest.sum";
}

// Length of device chunk c.
uint64_t chunk_len(const chain &c, uint64_t n)
{
	// n has to be below device_chunks(), or the unsigned subtraction wraps. Only the last chunk
	// can be short: a device of 150000 bytes has three, and chunk 2 starts at 131072 and is 18928
	// bytes long.
	uint64_t at = n * CHUNK;
	return c.bytes - at < CHUNK ? c.bytes - at : CHUNK;
}

bool all_zero(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// Reads exactly n bytes at pos; false with err otherwise.
bool read_at(int fd, void *buf, size_t n, uint64_t pos, const std::string &what, std::string &err)
{
	// pread may return less than asked, so the loop goes on from where it stopped. An interrupted
	// call is repeated; a return of 0 means the file ended before n bytes and counts as failure.
	size_t done = 0;
	while (done < n) {
		ssize_t r = pread(fd, (char *)buf + done, n - done, (off_t)(pos + done));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			err = "cannot read " + what + " at " + std::to_string(pos + done) + ": " +
			      (r < 0 ? errno_text(errno) : std::string("file ends early"));
			return false;
		}
		done += (size_t)r;
	}
	return true;
}

bool write_at(int fd, const void *buf, size_t n, uint64_t pos, const std::string &what, std::string &err)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = pwrite(fd, (const char *)buf + done, n - done, (off_t)(pos + done));
		if (r < 0 && errno == EINTR)
			continue;
		// A return of 0 is a failure too; otherwise the loop could spin without ever moving on.
		if (r <= 0) {
			err = "cannot write " + what + " at " + std::to_string(pos + done) + ": " +
			      (r < 0 ? errno_text(errno) : std::string("no progress"));
			return false;
		}
		done += (size_t)r;
	}
	return true;
}

// The stored chunk i of backup b: its device chunk number and length.
uint64_t stored_chunk(const chain &c, const backup_entry &b, uint64_t i)
{
	// A full image holds every chunk in device order, so place and number agree. For an
	// incremental, map_chunks must have been filled by load_map first.
	return b.kind == "full" ? i : b.map_chunks[i];
}

// Checks the map from the outside in: its checksum, then its size against the entry's chunk count,
// then each number. c.bytes must already be set, since the range check is made against the
// device's size.
int load_map(const std::string &dir, chain &c, backup_entry &b, std::string &err)
{
	std::string data;
	if (!read_whole(dir + "/" + b.map, data, err))
		return -1;
	if (sha256_hex(data.data(), data.size()) != b.map_sha256) {
		err = "backup " + std::to_string(b.index) + ": " + b.map + " does not match its checksum";
		return -1;
	}
	if (data.size() != b.chunks * 8) {
		err = "backup " + std::to_string(b.index) + ": " + b.map + " holds " + std::to_string(data.size()) +
		      " bytes for " + std::to_string(b.chunks) + " chunks";
		return -1;
	}
	b.map_chunks.resize(b.chunks);
	for (uint64_t i = 0; i < b.chunks; i++) {
		uint64_t v = 0;
		// Goes from the last byte to the first because the file is little-endian: bytes 02 01
		// followed by six zeros give 258.
		for (int k = 7; k >= 0; k--)
			v = (v << 8) | (unsigned char)data[i * 8 + (uint64_t)k];
		// Numbers must rise strictly and stay below the device's chunk count. That rules out
		// duplicates and lets later code use them as vector indexes directly.
		if (v >= c.device_chunks() || (i && v <= b.map_chunks[i - 1])) {
			err = "backup " + std::to_string(b.index) + ": " + b.map + " entry " + std::to_string(i) +
			      " is out of order or past the device";
			return -1;
		}
		b.map_chunks[i] = v;
	}
	return 0;
}

} // namespace

// Walks the backups from the oldest to `at`, each overwriting what it stores. If backup 0 and
// backup 2 both hold chunk 5, then at=1 gives the checksum from 0 and at=2 the one from 2. A chunk
// that none of them holds keeps an empty string.
std::vector<std::string> chain_checksums_at(const chain &c, size_t at)
{
	std::vector<std::string> ids(c.device_chunks());
	for (size_t k = 0; k <= at && k < c.backups.size(); k++) {
		const backup_entry &b = c.backups[k];
		for (uint64_t i = 0; i < b.chunks; i++)
			ids[stored_chunk(c, b, i)] = b.checksums[i];
	}
	return ids;
}

bool chain_exists(const std::string &dir)
{
	struct stat st;
	return stat(manifest_path(dir).c_str(), &st) == 0;
}

int chain_load(const std::string &dir, chain &c, std::string &err)
{
	c = chain();
	c.dir = dir;
	std::string text, sum;
	if (!read_whole(manifest_path(dir), text, err) || !read_whole(sum_path(dir), sum, err))
		return -1;
	std::string want = sha256_hex(text.data(), text.size()) + "  manifest.json\n";
	if (sum != want) {
		// A save cut short between its two renames left the new sum
		// beside the new manifest: finish it.
		std::string next, e;
		// The leftover sum is accepted only when it equals the digest of the manifest just read,
		// so a stale temporary cannot replace manifest.sum. In this case loading changes the
		// directory.
		if (!read_whole(sum_path(dir) + ".tmp", next, e) || next != want ||
		    rename((sum_path(dir) + ".tmp").c_str(), sum_path(dir).c_str()) != 0) {
			err = dir + "/manifest.json does not match manifest.sum";
			return -1;
		}
	}
	try {
		json m = json::parse(text);
		// at() throws when a key is missing and get() when the type is wrong; the catch below
		// turns both into -1. On failure c may be partly filled and is not to be used.
		if (m.at("format").get<std::string>() != FORMAT) {
			err = dir + "/manifest.json is not a vlkbackup chain (format " + m.at("format").dump() + ")";
			return -1;
		}
		c.id = m.at("chain").get<std::string>();
		const json &d = m.at("device");
		c.major = d.at("major").get<unsigned>();
		c.minor = d.at("minor").get<unsigned>();
		c.source = d.at("source").get<std::string>();
		c.bytes = d.at("bytes").get<uint64_t>();
		if (m.at("chunk_size").get<uint64_t>() != CHUNK) {
			err = dir + "/manifest.json has chunks of another size";
			return -1;
		}
		for (const json &j : m.at("backups")) {
			backup_entry b;
			b.index = j.at("index").get<unsigned>();
			b.kind = j.at("kind").get<std::string>();
			b.file = j.at("file").get<std::string>();
			b.moment = j.at("moment").get<uint64_t>();
			b.taken = j.at("taken").get<std::string>();
			b.session = j.at("session").get<int>();
			b.chunks = j.at("chunks").get<uint64_t>();
			b.checksums = j.at("checksums").get<std::vector<std::string>>();
			if (j.contains("note"))
				b.note = j.at("note").get<std::string>();
			// An entry's index must be its position in the list, and its checksums must match its
			// chunk count; a full one must cover the whole device. File names with a slash are
			// refused, so each path built from one stays directly in the chain's directory.
			if (b.index != c.backups.size() || (b.kind != "full" && b.kind != "incremental") ||
			    b.file.find('/') != std::string::npos || b.checksums.size() != b.chunks ||
			    (b.kind == "full" && b.chunks != c.device_chunks())) {
				err = dir + "/manifest.json: backup " + std::to_string(c.backups.size()) + " is malformed";
				return -1;
			}
			if (b.kind == "incremental") {
				b.map = j.at("map").get<std::string>();
				b.map_sha256 = j.at("map_sha256").get<std::string>();
				if (b.map.find('/') != std::string::npos) {
					err = dir + "/manifest.json: backup " + std::to_string(b.index) + " is malformed";
					return -1;
				}
				if (load_map(dir, c, b, err) != 0)
					return -1;
			}
			c.backups.push_back(std::move(b));
		}
	} catch (const std::exception &e) {
		err = dir + "/manifest.json cannot be read: " + e.what();
		return -1;
	}
	return 0;
}

namespace {

// The whole of data in path + ".tmp", on disk.
int write_temp(const std::string &path, const std::string &data, std::string &err)
{
	std::string tmp = path + ".tmp";
	// Backups hold everything the device held: for the owner only.
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0) {
		err = "cannot create " + tmp + ": " + errno_text(errno);
		return -1;
	}
	// The data is synced before any rename, so after a crash the final name does not point at
	// contents that never reached the disk.
	if (!write_at(fd, data.data(), data.size(), 0, tmp, err) || fsync(fd) != 0) {
		if (err.empty())
			err = "cannot write " + tmp + ": " + errno_text(errno);
		close(fd);
		unlink(tmp.c_str());
		return -1;
	}
	close(fd);
	return 0;
}

// Second half of a save: expects the temporary that write_temp left, and removes it when the
// rename fails.
int rename_temp(const std::string &path, std::string &err)
{
	std::string tmp = path + ".tmp";
	if (rename(tmp.c_str(), path.c_str()) != 0) {
		err = "cannot rename " + tmp + ": " + errno_text(errno);
		unlink(tmp.c_str());
		return -1;
	}
	// The rename itself on disk too.
	std::string dir = path.substr(0, path.rfind('/') + 1);
	// A path without a slash leaves dir empty, and the current directory is opened instead. A
	// failure to open or sync it is not reported, as the new file is already in place by then.
	int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		fsync(dfd);
		close(dfd);
	}
	return 0;
}

} // namespace

// The temporary lies beside the target, so the rename stays within one directory and replaces the
// old file in one step.
int write_file_atomic(const std::string &path, const std::string &data, std::string &err)
{
	if (write_temp(path, data, err) != 0)
		return -1;
	return rename_temp(path, err);
}

// map_chunks is not written to the manifest, only the map's name and checksum. The next load reads
// the numbers from the map file, so that file has to be in the directory as well.
int chain_save(const chain &c, std::string &err)
{
	json m;
	m["format"] = FORMAT;
	m["chain"] = c.id;
	m["device"] = {{"major", c.major}, {"minor", c.minor}, {"source", c.source}, {"bytes", c.bytes}};
	m["chunk_size"] = CHUNK;
	m["backups"] = json::array();
	for (const backup_entry &b : c.backups) {
		json j = {{"index", b.index},	{"kind", b.kind},     {"file", b.file},
			  {"moment", b.moment}, {"taken", b.taken},   {"session", b.session},
			  {"chunks", b.chunks}, {"checksums", b.checksums}};
		if (b.kind == "incremental") {
			j["map"] = b.map;
			j["map_sha256"] = b.map_sha256;
		}
		if (!b.note.empty())
			j["note"] = b.note;
		m["backups"].push_back(j);
	}
	std::string text = m.dump(1, '\t') + "\n";
	// Both written before either is renamed: a save cut short anywhere
	// leaves the old pair, or the new manifest with its sum beside it.
	std::string sum = sha256_hex(text.data(), text.size()) + "  manifest.json\n";
	if (write_temp(manifest_path(c.dir), text, err) != 0)
		return -1;
	if (write_temp(sum_path(c.dir), sum, err) != 0) {
		unlink((manifest_path(c.dir) + ".tmp").c_str());
		return -1;
	}
	// The manifest goes first because chain_load can finish that half-done state from the waiting
	// manifest.sum.tmp. With the sum renamed first, a cut would leave a new sum beside the old
	// manifest, which chain_load refuses.
	if (rename_temp(manifest_path(c.dir), err) != 0) {
		unlink((sum_path(c.dir) + ".tmp").c_str());
		return -1;
	}
	return rename_temp(sum_path(c.dir), err);
}

// Returns -1 when the chain cannot be loaded, 1 when problems were found and 0 when there were
// none. A damaged backup does not stop the run; the remaining ones are still checked.
int chain_verify(const std::string &dir, verify_result &res, std::string &err)
{
	res = verify_result();
	chain c;
	if (chain_load(dir, c, err) != 0)
		return -1;
	std::vector<unsigned char> buf(CHUNK);
	auto problem = [&](const std::string &p) {
		// Keeps the text of the first ten problems and goes on counting the rest.
		if (res.problems.size() < 10)
			res.problems.push_back(p);
		res.problem_count++;
	};
	for (const backup_entry &b : c.backups) {
		res.backups++;
		std::string path = dir + "/" + b.file;
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			problem("backup " + std::to_string(b.index) + ": cannot open " + b.file + ": " + errno_text(errno));
			continue;
		}
		// The size the file should have, summed from its chunks. On a device of 150000 bytes, an
		// incremental holding chunks 0 and 2 takes 65536 + 18928 = 84464 bytes.
		uint64_t want = 0;
		for (uint64_t i = 0; i < b.chunks; i++)
			want += chunk_len(c, stored_chunk(c, b, i));
		struct stat st;
		if (fstat(fd, &st) != 0 || (uint64_t)st.st_size != want)
			problem("backup " + std::to_string(b.index) + ": " + b.file + " holds " +
				std::to_string((uint64_t)st.st_size) + " bytes, the manifest " + std::to_string(want));
		uint64_t pos = 0;
		for (uint64_t i = 0; i < b.chunks; i++) {
			uint64_t n = stored_chunk(c, b, i);
			size_t len = (size_t)chunk_len(c, n);
			std::string rerr;
			if (!read_at(fd, buf.data(), len, pos, b.file, rerr)) {
				problem("backup " + std::to_string(b.index) + ": " + rerr);
				// Leaves this backup at the first failed read and moves on to the next one.
				break;
			}
			res.chunks++;
			if (sha256_hex(buf.data(), len) != b.checksums[i])
				problem("backup " + std::to_string(b.index) + ": chunk " + std::to_string(n) + " of " +
					b.file + " does not match its checksum");
			pos += len;
		}
		close(fd);
	}
	return res.problem_count ? 1 : 0;
}

// Works out first, for every device chunk, which backup supplies it, where it lies in that file
// and which checksum belongs to it. Only then is the target opened and filled in device order, so
// a wrong backup number or a missing full image is reported before the target is touched.
int chain_restore(const std::string &dir, long at, const std::string &to, bool force, restore_result &res,
		  std::string &err, const std::function<bool(uint64_t, uint64_t)> &progress)
{
	res = restore_result();
	chain c;
	if (chain_load(dir, c, err) != 0)
		return -1;
	if (c.backups.empty()) {
		err = dir + " holds no backup";
		return -1;
	}
	if (at < 0)
		at = (long)c.backups.size() - 1;
	if ((size_t)at >= c.backups.size()) {
		err = "no backup " + std::to_string(at) + " in " + dir + " (it holds 0 to " +
		      std::to_string(c.backups.size() - 1) + ")";
		return -1;
	}
	res.at = (unsigned)at;
	// Goes back to the newest full backup at or before `at`; anything older is not needed. With
	// full 0, incremental 1, full 2 and incremental 3, at=3 starts from 2 and at=1 from 0.
	long base = at;
	while (base >= 0 && c.backups[(size_t)base].kind != "full")
		base--;
	if (base < 0) {
		err = "no full backup at or before " + std::to_string(at) + " in " + dir;
		return -1;
	}

	// Where each chunk comes from: the newest backup up to `at` that has it.
	uint64_t total = c.device_chunks();
	// Every chunk starts out as coming from the full image at its own device offset; the
	// incrementals then take over the ones they hold.
	std::vector<uint32_t> from(total, (uint32_t)base);
	std::vector<uint64_t> pos(total);
	for (uint64_t n = 0; n < total; n++)
		pos[n] = n * CHUNK;
	for (long k = base + 1; k <= at; k++) {
		const backup_entry &b = c.backups[(size_t)k];
		uint64_t p = 0;
		for (uint64_t i = 0; i < b.chunks; i++) {
			uint64_t n = b.map_chunks[i];
			from[n] = (uint32_t)k;
			// Place in the packed file, not on the device: an incremental with chunks 1 and 4 has
			// them at 0 and 65536. A later backup overwrites the entry, so the newest one wins.
			pos[n] = p;
			p += chunk_len(c, n);
		}
	}
	// Which checksum a chunk has in its backup.
	std::vector<uint64_t> slot(total);
	for (uint64_t n = 0; n < total; n++)
		slot[n] = n;
	// Runs after `from` is final, so only the backup that really supplies a chunk sets its slot.
	// For chunks from the full image the slot stays the chunk number.
	for (long k = base + 1; k <= at; k++) {
		const backup_entry &b = c.backups[(size_t)k];
		for (uint64_t i = 0; i < b.chunks; i++)
			if (from[b.map_chunks[i]] == (uint32_t)k)
				slot[b.map_chunks[i]] = i;
	}

	struct stat st;
	bool exists = stat(to.c_str(), &st) == 0;
	if (exists && !force) {
		err = to + " exists (give --force to write over it)";
		return -1;
	}
	bool created = !exists;
	// O_EXCL makes the open fail if the file has appeared since the stat above. An existing target
	// is opened without truncation, as what may be done to it depends on its type, found out
	// below.
	int out = open(to.c_str(), O_WRONLY | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL), 0600);
	if (out < 0) {
		err = "cannot open " + to + ": " + errno_text(errno);
		return -1;
	}
	// Common way out once the target is open. It removes the target only if this call created it;
	// one that existed before stays, with whatever has been written so far.
	auto give_up = [&](const std::string &why) {
		err = why;
		close(out);
		if (created)
			unlink(to.c_str());
		return -1;
	};
	// Zero chunks may be skipped only in a file that was just cut to nothing and grown again,
	// since it reads as zeros. On any other target they must be written, or the old data would
	// remain there.
	bool sparse = false;
	if (fstat(out, &st) != 0)
		return give_up("cannot stat " + to + ": " + errno_text(errno));
	char devno[32];
	if (S_ISREG(st.st_mode) && fgetxattr(out, "user.vlk.dev", devno, sizeof(devno)) > 0) {
		// A device file of the bridge: written over, never cut.
		if ((uint64_t)st.st_size < c.bytes)
			return give_up(to + " has " + std::to_string((uint64_t)st.st_size) + " bytes, the backup " +
				       std::to_string(c.bytes));
	} else if (S_ISREG(st.st_mode)) {
		// Zero chunks stay holes of a file cut to the device's size.
		if (ftruncate(out, 0) != 0 || ftruncate(out, (off_t)c.bytes) != 0)
			return give_up("cannot size " + to + ": " + errno_text(errno));
		sparse = true;
	} else if (S_ISBLK(st.st_mode)) {
		unsigned long long sz = 0;
		if (ioctl(out, BLKGETSIZE64, &sz) != 0)
			return give_up("cannot tell the size of " + to + ": " + errno_text(errno));
		if (sz < c.bytes)
			return give_up(to + " has " + std::to_string(sz) + " bytes, the backup " + std::to_string(c.bytes));
	}

	// One descriptor for each backup, opened when its first chunk is needed and kept until the
	// end, because neighbouring chunks can come from different files.
	std::vector<int> fds(c.backups.size(), -1);
	auto close_all = [&] {
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	};
	std::vector<unsigned char> buf(CHUNK);
	for (uint64_t n = 0; n < total; n++) {
		const backup_entry &b = c.backups[from[n]];
		// A reference, so the descriptor opened below is stored in the table for later chunks and
		// for close_all.
		int &fd = fds[from[n]];
		if (fd < 0 && (fd = open((dir + "/" + b.file).c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
			// Saved first, because the close calls in close_all may change errno.
			int e = errno;
			close_all();
			return give_up("cannot open " + dir + "/" + b.file + ": " + errno_text(e));
		}
		size_t len = (size_t)chunk_len(c, n);
		std::string rerr;
		if (!read_at(fd, buf.data(), len, pos[n], dir + "/" + b.file, rerr)) {
			close_all();
			return give_up(rerr);
		}
		// Checked before the write, so a damaged chunk does not reach the target.
		if (sha256_hex(buf.data(), len) != b.checksums[slot[n]]) {
			close_all();
			return give_up("chunk " + std::to_string(n) + " of " + dir + "/" + b.file +
				       " does not match its checksum: the backup is damaged");
		}
		if (!(sparse && all_zero(buf.data(), len)) && !write_at(out, buf.data(), len, n * CHUNK, to, rerr)) {
			close_all();
			return give_up(rerr);
		}
		res.chunks++;
		res.bytes += len;
		if (from[n] == (uint32_t)base)
			res.from_full++;
		else
			res.from_incremental++;
		// Called after each chunk, the last included, with the count done so far. A false ends the
		// restore there and a newly created target is removed.
		if (progress && !progress(n + 1, total)) {
			close_all();
			return give_up("interrupted");
		}
	}
	close_all();
	// fsync gives EINVAL for a target that does not support syncing, which is not counted as a
	// failure.
	if (fsync(out) != 0 && errno != EINVAL)
		return give_up("cannot flush " + to + ": " + errno_text(errno));
	// close can still report an error from an earlier write, so its result counts. give_up is not
	// used here, as it would close the descriptor a second time.
	if (close(out) != 0) {
		out = -1;
		err = "cannot close " + to + ": " + errno_text(errno);
		if (created)
			unlink(to.c_str());
		return -1;
	}
	return 0;
}

} // namespace vlkbackup
