// Simulated disks behind request queues.
#include "kernel/drivers/simdisk.h"

#include <string.h>

#include <atomic>
#include <map>
#include <random>

#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/elevator.h"
#include "kernel/block/genhd.h"
#include "kernel/block/internal.h"
#include "kernel/debug/debug.h"
#include "kernel/drivers/cost.h"
#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/mm/page.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "kernel/sync/wait.h"

namespace ksim {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kLeaf = 512; // storage pages per leaf
constexpr size_t kStripes = 64;
constexpr int kMaxVec = 1024; // buffers of one host transfer (the host's limit)

host::mutex disks_lock; // the disk list and the major table
std::vector<simdisk *> disks;
// One entry per major in use, created by its first disk and erased with its last. registered stays
// false when register_blkdev failed, and the major is then not unregistered either.
struct major_use {
	int disks;
	bool registered; // we registered it, under name
	std::string name;
};
std::map<int, major_use> majors;

struct error_range {
	sector_t start, nr;
	int rw;
	int error;
	int id;
	bool once;
	std::function<void()> fired;
};

std::atomic<int> next_error_id{1};

} // namespace

struct simdisk::impl {
	simdisk *d;
	spinlock_t lock; // the queue's queue_lock; guards the pending list
	bool threaded;
	unsigned max_delay_us;
	std::atomic<unsigned> partial{0}; // bytes per bio_endio call, 0: whole bios

	// RAM storage: leaves of page pointers, allocated on first write.
	size_t npages = 0;
	std::atomic<std::atomic<u8 *> *> *top = nullptr;
	size_t ntop = 0;
	int fd = -1;
	host::mutex stripes[kStripes]; // keep concurrent copies of one page apart

	// Threaded completion.
	struct bio *head = nullptr, *tail = nullptr;
	// Changed under lock, but atomic so that the wait conditions can read it without the lock.
	std::atomic<long> queued{0};
	std::atomic<bool> paused{false};
	wait_queue_head_t wq;
	wait_queue_head_t arrive_wq; // woken as bios are queued
	std::vector<struct task_struct *> threads;

	// In flight = submitted - completed. Counted per shard; drain reads the
	// completions first, so equal sums mean a moment with nothing in flight.
	blk::sharded_counter submitted, completed;
	std::atomic<int> drainers{0};
	wait_queue_head_t idle_wq;

	blk::sharded_counter reads, read_bytes, read_sectors;
	blk::sharded_counter writes, write_bytes, write_sectors;
	std::atomic<u64> unplugs{0};

	// Request queue disks: the service by the cost model.
	bool elevator = false;
	cost_engine *engine = nullptr;
	u64 dispatch_at = 0; // under lock: model time a completion let more in
	blk::sharded_counter requests;

	std::atomic<bool> observing{false}; // log or hook present
	mutable host::mutex obs_lock;
	bool logging = false;
	std::vector<simdisk_bio_record> log;
	std::function<void(const simdisk_bio_record &)> hook;

	std::atomic<bool> has_errors{false};
	mutable host::mutex err_lock;
	std::vector<error_range> errors;
	std::atomic<unsigned> delay_us{0};
	std::function<void()> delay_fired; // under err_lock


	std::atomic<u8 *> *leaf(size_t idx, bool create)
	{
		std::atomic<u8 *> *l = top[idx / kLeaf].load(std::memory_order_acquire);
		if (!l && create) {
			auto *fresh = new std::atomic<u8 *>[kLeaf];
			for (size_t i = 0; i < kLeaf; i++)
				fresh[i].store(nullptr, std::memory_order_relaxed);
			// Two writers may both build a leaf. The exchange lets one win; on failure it loads
			// the winner's pointer into l, and the loser frees its own.
			if (top[idx / kLeaf].compare_exchange_strong(l, fresh, std::memory_order_acq_rel))
				l = fresh;
			else
				delete[] fresh;
		}
		return l ? &l[idx % kLeaf] : nullptr;
	}

