/*
 * Runs snapshot sessions against origins that are being written and decides whether the snapshots
 * and the change records are right. Writers give each block a generation number and keep a copy of
 * all generations from the moment of a freeze or pause. rig::start turns those copies into the
 * layers of a session, from which read_check computes the bytes a snapshot block must hold. A
 * collector gathers change records meanwhile, and uncovered() compares them with the generations
 * that grew since the snapshot. For that last step, stop the writers first, then finish the
 * collector, then call uncovered().
 */
#include "tests/stress/harness.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/agent.h"
#include "kernel/fs/fs.h"
#include "kernel/fs/super.h"
#include "kernel/time/time.h"
#include "kernel/user/syscalls.h"

namespace stress {

namespace {

// First sector of a partition, with 0 for the whole disk and also for an unknown number. The table
// is that of default_disk(), not of the running world, so a world with other partitions would get
// wrong offsets.
sector_t part_start(int partno)
{
	if (partno == 0)
		return 0;
	for (const auto &p : vlktest::world_options::default_disk().partitions)
		if (p.partno == partno)
			return p.start_sect;
	return 0;
}

// Size in sectors from the same table; an unknown partition has 0, which gives a session without
// blocks.
sector_t part_sectors(int partno)
{
	if (partno == 0)
		return vlktest::world_options::default_disk().sectors;
	for (const auto &p : vlktest::world_options::default_disk().partitions)
		if (p.partno == partno)
			return p.nr_sects;
	return 0;
}

// Copies at most len - 1 bytes into a zeroed field, so the result is terminated and a longer name
// is cut. len must be at least 1.
void copy_name(char *dst, size_t len, const std::string &src)
{
	memset(dst, 0, len);
	strncpy(dst, src.c_str(), len - 1);
}

} // namespace

// Content for writes made through a snapshot. Bit 40 is set in the block number, so block 33 is
// filled as block 2^40 + 33 and cannot pass for origin data of block 33.
void snap_fill(void *buf, u64 b)
{
	ksim::simfs_pattern_fill(buf, b | (1ULL << 40), 77);
}

// Computes what snapshot block b must hold. A layer's offset is where its block 0 lies in the
// snapshot: with a file system at disk block 256 and a snapshot of the whole disk it is 256, so b
// = 300 is its block 44. The first layer that covers the block decides; a block in no layer is
// expected to be zero.
void session::expect(u64 b, unsigned char *buf) const
{
	for (const layer &l : layers) {
		// The offset is negative for a disk writer under a partition's snapshot, hence the signed
		// comparison before the cast to u64.
		if ((long long)b < l.offset)
			continue;
		u64 fb = (u64)((long long)b - l.offset);
		if (fb >= l.o->first && fb < l.o->first + l.o->count) {
			// Generation 0 means not yet written at the snapshot moment, so zeros are expected
			// instead of a pattern.
			u64 g = l.gens[fb - l.o->first];
			if (g)
				ksim::simfs_pattern_fill(buf, fb, g);
			else
				memset(buf, 0, BLOCK);
			return;
		}
	}
	memset(buf, 0, BLOCK);
}

u64 span_writer::generation(u64 i)
{
	std::lock_guard<std::mutex> g(m_);
	return gens_[i];
}

std::vector<u64> span_writer::frozen_generations()
{
	std::lock_guard<std::mutex> g(m_);
	return frozen_;
}

bulk_writer::bulk_writer(ksim::simfs *fs, u64 first, u64 count, u64 span) : span_writer(first, count, span), fs_(fs)
{
	// The freeze itself takes the copy, under m_, so frozen_ belongs to the same moment as the
	// snapshot.
	freeze_handle_ = fs_->on_freeze([this] {
		std::lock_guard<std::mutex> g(m_);
		frozen_ = gens_;
	});
}

bulk_writer::~bulk_writer()
{
	// The thread ends first, then the callback is removed, because it captures this and must not
	// run on a destroyed writer.
	stop();
	fs_->off_freeze(freeze_handle_);
}

void bulk_writer::start()
{
	th_ = std::thread([this] { run(); });
}

void bulk_writer::stop()
{
	stop_ = true;
	if (th_.joinable())
		th_.join();
}

// Writes overlapping spans until stopped or until a write or flush fails. With count 1024 and span
// 16 there are 1009 start blocks: round 27 starts at 999 and round 28 at 1036 % 1009 = 27.
void bulk_writer::run()
{
	std::vector<unsigned char> buf(span_ * BLOCK);
	std::vector<u64> next(span_);
	for (u64 k = 0; !stop_.load(); k++) {
		// spans start anywhere, so they straddle chunks at every offset
		u64 at = (k * 37) % (count_ - span_ + 1);
		for (u64 i = 0; i < span_; i++) {
			next[i] = gens_[at + i] + 1; // only this thread changes gens_
			ksim::simfs_pattern_fill(&buf[i * BLOCK], first_ + at + i, next[i]);
		}
		// The new generations are set in the callback under m_, so a freeze copies a span either
		// entirely old or entirely new.
		long r = fs_->write((first_ + at) * BLOCK, buf.data(), buf.size(), [&] {
			std::lock_guard<std::mutex> g(m_);
			for (u64 i = 0; i < span_; i++)
				gens_[at + i] = next[i];
		});
		// Flushes after every fourth round, k = 3, 7, 11. If the flush fails after a full write, r
		// is positive and the error becomes -EIO.
		if (r != (long)buf.size() || (k % 4 == 3 && fs_->flush())) {
			error_ = r < 0 ? r : -EIO;
			return;
		}
		rounds_++;
	}
}

disk_writer::disk_writer(vlktest::world &w, u64 first, u64 count, u64 span)
	: span_writer(first, count, span), w_(w)
{
}

disk_writer::~disk_writer()
{
	stop();
}

void disk_writer::start()
{
	th_ = w_.user_thread([this] { run(); });
}

void disk_writer::stop()
{
	// stop_ must be set before the resume: a paused writer then wakes, sees it and leaves without
	// another write.
	stop_ = true;
	resume();
	if (th_.joinable())
		th_.join();
}

// Returns once no write is in flight, with the generations copied to frozen_. paused_ is set
// before the wait so that no new write can begin; the writer then holds still until resume().
void disk_writer::pause()
{
	std::unique_lock<std::mutex> l(m_);
	paused_ = true;
	cv_.wait(l, [&] { return !busy_; });
	frozen_ = gens_;
}

void disk_writer::resume()
{
	std::lock_guard<std::mutex> l(m_);
	paused_ = false;
	cv_.notify_all();
}

void disk_writer::run()
{
	int fd = sys_open("/dev/sda", O_RDWR);
	if (fd < 0) {
		error_ = -errno;
		return;
	}
	std::vector<unsigned char> buf(span_ * BLOCK);
	std::vector<u64> next(span_);
	for (u64 k = 0; !stop_.load(); k++) {
		// every start block once in a while: spans straddle the bounds at every offset
		u64 at = (k * 7) % (count_ - span_ + 1);
		{
			std::unique_lock<std::mutex> l(m_);
			cv_.wait(l, [&] { return !paused_ || stop_.load(); });
			if (stop_.load())
				break;
			// Set under the same lock that checked paused_, so pause() cannot slip in between the
			// check and the write.
			busy_ = true;
			for (u64 i = 0; i < span_; i++)
				next[i] = gens_[at + i] + 1;
		}
		for (u64 i = 0; i < span_; i++)
			ksim::simfs_pattern_fill(&buf[i * BLOCK], first_ + at + i, next[i]);
		long r = sys_pwrite64(fd, buf.data(), buf.size(), (long long)((first_ + at) * BLOCK));
		{
			std::lock_guard<std::mutex> l(m_);
			// Only a full write advances the generations. busy_ is cleared after a failed one as
			// well, or pause() would wait forever.
			if (r == (long)buf.size())
				for (u64 i = 0; i < span_; i++)
					gens_[at + i] = next[i];
			busy_ = false;
			cv_.notify_all();
		}
		if (r != (long)buf.size()) {
			error_ = r < 0 ? -errno : -EIO;
			break;
		}
		rounds_++;
	}
	sys_close(fd);
}

// Three steps in order: all threads stop, then the writers are destroyed, then the file systems
// are unmounted. A bulk writer's destructor still calls its file system, so the unmount comes
// last. The world's own file system is not unmounted here.
rig::~rig()
{
	for (auto &f : fss) {
		if (f->writer)
			f->writer->stop();
		if (f->bulk)
			f->bulk->stop();
		if (f->raw)
			f->raw->stop();
	}
	for (auto &f : fss) {
		f->writer.reset();
		f->bulk.reset();
		f->raw.reset();
		if (f->mounted_here && f->fs)
			ksim::simfs_umount(f->fs);
	}
}

// Partition 1 uses the file system the world already has; others are mounted here and unmounted by
// the destructor. After a failed mount the returned entry has neither file system nor writer, so
// callers check fs.
origin_fs *rig::add_fs(int partno, u64 first, u64 count, unsigned threads)
{
	auto o = std::make_unique<origin_fs>();
	if (partno == 1) {
		o->fs = w.fs;
	} else {
		int err = 0;
		o->fs = ksim::simfs_mount(w.dev(partno), &err);
		EXPECT_NE(o->fs, nullptr) << "mount of partition " << partno << ": " << err;
		o->mounted_here = true;
	}
	o->first = first;
	o->count = count;
	// From sectors to blocks of 8 sectors: a partition at sector 2048 begins at disk block 256.
	o->disk_block = part_start(partno) / 8;
	if (o->fs)
		o->writer = std::make_unique<ksim::simfs_writer>(o->fs, first, count, threads, 16);
	fss.push_back(std::move(o));
	return fss.back().get();
}

origin_fs *rig::add_bulk(u64 first, u64 count, u64 span)
{
	auto o = std::make_unique<origin_fs>();
	o->fs = w.fs;
	o->first = first;
	o->count = count;
	o->disk_block = part_start(1) / 8;
	o->bulk = std::make_unique<bulk_writer>(w.fs, first, count, span);
	fss.push_back(std::move(o));
	return fss.back().get();
}

// Here first counts from the start of the disk, not of a partition, and fs stays null, so the
// freeze and flush steps pass this entry by.
origin_fs *rig::add_disk_writer(u64 first, u64 count, u64 span)
{
	auto o = std::make_unique<origin_fs>();
	o->first = first;
	o->count = count;
	o->disk_block = 0;
	o->raw = std::make_unique<disk_writer>(w, first, count, span);
	fss.push_back(std::move(o));
	return fss.back().get();
}

void rig::start_writers()
{
	for (auto &f : fss) {
		if (f->writer)
			f->writer->start();
		if (f->bulk)
			f->bulk->start();
		if (f->raw)
			f->raw->start();
	}
}

void rig::stop_writers()
{
	for (auto &f : fss) {
		if (f->writer) {
			f->writer->stop();
			EXPECT_EQ(f->writer->error(), 0);
		}
		if (f->bulk) {
			f->bulk->stop();
			EXPECT_EQ(f->bulk->error(), 0);
		}
		if (f->raw) {
			f->raw->stop();
			EXPECT_EQ(f->raw->error(), 0);
		}
		// Flushed after the writers ended, so a test can then compare the disk below the file
		// system with the generations.
		if (f->fs) {
			EXPECT_EQ(f->fs->flush(), 0);
		}
	}
}

int rig::command(unsigned cmd, void *rec)
{
	int r = 0;
	w.as_agent([&] {
		errno = 0;
		r = sys_ioctl(w.control(), cmd, (unsigned long)rec);
	});
	return r;
}

// Returns "(none)" if the command fails, which differs from the empty string tests take as a
// session without error.
std::string rig::session_error(int id)
{
	auto gs = std::make_unique<get_string>();
	memset(gs.get(), 0, sizeof(*gs));
	gs->id = id;
	if (command(VLK_GET_SESSION_ERROR, gs.get()) != 0)
		return "(none)";
	gs->string[sizeof(gs->string) - 1] = 0;
	return gs->string;
}

int rig::session_count()
{
	// Stays -1 if the command fails without filling it in, so a failure is not read as zero
	// sessions.
	int n = -1;
	command(VLK_GET_VK_LIST_COUNT, &n);
	return n;
}

// Freezes the held file systems, pauses the disk writers, starts the snapshot, lets everything go
// on, and then hands over the cow file and starts the workers. Returns null if the start command
// fails. The file system on the snapshotted device itself need not be in held: its layer is added
// after the start.
session *rig::start(int partno, int nworkers, const std::vector<origin_fs *> &held, int buffer_size)
{
	auto s = std::make_unique<session>();
	s->dev = w.dev(partno);
	s->name = partno ? "/dev/sda" + std::to_string(partno) : "/dev/sda";
	s->first_sector = part_start(partno);
	s->blocks = part_sectors(partno) / 8;

	// each file system frozen once; every writer on it gets its layer
	std::vector<std::pair<ksim::simfs *, struct super_block *>> frozen;
	// A second freeze of the same file system would wait for the first one's thaw, so each is
	// frozen once however many writers it has.
	for (origin_fs *o : held) {
		bool done = false;
		for (auto &f : frozen)
			done |= f.first == o->fs;
		if (!done) {
			frozen.push_back({o->fs, freeze_bdev(o->fs->bdev())});
			EXPECT_NE(frozen.back().second, nullptr);
		}
	}
	const long long origin_block = (long long)(part_start(partno) / 8);
	for (auto &f : fss)
		for (auto &fz : frozen)
			if (f->fs == fz.first)
				s->layers.push_back({f.get(), (long long)f->disk_block - origin_block, f->frozen()});
	// writers of the whole disk hold still across the start
	for (auto &f : fss)
		if (f->raw)
			f->raw->pause();
	for (auto &f : fss)
		if (f->raw)
			s->layers.push_back({f.get(), (long long)f->disk_block - origin_block, f->frozen()});

	auto req = std::make_unique<snap_shot_request>();
	memset(req.get(), 0, sizeof(*req));
	// The device number keeps the minor in its low 20 bits: 0x800001 is major 8, minor 1.
	req->major = (int)(s->dev >> 20);
	req->minor = (int)(s->dev & 0xfffff);
	req->mode = VLK_MODE_USER_SPACE_FILE | VLK_MODE_CHANGE_TRACKING;
	copy_name(req->device_name, sizeof(req->device_name), s->name);
	copy_name(req->device_path, sizeof(req->device_path), s->name);
	std::string tag = "s" + std::to_string(sessions.size());
	std::string base = w.cow_path(tag);
	copy_name(req->backing_file, sizeof(req->backing_file), base);
	copy_name(req->backing_dev, sizeof(req->backing_dev), w.cow_dir);
	int r = command(VLK_START_VK2, req.get());

	// Writers resume and file systems thaw before the result is looked at, so a failed start does
	// not leave them blocked.
	for (auto &f : fss)
		if (f->raw)
			f->raw->resume();
	for (auto &fz : frozen)
		thaw_bdev(fz.first->bdev(), fz.second);
	if (r != 0 || req->id < 1) {
		ADD_FAILURE() << "StartVK2 on " << s->name << ": " << r;
		return nullptr;
	}
	s->id = req->id;
	// the origin's own file system was frozen by the start
	for (auto &f : fss)
		if (f->fs && f->fs->dev() == s->dev)
			s->layers.push_back({f.get(), 0, f->frozen()});

	s->cow_fd = w.create_cow_file(tag + ".cow");
	auto scf = std::make_unique<set_cow_file>();
	memset(scf.get(), 0, sizeof(*scf));
	scf->id = s->id;
	scf->fd = s->cow_fd;
	copy_name(scf->backing_file, sizeof(scf->backing_file), base + ".cow");
	EXPECT_EQ(command(VLK_SET_COW_FILE, scf.get()), 0);

	for (int i = 0; i < nworkers; i++) {
		auto wk = std::make_unique<worker>();
		wk->number = i;
		wk->fd = w.create_cow_file("s" + std::to_string(sessions.size()) + ".w" + std::to_string(i));
		wk->buffer.assign((size_t)buffer_size, 0);
		// The unique_ptr moves into s->workers below while the thread runs; the worker itself
		// stays where it is on the heap, so the plain pointer remains valid.
		worker *wp = wk.get();
		int sid = s->id, cfd = w.control();
		wk->th = w.agent_thread([wp, sid, cfd] {
			int res = vlkagent::run_io_worker(vlkagent::model_sys(), cfd, sid, wp->number, wp->fd, wp->buffer,
							  wp->err);
			wp->result.store(res);
		});
		s->workers.push_back(std::move(wk));
	}
	// real time for the arrivals: a busy machine may start a thread late
	double scale = ksim::time_scale();
	ksim::set_time_scale(1);
	// One wait for each worker. The session is returned only after these waits, and the earlier
	// time scale is restored before that.
	for (int i = 0; i < nworkers; i++) {
		auto rq = std::make_unique<snap_shot_request>();
		memset(rq.get(), 0, sizeof(*rq));
		rq->id = s->id;
		EXPECT_EQ(command(VLK_THREAD_WAIT_TIMEOUT, rq.get()), 0) << "worker " << i << " of vlk" << s->id;
	}
	ksim::set_time_scale(scale);
	sessions.push_back(std::move(s));
	return sessions.back().get();
}

// If the stop command fails its result is returned without joining, since the workers may still be
// serving the session. Otherwise all are joined, and -2 reports that at least one ended with an
// error.
int rig::stop(session *s)
{
	auto rq = std::make_unique<snap_shot_request>();
	memset(rq.get(), 0, sizeof(*rq));
	rq->id = s->id;
	int r = command(VLK_STOP_VK, rq.get());
	if (r != 0)
		return r;
	int ret = 0;
	for (auto &wk : s->workers) {
		wk->th.join();
		if (wk->result.load() != 0)
			ret = -2;
	}
	return ret;
}

// Returns the number of wrong blocks, or a negative errno if the open or a read fails. first and n
// count chunks; shift moves every read by that many bytes. A shift of 1536 starts each read inside
// a block and ends it inside another, so it touches one block more than a chunk has. A stop
// request ends the check early with the count so far.
long read_check(const session &s, u64 first, u64 n, std::string *why, const std::atomic<bool> *stop,
		u64 shift)
{
	std::string node = "/dev/vlk" + std::to_string(s.id);
	int fd = sys_open(node.c_str(), O_RDONLY);
	if (fd < 0)
		return -errno;
	std::vector<unsigned char> buf(CHUNK), want(BLOCK), mine(BLOCK);
	std::vector<int> before(BLOCKS_PER_CHUNK + 1);
	long bad = 0;
	for (u64 c = first; c < first + n; c++) {
		if (stop && stop->load())
			break;
		u64 pos = c * CHUNK + shift, end = pos + CHUNK;
		u64 b0 = pos / BLOCK, b1 = (end + BLOCK - 1) / BLOCK;
		// Noted before the read: a snapshot write that had already returned by then must be
		// visible in it.
		for (u64 b = b0; b < b1; b++)
			before[b - b0] = s.writes.owns(b) ? s.writes.done[b - s.writes.first].load() == 2 : 0;
		long got = sys_pread64(fd, buf.data(), CHUNK, (long long)pos);
		if (got != (long)CHUNK) {
			// errno is saved before the close can change it; a short read sets none and is
			// reported as -EIO.
			int e = got < 0 ? errno : 0;
			sys_close(fd);
			return e ? -e : -EIO;
		}
		for (u64 b = b0; b < b1; b++) {
			// the part of block b that this read covers
			u64 from = std::max(pos, b * BLOCK), to = std::min(end, (b + 1) * BLOCK);
			const unsigned char *have = &buf[from - pos];
			size_t off = from - b * BLOCK, len = to - from;
			bool ok;
			s.expect(b, want.data());
			bool is_old = !memcmp(have, &want[off], len);
			if (s.writes.owns(b)) {
				// begun: its bytes may show before the write returns
				int after = s.writes.done[b - s.writes.first].load() >= 1;
				snap_fill(mine.data(), b);
				bool is_mine = !memcmp(have, &mine[off], len);
				// A write finished before the read must show. One begun by the end of the read may
				// show or not, and a block with no write begun must still hold the snapshot
				// moment.
				ok = before[b - b0] ? is_mine : (after ? is_mine || is_old : is_old);
			} else {
				ok = is_old;
			}
			if (!ok) {
				// Only the first three wrong blocks are described. The generation read is added
				// just for whole blocks, since a partial one cannot be checked against the
				// pattern.
				if (why && bad < 3) {
					u64 wg = 0;
					ksim::simfs_pattern_check(want.data(), b, &wg);
					*why += node + " block " + std::to_string(b) + " [" + std::to_string(off) + ", +" +
						std::to_string(len) + "): expected generation " + std::to_string(wg);
					u64 g = 0;
					if (off == 0 && len == BLOCK && ksim::simfs_pattern_check(have, b, &g))
						*why += ", read " + std::to_string(g);
					*why += "; ";
				}
				bad++;
			}
		}
	}
	sys_close(fd);
	return bad;
}

long write_snapshot(session &s)
{
	std::string node = "/dev/vlk" + std::to_string(s.id);
	int fd = sys_open(node.c_str(), O_RDWR);
	if (fd < 0)
		return -errno;
	std::vector<unsigned char> buf(BLOCK);
	// every other block first, then the rest: chunks are partly written for a while
	for (int pass = 0; pass < 2; pass++)
		for (u64 i = pass; i < s.writes.count; i += 2) {
			u64 b = s.writes.first + i;
			snap_fill(buf.data(), b);
			// State 1 goes up before the write and 2 after it returned; read_check running beside
			// it relies on this order to know which content to accept.
			s.writes.done[i] = 1;
			long got = sys_pwrite64(fd, buf.data(), BLOCK, (long long)(b * BLOCK));
			if (got != (long)BLOCK) {
				int e = got < 0 ? errno : EIO;
				sys_close(fd);
				return -e;
			}
			s.writes.done[i] = 2;
		}
	sys_close(fd);
	return 0;
}

collector::collector(rig &r, int batch, bool v1_too) : r_(r), batch_(batch)
{
	// Set before the threads start, because each one decrements it when it leaves and finish()
	// loops until it is 0.
	running_ = v1_too ? 2 : 1;
	th_ = r.w.agent_thread([this] { run(false); });
	if (v1_too)
		th1_ = r.w.agent_thread([this] { run(true); });
}

collector::~collector()
{
	finish();
}

void collector::run(bool v1)
{
	std::vector<change_record_usr_v2> recs((size_t)batch_);
	std::vector<change_record_usr> recs1((size_t)batch_);
	int ctl = r_.w.control();
	auto take = [&](bool *empty) {
		// both layouts share the header: size, tracking, inqueue, cru
		change_recrod_request_v2 rq;
		memset(&rq, 0, sizeof(rq));
		rq.size = batch_;
		rq.cru = recs.data();
		if (v1)
			rq.cru = (change_record_usr_v2 *)recs1.data();
		int n = sys_ioctl(ctl, v1 ? VLK_GET_CHANGED_RECORDS : VLK_GET_CHANGED_RECORDS_V2, (unsigned long)&rq);
		std::lock_guard<std::mutex> g(m_);
		// A failed or impossible answer is counted and also reported as empty, so the final drain
		// cannot loop on an error.
		if (n < 0 || n > batch_) {
			failures++;
			*empty = true;
			return;
		}
		answers++;
		if (rq.tracking != 1)
			bad_tracking++;
		for (int i = 0; i < n; i++) {
			u64 major = v1 ? recs1[i].major : recs[i].major, minor = v1 ? recs1[i].minor : recs[i].minor;
			u64 start = v1 ? recs1[i].start_sector : recs[i].start_sector;
			u64 num = v1 ? recs1[i].num_sectors : recs[i].num_sectors;
			if (major != 8)
				continue; // snapshot writes, recorded on the snapshot device
			// Records count from the start of their own device; ranges hold absolute disk sectors
			// with an exclusive end. Start 100, length 8 on a partition at 2048 becomes 2148 to
			// 2156.
			u64 base = part_start((int)minor);
			ranges.push_back({base + start, base + start + num});
			area_ranges[minor].push_back({base + start, base + start + num});
		}
		*empty = n < batch_ && rq.inqueue == 0;
	};
	bool empty = false;
	while (!stop_.load())
		take(&empty);
	// what the writers left queued
	do {
		// Unblocked before each take, so the drain does not sleep waiting for records that no
		// longer come. It ends with an answer that is not full and reports nothing queued.
		int arg = 0;
		sys_ioctl(ctl, VLK_UNBLOCK_CHANGE_RECORDS, (unsigned long)&arg);
		take(&empty);
	} while (!empty);
	running_--;
}

void collector::finish()
{
	// Tests call this themselves and the destructor calls it again; the second call does nothing.
	if (done_)
		return;
	done_ = true;
	stop_ = true;
	// one unblock may be taken by the other reader: repeat until both left
	while (running_.load() > 0) {
		int arg = 0;
		r_.command(VLK_UNBLOCK_CHANGE_RECORDS, &arg);
		sched_yield();
	}
	th_.join();
	if (th1_.joinable())
		th1_.join();
	// Only after the joins, when no reader appends any more. covers() relies on the sorted, merged
	// ranges made here.
	merge();
}

// Sorts and joins ranges that overlap or touch: 0-8, 8-16 and 24-32 become 0-16 and 24-32.
static void merge_ranges(std::vector<std::pair<u64, u64>> &ranges)
{
	std::sort(ranges.begin(), ranges.end());
	std::vector<std::pair<u64, u64>> m;
	for (const auto &r : ranges) {
		if (!m.empty() && r.first <= m.back().second)
			m.back().second = std::max(m.back().second, r.second);
		else
			m.push_back(r);
	}
	ranges.swap(m);
}

void collector::merge()
{
	merge_ranges(ranges);
	for (auto &a : area_ranges)
		merge_ranges(a.second);
}

static bool ranges_cover(const std::vector<std::pair<u64, u64>> &ranges, u64 s, u64 n)
{
	// Finds the first range that starts after s; the one before it is the only candidate, since
	// merged ranges do not touch. With 0-16 and 24-32, sectors 8 to 16 are covered, while 12 to 20
	// are not.
	auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(s, ~0ULL));
	if (it == ranges.begin())
		return false;
	--it;
	return it->first <= s && it->second >= s + n;
}

