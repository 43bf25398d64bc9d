// Snapshot block devices: ids, the block major, publication and
// withdrawal, opener accounting, the open and close checks, queue limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>
#include <fcntl.h>

#include "backupdriver/clone.h"
#include "backupdriver/session.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/block/genhd.h"
#include "kernel/fs/fs.h"
#include "kernel/mm/fault.h"
#include "kernel/mm/page.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/world.h"

namespace {

// Stands in for the snapshot request path: notes what reaches the queue.
std::atomic<unsigned> max_bio_size;
std::atomic<unsigned> max_bio_vcnt;
std::atomic<long> bios_seen;

// Completes every bio on the spot, so a read or write through a replica ends without an origin
// disk taking part. The two maxima and the count are what the tests look at afterwards.
int note_request(request_queue_t *, struct bio *bio)
{
	// The size and segment count are copied out before bio_endio, because completion consumes the
	// bio and it may be gone afterwards.
	unsigned size = bio->bi_size, vcnt = bio->bi_vcnt;
	if (size > max_bio_size)
		max_bio_size = size;
	if (vcnt > max_bio_vcnt)
		max_bio_vcnt = vcnt;
	bios_seen++;
	// Giving the whole bi_size with error 0 finishes the bio in one call. No data is filled in, so
	// callers can check lengths and return values but not contents.
	bio_endio(bio, bio->bi_size, 0);
	return 0;
}

// The major is free exactly when someone else can take it.
bool clone_major_free()
{
	// A successful probe is undone at once, so asking the question leaves the major as it was
	// found and the check can be repeated between steps.
	if (register_blkdev(CLONE_MAJOR, "probe") != 0)
		return false;
	unregister_blkdev(CLONE_MAJOR, "probe");
	return true;
}

// The minor of a snapshot device is its replica id, so id 2 is CLONE_MAJOR:2 and its node is vlk2.
dev_t vlk_dev(int id)
{
	return MKDEV(CLONE_MAJOR, id);
}

// Fixture for tests that need a loaded module and a mounted sda1. It keeps every session it makes
// in sessions_ and puts them itself, so a test only has to balance the block device references it
// takes on its own.
class Clone : public vlktest::world_test {
protected:
	void SetUp() override
	{
		// A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
		// module that did not load.
		ASSERT_TRUE(w.module_loaded);
		max_bio_size = 0;
		max_bio_vcnt = 0;
		bios_seen = 0;
	}

	void TearDown() override
	{
		// Teardown order matters. Files a test left open, for example after a failed assertion,
		// are closed while their replicas still exist; then every id is destroyed, and only then
		// are the sessions put that the replicas were created with.
		ksim::process_close_files(w.agent);
		ksim::process_close_files(w.user);
		for (int id = 1; id < MAX_CLONES; id++)
			blkdev_unclone(id);
		// With all ids from 1 to MAX_CLONES - 1 destroyed, a count other than 0 or a major still
		// taken means the test leaked a replica. This checks each test of the fixture, including
		// those about failing calls.
		EXPECT_EQ(atomic_read(&clone_count), 0);
		EXPECT_TRUE(clone_major_free());
		for (struct cow_session *cs : sessions_)
			put_cow_session(cs);
	}

	// nr is the origin's length in 512-byte sectors and becomes the capacity of the replica: 61440
	// sectors show up as 61440 * 512 = 31457280 bytes in BLKGETSIZE64. The session stays in
	// sessions_ even when the creation it was made for fails.
	struct cow_session *session(dev_t dev, sector_t nr)
	{
		struct cow_session *cs = dsess::make_session(dsess::HAVE_ERRORMSG);
		EXPECT_NE(cs, nullptr);
		dsess::set_origin(cs, MAJOR(dev), MINOR(dev), 0, nr);
		sessions_.push_back(cs);
		return cs;
	}

	// A replica of the mounted partition sda1.
	int clone(make_request_fn *mrf = note_request)
	{
		return blkdev_clone(w.dev(1), session(w.dev(1), 61440), mrf);
	}

	// Opens in the context of process p, because the opener records and the two user counters
	// depend on which process is current. Returns the descriptor or a negative value; err, when
	// given, is 0 on success.
	int open_as(ksim::process *p, const char *path, int *err = nullptr)
	{
		int fd = -1;
		ksim::run_as(p, [&] {
			fd = sys_open(path, O_RDWR);
			// errno is read inside the callback, directly after the open, before leaving p's
			// context can disturb it.
			if (err)
				*err = fd < 0 ? errno : 0;
		});
		return fd;
	}

	void close_as(ksim::process *p, int fd)
	{
		// The close has to run as the process that opened, otherwise the driver looks for the
		// opener record under another pid.
		ksim::run_as(p, [&] { EXPECT_EQ(sys_close(fd), 0); });
	}

