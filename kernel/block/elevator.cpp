// Request-based queues: the elevator that merges bios into requests while
// the queue is plugged, the plug and its timer, and request completion.
//
// The elevator keeps requests in the order they were made (as noop does);
// a bio joins a queued request that it continues, or that continues it, as
// long as the request stays within the queue's limits. A plug holds the
// queue's requests back from the driver until generic_unplug_device, until
// unplug_thresh requests are queued, until a sync bio arrives, or until
// unplug_delay ticks have passed, when "kblockd" unplugs it.
#include "kernel/block/elevator.h"

#include <algorithm>
#include <vector>

#include "kernel/block/internal.h"
#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/kthread.h"
#include "kernel/time/time.h"

namespace {

// ---- kblockd: the plug's timer ------------------------------------------

// Plugged queues with their time-outs. Each listed queue holds a reference.
struct kblockd_state {
	ksim::host::mutex m;
	ksim::host::cond cv;
	std::vector<request_queue_t *> timers; // under m
	request_queue_t *running = nullptr;    // whose unplug runs now, under m
	bool sleeping = false;                 // waiting, until wake_at; under m
	unsigned long wake_at = 0;
	ksim::host::cond ran;           // running went back to NULL
	struct task_struct *task = nullptr;
	bool stop = false;
};

kblockd_state &kb()
{
	static kblockd_state *s = new kblockd_state;
	return *s;
}

// Jiffies until t, 0 when due.
long ticks_until(unsigned long t)
{
	long d = (long)(t - jiffies);
	return d > 0 ? d : 0;
}

int kblockd_thread(void *)
{
	kblockd_state &s = kb();
	ksim::host::unique_lock<ksim::host::mutex> lk(s.m);
	while (!s.stop) {
		request_queue_t *due = nullptr;
		long wait = -1;
		for (size_t i = 0; i < s.timers.size(); i++) {
			long left = ticks_until(__atomic_load_n(&s.timers[i]->ksim_unplug_at, __ATOMIC_RELAXED));
			if (!left) {
				due = s.timers[i];
				s.timers.erase(s.timers.begin() + (long)i);
				break;
			}
			if (wait < 0 || left < wait)
				wait = left;
		}
		if (!due) {
			// a new time scale is seen within 10 ms
			u64 ns = wait < 0 ? 10000000 : std::min<u64>(ksim::model_to_host_ns((u64)wait * 1000000) + 1, 10000000);
			s.sleeping = true;
			s.wake_at = jiffies + (wait < 0 ? 10 : (unsigned long)wait);
			s.cv.wait_for_ns(lk, (long long)ns);
			s.sleeping = false;
			continue;
		}
		__atomic_store_n(&due->ksim_timer, 0, __ATOMIC_RELAXED);
		s.running = due;
		lk.unlock();
		// A plug made again since carries a later time-out: the listing
		// above was the old one's.
		if (blk_queue_plugged(due) && !__atomic_load_n(&due->ksim_dead, __ATOMIC_SEQ_CST))
			blk_unplug(due);
		lk.lock();
		s.running = nullptr;
		s.ran.notify_all();
		lk.unlock();
		blk_put_queue(due);
		lk.lock();
	}
	lk.unlock();
	ksim::kthread_wait_for_stop();
	return 0;
}

// Lists q for its plug's time-out; queue_lock held.
void arm_timer(request_queue_t *q)
{
	kblockd_state &s = kb();
	__atomic_store_n(&q->ksim_unplug_at, jiffies + q->unplug_delay, __ATOMIC_RELAXED);
	ksim::host::lock_guard<ksim::host::mutex> g(s.m);
	if (!s.task || s.stop)
		return; // the model is going down: unplugs come from the waiters
	if (!q->ksim_timer) {
		q->ksim_timer = 1;
		blk_get_queue(q);
		s.timers.push_back(q);
	}
	// kblockd, when it looks next, finds the new time-out anyway; it is
	// only woken when that is too late (a plug per I/O must not cost a
	// host wake-up)
	if (!s.sleeping || time_before(q->ksim_unplug_at, s.wake_at))
		s.cv.notify_one();
}

ksim::host::mutex kblockd_start_lock;

void kblockd_start()
{
	kblockd_state &s = kb();
	ksim::host::lock_guard<ksim::host::mutex> sg(kblockd_start_lock);
	{
		ksim::host::lock_guard<ksim::host::mutex> g(s.m);
		if (s.task)
			return;
		s.stop = false;
	}
	struct task_struct *t = kthread_create(kblockd_thread, nullptr, "kblockd/0");
	if (IS_ERR(t))
		return;
	{
		ksim::host::lock_guard<ksim::host::mutex> g(s.m);
		s.task = t;
	}
	wake_up_process(t);
}

void kblockd_stop()
{
	kblockd_state &s = kb();
	struct task_struct *t;
	std::vector<request_queue_t *> left;
	ksim::host::lock_guard<ksim::host::mutex> sg(kblockd_start_lock);
	{
		ksim::host::lock_guard<ksim::host::mutex> g(s.m);
		t = s.task;
		s.stop = true;
		s.cv.notify_all();
	}
	if (t)
		kthread_stop(t);
	{
		ksim::host::lock_guard<ksim::host::mutex> g(s.m);
		left.swap(s.timers);
		s.task = nullptr;
	}
	for (request_queue_t *q : left) {
		q->ksim_timer = 0;
		blk_put_queue(q);
	}
}

struct kblockd_registrar {
	kblockd_registrar()
	{
		ksim::on_shutdown([] { kblockd_stop(); });
	}
} kblockd_registrar_instance;

// ---- requests -------------------------------------------------------------

bool is_sync(struct bio *bio)
{
	return (bio->bi_rw >> BIO_RW_SYNC) & 1;
}

bool is_barrier(struct bio *bio)
{
	return (bio->bi_rw >> BIO_RW_BARRIER) & 1;
}

unsigned int segments_of(struct bio *bio)
{
	return (unsigned int)(bio->bi_vcnt - bio->bi_idx);
}

// Whether bio may join rq at its back or front within the queue's limits.
bool fits(request_queue_t *q, struct request *rq, unsigned long sectors, unsigned int segs, int rw)
{
	if (rq_data_dir(rq) != rw)
		return false;
	if (rq->nr_sectors + sectors > std::min(q->max_sectors, q->max_hw_sectors))
		return false;
	unsigned int most = std::min(q->max_phys_segments, q->max_hw_segments);
	return rq->nr_phys_segments + segs <= most;
}

bool back_mergeable(request_queue_t *q, struct request *rq, struct bio *bio)
{
	return rq->sector + rq->nr_sectors == bio->bi_sector &&
	       fits(q, rq, bio_sectors(bio), segments_of(bio), bio_data_dir(bio));
}

bool front_mergeable(request_queue_t *q, struct request *rq, struct bio *bio)
{
	return bio->bi_sector + bio_sectors(bio) == rq->sector &&
	       fits(q, rq, bio_sectors(bio), segments_of(bio), bio_data_dir(bio));
}

// Joins next (which rq continues into) to rq and frees it; queue_lock held.
void merge_requests(request_queue_t *q, struct request *rq, struct request *next)
{
	rq->biotail->bi_next = next->bio;
	rq->biotail = next->biotail;
	rq->nr_sectors += next->nr_sectors;
	rq->nr_phys_segments += next->nr_phys_segments;
	if (time_before(next->start_time, rq->start_time))
		rq->start_time = next->start_time;
	rq->ksim_made_ns = std::min(rq->ksim_made_ns, next->ksim_made_ns);
	list_del_init(&next->queuelist);
	q->ksim_queued--;
	next->bio = next->biotail = NULL;
	end_that_request_last(next, 1);
}

// After rq grew at its back or front: a neighbour it now touches joins it.
void attempt_merges(request_queue_t *q, struct request *rq)
{
	struct request *o;
	list_for_each_entry(o, &q->queue_head, queuelist) {
		if (o == rq || rq_data_dir(o) != rq_data_dir(rq))
			continue;
		if (rq->sector + rq->nr_sectors == o->sector &&
		    fits(q, rq, o->nr_sectors, o->nr_phys_segments, rq_data_dir(rq))) {
			merge_requests(q, rq, o);
			return;
		}
		if (o->sector + o->nr_sectors == rq->sector &&
		    fits(q, o, rq->nr_sectors, rq->nr_phys_segments, rq_data_dir(rq))) {
			merge_requests(q, o, rq);
			return;
		}
	}
}

// Tries to put bio into a queued request; queue_lock held.
bool elv_merge(request_queue_t *q, struct bio *bio)
{
	struct request *rq;
	if (is_barrier(bio))
		return false;
	list_for_each_entry_reverse(rq, &q->queue_head, queuelist) {
		if (back_mergeable(q, rq, bio)) {
			rq->biotail->bi_next = bio;
			rq->biotail = bio;
			rq->nr_sectors += bio_sectors(bio);
			rq->nr_phys_segments += segments_of(bio);
			attempt_merges(q, rq);
			return true;
		}
		if (front_mergeable(q, rq, bio)) {
			bio->bi_next = rq->bio;
			rq->bio = bio;
			rq->sector = bio->bi_sector;
			rq->nr_sectors += bio_sectors(bio);
			rq->nr_phys_segments += segments_of(bio);
			attempt_merges(q, rq);
			return true;
		}
	}
	return false;
}

struct request *make_request_for(request_queue_t *q, struct bio *bio)
{
	struct request *rq = (struct request *)ksim::host::zalloc(sizeof(*rq));
	if (!rq)
		return NULL;
	INIT_LIST_HEAD(&rq->queuelist);
	rq->flags = bio_data_dir(bio) ? 1UL << REQ_RW : 0;
	rq->sector = bio->bi_sector;
	rq->nr_sectors = bio_sectors(bio);
	rq->nr_phys_segments = segments_of(bio);
	rq->bio = rq->biotail = bio;
	rq->q = q;
	rq->start_time = jiffies;
	rq->ksim_made_ns = ksim::model_ns();
	return rq;
}

} // namespace

