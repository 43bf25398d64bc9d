// check, forget's policy, prune.
#include "vlkbackup/repo/maintenance.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

namespace vlkbackup::repo {

namespace {

// What the index objects say of one pack. A pack that prune recovers from its own table gets blobs
// but no index names, so indexes[0] can be relied on only for packs that read_indexes filled.
struct pack_blobs {
	std::vector<blob> blobs;
	std::vector<std::string> indexes;	// index objects naming it
};

// The objects of names below prefix that are named by the SHA-256 of their
// contents, read one by one and given to take with their bytes, why saying
// when those do not match the name. One gone meanwhile is passed over; a
// failed read ends the walk with its status.
status read_named(storage &st, const std::vector<object_info> &names, const std::string &prefix,
		  const std::function<void(const object_info &, const std::string &bytes, std::string &why)> &take)
{
	for (const object_info &o : names) {
		chunk_id want;
		if (o.name.compare(0, prefix.size(), prefix) || !parse_id(o.name.substr(prefix.size()), want))
			continue;
		std::string bytes, why;
		status s = st.get(o.name, bytes);
		if (s.what == fail::not_found) {
			continue;
		} else if (!s) {
			return s;
		}
		if (sha256(bytes.data(), bytes.size()) != want)
			why = "its contents do not match its name";
		take(o, bytes, why);
	}
	return status::ok();
}

// Everything the index objects say, with the ones that fail named.
struct index_view {
	std::map<chunk_id, pack_blobs> packs;
	std::unordered_map<chunk_id, chunk_id, chunk_id_hash> where;	// chunk -> first pack
	std::vector<std::string> good, damaged_names;
	std::vector<std::string> damage;
};

status read_indexes(storage &st, const std::vector<object_info> &names, index_view &v)
{
	// A hash mismatch arrives with why already set, and then the bytes are not decoded. Decoding
	// fills a local list first, so a damaged object adds no packs to the view.
	status s = read_named(st, names, "index/", [&v](const object_info &o, const std::string &bytes, std::string &why) {
		std::vector<index_pack> packs;
		if (why.empty())
			decode_index(bytes, packs, why);
		if (!why.empty()) {
			v.damage.push_back("index object " + o.name + " is damaged: " + why);
			v.damaged_names.push_back(o.name);
			return;
		}
		v.good.push_back(o.name);
		for (index_pack &p : packs) {
			pack_blobs &pb = v.packs[p.pack];
			pb.indexes.push_back(o.name);
			for (const blob &b : p.blobs) {
				// emplace leaves an entry already there, so a chunk held by several packs stays
				// with the first one met. Both callers sort the names beforehand, which makes that
				// choice independent of the listing order.
				v.where.emplace(b.id, p.pack);
				pb.blobs.push_back(b);
			}
		}
	});
	if (!s)
		return s;
	// One entry per chunk and pack (two index objects may name the same).
	for (auto &[id, pb] : v.packs) {
		// Sorting by offset and then id puts equal pairs side by side, which std::unique needs.
		std::sort(pb.blobs.begin(), pb.blobs.end(), [](const blob &a, const blob &b) {
			return a.offset != b.offset ? a.offset < b.offset : a.id < b.id;
		});
		pb.blobs.erase(std::unique(pb.blobs.begin(), pb.blobs.end(),
					   [](const blob &a, const blob &b) { return a.id == b.id && a.offset == b.offset; }),
			       pb.blobs.end());
	}
	return status::ok();
}

struct snapshot_view {
	std::vector<snapshot> snaps;
	std::vector<std::string> damage, damaged_names;
};

status read_snapshots(storage &st, const std::vector<object_info> &names, snapshot_view &v)
{
	return read_named(st, names, "snapshots/", [&v](const object_info &o, const std::string &bytes, std::string &why) {
		snapshot snap;
		if (why.empty())
			decode_snapshot(bytes, snap, why, true);
		if (!why.empty()) {
			v.damage.push_back("snapshot record " + o.name + " is damaged: " + why);
			v.damaged_names.push_back(o.name.substr(10));
			return;
		}
		snap.id = o.name.substr(10);
		v.snaps.push_back(std::move(snap));
	});
}

// A temporary of a process of this host still running (a backup beside
// check): not a leftover.
bool tmp_in_use(const std::string &name)
{
	if (name.compare(0, 4, "tmp/"))
		return false;
	long pid = strtol(name.c_str() + 4, nullptr, 10);
	// Signal 0 sends nothing and only tests whether the process exists. EPERM still means that it
	// does, so just ESRCH counts as gone. pid > 0 comes first because kill takes 0 and negative
	// numbers as groups of processes.
	return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno != ESRCH);
}

std::string snap_label(const snapshot &s)
{
	return "snapshot " + s.short_id() + " (" + s.device + " at " + iso_time(s.moment) + ")";
}

// Reads a pack's table from its tail: its blobs, or why not.
bool read_pack_table(storage &st, const std::string &name, uint64_t size, std::vector<blob> &out, std::string &why)
{
	// Without this test size - PACK_FOOTER below could wrap around, as size is unsigned.
	if (size < PACK_HEADER + PACK_FOOTER) {
		why = "too short for a pack";
		return false;
	}
	std::string foot, table;
	if (!st.get_range(name, size - PACK_FOOTER, PACK_FOOTER, foot)) {
		why = "unreadable";
		return false;
	}
	uint64_t table_off;
	uint32_t count;
	if (!parse_pack_footer(foot, size, table_off, count, why))
		return false;
	if (!st.get_range(name, table_off, (uint64_t)count * PACK_ENTRY, table)) {
		why = "unreadable";
		return false;
	}
	return parse_pack_table(table, count, table_off, out, why);
}

} // namespace