	std::vector<struct cow_session *> sessions_;
};

TEST_F(Clone, PublishesDiskWithQueueAndWithdrawsIt)
{
	ASSERT_TRUE(clone_major_free());
	// next_replica only reports the lowest free id and reserves nothing: it says 1 here, and the
	// creation that follows still gets 1.
	EXPECT_EQ(next_replica(), 1);

	int id = clone();
	ASSERT_EQ(id, 1);
	EXPECT_FALSE(clone_major_free());
	EXPECT_EQ(next_replica(), 2);
	EXPECT_EQ(atomic_read(&clone_count), 1);
	// The lookup gives the device number behind a node name, and 0 once the node is gone, as
	// checked after the shutdown.
	EXPECT_EQ(ksim::find_block_node("vlk1"), vlk_dev(1));

	struct blkdev_replica *r = get_blkdev_replica(1);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->dev, w.dev(1));
	EXPECT_EQ(r->nr_sects, 61440u);
	EXPECT_EQ(r->cs, sessions_[0]);
	ASSERT_NE(r->disk, nullptr);
	EXPECT_EQ(r->disk->major, CLONE_MAJOR);
	EXPECT_EQ(r->disk->first_minor, 1);
	EXPECT_EQ(r->disk->private_data, r);
	EXPECT_EQ(get_capacity(r->disk), 61440u);
	EXPECT_EQ(r->q->queuedata, r);
	EXPECT_EQ(r->q->queue_lock, &r->q->__queue_lock);
	EXPECT_EQ(r->q->bounce_pfn, blk_max_pfn);
	// The mask keeps a segment from crossing a 4096-byte boundary. Together with the limit of one
	// segment it bounds a bio to one page, which the read below confirms.
	EXPECT_EQ(r->q->seg_boundary_mask, 0xfffUL);

	// Reads are cut into one page per bio on their way to the queue.
	int fd = open_as(w.user, "/dev/vlk1");
	ASSERT_GE(fd, 0);
	std::vector<char> buf(65536);
	ksim::run_as(w.user, [&] {
		// The read starts 512 bytes before a page boundary and ends off one too: 3584 + 65536 =
		// 69120, which is 16 * 4096 + 3584. With at most 4096 bytes per bio, 65536 bytes need at
		// least 16 bios, hence the lower bound on bios_seen.
		EXPECT_EQ(sys_pread64(fd, buf.data(), buf.size(), 4096 - 512), (long)buf.size());
		unsigned long long bytes = 0;
		EXPECT_EQ(sys_ioctl(fd, BLKGETSIZE64, &bytes), 0);
		EXPECT_EQ(bytes, 61440ull * 512);
		EXPECT_EQ(sys_ioctl(fd, 0x1234, 0UL), 0);	// accepted, nothing done
	});
	EXPECT_EQ(max_bio_size.load(), 4096u);
	EXPECT_EQ(max_bio_vcnt.load(), 1u);
	EXPECT_GE(bios_seen.load(), 16);
	close_as(w.user, fd);

	// Shutdown takes away the disk and the node but not the record, so r may still be read up to
	// blkdev_unclone. After that the pointer must not be used.
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(r->disk, nullptr);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
	int err = 0;
	EXPECT_LT(open_as(w.user, "/dev/vlk1", &err), 0);
	EXPECT_EQ(err, ENOENT);
	// the table keeps the withdrawn replica until it is destroyed
	EXPECT_EQ(get_blkdev_replica(1), r);
	EXPECT_EQ(next_replica(), 2);

	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(get_blkdev_replica(1), nullptr);
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_TRUE(clone_major_free());
	EXPECT_EQ(next_replica(), 1);
}

// Destroying a replica that was never withdrawn also removes its node.
TEST_F(Clone, UncloneOfPublishedDevice)
{
	ASSERT_EQ(clone(), 1);
	ASSERT_EQ(clone(), 2);
	EXPECT_EQ(blkdev_unclone(1), 0);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
	EXPECT_EQ(ksim::find_block_node("vlk2"), vlk_dev(2));
	EXPECT_FALSE(clone_major_free());	// vlk2 still there
	EXPECT_EQ(next_replica(), 1);
	// Slot 1 is already empty, 0 and 255 lie just outside the ids handed out, and -1 and 300
	// further out. Destroying any of them returns 0 and changes nothing, so the count stays at 1
	// for vlk2. The loop in TearDown relies on this.
	for (int id : {-1, 0, 1, 255, 300})
		EXPECT_EQ(blkdev_unclone(id), 0) << id;
	EXPECT_EQ(atomic_read(&clone_count), 1);
}

TEST_F(Clone, IdsRunOutAfter254)
{
	// MAX_CLONES is one more than the highest id: ids run from 1 to 254 and 0 is never given out.
	for (int id = 1; id < MAX_CLONES; id++)
		ASSERT_EQ(clone(), id);
	EXPECT_EQ(next_replica(), CLONE_NONE);

	size_t from = ksim::klog::size();
	// A full table gives the same error and message as a failed allocation, so a caller cannot
	// tell the two apart by the result.
	EXPECT_EQ(clone(), -ENOMEM);
	EXPECT_EQ(dsess::klog_count_from("could not create new replica for device (8,1).", from), 1u);
	EXPECT_EQ(atomic_read(&clone_count), 254);

	// a freed id is handed out again, lowest first
	blkdev_unclone(200);
	// 7 is freed after 200 but below it, and the next two creations get 7 and then 200. Ids go by
	// position in the table.
	blkdev_unclone(7);
	EXPECT_EQ(next_replica(), 7);
	EXPECT_EQ(clone(), 7);
	EXPECT_EQ(clone(), 200);
	EXPECT_EQ(ksim::find_block_node("vlk254"), vlk_dev(254));
}