request_queue_t *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock)
{
	might_sleep();
	request_queue_t *q = blk_alloc_queue(GFP_KERNEL);
	if (!q)
		return NULL;
	blk_queue_make_request(q, __make_request);
	q->request_fn = rfn;
	q->queue_lock = lock ? lock : &q->__queue_lock;
	q->unplug_fn = generic_unplug_device;
	INIT_LIST_HEAD(&q->queue_head);
	init_waitqueue_head(&q->ksim_rq_wait);
	q->nr_requests = BLKDEV_MAX_RQ;
	q->unplug_thresh = BLK_UNPLUG_THRESH;
	q->unplug_delay = BLK_UNPLUG_DELAY_TICKS;
	kblockd_start();
	return q;
}

int __make_request(request_queue_t *q, struct bio *bio)
{
	might_sleep();
	// A dead queue is refused at generic_make_request; what got past that
	// is queued for the driver, which drains it before it lets go.
	spin_lock_irq(q->queue_lock);
	if (bio->bi_size && elv_merge(q, bio))
		goto out;
	while ((unsigned long)q->ksim_rq_count >= q->nr_requests) {
		// Too many requests: send what is queued and wait for one to end.
		DEFINE_WAIT(wait);
		prepare_to_wait_exclusive(&q->ksim_rq_wait, &wait, TASK_UNINTERRUPTIBLE);
		__generic_unplug_device(q);
		spin_unlock_irq(q->queue_lock);
		schedule();
		finish_wait(&q->ksim_rq_wait, &wait);
		spin_lock_irq(q->queue_lock);
		if (bio->bi_size && elv_merge(q, bio))
			goto out;
	}
	{
		struct request *rq = make_request_for(q, bio);
		if (!rq) {
			spin_unlock_irq(q->queue_lock);
			bio_endio(bio, bio->bi_size, -ENOMEM);
			return 0;
		}
		bio->bi_next = NULL;
		q->ksim_rq_count++;
		if (!q->ksim_queued && !blk_queue_plugged(q))
			blk_plug_device(q);
		list_add_tail(&rq->queuelist, &q->queue_head);
		q->ksim_queued++;
		if (q->ksim_queued >= q->unplug_thresh)
			__generic_unplug_device(q);
	}
out:
	if (is_sync(bio))
		__generic_unplug_device(q);
	spin_unlock_irq(q->queue_lock);
	return 0;
}