bool parse_subset(const std::string &arg, check_options &opt, std::string &why)
{
	char *end = nullptr;
	if (!arg.empty() && arg.back() == '%') {
		double p = strtod(arg.c_str(), &end);
		// strtod must stop right at the closing sign: for "10%" end has to be at index 2. Writing
		// the range as a negated test also refuses NaN, for which both comparisons are false.
		if (end != arg.c_str() + arg.size() - 1 || !(p > 0 && p <= 100)) {
			why = "a share is a percentage above 0 and at most 100 (\"10%\")";
			return false;
		}
		opt.subset_percent = p;
		opt.subset_n = opt.subset_t = 0;
		return true;
	}
	size_t slash = arg.find('/');
	if (slash != std::string::npos) {
		unsigned long n = strtoul(arg.c_str(), &end, 10);
		// Each number must use up its whole side of the slash. "/5" gives n = 0 and fails at n >=
		// 1; strtoul turns "-1" into a huge value, which the upper bounds refuse.
		bool ok = end == arg.c_str() + slash;
		unsigned long t = strtoul(arg.c_str() + slash + 1, &end, 10);
		ok = ok && end == arg.c_str() + arg.size() && n >= 1 && t >= 1 && n <= t && t <= 1000000;
		if (ok) {
			opt.subset_n = (uint32_t)n;
			opt.subset_t = (uint32_t)t;
			opt.subset_percent = 0;
			return true;
		}
	}
	why = "a subset is n/t (1 <= n <= t) or N% (\"2/5\", \"10%\")";
	return false;
}