// Every failed creation leaves the major as it found it when no replica
// exists, and the next creation registers it afresh.
TEST_F(Clone, FailedCreationReleasesMajor)
{
	struct row {
		const char *name;
		dev_t dev;
		int fault;	// 0: none, else the model name of the allocation to fail
		const char *what;
		int result;
		const char *message;
	};
	const char *gendisk = "gendisk", *queue = "request_queue";
	const row rows[] = {
		{"no block device", MKDEV(8, 9), 3, nullptr, -1, "could not get block device for (8,9)."},
		{"no such device", MKDEV(8, 9), 0, nullptr, -1, "disk was NULL, device (8,9) not mounted."},
		{"nobody holds it", MKDEV(8, 2), 0, nullptr, -1, "disk was NULL, device (8,2) not mounted."},
		{"no disk", MKDEV(8, 1), 1, gendisk, -ENOMEM, "could not create new replica for device (8,1)."},
		{"no queue", MKDEV(8, 1), 1, queue, -ENOMEM, "could not create new replica for device (8,1)."},
		{"no record", MKDEV(8, 1), 2, nullptr, -ENOMEM, "could not create new replica for device (8,1)."},
	};
	for (const row &c : rows) {
		// Fault 1 fails a kmalloc by its name, 2 fails the one with the size of a replica record,
		// and 3 fails the bdev_cache allocation. Each rule fires once. rule stays 0 when no
		// allocation is to fail, which skips the hit check below.
		int rule = 0;
		if (c.fault == 1)
			rule = ksim::fail_alloc({.kinds = ksim::FAULT_KMALLOC, .name = c.what, .once = true});
		if (c.fault == 2)
			rule = ksim::fail_size(ksim::FAULT_KMALLOC, sizeof(struct blkdev_replica), true);
		if (c.fault == 3)
			rule = ksim::fail_cache("bdev_cache", true);
		// The log keeps the lines of earlier rows, and the last three rows expect the same
		// message. Counting from this position makes the expected count of 1 apply to this row
		// alone.
		size_t from = ksim::klog::size();
		EXPECT_EQ(blkdev_clone(c.dev, session(c.dev, 2048), note_request), c.result) << c.name;
		EXPECT_EQ(dsess::klog_count_from(c.message, from), 1u) << c.name;
		if (rule) {
			// A hit count of 1 proves the creation failed at the intended allocation and not for
			// some earlier reason.
			EXPECT_EQ(ksim::fault_hits(rule), 1u) << c.name;
			ksim::fault_remove(rule);
		}
		EXPECT_TRUE(clone_major_free()) << c.name;
		EXPECT_EQ(atomic_read(&clone_count), 0) << c.name;
		EXPECT_EQ(next_replica(), 1) << c.name;
	}
	// Getting id 1 after six failures shows that none of them left a slot occupied.
	ASSERT_EQ(clone(), 1);
	EXPECT_FALSE(clone_major_free());

	// with a replica in place a failure keeps the major
	EXPECT_EQ(blkdev_clone(MKDEV(8, 9), session(MKDEV(8, 9), 8), note_request), -1);
	EXPECT_FALSE(clone_major_free());
}

TEST_F(Clone, MajorTakenBySomeoneElse)
{
	ASSERT_EQ(register_blkdev(CLONE_MAJOR, "other"), 0);
	size_t from = ksim::klog::size();
	// The refusal is not remembered: as soon as the other owner gives the major back, the next
	// creation succeeds with id 1.
	EXPECT_EQ(clone(), -1);
	EXPECT_EQ(dsess::klog_count_from("could not init clone devices driver.", from), 1u);
	EXPECT_EQ(atomic_read(&clone_count), 0);
	EXPECT_EQ(unregister_blkdev(CLONE_MAJOR, "other"), 0);
	EXPECT_EQ(clone(), 1);
}

// A plain disk that somebody holds open serves as origin as well; the
// replica's unplug reaches a request-based origin queue.
TEST_F(Clone, PlainDiskOriginAndUnplug)
{
	// The open matters, not just the reference: an origin nobody holds open is refused with "disk
	// was NULL", as the row for (8,2) above shows. The end of the test undoes the steps in
	// reverse, destroying the replica before closing its origin.
	struct block_device *whole = bdget(w.dev(0));
	ASSERT_NE(whole, nullptr);
	ASSERT_EQ(ksim::blkdev_get(whole, nullptr, nullptr), 0);

	int id = blkdev_clone(w.dev(0), session(w.dev(0), 131072), note_request);
	ASSERT_EQ(id, 1);
	struct blkdev_replica *r = get_blkdev_replica(id);
	EXPECT_EQ(get_capacity(r->disk), 131072u);

	u64 before = w.disk->stats().unplugs;
	// One unplug of the replica's queue must arrive at the origin exactly once, so the counter is
	// compared with before + 1 and not merely for growth.
	blk_unplug(r->q);
	EXPECT_EQ(w.disk->stats().unplugs, before + 1);

	// nothing to pass on to: no replica behind the queue
	void *data = r->q->queuedata;
	// clone_unplug finds its replica through queuedata. With that cleared, or with no queue at
	// all, it returns without passing anything on. The pointer is put back before the replica is
	// destroyed.
	r->q->queuedata = nullptr;
	clone_unplug(r->q);
	r->q->queuedata = data;
	clone_unplug(nullptr);
	EXPECT_EQ(w.disk->stats().unplugs, before + 1);

	blkdev_unclone(id);
	ksim::blkdev_put(whole, nullptr, nullptr);
	bdput(whole);
}

