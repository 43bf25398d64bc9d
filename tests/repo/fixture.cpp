/*
 * Gives the repository cases a private place on the backend under test and the steps to back up,
 * restore and judge it. SetUp() obtains the spec, make_repo() initializes storage there and leaves
 * the open repository in r, and backup() and restore() work through r, while store() opens the
 * storage separately. run_child() backs up to the same spec from another process, so a kill hits
 * that process and not the test. expect_sound() then compares the listed snapshots with device
 * bytes generated again from seed and tag.
 */
#include "tests/repo/fixture.h"


namespace repotest {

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
	// Closed before its folder goes. Cases also call TearDown() and SetUp() by hand to start each
	// table row on a fresh place.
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
		// prev and old must cover a device at least this long, since both are indexed by the new
		// device's chunks. A matching chunk that reuse() declines falls to the zero test below,
		// then to add().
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
	// Loaded again by id, so the caller's copy need not hold the chunk list, and a record that
	// fails to load shows up in st.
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
	// Read back even after a failed restore, so a case can check what was written until then.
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
	// std::set_difference() over two such lists needs them sorted.
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace repotest

#include <sys/wait.h>

extern char **environ;

namespace repotest {

// Returns the raw wait status, which tells a kill from an exit code, or -1 when there is no pipe.
int run_child(const std::string &spec, const std::string &crash_at, const std::string &device, uint64_t seed,
	      unsigned gen, uint64_t size, std::string &out, const std::vector<std::string> &extra)
{
	std::vector<std::string> args = {REPO_CRASH_CHILD, spec, device, std::to_string(seed), std::to_string(gen),
					 std::to_string(size)};
	std::vector<std::string> env;
	// An inherited kill point is dropped, so a run with an empty crash_at is not killed by it.
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "VLK_REPO_CRASH_AT=", 18))
			env.push_back(*e);
	if (!crash_at.empty())
		env.push_back("VLK_REPO_CRASH_AT=" + crash_at);
	env.insert(env.end(), extra.begin(), extra.end());
	// The pointers refer into args and env, so neither may grow from here on. Building them before
	// fork() keeps allocation out of the child, which matters when several threads call this.
	std::vector<char *> argv, envp;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	for (auto &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	int pipefd[2];
	if (pipe2(pipefd, O_CLOEXEC))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(pipefd[1], 1);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}
	// With its own write end open the parent would never see end of file. Output is drained before
	// waitpid(), so the child cannot block on a full pipe.
	close(pipefd[1]);
	out.clear();
	char buf[512];
	ssize_t n;
	while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	close(pipefd[0]);
	int wst = 0;
	waitpid(pid, &wst, 0);
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return wst;
}

void expect_sound(RepoTest &t, uint64_t seed, repo::check_result *res)
{
	t.reopen();
	repo::check_options co;
	co.read_data = true;
	repo::check_result cr;
	repo::status s = repo::check(*t.r, co, cr);
	ASSERT_TRUE(s) << s.message;
	for (auto &d : cr.damage)
		ADD_FAILURE() << "damage: " << d;
	std::vector<repo::snapshot> list;
	ASSERT_TRUE(t.r->list_snapshots(list));
	for (const repo::snapshot &h : list) {
		ASSERT_TRUE(h.tags.count("gen")) << h.id;
		std::string want = device_bytes(h.size, seed, (unsigned)std::stoul(h.tags.at("gen")));
		std::string got = t.restore(h, s);
		EXPECT_TRUE(s) << s.message;
		EXPECT_TRUE(got == want) << "snapshot " << h.id << " of gen " << h.tags.at("gen") << " restores wrong";
	}
	// Unreferenced objects are not judged here; the caller finds them in res.
	if (res)
		*res = cr;
}

} // namespace repotest