struct request *elv_next_request(request_queue_t *q)
{
	if (list_empty(&q->queue_head))
		return NULL;
	return list_entry(q->queue_head.next, struct request, queuelist);
}

void blkdev_dequeue_request(struct request *rq)
{
	list_del_init(&rq->queuelist);
	rq->q->ksim_queued--;
}

int end_that_request_first(struct request *rq, int uptodate, int nr_sectors)
{
	int error = uptodate > 0 ? 0 : (uptodate ? uptodate : -EIO);
	unsigned int left = (unsigned int)nr_sectors << 9;
	while (left && rq->bio) {
		struct bio *bio = rq->bio;
		unsigned int n = std::min(left, bio->bi_size);
		if (n == bio->bi_size) {
			rq->bio = bio->bi_next;
			if (!rq->bio)
				rq->biotail = NULL;
			bio->bi_next = NULL;
		}
		rq->sector += n >> 9;
		rq->nr_sectors -= n >> 9;
		left -= n;
		bio_endio(bio, n, error);
	}
	return rq->bio != NULL;
}

void end_that_request_last(struct request *rq, int uptodate)
{
	request_queue_t *q = rq->q;
	WARN_ON(rq->bio != NULL);
	q->ksim_rq_count--;
	ksim::host::ops->mem_free(rq);
	// a waiter sleeps until it finds the count below the limit
	__wake_up(&q->ksim_rq_wait, TASK_UNINTERRUPTIBLE, 1, NULL);
}