bool collector::covers(u64 s, u64 n) const
{
	return ranges_cover(ranges, s, n);
}

bool collector::covers(u64 minor, u64 s, u64 n) const
{
	auto it = area_ranges.find(minor);
	return it != area_ranges.end() && ranges_cover(it->second, s, n);
}

// Counts blocks written since the snapshot that no record covers; changed receives the number of
// written blocks, so a test can tell that there was something to cover.
u64 uncovered(const collector &c, const session &s, u64 *changed)
{
	u64 missing = 0;
	if (changed)
		*changed = 0;
	for (const layer &l : s.layers) {
		const origin_fs *o = l.o;
		for (u64 i = 0; i < o->count; i++) {
			if (o->generation(i) <= l.gens[i])
				continue;
			// Block to absolute sector: disk block 256, first 256 and i = 5 give 517 * 8 = 4136.
			u64 sector = (o->disk_block + o->first + i) * 8;
			if (sector < s.first_sector || sector >= s.first_sector + s.blocks * 8)
				continue;	// a disk writer's block outside this origin
			if (changed)
				(*changed)++;
			// by the records of the session's own area, not a neighbour's
			if (!c.covers(s.dev & 0xfffff, sector, 8))
				missing++;
		}
	}
	return missing;
}

vlktest::world_options busy_disk()
{
	vlktest::world_options o;
	o.disk.threaded = true;
	o.disk.completion_threads = 2;
	o.disk.max_delay_us = 20;
	return o;
}

// Has no time limit: a condition that never becomes true hangs the test.
void wait_until(const std::function<bool()> &fn)
{
	ksim::wait_note note(ksim::WAIT_POLL, nullptr, __builtin_return_address(0));
	while (!fn())
		sched_yield();
}

void wait_writes(origin_fs *o, u64 more)
{
	ksim::wait_note note(ksim::WAIT_POLL, nullptr, __builtin_return_address(0));
	u64 target = o->writes() + more;
	// A writer's error ends the wait too, as its count would not grow any more; the error itself
	// is checked in stop_writers().
	wait_until([&] { return o->writes() >= target || o->error(); });
}

} // namespace stress