status check(repository &repo, const check_options &opt, check_result &r)
{
	r = {};
	storage &st = repo.store();
	std::string cfg_bytes, why;
	status s = st.get("config", cfg_bytes);
	if (!s)
		return s.what == fail::not_found ? err(fail::not_found, "no config at ", st.where()) : s;
	// A config that does not decode is noted as damage and the check goes on, because nothing
	// further down uses cfg.
	config cfg;
	if (!decode_config(cfg_bytes, cfg, why))
		r.damage.push_back("config is damaged: " + why);

	std::vector<object_info> all;
	if (!(s = st.list("", all)))
		return s;
	std::sort(all.begin(), all.end(), [](auto &a, auto &b) { return a.name < b.name; });
	std::map<chunk_id, uint64_t> pack_sizes;
	for (const object_info &o : all) {
		chunk_id p;
		if (o.name == "config" || o.name.compare(0, 6, "locks/") == 0 || o.name.compare(0, 5, "keys/") == 0 ||
		    tmp_in_use(o.name))
			continue;
		// A pack has its size kept for the tests below; an index or snapshot object with a proper
		// id is left to its reader; whatever remains, also a bad name under data/ or index/, is
		// listed as unreferenced.
		if (o.name.compare(0, 5, "data/") == 0 && pack_from_name(o.name, p))
			pack_sizes[p] = o.size;
		else if ((o.name.compare(0, 6, "index/") && o.name.compare(0, 10, "snapshots/")) ||
			 !parse_id(o.name.substr(o.name.find('/') + 1), p))
			r.unreferenced.push_back(o.name + (o.name.compare(0, 4, "tmp/") ? " (not an object of ours)"
										     : " (a temporary)"));
	}

	index_view iv;
	if (!(s = read_indexes(st, all, iv)))
		return s;
	r.indexes = iv.good.size() + iv.damaged_names.size();
	for (std::string &d : iv.damage)
		r.damage.push_back(std::move(d));

	// Packs: named and there, whole as far as the index says.
	std::map<chunk_id, std::string> bad_packs;	// pack -> why
	for (auto &[pack, pb] : iv.packs) {
		auto it = pack_sizes.find(pack);
		if (it == pack_sizes.end()) {
			bad_packs[pack] = "is missing (named by " + pb.indexes[0] + ")";
			continue;
		}
		// The far end of the farthest blob, to which the size test adds one table entry per
		// indexed blob and the footer. This is only a lower bound: the pack may hold more blobs
		// than its index names, since prune leaves dead ones out.
		uint64_t end = 0;
		for (const blob &b : pb.blobs)
			end = std::max(end, b.offset + b.length);
		if (it->second < end + (uint64_t)pb.blobs.size() * PACK_ENTRY + PACK_FOOTER)
			bad_packs[pack] = "is truncated (" + std::to_string(it->second) + " bytes)";
	}
	for (auto &[pack, size] : pack_sizes)
		if (!iv.packs.count(pack))
			r.unreferenced.push_back(pack_name(pack) + " (a pack no index names)");
	r.packs = pack_sizes.size();
	r.chunks = iv.where.size();

	snapshot_view sv;
	if (!(s = read_snapshots(st, all, sv)))
		return s;
	r.snapshots = sv.snaps.size() + sv.damaged_names.size();
	for (std::string &d : sv.damage)
		r.damage.push_back(std::move(d));
	r.damaged_snapshots = sv.damaged_names;

	// Read the packs' data.
	std::map<chunk_id, std::string> bad_chunks;	// chunk -> why
	if (opt.read_data) {
		std::vector<chunk_id> to_read;
		for (auto &[pack, pb] : iv.packs)
			if (!bad_packs.count(pack))
				to_read.push_back(pack);
		if (opt.subset_t) {
			std::vector<chunk_id> part;
			// Takes each subset_t-th pack from subset_n - 1 on: for 2/5 and 12 packs the indexes
			// 1, 6 and 11. The list is in id order, so with the same packs the runs 1/5 to 5/5
			// together cover it without overlap.
			for (size_t i = 0; i < to_read.size(); i++)
				if (i % opt.subset_t == opt.subset_n - 1)
					part.push_back(to_read[i]);
			to_read.swap(part);
		} else if (opt.subset_percent > 0 && opt.subset_percent < 100) {
			// Rounds to the nearest whole pack but wants at least one: 10% of 7 packs is 0.7 and
			// gives 1, 10% of 25 is 2.5 and gives 3. The min below covers an empty list.
			size_t want = std::max<size_t>(1, (size_t)(to_read.size() * opt.subset_percent / 100.0 + 0.5));
			std::shuffle(to_read.begin(), to_read.end(), std::mt19937_64(std::random_device{}()));
			to_read.resize(std::min(want, to_read.size()));
			std::sort(to_read.begin(), to_read.end());
		}
		// Guards r, fatal, bad_packs, bad_chunks and iv while the workers run. The storage read
		// happens outside it, so several reads can overlap, while hashing, decoding and the
		// progress call go one pack at a time.
		std::mutex mu;
		std::atomic<size_t> next{0};
		std::atomic<bool> stop{false};
		status fatal;
		auto worker = [&] {
			std::string bytes, plain, why;
			for (;;) {
				// The atomic increment hands each index to one worker. stop is looked at only
				// here, so after a failure the others still finish the packs they hold.
				size_t i = next++;
				if (i >= to_read.size() || stop)
					return;
				const chunk_id &pack = to_read[i];
				status gs = st.get(pack_name(pack), bytes);
				std::lock_guard g(mu);
				if (!gs) {
					if (gs.what == fail::not_found) {
						bad_packs[pack] = "is missing";
						continue;
					}
					fatal = gs;
					stop = true;
					return;
				}
				r.packs_read++;
				r.bytes_read += bytes.size();
				std::vector<std::string> pack_why;
				if (sha256(bytes.data(), bytes.size()) != pack)
					pack_why.push_back("its contents do not match its name");
				if (bytes.size() < PACK_HEADER + PACK_FOOTER || memcmp(bytes.data(), PACK_MAGIC, 8))
					pack_why.push_back("no pack header");
				for (const blob &b : iv.packs[pack].blobs) {
					r.chunks_read++;
					location loc{0, b.offset, b.length, b.plain, b.codec};
					// substr clips at the end of the data, and decode_blob then reports the short
					// blob: of 100 bytes, offset 90 and length 20 give 10. An offset beyond the
					// end would make substr throw, hence the test.
					std::string part = b.offset < bytes.size() ? bytes.substr(b.offset, b.length) : "";
					if (!decode_blob(part, loc, b.id, plain, why))
						bad_chunks[b.id] = why + " (pack " + hex(pack) + ")";
				}
				if (!pack_why.empty()) {
					// Only the first reason is reported. The pack stays out of bad_packs: its
					// blobs were decoded one by one above, and just those that failed count
					// against snapshots, as the mismatch may lie in the header or table.
					std::string w = "is damaged: " + pack_why[0];
					r.damage.push_back("pack " + pack_name(pack) + " " + w);
				}
				if (opt.progress && !opt.progress(r.packs_read, to_read.size())) {
					fatal = err(fail::interrupted, "check interrupted");
					stop = true;
					return;
				}
			}
		};
		std::vector<std::thread> pool;
		for (int i = 0; i < 3; i++)
			pool.emplace_back(worker);
		worker();
		for (std::thread &t : pool)
			t.join();
		if (!fatal)
			return fatal;
	}
	for (auto &[pack, why] : bad_packs)
		r.damage.push_back("pack " + pack_name(pack) + " " + why);
	for (auto &[id, why] : bad_chunks)
		r.damage.push_back("chunk " + hex(id) + " " + why);

	// Chunks of packs no index names, read from the packs' own tables only
	// when some snapshot misses a chunk: they tell a lost index object.
	std::unordered_map<chunk_id, chunk_id, chunk_id_hash> orphaned;
	bool looked = false;
	// The first call builds the map, which costs reads on each unindexed pack; later calls only
	// look up. A pack whose table cannot be read is passed over, since the result merely adds a
	// hint about a chunk already counted as missing.
	auto orphan_of = [&](const chunk_id &id) -> const chunk_id * {
		if (!looked) {
			looked = true;
			for (auto &[pack, size] : pack_sizes) {
				std::vector<blob> blobs;
				std::string why;
				if (!iv.packs.count(pack) && read_pack_table(st, pack_name(pack), size, blobs, why))
					for (const blob &b : blobs)
						orphaned.emplace(b.id, pack);
			}
		}
		auto it = orphaned.find(id);
		return it == orphaned.end() ? nullptr : &it->second;
	};

	// What each snapshot would lose.
	for (const snapshot &snap : sv.snaps) {
		// missing counts chunks in no index, hit those indexed but unreadable. Both count places
		// in the snapshot, so a chunk used three times adds three.
		uint64_t missing = 0, hit = 0;
		std::string first;
		for (uint64_t n = 0; n < snap.chunks.size(); n++) {
			const chunk_id &id = snap.chunks[n];
			if (is_zero_id(id))
				continue;
			auto w = iv.where.find(id);
			std::string why;
			if (w == iv.where.end()) {
				missing++;
				why = "is in no index";
				// Only the first bad chunk is spelled out, so orphan_of is asked about at most one
				// chunk per snapshot.
				if (first.empty())
					if (const chunk_id *p = orphan_of(id))
						why += " (pack " + hex(*p) + ", which no index names, holds it: an index object " +
						       "is lost; prune indexes the pack again)";
			} else if (bad_chunks.count(id)) {
				hit++;
				why = bad_chunks[id];
			} else if (bad_packs.count(w->second)) {
				hit++;
				why = "is in pack " + hex(w->second) + ", which " + bad_packs[w->second];
			}
			if (!why.empty() && first.empty())
				first = "chunk " + std::to_string(n) + " (" + hex(id) + ") " + why;
		}
		if (missing || hit) {
			r.damage.push_back(snap_label(snap) + ": " + std::to_string(missing + hit) +
					   " chunk(s) cannot be read, the first " + first);
			r.damaged_snapshots.push_back(snap.id);
		}
	}
	return status::ok();
}