	u8 *page_of(size_t idx, bool create)
	{
		std::atomic<u8 *> *slot = leaf(idx, create);
		if (!slot)
			return nullptr;
		u8 *p = slot->load(std::memory_order_acquire);
		if (!p && create) {
			u8 *fresh = (u8 *)host::ops->mem_alloc(kPage, 0);
			if (!fresh) {
				host::ops->panic();
				__builtin_unreachable();
			}
			memset(fresh, 0, kPage);
			if (slot->compare_exchange_strong(p, fresh, std::memory_order_acq_rel))
				p = fresh;
			else
				host::ops->mem_free(fresh);
		}
		return p;
	}

	// Moves the n buffers of iov to or from the image file at disk byte
	// pos in as few host calls as they allow; false on a host I/O error.
	// iov is used up.
	bool copy_vec(u64 pos, host::io_vec *iov, int n, bool write)
	{
		while (n) {
			long got = write ? host::pwritev_fd(fd, iov, n, (long long)pos)
					 : host::preadv_fd(fd, iov, n, (long long)pos);
			if (got == -EINTR)
				continue;
			if (got < 0)
				return false;
			if (got == 0) { // past the end of a short image
				if (write)
					return false;
				for (int i = 0; i < n; i++)
					memset(iov[i].base, 0, iov[i].len);
				return true;
			}
			pos += (u64)got;
			while (n && (unsigned long)got >= iov->len) {
				got -= (long)iov->len;
				iov++;
				n--;
			}
			if (n) {
				iov->base = (char *)iov->base + got;
				iov->len -= (unsigned long)got;
			}
		}
		return true;
	}

	// Moves len bytes at disk byte pos; false on a host I/O error.
	bool copy(u64 pos, void *buf, size_t len, bool write)
	{
		if (fd >= 0) {
			while (len) {
				long n = write ? host::pwrite_fd(fd, buf, len, (long long)pos)
					       : host::pread_fd(fd, buf, len, (long long)pos);
				if (n == -EINTR)
					continue;
				if (n < 0)
					return false;
				if (n == 0) { // past the end of a short image
					if (write)
						return false;
					memset(buf, 0, len);
					return true;
				}
				pos += n;
				buf = (char *)buf + n;
				len -= n;
			}
			return true;
		}
		while (len) {
			size_t idx = pos / kPage, in = pos % kPage;
			size_t n = min(len, kPage - in);
			u8 *p = page_of(idx, write);
			{
				host::lock_guard<host::mutex> g(stripes[idx % kStripes]);
				if (write)
					memcpy(p + in, buf, n);
				else if (p)
					memcpy(buf, p + in, n);
				else
					memset(buf, 0, n);
			}
			pos += n;
			buf = (char *)buf + n;
			len -= n;
		}
		return true;
	}

	int injected(struct bio *bio, int rw)
	{
		if (!has_errors.load(std::memory_order_acquire))
			return 0;
		sector_t s = bio->bi_sector, e = s + ((bio->bi_size + 511) >> 9);
		std::function<void()> fired;
		int err = 0;
		{
			host::lock_guard<host::mutex> g(err_lock);
			for (auto it = errors.begin(); it != errors.end(); ++it)
				if ((it->rw < 0 || it->rw == rw) && s < it->start + it->nr && it->start < e) {
					err = it->error;
					fired = it->fired;
					if (it->once) {
						errors.erase(it);
						has_errors = !errors.empty();
					}
					break;
				}
		}
		if (fired)
			fired();
		return err;
	}

	void delay()
	{
		unsigned us = delay_us.load(std::memory_order_acquire);
		if (!us)
			return;
		std::function<void()> fired;
		{
			host::lock_guard<host::mutex> g(err_lock);
			fired = delay_fired;
		}
		if (fired)
			fired();
		host::sleep_ns((long long)us * 1000);
	}

	// The bio's delay, then the error it ends with before any data moves
	// (an injected one, or the end of the disk).
	int admit(struct bio *bio)
	{
		delay();
		int err = injected(bio, bio_data_dir(bio));
		if (!err && bio->bi_sector + ((bio->bi_size + 511) >> 9) > d->opt_.sectors) {
			__atomic_fetch_or(&bio->bi_flags, 1UL << BIO_EOF, __ATOMIC_RELAXED);
			err = -EIO;
		}
		return err;
	}