// Builds its own world because the options have to be set before it exists: no mount, and an
// origin disk without a request-based queue. Nothing cleans up for it, so it puts its session
// itself.
TEST(CloneUnplug, MakeRequestOriginIsLeftAlone)
{
	vlktest::world_options opt;
	opt.mount = false;
	opt.disk.request_based = false;
	vlktest::world w(opt);
	struct block_device *whole = bdget(w.dev(0));
	ASSERT_NE(whole, nullptr);
	ASSERT_EQ(ksim::blkdev_get(whole, nullptr, nullptr), 0);
	struct cow_session *cs = dsess::make_session(dsess::HAVE_ERRORMSG);
	dsess::set_origin(cs, 8, 0, 0, 131072);

	int id = blkdev_clone(w.dev(0), cs, note_request);
	ASSERT_EQ(id, 1);
	u64 before = w.disk->stats().unplugs;
	blk_unplug(get_blkdev_replica(id)->q);
	// The same unplug that adds 1 for a request-based origin adds nothing here.
	EXPECT_EQ(w.disk->stats().unplugs, before);

	blkdev_unclone(id);
	put_cow_session(cs);
	ksim::blkdev_put(whole, nullptr, nullptr);
	bdput(whole);
}

// One segment of at most one page: bio_add_page sees the replica's limits.
TEST_F(Clone, QueueLimitsBoundBioAddPage)
{
	ASSERT_EQ(clone(), 1);
	struct block_device *bdev = bdget(vlk_dev(1));
	ASSERT_NE(bdev, nullptr);
	ASSERT_EQ(ksim::blkdev_get(bdev, nullptr, nullptr), -1);	// no inode: refused
	bdput(bdev);

	// An open through the node supplies the inode that the bare blkdev_get above lacked. The
	// descriptor stays open until the end so that bd_disk remains set and bio_add_page can reach
	// the replica's queue.
	int fd = open_as(w.agent, "/dev/vlk1");
	ASSERT_GE(fd, 0);
	bdev = bdget(vlk_dev(1));
	ASSERT_NE(bdev->bd_disk, nullptr);

	struct row {
		const char *name;
		unsigned len1, off1;
		bool same_page;
		unsigned len2, off2;
		// Bytes accepted from the second add: either all of len2 or 0, as bio_add_page never takes
		// part of a request.
		unsigned added;
	};
	// 2048 + 2048 bytes join into one full page. The second page is refused although 512 + 512 is
	// far below 4096, because it needs a second segment; so does the gap, where the first piece
	// ends at 512 and the next begins at 1024. 4096 + 512 = 4608 exceeds the size limit.
	const row rows[] = {
		{"rest of the same page", 2048, 0, true, 2048, 2048, 2048},
		{"a second page", 512, 0, false, 512, 0, 0},
		{"past one page", 4096, 0, false, 512, 0, 0},
		{"a gap in the page", 512, 0, true, 512, 1024, 0},
	};
	struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	for (const row &c : rows) {
		// Room for four segments, so a refused second add comes from the queue's limits and not
		// from a full bio. The bio is never submitted; bio_put just frees it.
		struct bio *bio = bio_alloc(GFP_KERNEL, 4);
		bio->bi_bdev = bdev;
		EXPECT_EQ(bio_add_page(bio, a, c.len1, c.off1), (int)c.len1) << c.name;
		EXPECT_EQ(bio_add_page(bio, c.same_page ? a : b, c.len2, c.off2), (int)c.added) << c.name;
		EXPECT_LE(bio->bi_size, 4096u) << c.name;
		bio_put(bio);
	}
	__free_page(a);
	__free_page(b);
	bdput(bdev);
	close_as(w.agent, fd);
}

// kprint lines of the opener records, in the order printed.
std::vector<std::string> listed_users(size_t from)
{
	std::vector<std::string> v;
	std::vector<ksim::log_line> all = ksim::klog::lines();
	for (size_t i = from; i < all.size(); i++) {
		// The text is searched for within the line, not only at its start, and 13 is the length of
		// "DEVICE USER: ". What remains is the form user_line builds.
		size_t at = all[i].text.find("DEVICE USER: ");
		if (at != std::string::npos)
			v.push_back(all[i].text.substr(at + 13));
	}
	return v;
}

// Builds the expected entry as minor, pid, name and open count; pid 7 with two opens gives
// "1,7,user : 2". Callers pass the origin device, not the snapshot device, since the records carry
// the origin's number.
std::string user_line(dev_t dev, ksim::process *p, unsigned long long count)
{
	return std::to_string(MINOR(dev)) + "," + std::to_string(p->pid) + "," + p->comm + " : " +
	       std::to_string(count);
}

