// The repository: config, index in memory, snapshot records, chunks read
// back and checked.
#include "vlkbackup/repo/repository.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "vlkbackup/repo/crash.h"

namespace vlkbackup::repo {

std::string host_name()
{
	if (const char *h = getenv("VLK_HOST"); h && *h)
		return h;
	// The buffer is zeroed and gethostname is told one byte less, so a name cut to fit still ends
	// in a null byte.
	char buf[256] = {};
	if (gethostname(buf, sizeof(buf) - 1))
		return "unknown";
	return buf;
}

status init(storage &st, const init_options &opt)
{
	std::string old;
	status s = st.get("config", old);
	if (s)
		return err(fail::exists, "a repository is already at ", st.where());
	// Unreachable is let through as well as not found: the place may not exist yet, and create()
	// below has to make it or fail.
	if (s.what != fail::not_found && s.what != fail::unreachable)
		return s;
	if (opt.level < 1 || opt.level > 22)
		return err(fail::io, "compression level ", std::to_string(opt.level), " is not in 1..22");
	if (opt.pack_size < DEFAULT_CHUNK_SIZE || opt.pack_size > (1ull << 32))
		return err(fail::io, "pack size ", std::to_string(opt.pack_size), " is not in 64 KiB..4 GiB");
	// A place holding anything already is not ours to take.
	std::vector<object_info> there;
	s = st.list("", there);
	if (!s && s.what != fail::unreachable && s.what != fail::not_found)
		return s;
	if (s && !there.empty())
		return err(fail::exists, st.where(), " is not empty (", there[0].name, "): refused");
	if (!(s = st.create()))
		return s;
	// The config is stored last, after the place is made. open asks for it first, so a failure
	// before that point leaves nothing that opens as a repository.
	config c;
	c.level = opt.level;
	c.pack_size = opt.pack_size;
	c.id = random_hex();
	c.created = (int64_t)time(nullptr);
	return st.put("config", encode_config(c));
}

std::unique_ptr<repository> repository::open(std::unique_ptr<storage> st, status &s)
{
	std::unique_ptr<repository> r(new repository);
	r->st_ = std::move(st);
	std::string bytes;
	s = r->st_->get("config", bytes);
	if (!s) {
		if (s.what == fail::not_found)
			s = err(fail::not_found, "no repository at ", r->st_->where(), " (vlkbackup init makes one)");
		return nullptr;
	}
	std::string why;
	if (!decode_config(bytes, r->cfg_, why)) {
		s = err(fail::format, r->st_->where(), ": ", why);
		return nullptr;
	}
	// load_index_locked expects mu_ to be held. g is declared after r and so destroyed before it,
	// which releases the mutex before a failed return destroys the repository.
	std::unique_lock g(r->mu_);
	if (!(s = r->load_index_locked()))
		return nullptr;
	return r;
}

std::unique_ptr<repository> repository::open(const std::string &spec, status &s)
{
	std::unique_ptr<storage> st = open_storage(spec, s);
	if (!st)
		return nullptr;
	return open(std::move(st), s);
}

repository::~repository() = default;

status repository::reload_index()
{
	std::unique_lock g(mu_);
	return load_index_locked();
}

status repository::load_index_locked()
{
	// All four are emptied before anything is read, so after a failed list or get the index is
	// empty or only partly filled, and callers must heed the status.
	packs_.clear();
	pack_no_.clear();
	index_.clear();
	index_names_.clear();
	std::vector<object_info> names;
	status s = st_->list("index/", names);
	if (!s)
		return s;
	std::sort(names.begin(), names.end(), [](auto &a, auto &b) { return a.name < b.name; });
	for (const object_info &o : names) {
		chunk_id want;
		if (!parse_id(o.name.substr(6), want))
			continue;	// a leftover: check reports it
		std::string bytes;
		if (!(s = st_->get(o.name, bytes))) {
			if (s.what == fail::not_found)
				continue;
			return s;
		}
		std::vector<index_pack> packs;
		std::string why;
		// A damaged index object is check's to name; its entries are not used.
		if (sha256(bytes.data(), bytes.size()) != want || !decode_index(bytes, packs, why))
			continue;
		index_names_.push_back(o.name);
		for (const index_pack &p : packs) {
			// A pack's number is its place in packs_: with three packs known, a new one gets 3 and
			// is pushed there. For a pack seen before, emplace changes nothing and it->second is
			// the old number.
			auto [it, fresh] = pack_no_.emplace(p.pack, (uint32_t)packs_.size());
			if (fresh)
				packs_.push_back(p.pack);
			for (const blob &b : p.blobs)
				index_.emplace(b.id, location{it->second, b.offset, b.length, b.plain, b.codec});
		}
	}
	return status::ok();
}

bool repository::has_chunk(const chunk_id &id) const
{
	std::shared_lock g(mu_);
	return index_.count(id) != 0;
}

bool repository::find_chunk(const chunk_id &id, location &loc, chunk_id &pack) const
{
	std::shared_lock g(mu_);
	auto it = index_.find(id);
	if (it == index_.end())
		return false;
	loc = it->second;
	pack = packs_[loc.pack];
	return true;
}

size_t repository::chunk_count() const
{
	std::shared_lock g(mu_);
	return index_.size();
}

std::vector<std::string> repository::index_names() const
{
	std::shared_lock g(mu_);
	return index_names_;
}

// Makes blobs findable in memory only. store_index is the other half: it writes the index object
// and notes its name, but does not touch index_. Neither calls the other.
void repository::add_index(const chunk_id &pack, const std::vector<blob> &blobs)
{
	std::unique_lock g(mu_);
	auto [it, fresh] = pack_no_.emplace(pack, (uint32_t)packs_.size());
	if (fresh)
		packs_.push_back(pack);
	for (const blob &b : blobs)
		index_.emplace(b.id, location{it->second, b.offset, b.length, b.plain, b.codec});
}

status repository::store_index(const std::vector<index_pack> &packs, std::string &name)
{
	std::string bytes = encode_index(packs);
	chunk_id id = sha256(bytes.data(), bytes.size());
	name = "index/" + hex(id);
	status s = st_->put(name, bytes);
	if (!s)
		return s;
	crash_point("index");
	std::unique_lock g(mu_);
	index_names_.push_back(name);
	return s;
}

status repository::store_snapshot(snapshot &snap)
{
	// Set before encoding, because the id is the hash of the encoded record. snap.id is filled in
	// only once the record is stored.
	snap.chunk_size = cfg_.chunk_size;
	std::string bytes = encode_snapshot(snap);
	std::string id = hex(sha256(bytes.data(), bytes.size()));
	status s = st_->put("snapshots/" + id, bytes);
	if (!s)
		return s;
	crash_point("snapshot");
	snap.id = id;
	return s;
}

static status read_snapshot(storage &st, const std::string &id, snapshot &out, bool with_chunks)
{
	chunk_id want;
	if (!parse_id(id, want))
		return err(fail::not_found, "no snapshot ", id);
	std::string bytes;
	status s = st.get("snapshots/" + id, bytes);
	if (!s) {
		if (s.what == fail::not_found)
			return err(fail::not_found, "no snapshot ", id);
		return s;
	}
	if (sha256(bytes.data(), bytes.size()) != want)
		return err(fail::damaged, "snapshot record ", id, " is damaged: its contents do not match its name");
	std::string why;
	if (!decode_snapshot(bytes, out, why, with_chunks))
		return err(fail::damaged, "snapshot record ", id, " is damaged: ", why);
	out.id = id;
	return status::ok();
}

// Ties on moment fall back to taken and then to the id, so records with different ids have one
// fixed order, which latest_snapshot relies on.
static bool newer(const snapshot &a, const snapshot &b)
{
	if (a.moment != b.moment)
		return a.moment > b.moment;
	if (a.taken != b.taken)
		return a.taken > b.taken;
	return a.id > b.id;
}

status repository::list_snapshots(std::vector<snapshot> &out)
{
	out.clear();
	std::vector<object_info> names;
	status s = st_->list("snapshots/", names);
	if (!s)
		return s;
	for (const object_info &o : names) {
		snapshot snap;
		s = read_snapshot(*st_, o.name.substr(10), snap, false);
		if (s.what == fail::not_found || s.what == fail::damaged)
			continue;	// gone meanwhile, or check's to name
		if (!s)
			return s;
		out.push_back(std::move(snap));
	}
	std::sort(out.begin(), out.end(), newer);
	return status::ok();
}

status repository::load_snapshot(const std::string &id, snapshot &out)
{
	return read_snapshot(*st_, id, out, true);
}

status repository::find_snapshot(const std::string &ref, const std::string &device, snapshot &out)
{
	if (ref == "latest") {
		if (device.empty())
			return err(fail::not_found, "\"latest\" needs a device");
		return latest_snapshot(device, out);
	}
	if (ref.size() < 4 || ref.size() > 64 || ref.find_first_not_of("0123456789abcdef") != std::string::npos)
		return err(fail::not_found, "no snapshot ", ref, " (an id is 4 to 64 hex digits)");
	std::vector<object_info> names;
	// ref serves as a prefix of the object name, so the listing itself finds the matches. Two
	// records starting with "3f2a" make that ref ambiguous, and more digits settle it.
	status s = st_->list("snapshots/" + ref, names);
	if (!s)
		return s;
	if (names.empty())
		return err(fail::not_found, "no snapshot ", ref);
	if (names.size() > 1)
		return err(fail::not_found, "snapshot ", ref, " is ambiguous: ", std::to_string(names.size()),
			   " snapshots start so");
	if (!(s = load_snapshot(names[0].name.substr(10), out)))
		return s;
	if (!device.empty() && out.device != device)
		return err(fail::not_found, "snapshot ", ref, " is of ", out.device, ", not ", device);
	return s;
}

status repository::latest_snapshot(const std::string &device, snapshot &out)
{
	std::vector<snapshot> all;
	status s = list_snapshots(all);
	if (!s)
		return s;
	// The list is newest first, so the first match is the latest. It was read without chunk lists,
	// hence the second read of that one record.
	for (const snapshot &x : all)
		if (x.device == device)
			return load_snapshot(x.id, out);
	return err(fail::not_found, "no snapshot of ", device);
}

status repository::remove_snapshot(const std::string &id)
{
	chunk_id c;
	if (!parse_id(id, c))
		return err(fail::not_found, "no snapshot ", id);
	// Only the record goes; its chunks stay in their packs until prune finds that no snapshot
	// names them.
	return st_->remove("snapshots/" + id);
}

bool decode_blob(const std::string &bytes, const location &loc, const chunk_id &id, std::string &out,
		 std::string &why)
{
	if (bytes.size() != loc.length) {
		why = "cut short in its pack";
		return false;
	}
	if (loc.codec == CODEC_STORED) {
		out = bytes;
	} else if (!zstd_decompress(bytes.data(), bytes.size(), loc.plain, out)) {
		why = "does not decompress";
		return false;
	}
	// The hash is taken over the plain bytes, so it covers stored and compressed blobs alike. When
	// it does not match, out already holds the rejected bytes, so callers must go by the result
	// before using them.
	if (sha256(out.data(), out.size()) != id) {
		why = "does not match its checksum";
		return false;
	}
	return true;
}

status repository::read_chunk(const chunk_id &id, std::string &out)
{
	location loc;
	chunk_id pack;
	if (!find_chunk(id, loc, pack))
		return err(fail::not_found, "chunk ", hex(id), " is in no index");
	std::string bytes;
	status s = st_->get_range(pack_name(pack), loc.offset, loc.length, bytes);
	if (!s) {
		// The index promised this pack, so its absence counts as damage and not as an unknown
		// chunk.
		if (s.what == fail::not_found)
			return err(fail::damaged, "chunk ", hex(id), ": its pack ", hex(pack), " is missing");
		return s;
	}
	std::string why;
	if (!decode_blob(bytes, loc, id, out, why))
		return err(fail::damaged, "chunk ", hex(id), " ", why, " (pack ", hex(pack), ")");
	return s;
}

status repository::clean_tmp(std::vector<std::string> &removed)
{
	std::vector<object_info> tmp;
	status s = st_->list("tmp/", tmp);
	if (!s)
		return s;
	for (const object_info &o : tmp) {
		long pid = strtol(o.name.c_str() + 4, nullptr, 10);
		// A name without a process id after "tmp/" counts as a leftover, as does one whose process
		// is gone. Another failure of kill, such as EPERM, means that the process exists.
		if (pid <= 0 || (kill((pid_t)pid, 0) && errno == ESRCH)) {
			if ((s = st_->remove(o.name)))
				removed.push_back(o.name);
		}
	}
	return status::ok();
}

chunk_reader::chunk_reader(repository &repo, size_t cache_bytes) : repo_(repo), cap_(cache_bytes) {}

status chunk_reader::chunk(const chunk_id &id, std::shared_ptr<const std::string> &out)
{
	{
		std::lock_guard g(mu_);
		auto it = cache_.find(id);
		if (it != cache_.end()) {
			it->second.used = ++clock_;
			out = it->second.data;
			return status::ok();
		}
	}
	// The read runs without the lock, so two threads may fetch the same chunk. emplace then keeps
	// the first copy, and the second thread hands that one out and adds nothing to bytes_.
	auto data = std::make_shared<std::string>();
	status s = repo_.read_chunk(id, *data);
	if (!s)
		return s;
	std::lock_guard g(mu_);
	auto [it, fresh] = cache_.emplace(id, entry{data, ++clock_});
	if (fresh) {
		bytes_ += data->size();
		// Drops the least recently used entries until the rest fits, but never the new one, even
		// if it alone exceeds the cap. With a cap of 100 and entries of 60 and 30, adding 50 makes
		// 140; if the 60 is the oldest, dropping it leaves 80. Callers still holding an erased
		// chunk keep it alive through their shared_ptr.
		while (bytes_ > cap_ && cache_.size() > 1) {
			auto oldest = cache_.end();
			for (auto i = cache_.begin(); i != cache_.end(); ++i)
				if (i != it && (oldest == cache_.end() || i->second.used < oldest->second.used))
					oldest = i;
			bytes_ -= oldest->second.data->size();
			cache_.erase(oldest);
		}
	}
	out = it->second.data;
	return status::ok();
}

status chunk_reader::read(const snapshot &s, uint64_t off, size_t len, char *out, size_t &got)
{
	got = 0;
	// Reading at or past the end is no error: the result is ok with got at 0. A request that
	// crosses the end is cut to what is there, so callers must look at got.
	if (off >= s.size)
		return status::ok();
	len = (size_t)std::min<uint64_t>(len, s.size - off);
	while (got < len) {
		// With chunks of 65536 bytes, position 70000 is byte 4464 of chunk 1. take then ends at
		// the end of the chunk or of the request, whichever is nearer, so each turn stays within
		// one chunk.
		uint64_t pos = off + got;
		uint64_t n = pos / s.chunk_size;
		uint32_t in = (uint32_t)(pos % s.chunk_size);
		size_t take = std::min<size_t>(len - got, s.chunk_len(n) - in);
		if (n >= s.chunks.size())
			return err(fail::damaged, "snapshot ", s.short_id(), " has no chunk ", std::to_string(n));
		const chunk_id &id = s.chunks[n];
		if (is_zero_id(id)) {
			std::fill(out + got, out + got + take, 0);
		} else {
			std::shared_ptr<const std::string> data;
			status st = chunk(id, data);
			if (!st)
				return err(st.what, "chunk ", std::to_string(n), " of snapshot ", s.short_id(), ": ",
					   st.message);
			// The copy below reads up to in + take, worked out from the expected length; a shorter
			// chunk would be read past its end.
			if (data->size() != s.chunk_len(n))
				return err(fail::damaged, "chunk ", std::to_string(n), " (", hex(id), ") of snapshot ",
					   s.short_id(), " has ", std::to_string(data->size()), " bytes, not ",
					   std::to_string(s.chunk_len(n)));
			std::copy(data->data() + in, data->data() + in + take, out + got);
		}
		got += take;
	}
	return status::ok();
}

} // namespace vlkbackup::repo
