// simfs: write-back cache over a block device, written out through bios.

#include "kernel/fs/simfs/simfs.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/errno.h"
#include "kernel/fs/super.h"
#include "kernel/lib/string.h"
#include "kernel/mm/gfp.h"
#include "kernel/mm/page.h"
#include "kernel/sync/atomic.h"
#include "kernel/sync/completion.h"
#include "kernel/sync/mutex.h"

namespace ksim {

namespace {

// Keeps written data in an ordered map of block-sized pages and sends it to the block device only
// on a write-out. simfs::write() changes cached pages and marks them dirty; simfs::read() takes
// cached blocks from the map and the rest straight from the device, without caching them. flush()
// and the super block's sync_fs both end in write_out(), which copies dirty pages, groups
// neighbouring ones into runs and hands these to submit_run(). Where locks nest, flush_lock is
// taken before cache_lock, and cache_lock is not held during device I/O.
constexpr unsigned PAGE_SECTORS = SIMFS_BLOCK_SIZE >> 9;
/* Clean pages kept after a write-out, as reclaim would leave a page cache:
 * the cache does not grow with the area written. */
constexpr size_t CLEAN_PAGES_KEPT = 8192;
constexpr unsigned MAX_BIO_VECS = BIO_MAX_PAGES;

struct cpage {
	u8 data[SIMFS_BLOCK_SIZE];
	bool dirty = false;
};

/* All bios of one read or write-out; the submitter waits for the last. */
struct io_batch {
	atomic_t pending; /* bios in flight, plus one for the submitter */
	atomic_t errors;
	struct completion done;
};

} // namespace

// Shared by the simfs methods and the super block callbacks, which reach it through s_fs_info. The
// counters are atomics because they are updated without a common lock.
struct simfs_state {
	dev_t dev = 0;
	struct block_device *bdev = nullptr;
	struct super_block *sb = nullptr;
	u64 size = 0;

	struct mutex cache_lock; /* the cache map and page contents */
	std::map<u64, std::unique_ptr<cpage>> cache;
	struct mutex flush_lock; /* one write-out at a time, so older data never lands last */

	struct mutex obs_lock;
	std::map<int, std::function<void()>> observers;
	int next_observer = 1;

