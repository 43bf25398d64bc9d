// The numbered writer and vlkbackup's repository as the oracle's tool.

#include "tests/collector/numbered.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "agent/sys.h"
#include "vlkbackup/repo/repository.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/user/syscalls.h"

namespace collectortest {

// Partition 2 begins where partition 1 ends (2048 + 16384 = 18432) and runs to the last sector
// (18432 + 14336 = 32768), so a change to one size must move the others.
vlktest::world_options small_disk()
{
	vlktest::world_options o;
	o.disk.sectors = 32768;
	o.disk.partitions = {{1, 2048, 16384}, {2, 18432, 14336}};
	return o;
}

numbered_writer::numbered_writer(vlktest::world &w, u64 first_chunk, u64 chunks, std::string dev)
	: w_(w), first_(first_chunk), chunks_(chunks), dev_("/dev/" + dev)
{
}

numbered_writer::~numbered_writer()
{
	stop();
}

void numbered_writer::start()
{
	running_ = true;
	th_ = w_.user_thread([this] { run(); });
}

void numbered_writer::stop()
{
	// Makes a second stop harmless, as when the destructor follows a test's own call. stop_ is not
	// cleared again, so a stopped writer cannot be started anew.
	if (!running_)
		return;
	{
		std::lock_guard<std::mutex> g(m_);
		stop_ = true;
	}
	cv_.notify_all();
	th_.join();
	running_ = false;
}

void numbered_writer::allow(u64 n)
{
	{
		std::lock_guard<std::mutex> g(m_);
		allowed_ += n;
	}
	cv_.notify_all();
}

bool numbered_writer::wait_done()
{
	std::unique_lock<std::mutex> g(m_);
	// An error ends the wait early too. err_ is read again after the wait, still under the lock,
	// so a failed writer gives false without using up the minute.
	return cv_.wait_for(g, std::chrono::seconds(60), [&] { return done_ >= allowed_ || err_; }) && !err_;
}

u64 numbered_writer::done() const
{
	std::lock_guard<std::mutex> g(m_);
	return done_;
}

int numbered_writer::error() const
{
	std::lock_guard<std::mutex> g(m_);
	return err_;
}

void numbered_writer::run()
{
	int fd = sys_open(dev_.c_str(), O_RDWR);
	if (fd < 0) {
		std::lock_guard<std::mutex> g(m_);
		err_ = -fd ? -fd : 1;
		cv_.notify_all();
		return;
	}
	std::vector<unsigned char> buf(ksim::SIMFS_BLOCK_SIZE);
	for (;;) {
		u64 n, block;
		{
			std::unique_lock<std::mutex> g(m_);
			// A stop wins over writes still allowed: those not yet begun are dropped.
			cv_.wait(g, [&] { return stop_ || allowed_ > done_; });
			if (stop_)
				break;
			n = done_ + 1;
			// One write in three goes to a fresh chunk, the others over
			// a block of a chunk written before.
			if (fresh_ < chunks_ && (n % 3 == 1 || fresh_ == 0)) {
				// With first_ 8, write 1 goes to block 8 * 16 + 1 = 129, and write 4, the second
				// fresh one, to 9 * 16 + 4 = 148.
				block = (first_ + fresh_) * BLOCKS_PER_CHUNK + n % BLOCKS_PER_CHUNK;
				fresh_++;
			} else {
				// Write 2 finds one chunk begun and goes to block 128; write 3 goes to 128 + 3 / 3
				// = 129, over write 1. Once every chunk is begun, all writes come this way.
				u64 c = first_ + (n * 7919) % fresh_;
				block = c * BLOCKS_PER_CHUNK + (n / 3) % BLOCKS_PER_CHUNK;
			}
		}
		ksim::simfs_pattern_fill(buf.data(), block, n);
		// Written without the lock, so allow and done do not wait for the device; only this thread
		// changes done_ and fresh_.
		long r = sys_pwrite64(fd, buf.data(), buf.size(), (long long)(block * buf.size()));
		std::lock_guard<std::mutex> g(m_);
		if (r != (long)buf.size()) {
			err_ = r < 0 ? (int)-r : 5;
			cv_.notify_all();
			break;
		}
		// Recorded with done_ under one lock, so write n is always at index n - 1, which state_of
		// relies on.
		block_of_.push_back(block);
		done_ = n;
		cv_.notify_all();
	}
	sys_close(fd);
}

long long numbered_writer::state_of(const std::vector<unsigned char> &img, std::string &why) const
{
	std::vector<u64> hist;
	{
		std::lock_guard<std::mutex> g(m_);
		hist = block_of_;
	}
	const size_t bs = ksim::SIMFS_BLOCK_SIZE;
	u64 lo = first_ * BLOCKS_PER_CHUNK, hi = (first_ + chunks_) * BLOCKS_PER_CHUNK;
	if (img.size() < hi * bs) {
		why = "the image has " + std::to_string(img.size()) + " bytes";
		return -1;
	}
	std::map<u64, u64> in;	// block -> write number found
	u64 top = 0;
	for (u64 b = lo; b < hi; b++) {
		u64 gen = 0;
		if (!ksim::simfs_pattern_check(&img[b * bs], b, &gen)) {
			why = "block " + std::to_string(b) + " holds no write of the writer (torn or foreign)";
			return -1;
		}
		// Zero means no write and must not reach the lookup, where gen - 1 would wrap round. A
		// number beyond the history is refused, so the writes an image may hold must have finished
		// before it is judged.
		if (gen > hist.size() || (gen && hist[gen - 1] != b)) {
			why = "block " + std::to_string(b) + " holds write " + std::to_string(gen) +
			      ", which went elsewhere";
			return -1;
		}
		in[b] = gen;
		top = std::max(top, gen);
	}
	// State top: each block holds its last write up to top.
	std::map<u64, u64> want;
	// Later writes replace earlier ones. If 129 holds write 3 but 128 holds none, top is 3 and
	// write 2 is missed at 128: the image mixes states and is refused.
	for (u64 n = 1; n <= top; n++)
		want[hist[n - 1]] = n;
	for (u64 b = lo; b < hi; b++) {
		u64 w = want.count(b) ? want[b] : 0;
		if (in[b] != w) {
			why = "block " + std::to_string(b) + " (chunk " + std::to_string(b / BLOCKS_PER_CHUNK) +
			      ") holds write " + std::to_string(in[b]) + " where the writer's state " +
			      std::to_string(top) + " has write " + std::to_string(w);
			return -1;
		}
	}
	return (long long)top;
}

// ---- the repository ---------------------------------------------------------

chain_tool::chain_tool(vlktest::world &w, std::string dir, std::string state, int partno, bool make)
	: w_(w), dir_(std::move(dir)), state_(std::move(state)), part_(partno)
{
	if (!make)
		return;
	vlkbackup::repo::status st;
	auto store = vlkbackup::repo::open_storage(dir_, st);
	if (store)
		st = vlkbackup::repo::init(*store);
	if (!st)
		ADD_FAILURE() << "repository " << dir_ << ": " << st.message;
}

chain_tool::~chain_tool()
{
	stop_successor();
}

void chain_tool::stop_successor()
{
	// The tracker is destroyed as the world's agent, the way it was started; with none there this
	// does nothing.
	w_.as_agent([&] { trk_.reset(); });
}

vlkbackup::run_options chain_tool::options(bool incremental)
{
	vlkbackup::run_options o;
	o.force_full = !incremental;
	o.major = (unsigned)(w_.dev(part_) >> 20);
	o.minor = (unsigned)(w_.dev(part_) & 0xfffff);
	o.source = "sda" + std::to_string(part_);
	o.origin_path = "/dev/" + o.source;
	o.repo = dir_;
	o.state = state_;
	o.cow_dir = w_.cow_dir;
	o.workers = 2;
	o.who = "oracle backup of " + o.source;
	// The book alone is judged here: its sampled self-check would hide
	// what the book missed.
	o.check_unchanged = 0;
	// These callbacks hold this, as do the functions get returns, so the chain_tool must outlive
	// them.
	o.start_collector = [this](std::string &e) {
		trk_ = std::make_unique<vlkbackup::tracker>(vlkagent::model_sys(), state_, "oracle tracker");
		return trk_->start(e);
	};
	o.collector_alive = [this] { return trk_ && !trk_->ended(); };
	return o;
}

tool chain_tool::get()
{
	tool t;
	t.backup = [this](bool incremental, std::string &kind, std::string &note, std::string &err) {
		int ret = -2;
		w_.as_agent([&] {
			vlkbackup::run_result r;
			ret = vlkbackup::run_backup(vlkagent::model_sys(), options(incremental), r, err);
			kind = r.kind;
			note = r.note;
			// Only a successful backup gets an index, so a failed one does not shift the points
			// restore counts.
			if (ret == 0)
				ids_.push_back(r.snapshot);
		});
		return ret == 0 ? 0 : -1;
	};
	t.restore = [this](long at, const std::string &to, std::string &err) {
		if (at < 0 || (size_t)at >= ids_.size()) {
			err = "no backup " + std::to_string(at);
			return -1;
		}
		vlkbackup::repo::status st;
		auto r = vlkbackup::repo::repository::open(dir_, st);
		vlkbackup::repo::snapshot s;
		if (r)
			st = r->load_snapshot(ids_[(size_t)at], s);
		// A restore of an earlier round may be there: made anew, never
		// through a link.
		unlink(to.c_str());
		int fd = st ? open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
		if (fd >= 0) {
			vlkbackup::repo::restore_stats rs;
			st = vlkbackup::repo::restore(*r, s, fd, {}, rs);
			close(fd);
		} else if (st) {
			// Reached only when the snapshot loaded but the file could not be opened; an earlier
			// failure keeps its own message.
			st = vlkbackup::repo::err(vlkbackup::repo::fail::io, "cannot open ", to);
		}
		err = st.message;
		return st ? 0 : -1;
	};
	return t;
}

} // namespace collectortest