TEST_F(Clone, TwoOpensOfOneProcessMakeOneRecord)
{
	ASSERT_EQ(clone(), 1);
	struct blkdev_replica *r = get_blkdev_replica(1);
	int fd1 = -1, fd2 = -1;
	size_t from = ksim::klog::size();
	ksim::run_as(w.user, [&] {
		fd1 = sys_open("/dev/vlk1", O_RDONLY);
		fd2 = sys_open("/dev/vlk1", O_RDONLY);
	});
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd2, 0);
	std::string inc = "inc_device_user: 1," + std::to_string(w.user->pid) + ",user";
	EXPECT_EQ(dsess::klog_count_from(inc, from), 2u);
	// The counters count opens while the list holds one record per process and device: two opens
	// give 2 in users and in device_users_count, but a single record whose own count is 2.
	EXPECT_EQ(atomic_read(&r->users), 2);
	EXPECT_EQ(atomic_read(&r->users_mox), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 2);
	ASSERT_NE(device_users_head, nullptr);
	EXPECT_EQ(device_users_head->next, nullptr);
	EXPECT_EQ(device_users_head->count, 2u);
	EXPECT_EQ(device_users_head->dev, w.dev(1));

	from = ksim::klog::size();
	kprint_device_users(0);
	EXPECT_EQ(listed_users(from), std::vector<std::string>{user_line(w.dev(1), w.user, 2)});

	// closes from other threads of the same process find the record
	close_as(w.user, fd1);
	// The first close only lowers the record's count from 2 to 1; the second brings it to 0 and
	// removes the record from the list.
	EXPECT_EQ(device_users_head->count, 1u);
	close_as(w.user, fd2);
	EXPECT_EQ(device_users_head, nullptr);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(atomic_read(&r->users), 0);
	from = ksim::klog::size();
	kprint_device_users(0);
	EXPECT_TRUE(listed_users(from).empty());
}

TEST_F(Clone, OrdinaryHolderRefusesShutdownAgentDoesNot)
{
	ASSERT_EQ(clone(), 1);
	struct blkdev_replica *r = get_blkdev_replica(1);
	int afd = open_as(w.agent, "/dev/vlk1");
	ASSERT_GE(afd, 0);
	int ufd = open_as(w.user, "/dev/vlk1");
	ASSERT_GE(ufd, 0);
	// Opens by the agent go to users_mox and those of other processes to users. Only users makes a
	// shutdown fail.
	EXPECT_EQ(atomic_read(&r->users_mox), 1);
	EXPECT_EQ(atomic_read(&r->users), 1);

	// Run twice to show that the request number in the message goes up with each refusal and that
	// a refusal leaves the device, its node and the opener records as they were.
	for (int attempt = 1; attempt <= 2; attempt++) {
		size_t from = ksim::klog::size();
		EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
		std::string line = "Shutdown request " + std::to_string(attempt) +
				   " on vlk1 with 1 users and 1 mox users.";
		EXPECT_EQ(dsess::klog_count_from(line, from), 1u) << attempt;
		// The agent opened first and is listed first, although new records go to the head of the
		// list.
		std::vector<std::string> want = {user_line(w.dev(1), w.agent, 1),
						 user_line(w.dev(1), w.user, 1)};
		EXPECT_EQ(listed_users(from), want) << attempt;
	}
	EXPECT_EQ(ksim::find_block_node("vlk1"), vlk_dev(1));

	close_as(w.user, ufd);
	EXPECT_EQ(atomic_read(&r->users), 0);
	size_t from = ksim::klog::size();
	EXPECT_EQ(blkdev_shutdown(1), 0);	// the agent's handle does not count
	EXPECT_EQ(atomic_read(&r->sd), 3);
	EXPECT_EQ(dsess::klog_count_from("Shutdown request", from), 0u);
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u);
	EXPECT_EQ(blkdev_shutdown(1), 0);	// already withdrawn

	// the agent still reads through its old handle
	char buf[512];
	ksim::run_as(w.agent, [&] { EXPECT_EQ(sys_pread64(afd, buf, sizeof(buf), 0), 512); });
	close_as(w.agent, afd);
	EXPECT_EQ(atomic_read(&r->users_mox), 0);
	EXPECT_EQ(device_users_head, nullptr);

	for (int id : {-1, 0, 2, 254, 255, 300})
		EXPECT_EQ(blkdev_shutdown(id), 0) << id;
}

TEST_F(Clone, OpenOfWithdrawnDeviceThroughOldBlockDevice)
{
	ASSERT_EQ(clone(), 1);
	int afd = open_as(w.agent, "/dev/vlk1");
	ASSERT_GE(afd, 0);
	ASSERT_EQ(blkdev_shutdown(1), 0);

	// This yields the same block device the agent has open. Its bd_disk still points at the old
	// disk while the replica no longer has one, and that difference is what the open check
	// notices. The inode is built by hand because the node is gone.
	struct block_device *old = bdget(vlk_dev(1));	// still held by the agent
	ASSERT_NE(old, nullptr);
	ASSERT_NE(old->bd_disk, nullptr);
	struct inode inode = {};
	inode.i_mode = S_IFBLK;
	inode.i_bdev = old;
	inode.i_rdev = old->bd_dev;
	for (ksim::process *p : {w.user, w.agent}) {
		size_t from = ksim::klog::size();
		int r = 0;
		ksim::run_as(p, [&] { r = ksim::blkdev_get(old, &inode, nullptr); });
		EXPECT_EQ(r, -ERESTARTSYS) << p->comm;
		EXPECT_EQ(dsess::klog_count_from("Open where disk do not match!", from), 1u) << p->comm;
	}
	// Only the agent's first open is still counted; the two refused ones added nothing.
	EXPECT_EQ(atomic_read(&device_users_count), 1);
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
	bdput(old);
	close_as(w.agent, afd);
}