std::vector<forget_decision> apply_policy(const std::vector<forget_item> &items, const keep_policy &p)
{
	std::map<std::string, std::vector<forget_item>> by_device;
	for (const forget_item &i : items)
		by_device[i.device].push_back(i);
	std::vector<forget_decision> out;
	struct rule {
		const char *name;
		int count;
		const char *fmt;	// strftime of the bucket; null: every snapshot its own
	};
	for (auto &[dev, list] : by_device) {
		std::stable_sort(list.begin(), list.end(), [](const forget_item &a, const forget_item &b) {
			return a.time != b.time ? a.time > b.time : a.id > b.id;
		});
		// The counts start afresh for each device and are used up below. last_bucket and seen run
		// parallel to these six rows. %G goes with %V because ISO weeks have their own year:
		// 2024-12-30 gives 2025-01, where %Y would give 2024-01.
		rule rules[] = {{"last", p.last, nullptr},	  {"hourly", p.hourly, "%Y-%m-%d %H"},
				{"daily", p.daily, "%Y-%m-%d"},	  {"weekly", p.weekly, "%G-%V"},
				{"monthly", p.monthly, "%Y-%m"}, {"yearly", p.yearly, "%Y"}};
		std::string last_bucket[6];
		bool seen[6] = {};
		for (const forget_item &i : list) {
			forget_decision d;
			d.item = i;
			if (p.empty()) {
				d.keep = true;
				d.reasons.push_back("policy empty");
			}
			time_t t = (time_t)i.time;
			struct tm tm;
			gmtime_r(&t, &tm);
			for (int k = 0; k < 6; k++) {
				rule &ru = rules[k];
				if (!ru.count)
					continue;
				std::string bucket;
				if (ru.fmt) {
					char buf[32];
					strftime(buf, sizeof(buf), ru.fmt, &tm);
					bucket = buf;
				} else {
					bucket = i.id;
				}
				// Times only fall within a device, so snapshots of one bucket are neighbours and
				// comparing with the last bucket is enough. With daily = 2 and snapshots on 3
				// March at 10:00 and 08:00, on 2 March and on 1 March, the first and third are
				// kept; the second shares a day and the fourth finds the count at 0.
				if (seen[k] && bucket == last_bucket[k])
					continue;
				seen[k] = true;
				last_bucket[k] = bucket;
				d.keep = true;
				d.reasons.push_back(ru.name);
				if (ru.count > 0)
					ru.count--;
			}
			out.push_back(std::move(d));
		}
	}
	return out;
}