	// Moves an admitted bio's data; the error the bio ends with.
	int move_data(struct bio *bio)
	{
		int rw = bio_data_dir(bio);
		u64 pos = (u64)bio->bi_sector << 9;
		unsigned int left = bio->bi_size;
		for (int i = bio->bi_idx; i < bio->bi_vcnt && left; i++) {
			struct bio_vec *bv = &bio->bi_io_vec[i];
			unsigned int n = min(bv->bv_len, left);
			if (!copy(pos, (char *)page_address(bv->bv_page) + bv->bv_offset, n, rw == WRITE))
				return -EIO;
			pos += n;
			left -= n;
		}
		return 0;
	}

	// Moves the bio's data; the error the bio ends with.
	int move(struct bio *bio)
	{
		int err = admit(bio);
		if (err)
			return err;
		if (fd >= 0 && bio->bi_vcnt - bio->bi_idx > 1) {
			move_run(&bio, 1, &err);
			return err;
		}
		return move_data(bio);
	}

	// Moves the data of bios (admitted, of one direction) that follow one
	// another on the image file with one scattered host transfer per
	// kMaxVec buffers, as a controller moves a request's segments in one
	// go. A host error fails each bio on its own, as it would alone: errs
	// (one a bio, 0 at the call) gets each one's error.
	void move_run(struct bio **bios, int nbios, int *errs)
	{
		host::io_vec iov[kMaxVec];
		int n = 0;
		u64 pos = (u64)bios[0]->bi_sector << 9;
		bool write = bio_data_dir(bios[0]) == WRITE;
		bool ok = true;
		for (int b = 0; b < nbios && ok; b++) {
			struct bio *bio = bios[b];
			unsigned int left = bio->bi_size;
			for (int i = bio->bi_idx; i < bio->bi_vcnt && left; i++) {
				struct bio_vec *bv = &bio->bi_io_vec[i];
				unsigned int len = min(bv->bv_len, left);
				if (n == kMaxVec) {
					u64 bytes = 0;
					for (int k = 0; k < n; k++)
						bytes += iov[k].len;
					ok = copy_vec(pos, iov, n, write);
					pos += bytes;
					n = 0;
					if (!ok)
						break;
				}
				iov[n].base = (char *)page_address(bv->bv_page) + bv->bv_offset;
				iov[n].len = len;
				n++;
				left -= len;
			}
		}
		if (ok && n)
			ok = copy_vec(pos, iov, n, write);
		if (ok)
			return;
		// which of them failed: each again alone
		for (int b = 0; b < nbios; b++)
			errs[b] = move_data(bios[b]);
	}

	// Moves the data and completes the bio; completion context held.
	void serve(struct bio *bio)
	{
		int err = move(bio);
		unsigned piece = partial.load(std::memory_order_relaxed);
		while (piece && bio->bi_size > piece)
			bio_endio(bio, piece, err);
		bio_endio(bio, bio->bi_size, err);
	}

	// Counts, logs and shows a bio reaching the disk, in the submitter's context.
	void account(struct bio *bio)
	{
		int rw = bio_data_dir(bio);
		if (observing.load(std::memory_order_acquire)) {
			simdisk_bio_record rec{bio->bi_sector, bio->bi_size, rw, bio->bi_vcnt};
			std::function<void(const simdisk_bio_record &)> h;
			{
				host::lock_guard<host::mutex> g(obs_lock);
				if (logging)
					log.push_back(rec);
				h = hook;
			}
			if (h)
				h(rec);
		}
		if (rw == WRITE) {
			writes.add(1);
			write_bytes.add(bio->bi_size);
			write_sectors.add(bio->bi_size >> 9);
		} else {
			reads.add(1);
			read_bytes.add(bio->bi_size);
			read_sectors.add(bio->bi_size >> 9);
		}
		submitted.add(1);
	}

	long busy() const
	{
		// A bio finishing between the two sums makes the result too high, never falsely zero; a
		// waiter just tests again.
		long c = completed.sum();
		return submitted.sum() - c;
	}

	void done_one()
	{
		// Bypasses add(), which is relaxed: both this increment and the drainers test need
		// sequential consistency, or a drainer could sleep while its wakeup is skipped.
		__atomic_fetch_add(&completed.slot[blk::this_shard()].v, 1, __ATOMIC_SEQ_CST);
		// Pairs with drain's raising drainers before it tests the count.
		if (drainers.load(std::memory_order_seq_cst))
			wake_up_all(&idle_wq);
	}
};