	std::atomic<u64> write_bios{0}, pages_written{0}, max_bio_pages{0}, read_bios{0},
		io_errors{0}, flushes{0};
};

namespace {

int simfs_end_io(struct bio *bio, unsigned int bytes_done, int error)
{
	auto *b = static_cast<io_batch *>(bio->bi_private);

	// A bio with bytes left is only partly complete, so it must not be counted yet.
	if (bio->bi_size)
		return 1;
	if (error || !bio_flagged(bio, BIO_UPTODATE))
		atomic_inc(&b->errors);
	bio_put(bio);
	// The batch lives on the submitter's stack and may vanish once the submitter wakes, so nothing
	// may touch it after this.
	if (atomic_dec_and_test(&b->pending))
		complete(&b->done);
	return 0;
}

void batch_init(io_batch *b)
{
	// The submitter's own count keeps pending above zero while it is still sending, even if the
	// first bios finish at once.
	atomic_set(&b->pending, 1);
	atomic_set(&b->errors, 0);
	init_completion(&b->done);
}

/* Returns the number of failed bios. */
int batch_wait(simfs_state *st, io_batch *b)
{
	// Drops the submitter's count. If that was the last one, every bio has finished or none was
	// sent, and there is nothing to wait for.
	if (!atomic_dec_and_test(&b->pending)) {
		ksim::wait_note note(ksim::WAIT_BIO, st->bdev, __builtin_return_address(0));
		// as a wait on the buffers would: let the device have them now
		request_queue_t *q = bdev_get_queue(st->bdev);
		if (q)
			blk_unplug(q);
		wait_for_completion(&b->done);
	}
	return atomic_read(&b->errors);
}

/* Sends pages[0..n) as the contiguous device blocks from first on, in as few
 * bios as the queue's limits allow. Returns 0 or -ENOMEM / -EIO when a bio
 * could not be made (bios already sent still complete into the batch). */
int submit_run(simfs_state *st, int rw, u64 first, struct page **pages, unsigned n, io_batch *b)
{
	unsigned i = 0;

	while (i < n) {
		unsigned want = min(n - i, MAX_BIO_VECS);
		struct bio *bio = bio_alloc(GFP_NOIO, want);
		unsigned added = 0;

		if (!bio)
			return -ENOMEM;
		// bi_sector counts 512-byte sectors, so the block number is scaled by the sectors per
		// block.
		bio->bi_sector = (first + i) * PAGE_SECTORS;
		bio->bi_bdev = st->bdev;
		bio->bi_rw = rw;
		bio->bi_end_io = simfs_end_io;
		bio->bi_private = b;
		// The queue may accept fewer pages than wanted; the outer loop then starts another bio at
		// first + i. With room for 256 pages, a run of 600 goes out as 256, 256 and 88.
		while (added < want &&
		       bio_add_page(bio, pages[i + added], SIMFS_BLOCK_SIZE, 0) == SIMFS_BLOCK_SIZE)
			added++;
		// An empty bio that refuses its first page would make no progress, so the loop has to end
		// here.
		if (!added) {
			bio_put(bio);
			return -EIO;
		}
		if (rw & WRITE) {
			st->write_bios++;
			st->pages_written += added;
			u64 seen = st->max_bio_pages.load();
			// Raises the maximum without a lock: a failed exchange reloads seen, and the loop
			// stops once another thread has stored a value at least as large.
			while (added > seen && !st->max_bio_pages.compare_exchange_weak(seen, added))
				;
		} else {
			st->read_bios++;
		}
		// Counted before the submission, since the bio may complete before generic_make_request()
		// returns.
		atomic_inc(&b->pending);
		generic_make_request(bio);
		i += added;
	}
	return 0;
}

/* Reads device blocks [first, first + n) into buf. */
int read_device(simfs_state *st, u64 first, unsigned n, u8 *buf)
{
	std::vector<struct page *> pages(n, nullptr);
	io_batch b;
	int ret = 0, failed;

	for (unsigned i = 0; i < n; i++) {
		pages[i] = alloc_page(GFP_NOFS);
		if (!pages[i]) {
			ret = -ENOMEM;
			goto out_free;
		}
	}
	batch_init(&b);
	ret = submit_run(st, READ, first, pages.data(), n, &b);
	// Waits even when submit_run() failed, because bios already sent still use the pages and the
	// batch.
	failed = batch_wait(st, &b);
	if (failed) {
		st->io_errors += failed;
		ret = -EIO;
	}
	// Copies only after complete success, so buf is untouched on an error.
	if (!ret)
		for (unsigned i = 0; i < n; i++)
			memcpy(buf + (u64)i * SIMFS_BLOCK_SIZE, page_address(pages[i]), SIMFS_BLOCK_SIZE);
out_free:
	for (auto *p : pages)
		if (p)
			__free_page(p);
	return ret;
}

struct dirty_copy {
	u64 index;
	struct page *page;
};

int write_out(simfs_state *st)
{
	std::vector<dirty_copy> copies;
	io_batch b;
	int ret = 0, failed;

	mutex_lock(&st->flush_lock);
	st->flushes++;
	/* copy the dirty pages so writers may go on while the bios run */
	mutex_lock(&st->cache_lock);
	// The map iterates in ascending index order, which the grouping into runs below relies on.
	for (auto &[index, cp] : st->cache) {
		if (!cp->dirty)
			continue;
		struct page *page = alloc_page(GFP_NOFS);
		// The page that got no copy stays dirty. Copies made so far are still written, but the
		// error marks them dirty again afterwards.
		if (!page) {
			ret = -ENOMEM;
			break;
		}
		memcpy(page_address(page), cp->data, SIMFS_BLOCK_SIZE);
		// Cleared under the same lock as the copy, so a write arriving later sets it again and is
		// picked up by the next write-out.
		cp->dirty = false;
		copies.push_back({index, page});
	}
	mutex_unlock(&st->cache_lock);

	batch_init(&b);
	std::vector<struct page *> run;
	for (size_t i = 0; i < copies.size();) {
		// Finds the end of a contiguous run: indices 3, 4, 5, 9 give one run of three blocks and
		// one of a single block.
		size_t j = i + 1;
		while (j < copies.size() && copies[j].index == copies[j - 1].index + 1)
			j++;
		run.clear();
		for (size_t k = i; k < j; k++)
			run.push_back(copies[k].page);
		int err = submit_run(st, WRITE, copies[i].index, run.data(), (unsigned)run.size(), &b);
		if (err && !ret)
			ret = err;
		i = j;
	}
	failed = batch_wait(st, &b);
	if (failed) {
		st->io_errors += failed;
		if (!ret)
			ret = -EIO;
	}
	if (ret) {
		/* which bio failed is not tracked: keep all of them for a retry */
		mutex_lock(&st->cache_lock);
		for (auto &c : copies) {
			auto it = st->cache.find(c.index);
			if (it != st->cache.end())
				it->second->dirty = true;
		}
		mutex_unlock(&st->cache_lock);
	}
	for (auto &c : copies)
		__free_page(c.page);
	if (!ret) {
		mutex_lock(&st->cache_lock);
		// Trims to half the limit so that not every write-out has to evict: 10000 pages give over
		// = 5904, leaving 4096. Dirty pages are skipped, so more may remain.
		size_t over = st->cache.size() > CLEAN_PAGES_KEPT ? st->cache.size() - CLEAN_PAGES_KEPT / 2 : 0;
		for (auto it = st->cache.begin(); it != st->cache.end() && over;) {
			if (it->second->dirty) {
				++it;
				continue;
			}
			it = st->cache.erase(it);
			over--;
		}
		mutex_unlock(&st->cache_lock);
	}
	mutex_unlock(&st->flush_lock);
	return ret;
}

simfs *fs_of(struct super_block *sb)
{
	return static_cast<simfs *>(sb->s_fs_info);
}

// The wait argument makes no difference: the call returns after the bios have completed either
// way.
int simfs_sync_fs(struct super_block *sb, int wait)
{
	return write_out(fs_of(sb)->st);
}

// Observers run with obs_lock held, so they must not call on_freeze() or off_freeze(), which take
// it too.
void simfs_write_super_lockfs(struct super_block *sb)
{
	simfs_state *st = fs_of(sb)->st;

	mutex_lock(&st->obs_lock);
	for (auto &[id, fn] : st->observers)
		fn();
	mutex_unlock(&st->obs_lock);
}

const struct super_operations simfs_sops = {
	.sync_fs = simfs_sync_fs,
	.write_super_lockfs = simfs_write_super_lockfs,
};

} // namespace

// Returns len once the data is in the cache, not on the device. The range must lie within the
// device, and end < offset catches a wrapped sum. If a device read fails midway, blocks already
// copied stay changed and dirty.
long simfs::write(u64 offset, const void *data, size_t len, const std::function<void()> &committed)
{
	const u8 *src = static_cast<const u8 *>(data);
	u64 end = offset + len;

	if (end < offset || end > st->size)
		return -ENOSPC;
	sb_start_write(st->sb);
	for (u64 pos = offset; pos < end;) {
		u64 index = pos / SIMFS_BLOCK_SIZE;
		unsigned in = pos % SIMFS_BLOCK_SIZE;
		// With 4096-byte blocks, offset 5000 and len 6000 give 3192 bytes at 904 in block 1, then
		// 2808 bytes at 0 in block 2.
		unsigned n = (unsigned)min<u64>(SIMFS_BLOCK_SIZE - in, end - pos);

		mutex_lock(&st->cache_lock);
		auto it = st->cache.find(index);
		if (it == st->cache.end()) {
			auto cp = std::make_unique<cpage>();
			if (n < SIMFS_BLOCK_SIZE) {
				/* partial page: the rest comes from the device */
				mutex_unlock(&st->cache_lock);
				int err = read_device(st, index, 1, cp->data);
				if (err) {
					sb_end_write(st->sb);
					return err;
				}
				mutex_lock(&st->cache_lock);
				// The lock was dropped for the read, so another writer may have added this page;
				// its copy then wins and cp is discarded.
				it = st->cache.find(index);
			}
			if (it == st->cache.end())
				it = st->cache.emplace(index, std::move(cp)).first;
		}
		memcpy(it->second->data + in, src, n);
		it->second->dirty = true;
		mutex_unlock(&st->cache_lock);
		src += n;
		pos += n;
	}
	// Runs before sb_end_write(), so a freeze cannot fall between the data and the callback.
	if (committed)
		committed();
	sb_end_write(st->sb);
	return (long)len;
}

long simfs::read(u64 offset, void *buf, size_t len)
{
	u8 *dst = static_cast<u8 *>(buf);
	u64 end = offset + len;
	std::vector<u8> block(SIMFS_BLOCK_SIZE);

	if (end < offset || end > st->size)
		return -EINVAL;
	for (u64 pos = offset; pos < end;) {
		u64 index = pos / SIMFS_BLOCK_SIZE;
		unsigned in = pos % SIMFS_BLOCK_SIZE;
		unsigned n = (unsigned)min<u64>(SIMFS_BLOCK_SIZE - in, end - pos);
		bool hit = false;

		mutex_lock(&st->cache_lock);
		auto it = st->cache.find(index);
		if (it != st->cache.end()) {
			memcpy(dst, it->second->data + in, n);
			hit = true;
		}
		mutex_unlock(&st->cache_lock);
		if (!hit) {
			/* the run of uncached blocks up to the end goes in one read */
			u64 last = (end - 1) / SIMFS_BLOCK_SIZE;
			mutex_lock(&st->cache_lock);
			// Stops at the next cached block, whose contents may be newer than the device's.
			u64 stop = index + 1;
			while (stop <= last && !st->cache.count(stop))
				stop++;
			mutex_unlock(&st->cache_lock);
			unsigned blocks = (unsigned)(stop - index);
			block.resize((size_t)blocks * SIMFS_BLOCK_SIZE);
			int err = read_device(st, index, blocks, block.data());
			if (err)
				return err;
			// The first block is entered at in and the last may be needed only in part: two
			// 4096-byte blocks with in = 904 yield at most 7288 bytes.
			u64 bytes = min<u64>((u64)blocks * SIMFS_BLOCK_SIZE - in, end - pos);
			memcpy(dst, block.data() + in, bytes);
			dst += bytes;
			pos += bytes;
			continue;
		}
		dst += n;
		pos += n;
	}
	return (long)len;
}

int simfs::flush()
{
	return write_out(st);
}

// Later reads of the dropped blocks go to the device. Dirty pages stay, as the device does not
// have their data yet.
void simfs::drop_clean()
{
	mutex_lock(&st->cache_lock);
	for (auto it = st->cache.begin(); it != st->cache.end();) {
		if (it->second->dirty)
			++it;
		else
			it = st->cache.erase(it);
	}
	mutex_unlock(&st->cache_lock);
}

size_t simfs::dirty_pages() const
{
	size_t n = 0;

	mutex_lock(&st->cache_lock);
	for (auto &[index, cp] : st->cache)
		n += cp->dirty;
	mutex_unlock(&st->cache_lock);
	return n;
}

simfs_stats simfs::stats() const
{
	return {st->write_bios.load(), st->pages_written.load(), st->max_bio_pages.load(),
		st->read_bios.load(),  st->io_errors.load(),	 st->flushes.load()};
}

u64 simfs::size() const { return st->size; }
dev_t simfs::dev() const { return st->dev; }
struct block_device *simfs::bdev() const { return st->bdev; }
struct super_block *simfs::sb() const { return st->sb; }

int simfs::on_freeze(std::function<void()> fn)
{
	mutex_lock(&st->obs_lock);
	int id = st->next_observer++;
	st->observers.emplace(id, std::move(fn));
	mutex_unlock(&st->obs_lock);
	return id;
}

// Waits for a running round of observers through obs_lock, so fn is not running on return. An
// unknown handle is ignored.
void simfs::off_freeze(int handle)
{
	mutex_lock(&st->obs_lock);
	st->observers.erase(handle);
	mutex_unlock(&st->obs_lock);
}

// Returns 0 on failure with the reason in *err; err may be null.
simfs *simfs_mount(dev_t dev, int *err)
{
	int dummy;
	int &ret = err ? *err : dummy;
	struct block_device *bdev;
	simfs *fs;

	ret = 0;
	bdev = bdget(dev);
	if (!bdev) {
		ret = -ENODEV;
		return nullptr;
	}
	ret = blkdev_get(bdev, nullptr, nullptr);
	if (ret) {
		bdput(bdev);
		return nullptr;
	}
	fs = new simfs;
	fs->st = new simfs_state;
	fs->st->dev = dev;
	fs->st->bdev = bdev;
	fs->st->size = (u64)bdev_sectors(bdev) << 9;
	mutex_init(&fs->st->cache_lock);
	mutex_init(&fs->st->flush_lock);
	mutex_init(&fs->st->obs_lock);
	fs->st->sb = mount_super(bdev, &simfs_sops, fs);
	if (!fs->st->sb) {
		ret = -EBUSY;
		goto out_put;
	}
	return fs;

out_put:
	blkdev_put(bdev, nullptr, nullptr);
	bdput(bdev);
	delete fs->st;
	delete fs;
	return nullptr;
}

simfs *simfs_find(dev_t dev)
{
	struct block_device *bdev = bdget(dev);
	struct super_block *sb;
	simfs *fs = nullptr;

	if (!bdev)
		return nullptr;
	sb = get_super(bdev);
	if (sb) {
		// s_fs_info is a simfs only if the operations table is this one, so other file systems on
		// the device give null. The result carries no reference and is valid only until
		// simfs_umount().
		if (sb->s_op == &simfs_sops)
			fs = fs_of(sb);
		drop_super(sb);
	}
	bdput(bdev);
	return fs;
}

int simfs_umount(simfs *fs)
{
	int ret;

	if (!fs)
		return 0;
	// The super block goes first, as its s_fs_info still points to fs. Everything is freed even
	// when this returns an error, so fs must not be used again.
	ret = unmount_super(fs->st->sb);
	blkdev_put(fs->st->bdev, nullptr, nullptr);
	bdput(fs->st->bdev);
	delete fs->st;
	delete fs;
	return ret;
}

} // namespace ksim