void blk_plug_device(request_queue_t *q)
{
	if (__atomic_load_n(&q->queue_flags, __ATOMIC_RELAXED) & (1UL << QUEUE_FLAG_STOPPED))
		return;
	if (!(__atomic_fetch_or(&q->queue_flags, 1UL << QUEUE_FLAG_PLUGGED, __ATOMIC_SEQ_CST) &
	      (1UL << QUEUE_FLAG_PLUGGED)))
		arm_timer(q);
}

int blk_remove_plug(request_queue_t *q)
{
	return (__atomic_fetch_and(&q->queue_flags, ~(1UL << QUEUE_FLAG_PLUGGED), __ATOMIC_SEQ_CST) >>
		QUEUE_FLAG_PLUGGED) & 1;
}

void __generic_unplug_device(request_queue_t *q)
{
	if (__atomic_load_n(&q->queue_flags, __ATOMIC_RELAXED) & (1UL << QUEUE_FLAG_STOPPED))
		return;
	if (!blk_remove_plug(q))
		return;
	q->request_fn(q);
}

void generic_unplug_device(request_queue_t *q)
{
	if (!q->request_fn || !q->queue_lock)
		return;
	spin_lock_irq(q->queue_lock);
	__generic_unplug_device(q);
	spin_unlock_irq(q->queue_lock);
}

void __blk_run_queue(request_queue_t *q)
{
	blk_remove_plug(q);
	if (!list_empty(&q->queue_head))
		q->request_fn(q);
}

namespace ksim::blk {
// Takes q off kblockd's list and waits for an unplug of q that runs now:
// afterwards kblockd does not touch q.
void unplug_timer_sync(request_queue_t *q)
{
	kblockd_state &s = kb();
	host::unique_lock<host::mutex> lk(s.m);
	auto it = std::find(s.timers.begin(), s.timers.end(), q);
	bool listed = it != s.timers.end();
	if (listed) {
		s.timers.erase(it);
		q->ksim_timer = 0;
	}
	s.ran.wait(lk, [&] { return s.running != q; });
	lk.unlock();
	if (listed)
		blk_put_queue(q);
}
} // namespace ksim::blk