namespace {

// The disk behind q, with the bio counted; NULL once the disk is gone, the
// bio then failed.
simdisk::impl *accept_bio(request_queue_t *q, struct bio *bio)
{
	simdisk *d = (simdisk *)q->queuedata;
	if (unlikely(!d || __atomic_load_n(&q->ksim_dead, __ATOMIC_SEQ_CST))) {
		bio_endio(bio, bio->bi_size, -EIO);
		return NULL;
	}
	simdisk::impl *im = d->internal();
	im->account(bio);
	return im;
}

int simdisk_make_request(request_queue_t *q, struct bio *bio)
{
	simdisk::impl *im = accept_bio(q, bio);
	if (!im)
		return 0;
	if (!im->threaded) {
		{
			ksim::completion_context cc;
			im->serve(bio);
		}
		im->done_one();
		return 0;
	}
	unsigned long flags;
	bio->bi_next = NULL;
	spin_lock_irqsave(&im->lock, flags);
	if (im->tail)
		im->tail->bi_next = bio;
	else
		im->head = bio;
	im->tail = bio;
	im->queued.fetch_add(1, std::memory_order_release);
	spin_unlock_irqrestore(&im->lock, flags);
	if (im->paused.load(std::memory_order_acquire))
		wake_up_all(&im->arrive_wq);
	else
		wake_up(&im->wq);
	return 0;
}

// Bio-based disks have nothing queued to send; the threaded ones are woken.
void simdisk_request_fn(request_queue_t *q)
{
	simdisk *d = (simdisk *)q->queuedata;
	if (d && d->internal()->threaded)
		wake_up(&d->internal()->wq);
}

// The disk whose queue this thread runs under a wrapper of its own: its request
// function leaves the service thread's wake-up until the wrapper has let go
// of the queue lock (a thread woken under it would only spin on it).
thread_local simdisk::impl *tls_deferring = nullptr;

struct deferred_kick {
	simdisk::impl *im, *outer;
	explicit deferred_kick(simdisk::impl *i) : im(i), outer(tls_deferring) { tls_deferring = i; }
	~deferred_kick()
	{
		tls_deferring = outer;
		im->engine->kick();
	}
};

void simdisk_unplug(request_queue_t *q)
{
	simdisk *d = (simdisk *)q->queuedata;
	if (!d)
		return;
	simdisk::impl *im = d->internal();
	im->unplugs.fetch_add(1, std::memory_order_relaxed);
	if (im->elevator) {
		deferred_kick k(im);
		generic_unplug_device(q);
	}
	else if (im->threaded)
		wake_up(&im->wq);
}

// ---- request queue disks ----

// In front of the elevator: the disk sees every bio as it is submitted.
int simdisk_elv_make_request(request_queue_t *q, struct bio *bio)
{
	simdisk::impl *im = accept_bio(q, bio);
	if (!im)
		return 0;
	im->queued.fetch_add(1, std::memory_order_release);
	{
		deferred_kick k(im);
		__make_request(q, bio);
	}
	if (im->paused.load(std::memory_order_acquire))
		wake_up_all(&im->arrive_wq);
	return 0;
}

void simdisk_rq_begin(cost_op *op);
void simdisk_rq_done(cost_op *op);

// A request in the device: its op and each bio's result.
struct sim_rq {
	cost_op op;
	struct request *rq;
	std::vector<int> errors; // by bio, in request order
};

// Hands queued requests to the device while it has free slots; queue_lock held.
void simdisk_elv_request_fn(request_queue_t *q)
{
	simdisk *d = (simdisk *)q->queuedata;
	if (!d)
		return;
	simdisk::impl *im = d->internal();
	if (im->paused.load(std::memory_order_acquire))
		return;
	struct request *rq;
	while (im->engine->room() > 0 && (rq = elv_next_request(q))) {
		blkdev_dequeue_request(rq);
		long bios = 0;
		for (struct bio *b = rq->bio; b; b = b->bi_next)
			bios++;
		im->queued.fetch_sub(bios, std::memory_order_relaxed);
		im->requests.add(1);
		sim_rq *sr = new sim_rq();
		sr->rq = rq;
		sr->op.pos = (u64)rq->sector << 9;
		sr->op.bytes = (u64)rq->nr_sectors << 9;
		// Let in by a completion: the device asked for it at that
		// completion's time, however late its thread got round to it.
		if (im->dispatch_at)
			sr->op.ready_ns = max(im->dispatch_at, rq->ksim_made_ns);
		sr->op.begin = simdisk_rq_begin;
		sr->op.done = simdisk_rq_done;
		sr->op.data = sr;
		// A submitter that finds every request taken sleeps for one
		// inside the wrapper: its device must be woken now.
		im->engine->submit(&sr->op, tls_deferring != im || q->ksim_rq_count >= (int)q->nr_requests);
	}
}

// The device serves the request: its data moves, each bio's own way.
void simdisk_rq_begin(cost_op *op)
{
	sim_rq *sr = (sim_rq *)op->data;
	simdisk::impl *im = ((simdisk *)sr->rq->q->queuedata)->internal();
	if (im->fd < 0) {
		for (struct bio *bio = sr->rq->bio; bio; bio = bio->bi_next)
			sr->errors.push_back(im->move(bio));
		return;
	}
	// Runs of admitted bios that continue one another move together.
	std::vector<struct bio *> run;
	size_t first = 0;
	u64 end = 0;
	auto flush = [&] {
		if (run.empty())
			return;
		im->move_run(run.data(), (int)run.size(), &sr->errors[first]);
		run.clear();
	};
	for (struct bio *bio = sr->rq->bio; bio; bio = bio->bi_next) {
		int err = im->admit(bio);
		sr->errors.push_back(err);
		if (err || (!run.empty() && (u64)bio->bi_sector != end)) {
			flush();
			if (err)
				continue;
		}
		if (run.empty())
			first = sr->errors.size() - 1;
		run.push_back(bio);
		end = (u64)bio->bi_sector + (bio->bi_size >> 9);
	}
	flush();
}

// The request's time is up: each bio ends with its own result. On the
// service thread, in completion context.
void simdisk_rq_done(cost_op *op)
{
	sim_rq *sr = (sim_rq *)op->data;
	struct request *rq = sr->rq;
	request_queue_t *q = rq->q;
	simdisk::impl *im = ((simdisk *)q->queuedata)->internal();
	int bios = 0;
	while (rq->bio) {
		struct bio *bio = rq->bio;
		int err = sr->errors[(size_t)bios++];
		int sectors = (int)((bio->bi_size + 511) >> 9);
		int step = (int)(im->partial.load(std::memory_order_relaxed) >> 9);
		while (sectors > 0) {
			int n = step && step < sectors ? step : sectors;
			end_that_request_first(rq, err ? err : 1, n);
			sectors -= n;
		}
	}
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	end_that_request_last(rq, 1);
	im->dispatch_at = op->end_ns;
	__blk_run_queue(q);
	im->dispatch_at = 0;
	spin_unlock_irqrestore(q->queue_lock, flags);
	delete sr;
	// only now idle: the next requests have been handed on
	while (bios--)
		im->done_one();
}

// One of the disk's completion threads: takes one bio at a time, so that
// several threads with delays complete out of order.
int simdisk_thread(void *data)
{
	simdisk::impl *im = (simdisk::impl *)data;
	std::minstd_rand rng((unsigned)(uintptr_t)current);
	for (;;) {
		wait_event_interruptible(im->wq, (im->queued.load(std::memory_order_acquire) > 0 &&
						  !im->paused.load(std::memory_order_acquire)) ||
							 kthread_should_stop());
		unsigned long flags;
		struct bio *bio = NULL;
		spin_lock_irqsave(&im->lock, flags);
		if (!im->paused.load(std::memory_order_relaxed) && im->head) {
			bio = im->head;
			im->head = bio->bi_next;
			if (!im->head)
				im->tail = NULL;
			im->queued.fetch_sub(1, std::memory_order_relaxed);
		}
		spin_unlock_irqrestore(&im->lock, flags);
		if (!bio) {
			if (kthread_should_stop())
				break;
			continue;
		}
		bio->bi_next = NULL;
		if (im->max_delay_us)
			host::sleep_ns((long long)(rng() % (im->max_delay_us + 1)) * 1000);
		{
			ksim::completion_context cc;
			im->serve(bio);
		}
		im->done_one();
	}
	return 0;
}

int simdisk_open(struct inode *, struct file *) { return 0; }
int simdisk_release(struct inode *, struct file *) { return 0; }

const struct block_device_operations simdisk_fops = {
	.open = simdisk_open,
	.release = simdisk_release,
};

void apply_limits(request_queue_t *q, const simdisk_limits &l)
{
	q->max_sectors = l.max_sectors;
	q->max_hw_sectors = l.max_hw_sectors;
	q->max_phys_segments = l.max_phys_segments;
	q->max_hw_segments = l.max_hw_segments;
	q->max_segment_size = l.max_segment_size;
	q->seg_boundary_mask = l.seg_boundary_mask;
	q->hardsect_size = l.hardsect_size;
}

} // namespace

