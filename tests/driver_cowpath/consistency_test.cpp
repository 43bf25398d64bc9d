// While a live file system and a writer through the whole disk keep writing
// the origin, the chunk copies plus the chunks never copied hold exactly
// what the origin held at the snapshot.
#include "tests/driver_cowpath/fixture.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/fs/simfs/simfs.h"
#include "kernel/fs/super.h"
#include "kernel/sched/sched.h"

namespace cowpath {
namespace {

// Completions out of order and late, as on a busy disk.
class Consistency : public CowPath {
protected:
	vlktest::world_options options() override
	{
		vlktest::world_options o = world_opts();
		o.disk.completion_threads = 3;
		o.disk.max_delay_us = 50;
		return o;
	}
};

struct snapshot_case {
	const char *name;
	std::vector<int> partitions;	// one session each, in this order
};

// The snapshot of session cs over the writer's blocks, checked against the
// generations the writer had at the freeze. Returns the blocks that differ.
using chunk_copies = std::map<sector_t, std::vector<unsigned char>>;

int check_snapshot(ksim::simdisk *disk, struct cow_session *cs, const std::vector<u64> &frozen,
		   const chunk_copies &copies)
{
	const u64 fs_base = SDA1_START << 9;	// byte 0 of the writer's device
	const u64 dev_base = cs->part.start_sect << 9;
	int bad = 0;
	for (u64 b = 0; b < frozen.size(); b++) {
		unsigned char buf[4096];
		u64 pos = fs_base + b * 4096 - dev_base;	// in the session's device
		auto it = copies.find(pos / CHUNK);
		if (it != copies.end())
			memcpy(buf, &it->second[pos % CHUNK], 4096);
		else
			disk->read(fs_base + b * 4096, buf, 4096);
		u64 gen = ~0ull;
		bool ok = ksim::simfs_pattern_check(buf, b, &gen);
		if (!ok || gen != frozen[b]) {
			if (bad++ < 5)
				ADD_FAILURE() << "block " << b << (ok ? "" : " unparsable") << " generation " << gen
					      << ", at the snapshot " << frozen[b];
		}
	}
	return bad;
}

// Spans of a chunk and a half written through the whole disk over disk
// blocks [first, first + n), each block its pattern and generation, from a
// thread of the ordinary process; it holds still while paused, so that the
// snapshot moment of every block is known.
class disk_spans {
public:
	disk_spans(vlktest::world &w, struct block_device *disk, u64 first, u64 n)
		: disk_(disk), first_(first), gens_(n, 0), frozen_(n, 0)
	{
		th_ = w.user_thread([this] { run(); });
	}
	~disk_spans() { stop(); }
	void stop()
	{
		{
			std::lock_guard<std::mutex> l(m_);
			stop_ = true;
			paused_ = false;
			cv_.notify_all();
		}
		if (th_.joinable())
			th_.join();
	}
	void pause()
	{
		std::unique_lock<std::mutex> l(m_);
		paused_ = true;
		cv_.wait(l, [&] { return !busy_; });
		frozen_ = gens_;
	}
	void resume()
	{
		std::lock_guard<std::mutex> l(m_);
		paused_ = false;
		cv_.notify_all();
	}
	u64 writes()
	{
		std::lock_guard<std::mutex> l(m_);
		return writes_;
	}
	int error = 0;
	u64 first() const { return first_; }
	std::vector<u64> frozen()
	{
		std::lock_guard<std::mutex> l(m_);
		return frozen_;
	}
	std::vector<u64> now()
	{
		std::lock_guard<std::mutex> l(m_);
		return gens_;
	}

private:
	static constexpr u64 SPAN = 24;
	void run()
	{
		std::vector<unsigned char> buf(SPAN * 4096);
		std::vector<u64> next(SPAN);
		for (u64 k = 0;; k++) {
			u64 at = (k * 5) % (gens_.size() - SPAN + 1);
			{
				std::unique_lock<std::mutex> l(m_);
				cv_.wait(l, [&] { return !paused_; });
				if (stop_)
					return;
				busy_ = true;
				for (u64 i = 0; i < SPAN; i++)
					next[i] = gens_[at + i] + 1;
			}
			for (u64 i = 0; i < SPAN; i++)
				ksim::simfs_pattern_fill(&buf[i * 4096], first_ + at + i, next[i]);
			int err = do_bio(disk_, WRITE, (first_ + at) * 8, buf.data(), (unsigned)buf.size());
			std::lock_guard<std::mutex> l(m_);
			busy_ = false;
			cv_.notify_all();
			if (err) {
				error = err;
				return;
			}
			for (u64 i = 0; i < SPAN; i++)
				gens_[at + i] = next[i];
			writes_++;
		}
	}
	struct block_device *disk_;
	u64 first_;
	std::mutex m_;
	std::condition_variable cv_;
	bool paused_ = false, busy_ = false, stop_ = false;
	std::vector<u64> gens_, frozen_;
	u64 writes_ = 0;
	ksim::thread th_;
};

// The disk writer's blocks inside session cs, as its snapshot shows them.
int check_disk_spans(ksim::simdisk *disk, struct cow_session *cs, u64 first, const std::vector<u64> &frozen,
		     const chunk_copies &copies)
{
	const u64 dev_base = cs->part.start_sect << 9, dev_end = dev_base + (cs->part.nr_sects << 9);
	int bad = 0;
	for (u64 i = 0; i < frozen.size(); i++) {
		u64 at = (first + i) * 4096;
		if (at < dev_base || at >= dev_end)
			continue;
		unsigned char buf[4096];
		u64 pos = at - dev_base;
		auto it = copies.find(pos / CHUNK);
		if (it != copies.end())
			memcpy(buf, &it->second[pos % CHUNK], 4096);
		else
			disk->read(at, buf, 4096);
		u64 gen = ~0ull;
		bool ok = frozen[i] ? ksim::simfs_pattern_check(buf, first + i, &gen) && gen == frozen[i]
				    : std::vector<unsigned char>(buf, buf + 4096) == old_bytes(at, 4096);
		if (!ok && bad++ < 5)
			ADD_FAILURE() << "disk block " << first + i << " of the session at " << cs->part.start_sect
				      << ": generation " << gen << ", at the snapshot " << frozen[i];
	}
	return bad;
}

TEST_F(Consistency, PreservedChunksHoldTheSnapshotMomentUnderAWriter)
{
	const snapshot_case cases[] = {
		{"one session", {1}},
		{"two sessions on the partition", {1, 1}},
		{"partition and whole disk", {1, 0}},
		{"both partitions and the whole disk", {1, 2, 0}},
	};
	const u64 blocks = 256;	// 16 chunks at the start of sda1
	const u64 base = SDA1_START << 9;
	w->disk->log_bios(false);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<unsigned char> zero(blocks * 4096, 0);
		w->fs->drop_clean();
		w->disk->write(base, zero.data(), zero.size());

		ksim::simfs_writer writer(w->fs, 0, blocks, 3, 5);
		writer.start();
		// and through the whole disk, out of sda1 into sda2
		const u64 span_first = (SDA2_START >> 3) - 48;
		std::vector<unsigned char> old = old_bytes(span_first * 4096, 96 * 4096);
		w->disk->write(span_first * 4096, old.data(), old.size());
		disk_spans spans(*w, bd[0], span_first, 96);
		while (writer.writes() < 500 || spans.writes() < 20)
			cond_resched();

		struct super_block *sb = freeze_bdev(bd[1]);
		ASSERT_NE(sb, nullptr);
		spans.pause();
		std::vector<struct cow_session *> snap;
		for (int part : c.partitions)
			snap.push_back(add_session(part));
		spans.resume();
		thaw_bdev(bd[1], sb);

		u64 at_thaw = writer.writes(), spans_at_thaw = spans.writes();
		while (writer.writes() < at_thaw + 4000 || spans.writes() < spans_at_thaw + 100)
			cond_resched();
		writer.stop();
		spans.stop();
		ASSERT_EQ(writer.error(), 0);
		ASSERT_EQ(spans.error, 0);
		std::vector<u64> spans_frozen = spans.frozen(), spans_now = spans.now();
		EXPECT_NE(spans_now, spans_frozen) << "the disk writer moved on after the snapshot";
		ASSERT_EQ(w->fs->flush(), 0);
		ASSERT_EQ(writer.freezes(), 1u);
		std::vector<u64> frozen = writer.frozen_generations();
		ASSERT_EQ(frozen.size(), blocks);

		int changed = 0;
		for (u64 b = 0; b < blocks; b++)
			changed += writer.generation(b) != frozen[b];
		EXPECT_GT(changed, 0) << "the origin moved on after the snapshot";
		for (struct cow_session *cs : snap) {
			chunk_copies copies;
			for (struct if_chunk *ic : queued(cs))
				copies[ic->chunk] = chunk_data(ic);
			if (cs->part.start_sect != SDA2_START) {
				EXPECT_GT(copies.size(), 8u) << "the writer touched most chunks";
				EXPECT_EQ(check_snapshot(w->disk, cs, frozen, copies), 0);
			}
			EXPECT_EQ(check_disk_spans(w->disk, cs, span_first, spans_frozen, copies), 0);
			EXPECT_EQ(reason(cs), "");
		}
		while (!sessions.empty())
			release_session(sessions.back());
	}
}

} // namespace
} // namespace cowpath