// The operations called directly, with what the block layer never passes.
TEST_F(Clone, OpenAndCloseChecks)
{
	ASSERT_EQ(clone(), 1);
	// A block device made up by hand lets each check be reached alone by setting its number and
	// disk.
	struct block_device fake = {};
	struct gendisk other = {};
	struct inode no_bdev = {}, inode = {};
	inode.i_bdev = &fake;

	struct row {
		const char *name;
		dev_t dev;
		int result;
		const char *message;
	};
	const row opens[] = {
		{"not a snapshot major", MKDEV(8, 1), -ENODEV, "INFO: Open without clone!"},
		{"minor 0", MKDEV(CLONE_MAJOR, 0), -ENODEV, "INFO: Open without clone!"},
		{"empty slot", MKDEV(CLONE_MAJOR, 5), -ENODEV, "INFO: Open without clone!"},
		{"past the table", MKDEV(CLONE_MAJOR, 255), -ENODEV, "INFO: Open without clone!"},
		{"zero", 0, -ENODEV, "INFO: Open without clone!"},
		{"other disk", MKDEV(CLONE_MAJOR, 1), -ERESTARTSYS, "INFO: Open where disk do not match!"},
	};
	// Every row carries the foreign disk, yet the first five report a missing clone. The slot
	// lookup therefore comes before the comparison of disks.
	for (const row &c : opens) {
		fake.bd_dev = c.dev;
		fake.bd_disk = &other;
		size_t from = ksim::klog::size();
		EXPECT_EQ(clone_open_inode(&inode, nullptr), c.result) << c.name;
		EXPECT_EQ(dsess::klog_count_from(c.message, from), 1u) << c.name;
	}

	size_t from = ksim::klog::size();
	EXPECT_EQ(clone_open_inode(nullptr, nullptr), -1);
	EXPECT_EQ(clone_open_inode(&no_bdev, nullptr), -1);
	EXPECT_EQ(clone_close_inode(nullptr, nullptr), -1);
	EXPECT_EQ(clone_close_inode(&no_bdev, nullptr), -1);
	fake.bd_disk = nullptr;
	EXPECT_EQ(clone_close_inode(&inode, nullptr), -1);
	// bd_dev still names minor 1 from the last row above; only the disk's first_minor changes.
	// Minor 5 is an empty slot and minor 1 a slot with a different disk, and both end in the same
	// message, hence the count of 2 below.
	other.first_minor = 5;
	fake.bd_disk = &other;
	EXPECT_EQ(clone_close_inode(&inode, nullptr), -1);
	other.first_minor = 1;	// the slot of a disk that is not the replica's
	EXPECT_EQ(clone_close_inode(&inode, nullptr), -1);
	for (const char *m : {"ERROR: Open without inode!", "ERROR: Open without blkdev!",
			      "ERROR: Close without inode!", "ERROR: Close without block device!",
			      "ERROR: Close without disk!"})
		EXPECT_EQ(dsess::klog_count_from(m, from), 1u) << m;
	EXPECT_EQ(dsess::klog_count_from("ERROR: Close without clone!", from), 2u);

	// a disk whose private data is not the replica
	struct blkdev_replica *r = get_blkdev_replica(1);
	// Number and disk now both match the replica, so the open gets past the earlier checks and
	// fails only on private_data. The field is restored afterwards because the disk is still in
	// use by the replica.
	fake.bd_dev = MKDEV(CLONE_MAJOR, 1);
	fake.bd_disk = r->disk;
	r->disk->private_data = nullptr;
	from = ksim::klog::size();
	EXPECT_EQ(clone_open_inode(&inode, nullptr), -1);
	EXPECT_EQ(dsess::klog_count_from("ERROR: Open where clone does not match!", from), 1u);
	r->disk->private_data = r;
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(atomic_read(&r->users), 0);
}