simdisk *simdisk::create(const simdisk_options &opt)
{
	if (opt.name.empty() || opt.name.size() >= sizeof(((struct gendisk *)0)->disk_name) || opt.sectors == 0 ||
	    opt.minors < 1 || opt.major <= 0 || opt.major >= 255 || opt.first_minor < 0)
		return nullptr;
	for (const simdisk_partition &p : opt.partitions)
		if (p.partno < 1 || p.partno >= opt.minors || p.start_sect + p.nr_sects > opt.sectors)
			return nullptr;
	if (find_block_node(opt.name.c_str()))
		return nullptr;

	simdisk *d = new simdisk();
	d->opt_ = opt;
	impl *im = new impl();
	im->d = d;
	d->impl_ = im;
	im->threaded = opt.threaded;
	im->max_delay_us = opt.max_delay_us;
	d->set_partial_completion(opt.partial_completion);
	spin_lock_init(&im->lock);
	init_waitqueue_head(&im->wq);
	init_waitqueue_head(&im->idle_wq);
	init_waitqueue_head(&im->arrive_wq);

	if (!opt.image.empty()) {
		im->fd = host::open_path(opt.image.c_str(),
					 host::OPEN_RDWR | host::OPEN_CREAT | host::OPEN_CLOEXEC, 0644);
		long long size = im->fd < 0 ? -1 : host::size_of(im->fd);
		if (size < 0 || ((u64)size < (u64)opt.sectors << 9 &&
				 host::ops->truncate(im->fd, (long long)(opt.sectors << 9)) != 0))
			goto out_free;
	} else {
		im->npages = (size_t)((opt.sectors * 512 + kPage - 1) / kPage);
		im->ntop = (im->npages + kLeaf - 1) / kLeaf;
		im->top = new std::atomic<std::atomic<u8 *> *>[im->ntop];
		for (size_t i = 0; i < im->ntop; i++)
			im->top[i].store(nullptr, std::memory_order_relaxed);
	}

	im->elevator = opt.elevator || !opt.cost.free();
	if (im->elevator) {
		im->threaded = false;
		im->engine = cost_engine::create(opt.cost, ("simdisk/" + opt.name).c_str());
		if (!im->engine)
			goto out_free;
		d->queue_ = blk_init_queue(simdisk_elv_request_fn, &im->lock);
		if (!d->queue_)
			goto out_free;
		// the disk counts and shows bios before the elevator takes them
		d->queue_->make_request_fn = simdisk_elv_make_request;
		d->queue_->unplug_fn = simdisk_unplug;
	} else {
		d->queue_ = blk_alloc_queue(GFP_KERNEL);
		if (!d->queue_)
			goto out_free;
		blk_queue_make_request(d->queue_, simdisk_make_request);
		if (opt.request_based) {
			d->queue_->queue_lock = &im->lock;
			d->queue_->request_fn = simdisk_request_fn;
			d->queue_->unplug_fn = simdisk_unplug;
		}
	}
	blk_queue_bounce_limit(d->queue_, BLK_BOUNCE_ANY);
	apply_limits(d->queue_, opt.limits);
	d->queue_->queuedata = d;

	d->disk_ = alloc_disk(opt.minors);
	if (!d->disk_)
		goto out_queue;
	d->disk_->major = opt.major;
	d->disk_->first_minor = opt.first_minor;
	strncpy(d->disk_->disk_name, opt.name.c_str(), sizeof(d->disk_->disk_name) - 1);
	d->disk_->fops = &simdisk_fops;
	d->disk_->queue = d->queue_;
	d->disk_->private_data = d;
	set_capacity(d->disk_, opt.sectors);
	for (const simdisk_partition &p : opt.partitions)
		add_partition(d->disk_, p.partno, p.start_sect, p.nr_sects);

	for (int i = 0; opt.threaded && i < max(opt.completion_threads, 1); i++) {
		struct task_struct *t = kthread_run(simdisk_thread, im, "simdisk/%s", opt.name.c_str());
		if (IS_ERR(t)) {
			for (struct task_struct *started : im->threads)
				kthread_stop(started);
			goto out_disk;
		}
		im->threads.push_back(t);
	}

	{
		host::lock_guard<host::mutex> g(disks_lock);
		major_use &mu = majors[opt.major];
		if (mu.disks++ == 0) {
			mu.registered = register_blkdev(opt.major, opt.name.c_str()) == 0;
			mu.name = opt.name;
		}
		disks.push_back(d);
	}
	add_disk(d->disk_);
	return d;

out_disk:
	put_disk(d->disk_);
out_queue:
	blk_cleanup_queue(d->queue_);
out_free:
	if (im->engine)
		im->engine->destroy();
	if (im->fd >= 0)
		host::close_fd(im->fd);
	delete[] im->top;
	delete im;
	delete d;
	return nullptr;
}

