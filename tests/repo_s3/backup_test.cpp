// A backup into S3 while its gateway is killed and started again: it fails
// with a clear message or completes after retries; either way the
// repository stays consistent, every snapshot in it restores exactly, the
// next backup works and prune leaves nothing over.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "vlkbackup/repo/maintenance.h"
#include "vlkbackup/repo/repository.h"
#include "vlkbackup/repo/s3.h"
#include "tests/repo_s3/own_cluster.h"

using namespace vlkbackup::repo;

namespace {

constexpr uint64_t CH = 65536;

// Device bytes from a seed: zero, random and repeating chunks; gen changes
// every fourth chunk. Made here, never by the repository's code.
std::string device(uint64_t chunks, unsigned seed, unsigned gen)
{
	std::string d(chunks * CH, '\0');
	for (uint64_t n = 0; n < chunks; n++) {
		std::mt19937_64 rng(seed * 1000003ull + n * 31 + (n % 4 == 0 ? gen : 0) * 7919);
		unsigned kind = rng() % 10;
		char *p = d.data() + n * CH;
		if (kind < 2)
			continue;
		if (kind < 7) {
			for (uint64_t i = 0; i < CH; i += 8) {
				uint64_t v = rng();
				memcpy(p + i, &v, 8);
			}
		} else {
			std::string w = "chunk " + std::to_string(n) + " gen " + std::to_string(gen) + "; ";
			for (uint64_t i = 0; i < CH; i++)
				p[i] = w[i % w.size()];
		}
	}
	return d;
}

struct mid_backup : vlktest::own_cluster {
	std::unique_ptr<repository> open_repo(int tries, int backoff_ms)
	{
		s3_options o;
		o.tries = tries;
		o.backoff_ms = backoff_ms;
		status st;
		auto s = open_s3(spec_, o, st);
		EXPECT_TRUE(s) << st.message;
		auto r = repository::open(std::move(s), st);
		EXPECT_TRUE(r) << st.message;
		return r;
	}

	// Gives every chunk; kill (when set) runs after the first half.
	status backup(repository &r, const std::string &dev, const std::string &data, int64_t moment,
		      const std::function<void()> &kill, snapshot &out)
	{
		snapshot meta;
		meta.device = dev;
		meta.size = data.size();
		meta.moment = moment;
		meta.taken = moment;
		meta.host = "vlk-test";
		writer_options wo;
		wo.threads = 2;
		backup_writer w(r, meta, wo);
		status st;
		uint64_t chunks = data.size() / CH;
		for (uint64_t n = 0; n < chunks && st; n += 8) {
			if (kill && n == chunks / 2)
				kill();
			st = w.add(n, data.data() + n * CH, 8 * CH);
		}
		if (st)
			st = w.finish(out);
		else
			w.abort();
		return st;
	}

	std::string restored(repository &r, const std::string &id)
	{
		snapshot full;
		status st = r.load_snapshot(id, full);
		EXPECT_TRUE(st) << st.message;
		std::string path = dir_ + "/restored";
		int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		EXPECT_GE(fd, 0);
		restore_stats rs;
		st = restore(r, full, fd, {}, rs);
		EXPECT_TRUE(st) << st.message;
		std::string back(full.size, '\0');
		EXPECT_EQ(pread(fd, back.data(), back.size(), 0), ssize_t(back.size()));
		close(fd);
		unlink(path.c_str());
		return back;
	}
};

TEST_F(mid_backup, gateway_killed_and_restarted)
{
	// short tries: the outage outlasts them; long: retries ride over it
	struct {
		const char *name;
		int tries, backoff_ms;
	} rows[] = {{"fails clearly", 2, 20}, {"completes after retries", 12, 200}};
	{
		status st;
		auto s = open_s3(spec_, st);
		ASSERT_TRUE(s) << st.message;
		init_options io;
		io.pack_size = 256 << 10;	// many packs: the kill lands among them
		ASSERT_TRUE(init(*s, io));
	}
	std::map<std::string, std::string> want;	// snapshot id: its bytes
	unsigned gen = 0;
	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		auto r = open_repo(row.tries, row.backoff_ms);
		ASSERT_TRUE(r);
		std::string data = device(256, 5, ++gen);
		std::thread restarter;
		snapshot snap;
		status st = backup(*r, "sda1", data, 1000 + gen, [&] {
			kill_gateway();
			// down for a moment: the outage, not a wait for anything
			restarter = std::thread([&] {
				std::this_thread::sleep_for(std::chrono::milliseconds(1500));
				start_gateway();
			});
		}, snap);
		restarter.join();
		printf("%s: %s\n", row.name, st ? "the backup completed" : st.message.c_str());
		if (row.tries > 2) {
			ASSERT_TRUE(st) << st.message;
		}
		if (st) {
			want[snap.id] = data;
		} else {
			EXPECT_NE(st.message.find(r->store().where()), std::string::npos) << st.message;
			EXPECT_EQ(st.message.find('\n'), std::string::npos) << st.message;
		}

		// consistent, every snapshot whole, the next backup works
		auto again = open_repo(6, 100);
		ASSERT_TRUE(again);
		check_options co;
		co.read_data = true;
		check_result cr;
		ASSERT_TRUE(check(*again, co, cr));
		EXPECT_TRUE(cr.clean()) << cr.damage.front();
		snapshot next;
		std::string data2 = device(256, 5, ++gen);
		ASSERT_TRUE(backup(*again, "sda1", data2, 1000 + gen, nullptr, next));
		want[next.id] = data2;
		std::vector<snapshot> all;
		ASSERT_TRUE(again->list_snapshots(all));
		EXPECT_EQ(all.size(), want.size());
		for (auto &s : all) {
			ASSERT_TRUE(want.count(s.id)) << "a snapshot nobody finished: " << s.id;
			EXPECT_TRUE(restored(*again, s.id) == want[s.id]) << s.id;
		}
		prune_result pr;
		ASSERT_TRUE(prune(*again, {}, pr));
		check_result after;
		ASSERT_TRUE(check(*again, co, after));
		EXPECT_TRUE(after.clean());
		EXPECT_TRUE(after.unreferenced.empty()) << after.unreferenced.front();
	}
}

} // namespace