// A close from a process that never opened (an inherited file) changes no
// record but is counted; the listing stays within the count.
TEST_F(Clone, CloseByProcessWithoutRecord)
{
	ASSERT_EQ(clone(), 1);
	int afd = open_as(w.agent, "/dev/vlk1");
	int ufd = open_as(w.user, "/dev/vlk1");
	ASSERT_GE(afd, 0);
	ASSERT_GE(ufd, 0);
	ASSERT_EQ(atomic_read(&device_users_count), 2);

	ksim::process *child = ksim::process_create("child");
	struct block_device *bdev = bdget(vlk_dev(1));
	struct inode inode = {};
	inode.i_bdev = bdev;
	size_t from = ksim::klog::size();
	int r = 1;
	// The close operation is called directly as the child, which has no record. It logs the close
	// and lowers the total from 2 to 1, while both real records keep their own count of 1.
	ksim::run_as(child, [&] { r = clone_close_inode(&inode, nullptr); });
	EXPECT_EQ(r, 0);
	std::string dec = "dec_device_user: 1," + std::to_string(child->pid) + ",child";
	EXPECT_EQ(dsess::klog_count_from(dec, from), 1u);
	EXPECT_EQ(atomic_read(&device_users_count), 1);

	from = ksim::klog::size();
	kprint_device_users(0);
	// one record fits the count: the newest, the user's
	EXPECT_EQ(listed_users(from), std::vector<std::string>{user_line(w.dev(1), w.user, 1)});
	ASSERT_NE(device_users_head, nullptr);
	ASSERT_NE(device_users_head->next, nullptr);
	EXPECT_EQ(device_users_head->count, 1u);
	EXPECT_EQ(device_users_head->next->count, 1u);

	bdput(bdev);
	close_as(w.user, ufd);
	close_as(w.agent, afd);
	EXPECT_EQ(device_users_head, nullptr);
	from = ksim::klog::size();
	kprint_device_users(0);
	EXPECT_TRUE(listed_users(from).empty());
}

TEST_F(Clone, FailedRecordAllocationStillOpens)
{
	ASSERT_EQ(clone(), 1);
	// Only the opener record fails to allocate. The open itself goes through and is counted in
	// users, and that counter alone is enough to refuse the shutdown, even with an empty list.
	int rule = ksim::fail_size(ksim::FAULT_KMALLOC, sizeof(struct device_users), true);
	size_t from = ksim::klog::size();
	int fd = open_as(w.user, "/dev/vlk1");
	ASSERT_GE(fd, 0);
	EXPECT_EQ(ksim::fault_hits(rule), 1u);
	std::string msg = "Could not create device_user for user: 1," + std::to_string(w.user->pid) + ",user";
	EXPECT_EQ(dsess::klog_count_from(msg, from), 1u);
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 1);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
	EXPECT_EQ(device_users_head, nullptr);
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	close_as(w.user, fd);
}

// A refused shutdown whose listing cannot get its buffer still refuses.
TEST_F(Clone, ListingWithoutBuffer)
{
	ASSERT_EQ(clone(), 1);
	int fd1 = -1, fd2 = -1;
	ksim::run_as(w.user, [&] {
		fd1 = sys_open("/dev/vlk1", O_RDONLY);
		fd2 = sys_open("/dev/vlk1", O_RDONLY);
	});
	ASSERT_GE(fd2, 0);
	// The listing sizes its buffer by the number of opens, not of records: two opens by one
	// process ask for two entries although one record exists. The rule matches exactly that size.
	int rule = ksim::fail_size(ksim::FAULT_KMALLOC, 2 * sizeof(struct device_users), true);
	size_t from = ksim::klog::size();
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	EXPECT_EQ(ksim::fault_hits(rule), 1u);
	EXPECT_EQ(dsess::klog_count_from("Could not allocate buffer to print device users!", from), 1u);
	EXPECT_TRUE(listed_users(from).empty());
	EXPECT_EQ(dsess::klog_count_from("Shutdown request 1 on vlk1 with 2 users and 0 mox users.", from), 1u);
	close_as(w.user, fd1);
	close_as(w.user, fd2);
}

TEST_F(Clone, RmmodRefusedWhileDeviceOpen)
{
	ASSERT_EQ(clone(), 1);
	int fd = open_as(w.user, "/dev/vlk1");
	ASSERT_GE(fd, 0);
	int ctl = w.control();
	// the control handle pins the module too: close it to see the device do it
	ksim::run_as(w.agent, [&] { EXPECT_EQ(sys_close(ctl), 0); });
	EXPECT_EQ(ksim::rmmod("vlkdriver"), -EBUSY);
	EXPECT_TRUE(ksim::module_loaded("vlkdriver"));
	close_as(w.user, fd);
}

// A holder that closes after its replica was destroyed and its slot went
// to a new replica touches nothing of the new one.  While it holds the old
// device, opens of that number still meet the old disk.
TEST_F(Clone, HolderOutlivesReplica)
{
	ASSERT_EQ(clone(), 1);
	int afd = open_as(w.agent, "/dev/vlk1");
	ASSERT_GE(afd, 0);
	// The agent's handle does not prevent the withdrawal, which is how an open handle can outlive
	// the replica at all.
	ASSERT_EQ(blkdev_shutdown(1), 0);
	blkdev_unclone(1);
	EXPECT_TRUE(clone_major_free());
	EXPECT_EQ(device_users_head, nullptr);	// nothing left to close through
	EXPECT_EQ(atomic_read(&device_users_count), 0);

	ASSERT_EQ(clone(), 1);
	struct blkdev_replica *r = get_blkdev_replica(1);
	int err = 0;
	EXPECT_LT(open_as(w.user, "/dev/vlk1", &err), 0);
	// The agent still holds the old block device with the old disk, so the open fails the disk
	// comparison against the new replica. The code arrives as errno unchanged, whereas
	// InterruptedOpen, with a signal pending, sees EINTR.
	EXPECT_EQ(err, ERESTARTSYS);

	size_t from = ksim::klog::size();
	// The old disk has minor 1, but slot 1 now belongs to another disk, so the close is turned
	// away. Were it matched by number alone, users_mox of the new replica would drop to -1.
	close_as(w.agent, afd);
	EXPECT_EQ(dsess::klog_count_from("ERROR: Close without clone!", from), 1u);
	EXPECT_EQ(dsess::klog_count_from("dec_device_user", from), 0u);
	EXPECT_EQ(atomic_read(&r->users_mox), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);

	int ufd = open_as(w.user, "/dev/vlk1");
	ASSERT_GE(ufd, 0);
	EXPECT_EQ(atomic_read(&r->users), 1);
	EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
	close_as(w.user, ufd);
	EXPECT_EQ(blkdev_shutdown(1), 0);
}

