#include "tests/repo/fixture.h"

#include <fstream>

namespace repotest {

std::string device_bytes(uint64_t size, uint64_t seed, unsigned gen, unsigned change_pct)
{
	std::string out(size, '\0');
	uint64_t chunks = (size + CH - 1) / CH;
	for (uint64_t n = 0; n < chunks; n++) {
		// The chunk's content seed: the generation that last changed it.
		unsigned owner = 0;
		for (unsigned g = 1; g <= gen; g++) {
			std::mt19937_64 pick(seed * 7919 + g * 104729 + n);
			if (pick() % 100 < change_pct)
				owner = g;
		}
		std::mt19937_64 rng(seed * 1000003 + n * 31 + owner * 999331);
		unsigned kind = rng() % 10;
		uint64_t off = n * CH, len = std::min<uint64_t>(CH, size - off);
		char *p = out.data() + off;
		if (kind < 2 && owner == 0)
			continue;	// zeros
		if (kind < 6) {
			for (uint64_t i = 0; i + 8 <= len; i += 8) {
				uint64_t v = rng();
				memcpy(p + i, &v, 8);
			}
			for (uint64_t i = len & ~7ull; i < len; i++)
				p[i] = (char)rng();
		} else {
			std::string word = "chunk " + std::to_string(n) + " gen " + std::to_string(owner) + " seed " +
					   std::to_string(seed) + "; ";
			for (uint64_t i = 0; i < len; i++)
				p[i] = word[i % word.size()];
		}
	}
	return out;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(data.data(), (std::streamsize)data.size());
}

void RepoTest::SetUp()
{
	char tmpl[] = "/tmp/vlkrepo-test-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir = tmpl;
	std::string skip;
	spec = GetParam().place(dir, skip);
	if (spec.empty())
		GTEST_SKIP() << "backend " << GetParam().name << " not available: " << skip;
}

void RepoTest::TearDown()
{
	r.reset();
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

void RepoTest::make_repo(uint64_t pack_size)
{
	repo::status s;
	auto st = repo::open_storage(spec, s);
	ASSERT_TRUE(st) << s.message;
	repo::init_options o;
	o.pack_size = pack_size;
	s = repo::init(*st, o);
	ASSERT_TRUE(s) << s.message;
	reopen();
}

void RepoTest::reopen()
{
	r.reset();
	repo::status s;
	r = repo::repository::open(spec, s);
	ASSERT_TRUE(r) << s.message;
}

std::unique_ptr<repo::storage> RepoTest::store()
{
	repo::status s;
	auto st = repo::open_storage(spec, s);
	EXPECT_TRUE(st) << s.message;
	return st;
}

repo::snapshot RepoTest::backup(const std::string &device, const std::string &data, int64_t moment,
				const repo::snapshot *prev, const std::string *old, unsigned threads)
{
	repo::snapshot meta;
	meta.device = device;
	meta.major = 8;
	meta.minor = 1;
	meta.size = data.size();
	meta.moment = moment;
	meta.taken = moment + 1;
	meta.host = "testhost";
	meta.tracking_complete = prev != nullptr;
	if (prev)
		meta.parent = prev->id;
	repo::writer_options wo;
	wo.threads = threads;
	repo::backup_writer w(*r, meta, wo);
	uint64_t chunks = (data.size() + CH - 1) / CH;
	for (uint64_t n = 0; n < chunks; n++) {
		uint64_t off = n * CH, len = std::min<uint64_t>(CH, data.size() - off);
		if (prev && old && old->compare(off, len, data, off, len) == 0 && w.reuse(n, prev->chunks[n]))
			continue;
		if (prev && old && old->compare(off, len, data, off, len) == 0 && repo::is_zero_id(prev->chunks[n])) {
			w.zero(n);
			continue;
		}
		repo::status s = w.add(n, data.data() + off, len);
		EXPECT_TRUE(s) << s.message;
	}
	repo::snapshot out;
	repo::status s = w.finish(out);
	EXPECT_TRUE(s) << s.message;
	return out;
}

std::string RepoTest::restore(const repo::snapshot &s, repo::status &st, bool sparse)
{
	std::string path = dir + "/restored-" + s.id;
	unlink(path.c_str());
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	EXPECT_GE(fd, 0);
	repo::snapshot full;
	st = r->load_snapshot(s.id, full);
	if (!st) {
		close(fd);
		return {};
	}
	repo::restore_options ro;
	ro.sparse = sparse;
	repo::restore_stats rs;
	st = repo::restore(*r, full, fd, ro, rs);
	close(fd);
	std::string bytes = read_file(path);
	unlink(path.c_str());
	return bytes;
}

uint64_t RepoTest::objects(const std::string &prefix, uint64_t *bytes)
{
	auto st = store();
	std::vector<repo::object_info> all;
	repo::status s = st->list(prefix, all);
	EXPECT_TRUE(s) << s.message;
	if (bytes) {
		*bytes = 0;
		for (auto &o : all)
			*bytes += o.size;
	}
	return all.size();
}

std::vector<std::string> RepoTest::names(const std::string &prefix)
{
	auto st = store();
	std::vector<repo::object_info> all;
	st->list(prefix, all);
	std::vector<std::string> out;
	for (auto &o : all)
		out.push_back(o.name);
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace repotest