simdisk *simdisk::find(const char *name)
{
	host::lock_guard<host::mutex> g(disks_lock);
	for (simdisk *d : disks)
		if (d->opt_.name == name)
			return d;
	return nullptr;
}

void simdisk::destroy()
{
	{
		host::lock_guard<host::mutex> g(disks_lock);
		for (auto it = disks.begin(); it != disks.end(); ++it) {
			if (*it == this) {
				disks.erase(it);
				break;
			}
		}
		major_use &mu = majors[opt_.major];
		if (--mu.disks == 0) {
			if (mu.registered)
				unregister_blkdev(opt_.major, mu.name.c_str());
			majors.erase(opt_.major);
		}
	}
	del_gendisk(disk_);
	// New bios are refused from here on; the accepted ones are served.
	__atomic_store_n(&queue_->ksim_dead, 1, __ATOMIC_SEQ_CST);
	resume();
	drain();
	for (struct task_struct *t : impl_->threads)
		kthread_stop(t);
	if (impl_->engine)
		impl_->engine->destroy();
	queue_->queuedata = nullptr;
	blk_cleanup_queue(queue_);
	put_disk(disk_);
	if (impl_->fd >= 0)
		host::close_fd(impl_->fd);
	if (impl_->top) {
		for (size_t i = 0; i < impl_->ntop; i++) {
			std::atomic<u8 *> *l = impl_->top[i].load();
			if (!l)
				continue;
			for (size_t j = 0; j < kLeaf; j++)
				host::ops->mem_free(l[j].load());
			delete[] l;
		}
		delete[] impl_->top;
	}
	delete impl_;
	delete this;
}