namespace {

// Packs of verified blobs, copied as they are.
struct packer {
	repository &repo;
	uint64_t target;
	std::string bytes;
	std::vector<blob> blobs;
	std::vector<index_pack> written;
	uint64_t stored = 0;

	status add(const blob &b, const std::string &data)
	{
		if (bytes.empty())
			bytes.assign(PACK_MAGIC, PACK_HEADER);
		blob nb = b;
		nb.offset = bytes.size();
		bytes += data;
		blobs.push_back(nb);
		// The size is tested after the blob is in, so a pack can pass the target by part of its
		// last blob and the trailer.
		return bytes.size() >= target ? seal() : status::ok();
	}
	status seal()
	{
		if (blobs.empty())
			return status::ok();
		bytes += pack_trailer(blobs, bytes.size());
		chunk_id id = sha256(bytes.data(), bytes.size());
		status s = repo.store().put(pack_name(id), bytes);
		if (!s)
			return s;
		stored += bytes.size();
		written.push_back({id, std::move(blobs)});
		bytes.clear();
		// A moved-from vector is valid but not sure to be empty; clearing it readies the packer
		// for the next pack.
		blobs.clear();
		return s;
	}
};

uint64_t bytes_of(const std::vector<object_info> &all)
{
	uint64_t n = 0;
	for (const object_info &o : all)
		if (o.name.compare(0, 5, "data/") == 0 || o.name.compare(0, 6, "index/") == 0 ||
		    o.name.compare(0, 4, "tmp/") == 0)
			n += o.size;
	return n;
}

} // namespace