// A holder of a withdrawn device keeps its queue, and unplugs it after the
// replica is freed (the agent's reads do): nothing reaches the origin then,
// and nothing of the freed replica is touched.
TEST_F(Clone, UnplugAfterTheReplicaIsGone)
{
	struct block_device *whole = bdget(w.dev(0));
	ASSERT_NE(whole, nullptr);
	ASSERT_EQ(ksim::blkdev_get(whole, nullptr, nullptr), 0);
	ASSERT_EQ(blkdev_clone(w.dev(0), session(w.dev(0), 131072), note_request), 1);
	request_queue_t *q = get_blkdev_replica(1)->q;
	// The extra reference keeps the queue alive past blkdev_unclone. The pointer is fetched
	// beforehand because the replica it is read from is freed there.
	blk_get_queue(q);

	u64 before = w.disk->stats().unplugs;
	blk_unplug(q);
	EXPECT_EQ(w.disk->stats().unplugs, before + 1);

	blkdev_unclone(1);
	blk_unplug(q);
	EXPECT_EQ(w.disk->stats().unplugs, before + 1);
	blk_put_queue(q);
	ksim::blkdev_put(whole, nullptr, nullptr);
	bdput(whole);
}

// Opens racing a withdrawal: once it succeeded no open is counted any more,
// and every counted open is closed again.
TEST_F(Clone, OpensRaceWithdrawal)
{
	ASSERT_EQ(clone(), 1);
	struct blkdev_replica *r = get_blkdev_replica(1);
	int hold = open_as(w.agent, "/dev/vlk1");	// keeps the old disk reachable
	ASSERT_GE(hold, 0);
	struct block_device *bdev = bdget(vlk_dev(1));
	struct inode inode = {};
	inode.i_bdev = bdev;
	inode.i_rdev = bdev->bd_dev;

	std::atomic<bool> withdrawn{false};
	std::atomic<int> late_opens{0};
	std::vector<ksim::thread> openers;
	for (int i = 0; i < 4; i++) {
		openers.push_back(w.user_thread([&] {
			for (int n = 0; n < 200; n++) {
				// The flag is read before the open starts. An open that began earlier may rightly
				// succeed, so only one that began after the shutdown had returned 0 counts as
				// late.
				bool after = withdrawn.load();
				if (ksim::blkdev_get(bdev, &inode, nullptr) == 0) {
					if (after)
						late_opens++;
					ksim::blkdev_put(bdev, &inode, nullptr);
				}
			}
		}));
	}
	// Shutdown returns -EBUSY while any opener is inside, so it is retried until it hits a moment
	// with no ordinary user. The openers make a fixed number of rounds, so such a moment comes at
	// the latest when they finish.
	while (blkdev_shutdown(1) != 0)
		cond_resched();
	withdrawn = true;
	for (ksim::thread &t : openers)
		t.join();
	EXPECT_EQ(late_opens.load(), 0);
	EXPECT_EQ(atomic_read(&r->users), 0);
	// What remains is the agent's own handle: one in users_mox and one in the total.
	EXPECT_EQ(atomic_read(&r->users_mox), 1);
	EXPECT_EQ(atomic_read(&device_users_count), 1);
	bdput(bdev);
	close_as(w.agent, hold);
	EXPECT_EQ(device_users_head, nullptr);
}

// An open waiting for the replica's open mutex gives up on a signal.
TEST_F(Clone, InterruptedOpen)
{
	ASSERT_EQ(clone(), 1);
	struct blkdev_replica *r = get_blkdev_replica(1);
	// Holding the mutex forces the open to wait. It is released only after the thread has ended,
	// so the open cannot get the mutex and succeed instead.
	mutex_lock(&r->open_mutex);
	int result = 0;
	ksim::thread t = w.user_thread([&] {
		int fd = sys_open("/dev/vlk1", O_RDONLY);
		result = fd < 0 ? -errno : fd;
	});
	// Waits until the opener is queued on the mutex, so that the signal reaches an open that is
	// already waiting and not one still on its way there.
	while (__atomic_load_n(&r->open_mutex.waiters, __ATOMIC_ACQUIRE) == 0)
		cond_resched();
	ksim::send_signal(t.task(), SIGUSR1);
	t.join();
	mutex_unlock(&r->open_mutex);
	EXPECT_EQ(result, -EINTR);
	EXPECT_EQ(atomic_read(&r->users), 0);
	EXPECT_EQ(atomic_read(&device_users_count), 0);
}

} // namespace