dev_t simdisk::dev(int partno) const
{
	// With first_minor 16, partition 3 is minor 19.
	return MKDEV(opt_.major, opt_.first_minor + partno);
}

void simdisk::read(u64 pos, void *buf, size_t len)
{
	BUG_ON(pos + len > (u64)opt_.sectors << 9);
	impl_->copy(pos, buf, len, false);
}

void simdisk::write(u64 pos, const void *buf, size_t len)
{
	BUG_ON(pos + len > (u64)opt_.sectors << 9);
	// The cast is sound because copy() only reads from buf when writing to the disk.
	impl_->copy(pos, const_cast<void *>(buf), len, true);
}

simdisk_stats simdisk::stats() const
{
	simdisk_stats s;
	s.reads = impl_->reads.sum();
	s.read_bytes = impl_->read_bytes.sum();
	s.read_sectors = impl_->read_sectors.sum();
	s.writes = impl_->writes.sum();
	s.write_bytes = impl_->write_bytes.sum();
	s.write_sectors = impl_->write_sectors.sum();
	s.unplugs = impl_->unplugs.load();
	s.requests = impl_->elevator ? impl_->requests.sum() : s.reads + s.writes;
	s.busy_ns = impl_->engine ? impl_->engine->stats().busy_ns : 0;
	return s;
}