status prune(repository &repo, const prune_options &opt, prune_result &r)
{
	r = {};
	storage &st = repo.store();
	std::vector<object_info> all;
	status s = st.list("", all);
	if (!s)
		return s;
	std::sort(all.begin(), all.end(), [](auto &a, auto &b) { return a.name < b.name; });
	r.bytes_before = bytes_of(all);

	snapshot_view sv;
	if (!(s = read_snapshots(st, all, sv)))
		return s;
	if (!sv.damage.empty())
		return err(fail::damaged, "prune refused: ", sv.damage[0], " (its chunks are unknown; forget it first)");
	std::unordered_set<chunk_id, chunk_id_hash> live;
	for (const snapshot &snap : sv.snaps)
		for (const chunk_id &id : snap.chunks)
			if (!is_zero_id(id))
				live.insert(id);

	index_view iv;
	if (!(s = read_indexes(st, all, iv)))
		return s;
	std::map<chunk_id, uint64_t> pack_sizes;
	std::vector<std::string> leftovers;
	for (const object_info &o : all) {
		chunk_id p;
		if (o.name.compare(0, 5, "data/") == 0 && pack_from_name(o.name, p))
			pack_sizes[p] = o.size;
		else if (o.name.compare(0, 4, "tmp/") == 0 && !tmp_in_use(o.name))
			leftovers.push_back(o.name);
	}
	// Packs no index names: their own table says what they hold (a lost
	// index is found again so); unreadable ones are leftovers.
	std::vector<chunk_id> garbage, order;
	for (auto &[pack, pb] : iv.packs)
		order.push_back(pack);
	size_t recovered = 0;
	for (auto &[pack, size] : pack_sizes) {
		if (iv.packs.count(pack))
			continue;
		std::vector<blob> blobs;
		std::string why;
		if (!read_pack_table(st, pack_name(pack), size, blobs, why)) {
			// If such a pack was the only holder of a live chunk, the loop over the snapshots
			// below refuses before anything is written or removed.
			garbage.push_back(pack);
			continue;
		}
		pack_blobs &pb = iv.packs[pack];
		pb.blobs = blobs;
		for (const blob &b : blobs)
			iv.where.emplace(b.id, pack);
		order.push_back(pack);
		recovered++;
	}
	// Which copy of each live chunk stays: the first pack that is there,
	// the indexed ones first.
	std::unordered_map<chunk_id, chunk_id, chunk_id_hash> chosen;
	std::map<chunk_id, uint64_t> live_bytes;
	for (const chunk_id &pack : order) {
		const pack_blobs &pb = iv.packs[pack];
		// An index may name a pack that is gone. Passing over it lets another pack holding the
		// same chunk be chosen.
		if (!pack_sizes.count(pack))
			continue;
		for (const blob &b : pb.blobs) {
			// second is true only for the pack that wins the chunk, so a live chunk in packs A and
			// B adds its length to A alone, and B may end up with no live bytes at all.
			if (live.count(b.id) && chosen.emplace(b.id, pack).second)
				live_bytes[pack] += b.length;
		}
	}
	for (const snapshot &snap : sv.snaps)
		for (uint64_t n = 0; n < snap.chunks.size(); n++)
			if (!is_zero_id(snap.chunks[n]) && !chosen.count(snap.chunks[n]))
				return err(fail::damaged, "prune refused: ", snap_label(snap), " names chunk ",
					   std::to_string(n), " (", hex(snap.chunks[n]), "), which no pack holds");
	r.chunks_kept = chosen.size();
	r.chunks_dropped = iv.where.size() > chosen.size() ? iv.where.size() - chosen.size() : 0;

	std::vector<chunk_id> keep, repack, drop = garbage;
	for (const chunk_id &pack : order) {
		if (!pack_sizes.count(pack))
			continue;
		// Against the pack's blob bytes (its size less header, footer and
		// the entries of its indexed blobs): dead blobs a former prune left
		// out of the index still take room there.
		uint64_t over = PACK_HEADER + PACK_FOOTER + (uint64_t)iv.packs[pack].blobs.size() * PACK_ENTRY;
		// With size 1000 and over 100, ab is 900: 360 live bytes are a share of 0.4, repacked at
		// the default 0.5, while 450 are exactly 0.5 and kept. The min stops the unsigned
		// subtraction from wrapping, the max a division by 0.
		uint64_t lb = live_bytes[pack], ab = std::max<uint64_t>(1, pack_sizes[pack] - std::min(pack_sizes[pack], over));
		if (!lb)
			drop.push_back(pack);
		else if ((double)lb / (double)ab < opt.repack_below)
			repack.push_back(pack);
		else
			keep.push_back(pack);
	}
	r.packs_removed = drop.size();
	r.packs_repacked = repack.size();
	r.leftovers_removed = leftovers.size();
	r.indexes_removed = iv.good.size() + iv.damaged_names.size();
	if (opt.dry_run) {
		// An estimate: dropped packs go whole and repacked ones shrink to their live blobs, while
		// new headers, trailers and the change of the index are left out. Each min keeps the
		// unsigned total from wrapping.
		uint64_t after = r.bytes_before;
		for (const chunk_id &p : drop)
			after -= std::min(after, pack_sizes[p]);
		for (const chunk_id &p : repack)
			after -= std::min(after, pack_sizes[p] - live_bytes[p]);
		for (const std::string &l : leftovers)
			for (const object_info &o : all)
				if (o.name == l)
					after -= std::min(after, o.size);
		r.bytes_after = after;
		return status::ok();
	}
	// Two or more index objects are reason enough to go on, since they become one. Recovered packs
	// are too, because no index names them yet and only the steps below write one.
	if (drop.empty() && repack.empty() && leftovers.empty() && iv.damaged_names.empty() && iv.good.size() <= 1 &&
	    garbage.empty() && !recovered) {
		r.indexes_removed = 0;
		r.bytes_after = r.bytes_before;
		return status::ok();
	}

	// The live chunks of the packs to repack, checked, into new packs.
	packer pk{repo, repo.cfg().pack_size, {}, {}, {}, 0};
	std::string bytes, plain, why;
	for (size_t i = 0; i < repack.size(); i++) {
		const chunk_id &pack = repack[i];
		if (!(s = st.get(pack_name(pack), bytes)))
			return s;
		for (const blob &b : iv.packs[pack].blobs) {
			auto c = chosen.find(b.id);
			if (c == chosen.end() || c->second != pack)
				continue;
			location loc{0, b.offset, b.length, b.plain, b.codec};
			std::string part = b.offset < bytes.size() ? bytes.substr(b.offset, b.length) : "";
			// Checked before it is copied, as the source pack is removed later and the copy is
			// then what the snapshots depend on.
			if (!decode_blob(part, loc, b.id, plain, why))
				return err(fail::damaged, "prune refused: chunk ", hex(b.id), " ", why, " (pack ", hex(pack),
					   "); nothing was removed");
			if (!(s = pk.add(b, part)))
				return s;
		}
		// Stopping here leaves the old index and packs in place. New packs already stored are
		// named by no index yet, and a later prune finds them through their own tables.
		if (opt.progress && !opt.progress(i + 1, repack.size()))
			return err(fail::interrupted, "prune interrupted; nothing was removed");
	}
	if (!(s = pk.seal()))
		return s;
	r.packs_written = pk.written.size();

	// One new index of everything that stays, before anything goes.
	std::vector<index_pack> index = pk.written;
	for (const chunk_id &pack : keep) {
		index_pack ip{pack, {}};
		for (const blob &b : iv.packs[pack].blobs) {
			// Dead blobs and second copies of chunks chosen elsewhere stay in the pack but are
			// left out of the new index.
			auto c = chosen.find(b.id);
			if (c != chosen.end() && c->second == pack)
				ip.blobs.push_back(b);
		}
		index.push_back(std::move(ip));
	}
	std::string new_index;
	if (!index.empty() && !(s = repo.store_index(index, new_index)))
		return s;
	// Old index objects go before the packs they name, so a stop in between leaves no index
	// pointing to a pack removed below. An object is named by the hash of its contents, so an old
	// one equal to the new has its name and must stay.
	for (const std::string &n : iv.good)
		if (n != new_index && !(s = st.remove(n)))
			return s;
	for (const std::string &n : iv.damaged_names)
		if (n != new_index && !(s = st.remove(n)))
			return s;
	for (const chunk_id &p : drop)
		if (!(s = st.remove(pack_name(p))))
			return s;
	// A repacked pack written again byte for byte has its old name: it stays.
	std::set<chunk_id> written;
	for (const index_pack &p : pk.written)
		written.insert(p.pack);
	for (const chunk_id &p : repack)
		if (!written.count(p) && !(s = st.remove(pack_name(p))))
			return s;
	for (const std::string &l : leftovers)
		if (!(s = st.remove(l)))
			return s;
	// The index in memory may still point into packs just removed, so it is read again before repo
	// is used further.
	if (!(s = repo.reload_index()))
		return s;
	std::vector<object_info> after;
	if (!(s = st.list("", after)))
		return s;
	r.bytes_after = bytes_of(after);
	return status::ok();
}

} // namespace vlkbackup::repo