void simdisk::reset_stats()
{
	for (blk::sharded_counter *c : {&impl_->reads, &impl_->read_bytes, &impl_->read_sectors, &impl_->writes,
					 &impl_->write_bytes, &impl_->write_sectors, &impl_->requests})
		c->reset();
	impl_->unplugs = 0;
	if (impl_->engine)
		impl_->engine->reset_stats();
}

void simdisk::log_bios(bool on)
{
	host::lock_guard<host::mutex> g(impl_->obs_lock);
	impl_->logging = on;
	impl_->observing = impl_->logging || impl_->hook;
}

std::vector<simdisk_bio_record> simdisk::bio_log() const
{
	host::lock_guard<host::mutex> g(impl_->obs_lock);
	return impl_->log;
}

void simdisk::clear_bio_log()
{
	host::lock_guard<host::mutex> g(impl_->obs_lock);
	impl_->log.clear();
}

void simdisk::set_bio_hook(std::function<void(const simdisk_bio_record &)> hook)
{
	host::lock_guard<host::mutex> g(impl_->obs_lock);
	impl_->hook = std::move(hook);
	impl_->observing = impl_->logging || impl_->hook;
}

int simdisk::inject_error(sector_t start, sector_t nr, int rw, int error, bool once, std::function<void()> fired)
{
	int id = next_error_id++;
	host::lock_guard<host::mutex> g(impl_->err_lock);
	impl_->errors.push_back({start, nr, rw, error, id, once, std::move(fired)});
	impl_->has_errors = true;
	return id;
}

void simdisk::remove_error(int id)
{
	host::lock_guard<host::mutex> g(impl_->err_lock);
	std::erase_if(impl_->errors, [id](const error_range &r) { return r.id == id; });
	impl_->has_errors = !impl_->errors.empty();
}

void simdisk::set_delay(unsigned us, std::function<void()> fired)
{
	host::lock_guard<host::mutex> g(impl_->err_lock);
	impl_->delay_fired = us ? std::move(fired) : std::function<void()>();
	impl_->delay_us = us;
}

void simdisk::clear_errors()
{
	host::lock_guard<host::mutex> g(impl_->err_lock);
	impl_->errors.clear();
	impl_->has_errors = false;
}

void simdisk::set_limits(const simdisk_limits &lim)
{
	apply_limits(queue_, lim);
}

void simdisk::set_partial_completion(unsigned bytes)
{
	// whole sectors: bio_endio moves bi_sector by what it was given
	impl_->partial.store(bytes ? (bytes + 511) & ~511u : 0, std::memory_order_relaxed);
}

void simdisk::pause()
{
	WARN_ON(!impl_->threaded && !impl_->elevator);
	impl_->paused = true;
}

void simdisk::resume()
{
	impl_->paused = false;
	if (impl_->elevator) {
		unsigned long flags;
		spin_lock_irqsave(&impl_->lock, flags);
		__blk_run_queue(queue_);
		spin_unlock_irqrestore(&impl_->lock, flags);
	}
	wake_up(&impl_->wq);
}

long simdisk::queued() const
{
	return impl_->queued.load();
}

void simdisk::wait_queued(long n)
{
	// Arrivals wake this queue only while the disk is paused, so pause() has to come first.
	wait_event(impl_->arrive_wq, impl_->queued.load(std::memory_order_acquire) >= n);
}

long simdisk::in_flight() const
{
	return impl_->busy();
}

void simdisk::drain()
{
	impl_->drainers.fetch_add(1);
	// what a plug holds back would wait for the plug's time-out
	if (impl_->elevator)
		generic_unplug_device(queue_);
	wait_event(impl_->idle_wq, impl_->busy() == 0);
	impl_->drainers.fetch_sub(1);
}

namespace {

struct simdisk_registrar {
	simdisk_registrar()
	{
		ksim::on_shutdown([] {
			for (;;) {
				simdisk *d;
				{
					host::lock_guard<host::mutex> g(disks_lock);
					if (disks.empty())
						break;
					d = disks.back();
				}
				d->destroy();
			}
			ksim::blk::genhd_shutdown();
			ksim::blk::bdev_shutdown();
			host::lock_guard<host::mutex> g(disks_lock);
			majors.clear();
		});
	}
} registrar;

} // namespace

} // namespace ksim
