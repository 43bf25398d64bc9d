// The driver protecting a real ext4 on the host: the model's partition is
// served through the bridge, carries an ext4 on a loop device, and plugs
// into the model as the partition's file system. Host tools judge.
//
// Needs root, FUSE, loop devices and e2fsprogs; without them every case
// skips and says why, and with VLK_HOST_EXT4=require that is a failure.
// Each case works in a temporary directory of its own: cases run in
// parallel, each only ever touching what it made.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "vlksim/host_ext4.h"
#include "bridge/bridge.h"
#include "bridge/hostos.h"
#include "bridge/host_fs.h"
#include "bridge/host_mount.h"
#include "kernel/block/bdev.h"
#include "kernel/block/bio.h"
#include "kernel/block/blkdev.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/super.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/sync/completion.h"
#include "kernel/user/process.h"

#include <gtest/gtest.h>

#include "tests/support/host_needs.h"

namespace {

namespace bh = vlkbridge::hostos;

#define NEED_HOST()                                                                          \
	do {                                                                                 \
		std::string why_;                                                            \
		if (!bh::ext4_available(&why_)) {                                            \
			if (vlktest::host_required())                                                  \
				FAIL() << "the host ext4 suite is required here: " << why_;  \
			GTEST_SKIP() << "host ext4 suite skipped: " << why_;                 \
		}                                                                            \
	} while (0)

void expect_nothing_left(const std::string &dir)
{
	for (const bh::mount_entry &m : bh::mounts()) {
		EXPECT_NE(m.target.rfind(dir, 0), 0u) << "left mounted: " << m.source << " on " << m.target;
	}
	for (int n = 0; n < 1024; n++) {
		std::ifstream in("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
		std::string f;
		if (in && std::getline(in, f)) {
			EXPECT_NE(f.rfind(dir, 0), 0u) << "loop" << n << " left bound to " << f;
		}
	}
}

vlksim::host_ext4_options small()
{
	vlksim::host_ext4_options o;
	o.disk_mib = 128;
	o.progress = [](const std::string &s) {
		static std::mutex m;
		std::lock_guard<std::mutex> g(m);
		fprintf(stderr, "%s\n", s.c_str());
	};
	return o;
}

TEST(HostExt4, FullAndIncrementalUnderChurnAndFioJudgedByHostTools)
{
	NEED_HOST();
	vlksim::host_ext4_options o = small();
	vlksim::host_ext4_result r;
	int rc = vlksim::run_host_ext4(o, r);
	vlksim::print_host_ext4(o, r);
	EXPECT_EQ(rc, 0) << r.error;
	EXPECT_TRUE(r.verified);
	EXPECT_EQ(r.fsck_status[0], 0);
	EXPECT_EQ(r.fsck_status[1], 0);
	EXPECT_EQ(r.bad_files[0], 0u);
	EXPECT_EQ(r.bad_files[1], 0u);
	EXPECT_GT(r.files[0], 0u);
	EXPECT_EQ(r.merged_bad_chunks, 0);
	EXPECT_TRUE(r.tracking_complete);
	EXPECT_GT(r.changed_chunks, 0u);
	EXPECT_LT(r.changed_chunks, r.chunks);
	EXPECT_EQ(r.origin_fsck_status, 0);
	EXPECT_EQ(r.guard_thaws, 0);
	if (bh::on_path("fio")) {
		EXPECT_TRUE(r.fio_ran);
	}
	EXPECT_TRUE(r.module_removed);
	expect_nothing_left(r.work_dir);
}

TEST(HostExt4, NegativeControlTheSameChecksFailOnTheLiveOrigin)
{
	NEED_HOST();
	vlksim::host_ext4_options o = small();
	o.incremental = false;
	vlksim::host_ext4_result r;
	EXPECT_EQ(vlksim::run_host_ext4(o, r), 0) << r.error;
	// The snapshot passes, the live origin fails the same comparison.
	EXPECT_EQ(r.bad_files[0], 0u);
	EXPECT_GT(r.negative_differences, 0u);
	expect_nothing_left(r.work_dir);
}

TEST(HostExt4, CowFileFillsUpMidBackupEveryReaderGetsEio)
{
	NEED_HOST();
	vlksim::host_ext4_options o = small();
	o.cow_fill_after = 8;
	vlksim::host_ext4_result r;
	int rc = vlksim::run_host_ext4(o, r);
	vlksim::print_host_ext4(o, r);
	EXPECT_EQ(rc, 0) << r.error;
	EXPECT_TRUE(r.snapshot_failed);
	// A failed snapshot fails every reader: the host's through loop and
	// FUSE as well as the agent's inside the model.
	EXPECT_EQ(r.host_read_errno, EIO) << "the host's read through the bridge";
	EXPECT_EQ(r.agent_read_errno, EIO) << "the agent's read in the model";
	// The host ext4 kept working and is clean; nothing mounted or frozen.
	EXPECT_EQ(r.origin_fsck_status, 0);
	EXPECT_EQ(r.left_frozen, 0);
	EXPECT_EQ(r.guard_thaws, 0);
	expect_nothing_left(r.work_dir);
}

// A host ext4 on sda1 through the bridge, plugged into the model, without
// the backup flow: for the cases that look at the freeze itself.
class HostFs : public testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		if (!bh::ext4_available(&why)) {
			if (vlktest::host_required())
				FAIL() << "the host ext4 suite is required here: " << why;
			GTEST_SKIP() << "host ext4 suite skipped: " << why;
		}
		char tmpl[] = "/tmp/vlk-hostfs-XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir_ = tmpl;
		fuse_ = dir_ + "/bridge";
		mnt_ = dir_ + "/origin";
		mkdir(fuse_.c_str(), 0700);
		mkdir(mnt_.c_str(), 0700);
		ksim::simdisk_options d;
		d.name = "sda";
		d.sectors = 64 * 2048;
		d.threaded = true;
		d.partitions = {{1, 2048, d.sectors - 2048}};
		disk_ = ksim::simdisk::create(d);
		ASSERT_TRUE(disk_);
		ASSERT_EQ(ksim::insmod("vlkdriver"), 0);
		loaded_ = true;
		vlkbridge::options bo;
		bo.mountpoint = fuse_;
		bo.log = [this](const std::string &s) { log(s); };
		std::string err;
		ASSERT_EQ(br_.start(bo, &err), 0) << err;
		ASSERT_EQ(bh::loop_attach(br_.path("sda1"), false, &loop_, &err), 0) << err;
		std::string out;
		ASSERT_EQ(bh::run_tool({"mkfs.ext4", "-q", "-F", loop_.path}, &out, 120000), 0) << out;
		ASSERT_EQ(bh::mount_fs(loop_.path, mnt_, "ext4", false, "", &err), 0) << err;
		mounted_ = true;
	}

	void attach(vlkbridge::host_fs_options o)
	{
		o.device = "sda1";
		o.mount_dir = mnt_;
		o.log = [this](const std::string &s) { log(s); };
		std::string err;
		ASSERT_EQ(hfs_.attach(o, &err), 0) << err;
	}

	void TearDown() override
	{
		std::string err;
		hfs_.detach();
		if (mounted_) {
			EXPECT_EQ(bh::umount_fs(loop_.path, mnt_, 30000, &err), 0) << err;
		}
		if (loop_.fd >= 0) {
			EXPECT_EQ(bh::loop_detach(loop_, 10000, &err), 0) << err;
		}
		br_.stop();
		if (loaded_) {
			EXPECT_EQ(ksim::rmmod("vlkdriver"), 0);
		}
		if (disk_)
			disk_->destroy();
		if (!dir_.empty()) {
			expect_nothing_left(dir_);
			std::error_code ec;
			std::filesystem::remove_all(dir_, ec);
		}
	}

	void log(const std::string &s)
	{
		std::lock_guard<std::mutex> g(log_lock_);
		lines_.push_back(s);
		fprintf(stderr, "%s\n", s.c_str());
	}
	bool logged(const std::string &what)
	{
		std::lock_guard<std::mutex> g(log_lock_);
		for (auto &l : lines_)
			if (l.find(what) != std::string::npos)
				return true;
		return false;
	}

	// A session of one worker on sda1, its cow files in this case's directory.
	vlkagent::session_options sda1_session() const
	{
		vlkagent::session_options so;
		so.origin_major = 8;
		so.origin_minor = 1;
		so.origin_path = "/dev/sda1";
		so.cow_dir = dir_;
		so.workers = 1;
		return so;
	}

	// Writes len bytes into name on the host ext4 (no fsync: left dirty).
	void write_file(const std::string &name, size_t len, bool sync)
	{
		int fd = open((mnt_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		ASSERT_GE(fd, 0);
		std::vector<char> buf(1 << 20, 'x');
		for (size_t done = 0; done < len; done += buf.size()) {
			ASSERT_EQ(write(fd, buf.data(), std::min(buf.size(), len - done)),
				  (ssize_t)std::min(buf.size(), len - done));
		}
		if (sync) {
			ASSERT_EQ(fsync(fd), 0);
		}
		close(fd);
	}

	std::string dir_, fuse_, mnt_;
	ksim::simdisk *disk_ = nullptr;
	bool loaded_ = false, mounted_ = false;
	vlkbridge::server br_;
	bh::loop_device loop_;
	vlkbridge::host_fs hfs_;
	std::mutex log_lock_;
	std::vector<std::string> lines_;
};

TEST_F(HostFs, SessionStartFreezesAndThawsAndTheFlushReachesTheDiskBeforeTheHook)
{
	// Every write bio reaching the disk: was the driver's hook in front of
	// the queue when it passed, and did it come while the host was frozen?
	request_queue_t *q = disk_->queue();
	make_request_fn *plain = q->make_request_fn;
	std::atomic<bool> frozen{false};
	std::atomic<long> before_hook{0}, hooked{0}, while_frozen{0};
	disk_->set_bio_hook([&](const ksim::simdisk_bio_record &r) {
		if (r.rw != WRITE)
			return;
		if (frozen)
			while_frozen++;
		if ((make_request_fn *)q->make_request_fn == plain)
			before_hook++;
		else
			hooked++;
	});
	std::atomic<long> hooked_at_thaw{-1};
	vlkbridge::host_fs_options o;
	o.on_frozen = [&] { frozen = true; };
	o.before_thaw = [&] {
		frozen = false;
		hooked_at_thaw = hooked.load();
	};
	attach(o);
	// Dirty data that only the session start's sync and freeze write out.
	write_file("dirty", 8 << 20, false);
	before_hook = 0;
	hooked = 0;
	ksim::process *agent = ksim::process_create("mox-agent");
	int id = 0;
	ksim::run_as(agent, [&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		vlkagent::snapshot s(ctl);
		ASSERT_EQ(s.start(sda1_session()), 0) << s.error();
		id = s.id();
		EXPECT_FALSE(hfs_.frozen()) << "thawed by the session start";
		long flushed = before_hook.load();
		EXPECT_GT(flushed, 0) << "the freeze found the dirty data and wrote it out";
		EXPECT_EQ(hooked_at_thaw.load(), 0) << "nothing written went through the hook before the thaw";
		EXPECT_EQ(while_frozen.load(), 0) << "the host wrote while frozen";
		// After the thaw the host's writes meet the hook.
		long hooked_before = hooked.load();
		write_file("after", 4 << 20, true);
		EXPECT_GT(hooked.load(), hooked_before);
		EXPECT_EQ(before_hook.load(), flushed);
		// 4 MiB of new data, synced after the moment, lies in at least
		// that many chunks, each copied before its first write passed
		EXPECT_GE(s.preserved_chunks(), (long long)((4 << 20) / vlkagent::CHUNK_SIZE));
		ASSERT_EQ(s.stop(), 0) << s.error();
		ctl.close();
	});
	ksim::process_close_files(agent);
	disk_->set_bio_hook(nullptr);
	EXPECT_GT(id, 0);
	vlkbridge::host_fs_stats st = hfs_.counters();
	EXPECT_EQ(st.freezes, 1u);
	EXPECT_EQ(st.thaws, 1u);
	EXPECT_GE(st.syncs, 3u) << "three flushes before the freeze";
	EXPECT_EQ(st.failures, 0u);
	EXPECT_EQ(st.guard_thaws, 0u);
}

// A host file system that refuses FIFREEZE with another error than EBUSY
// (tmpfs: EOPNOTSUPP) is refused at attach with the reason, so no snapshot
// of it is ever taken unfrozen: the model's freeze, like 2.6.18's, cannot
// fail. The device stays without a file system, and a start on it fails.
TEST_F(HostFs, AFileSystemThatCannotFreezeIsRefusedAtAttach)
{
	std::string tmpfs = dir_ + "/tmpfs", err;
	ASSERT_EQ(mkdir(tmpfs.c_str(), 0700), 0);
	ASSERT_EQ(bh::mount_fs("vlk-unfreezable", tmpfs, "tmpfs", false, "size=1m,mode=0700", &err), 0) << err;
	{
		vlkbridge::host_fs h;
		vlkbridge::host_fs_options o;
		o.device = "sda1";
		o.mount_dir = tmpfs;
		o.log = [this](const std::string &s) { log(s); };
		EXPECT_EQ(h.attach(o, &err), -EOPNOTSUPP);
		EXPECT_NE(err.find("cannot freeze " + tmpfs + " (FIFREEZE: " + strerror(EOPNOTSUPP) + ")"),
			  std::string::npos)
			<< err;
		ksim::process *agent = ksim::process_create("mox-agent");
		ksim::run_as(agent, [&] {
			vlkagent::control ctl;
			ASSERT_EQ(ctl.open(), 0) << ctl.error();
			vlkagent::snapshot s(ctl);
			EXPECT_NE(s.start(sda1_session()), 0) << "a snapshot of a device whose file system cannot freeze";
			ctl.close();
		});
		ksim::process_close_files(agent);
	}
	EXPECT_EQ(bh::umount_fs("vlk-unfreezable", tmpfs, 10000, &err), 0) << err;
	// the ext4 freezes: its attach goes through, and leaves it thawed
	attach({});
	EXPECT_FALSE(hfs_.frozen());
	EXPECT_EQ(hfs_.counters().failures, 0u);
}

// A freeze of the host ext4 held by the test, as another program holds
// one: it ends at release(), or at the latest after a bound should the
// case hang, always from a thread of its own (never left frozen).
class other_freeze {
public:
	explicit other_freeze(const std::string &dir)
	{
		fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		result_ = fd_ < 0 ? -errno : bh::freeze_dir(fd_);
		if (result_ == 0)
			thawer_ = std::thread([this] {
				std::unique_lock<std::mutex> g(m_);
				cv_.wait_for(g, std::chrono::seconds(120), [this] { return done_; });
				thawed_ = bh::thaw_dir(fd_);
			});
	}
	~other_freeze()
	{
		release();
		if (fd_ >= 0)
			close(fd_);
	}
	int result() const { return result_; }
	// Ends the freeze: 0 when it still held, so nobody else thawed it.
	int release()
	{
		if (!thawer_.joinable())
			return thawed_;
		{
			std::lock_guard<std::mutex> g(m_);
			done_ = true;
		}
		cv_.notify_all();
		thawer_.join();
		return thawed_;
	}

private:
	int fd_ = -1, result_ = -1, thawed_ = -EINVAL;
	std::mutex m_;
	std::condition_variable cv_;
	bool done_ = false;
	std::thread thawer_;
};

// How a host ext4 that froze at attach fails its FIFREEZE later.
struct freeze_failure {
	const char *name;
	int error;
};

class HostFsFreezeFails : public HostFs, public testing::WithParamInterface<freeze_failure> {
protected:
	// A session start on sda1 as an agent; 0 or the agent's error in *err.
	int start(std::string *err, int *id)
	{
		int r = -1;
		ksim::process *agent = ksim::process_create("mox-agent");
		ksim::run_as(agent, [&] {
			vlkagent::control ctl;
			if (ctl.open() != 0) {
				*err = ctl.error();
				return;
			}
			vlkagent::snapshot s(ctl);
			r = s.start(sda1_session());
			*err = s.error();
			*id = s.id();
			if (r == 0) {
				std::string name = "vlk" + std::to_string(s.id());
				EXPECT_NE(ksim::find_block_node(name.c_str()), 0u) << "the snapshot device is there";
				EXPECT_EQ(s.stop(), 0) << s.error();
			}
			ctl.close();
		});
		ksim::process_close_files(agent);
		return r;
	}
};

// The start of a snapshot whose FIFREEZE fails fails, with the reason in
// the kernel log where the agent finds the driver's lines: no session, no
// snapshot device, nothing left frozen and no thaw of another's freeze.
// Once that freeze is gone, the next start works.
TEST_P(HostFsFreezeFails, TheStartFailsWithTheReasonAndLeavesNothingFrozen)
{
	const freeze_failure &c = GetParam();
	attach({});
	std::unique_ptr<other_freeze> other;
	if (c.error == EBUSY) {
		other = std::make_unique<other_freeze>(mnt_);
		ASSERT_EQ(other->result(), 0);
	} else {
		// A shut-down ext4 fails FIFREEZE with EIO.
		int fd = open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(bh::shutdown_fs(fd), 0);
		close(fd);
	}
	ksim::klog::mark_t mark = ksim::klog::mark();
	std::string err;
	int id = 0;
	EXPECT_NE(start(&err, &id), 0) << "a snapshot of a file system that did not freeze";
	EXPECT_NE(err.find("StartVK2 on (8,1) failed"), std::string::npos) << err;
	EXPECT_EQ(id, 0);
	EXPECT_EQ(ksim::klog::count_since("ERROR: could not freeze block device (8,1).", mark), 1u);
	std::string reason = "vlkbridge: cannot freeze " + mnt_ + " (FIFREEZE: " + strerror(c.error) + ")";
	EXPECT_EQ(ksim::klog::count_since(reason, mark), 1u) << reason;
	EXPECT_TRUE(logged("FIFREEZE of " + mnt_ + " failed: " + strerror(c.error))) << "and vlkd's log";
	EXPECT_EQ(ksim::find_block_node("vlk1"), 0u) << "no snapshot device";
	EXPECT_FALSE(hfs_.frozen());
	vlkbridge::host_fs_stats st = hfs_.counters();
	EXPECT_EQ(st.freezes, 0u);
	EXPECT_EQ(st.thaws, 0u) << "nothing of ours to thaw";
	EXPECT_GE(st.failures, 1u);
	if (c.error != EBUSY)
		return;
	EXPECT_EQ(ksim::klog::count_since(reason + ": frozen by another program", mark), 1u);
	EXPECT_EQ(other->release(), 0) << "the other program's freeze was thawed by somebody else";
	// The freeze gone, a start freezes and thaws as always.
	ASSERT_EQ(start(&err, &id), 0) << err;
	EXPECT_GT(id, 0);
	st = hfs_.counters();
	EXPECT_EQ(st.freezes, 1u);
	EXPECT_EQ(st.thaws, 1u);
	EXPECT_FALSE(hfs_.frozen());
}

INSTANTIATE_TEST_SUITE_P(HostFs, HostFsFreezeFails,
			 testing::Values(freeze_failure{"frozen_by_another_program", EBUSY},
					 freeze_failure{"shut_down", EIO}),
			 [](const testing::TestParamInfo<freeze_failure> &i) { return std::string(i.param.name); });

TEST_F(HostFs, TheGuardThawsAHostMountFrozenPastItsLimit)
{
	vlkbridge::host_fs_options o;
	o.thaw_after_ms = 300;
	attach(o);
	struct block_device *bdev = bdget(disk_->dev(1));
	ASSERT_TRUE(bdev);
	struct super_block *sb = nullptr;
	ksim::process *p = ksim::process_create("freezer");
	// freeze and thaw on one task: the frozen super block's s_umount is its hold
	DECLARE_COMPLETION(frozen);
	DECLARE_COMPLETION(thaw);
	ksim::thread freezer = ksim::thread_start(p, [&] {
		sb = freeze_bdev(bdev);
		complete(&frozen);
		wait_for_completion(&thaw);
		thaw_bdev(bdev, sb);
	});
	wait_for_completion(&frozen);
	if (!sb) {
		complete(&thaw);
		freezer.join();
	}
	ASSERT_TRUE(sb);
	// A host writer is held by the freeze, then let go by the guard alone.
	auto t0 = std::chrono::steady_clock::now();
	write_file("held", 1 << 20, true);
	double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_GE(waited, 0.2);
	EXPECT_LT(waited, 30.0);
	EXPECT_FALSE(hfs_.frozen());
	EXPECT_TRUE(logged("thawed by the guard"));
	EXPECT_EQ(hfs_.counters().guard_thaws, 1u);
	// The model's own thaw later finds nothing left to do.
	complete(&thaw);
	freezer.join();
	bdput(bdev);
	EXPECT_EQ(hfs_.counters().failures, 0u);
}

// A node whose read asks the model to sync the partition: it runs on a
// serving thread, where a sync of the host file system must be refused
// (its flush would wait for the thread itself).
class sync_node : public vlkbridge::node_ops {
public:
	dev_t dev;
	std::atomic<int> result{1};
	long read(const vlkbridge::caller &, uint64_t, void *buf, size_t n, long long pos) override
	{
		struct block_device *b = bdget(dev);
		result = fsync_bdev(b);
		bdput(b);
		return 0;
	}
};

TEST_F(HostFs, ASyncOnAServingThreadIsRefusedNotDeadlocked)
{
	attach(vlkbridge::host_fs_options());
	auto ops = std::make_shared<sync_node>();
	ops->dev = disk_->dev(1);
	vlkbridge::node_spec s;
	s.name = "sync";
	s.mode = 0400;
	s.ops = ops;
	ASSERT_EQ(br_.add_node(s), 0);
	write_file("dirty", 1 << 20, false);
	int fd = open(br_.path("sync").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	char c;
	EXPECT_EQ(pread(fd, &c, 1, 0), 0);
	close(fd);
	EXPECT_NE(ops->result.load(), 0);
	EXPECT_GE(hfs_.counters().refused, 1u);
	EXPECT_TRUE(logged("on a thread serving FUSE requests"));
	br_.remove_node("sync");
}

// A node whose read freezes the partition: on a serving thread the host
// freeze is refused, and the model's freeze then froze nothing.
class freeze_node : public vlkbridge::node_ops {
public:
	dev_t dev;
	std::atomic<int> found{-1};
	long read(const vlkbridge::caller &, uint64_t, void *, size_t, long long) override
	{
		struct block_device *b = bdget(dev);
		struct super_block *sb = freeze_bdev(b);
		found = sb != nullptr;
		thaw_bdev(b, sb);
		bdput(b);
		return 0;
	}
};

TEST_F(HostFs, AFreezeOnAServingThreadIsRefusedAndFreezesNothing)
{
	attach(vlkbridge::host_fs_options());
	auto ops = std::make_shared<freeze_node>();
	ops->dev = disk_->dev(1);
	vlkbridge::node_spec s;
	s.name = "freeze";
	s.mode = 0400;
	s.ops = ops;
	ASSERT_EQ(br_.add_node(s), 0);
	ksim::klog::mark_t mark = ksim::klog::mark();
	int fd = open(br_.path("freeze").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	char c;
	EXPECT_EQ(pread(fd, &c, 1, 0), 0);
	close(fd);
	EXPECT_EQ(ops->found.load(), 0) << "the freeze found a file system it did not freeze";
	EXPECT_FALSE(hfs_.frozen());
	EXPECT_EQ(hfs_.counters().freezes, 0u);
	EXPECT_GE(hfs_.counters().refused, 1u);
	EXPECT_EQ(ksim::klog::count_since("vlkbridge: cannot freeze " + mnt_ +
						  " (FIFREEZE: refused on a thread serving FUSE requests)",
					  mark),
		  1u);
	br_.remove_node("freeze");
}

// The main job killed mid-run cleans up everything it made.
TEST(HostExt4, KilledMidRunLeavesNothingBehind)
{
	NEED_HOST();
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		close(out[1]);
		execl(VLKSIM_PATH, VLKSIM_PATH, "--host-ext4", "--disk-mib", "128", (char *)nullptr);
		_exit(127);
	}
	close(out[1]);
	FILE *f = fdopen(out[0], "r");
	char line[4096];
	std::string dir;
	bool running = false;
	while (fgets(line, sizeof(line), f)) {
		std::string l = line;
		if (l.rfind("host-ext4: work directory ", 0) == 0) {
			dir = l.substr(26);
			dir.erase(dir.find_last_not_of("\n") + 1);
		}
		if (l.find("workload running") != std::string::npos) {
			running = true;
			break;
		}
	}
	ASSERT_TRUE(running) << "vlksim did not get to its workload";
	ASSERT_FALSE(dir.empty());
	// The ext4 is mounted, the loop bound, the bridge serving: now.
	EXPECT_TRUE(bh::mounted("", dir + "/origin"));
	kill(pid, SIGTERM);
	while (fgets(line, sizeof(line), f)) {
	}
	fclose(f);
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
	// A dead FUSE mount would fail stat; it must not be listed at all.
	expect_nothing_left(dir);
	struct stat a;
	EXPECT_EQ(stat((dir + "/bridge").c_str(), &a), 0);
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// A host ext4 through host_mount on a bridge of this process: its loop
// device detaches itself when its last holder goes (so that it cannot
// outlive an owner that dies), and is detached while we live when a step
// after it fails.
struct loop_case {
	const char *name;
	unsigned long long part_sectors;
	bool mkfs;
	const char *error; // "" when the attach must work
};

class HostMountLoop : public testing::TestWithParam<loop_case> {};

TEST_P(HostMountLoop, IsAutoclearedAndGoesWhenTheMountFails)
{
	NEED_HOST();
	const loop_case &lc = GetParam();
	char tmpl[] = "/tmp/vlk-hostmount-XXXXXX";
	ASSERT_TRUE(mkdtemp(tmpl));
	std::string dir = tmpl, fuse = dir + "/bridge", mnt = dir + "/mnt";
	mkdir(fuse.c_str(), 0700);
	mkdir(mnt.c_str(), 0700);
	ksim::simdisk_options d;
	d.name = "sda";
	d.sectors = 2048 + lc.part_sectors;
	d.threaded = true;
	d.partitions = {{1, 2048, lc.part_sectors}};
	ksim::simdisk *disk = ksim::simdisk::create(d);
	ASSERT_TRUE(disk);
	vlkbridge::server br;
	vlkbridge::options bo;
	bo.mountpoint = fuse;
	std::string err;
	ASSERT_EQ(br.start(bo, &err), 0) << err;
	ASSERT_TRUE(br.wait_node("sda1", true, 10000));
	{
		vlkbridge::host_mount hm;
		vlkbridge::host_mount_options o;
		o.device = "sda1";
		o.file = br.path("sda1");
		o.mount_dir = mnt;
		o.mkfs = lc.mkfs;
		int r = hm.attach(o, &err);
		if (*lc.error) {
			EXPECT_NE(r, 0);
			EXPECT_NE(err.find(lc.error), std::string::npos) << err;
			EXPECT_FALSE(bh::mounted("", mnt));
		} else {
			ASSERT_EQ(r, 0) << err;
			int n = -1;
			ASSERT_EQ(sscanf(hm.loop_path().c_str(), "/dev/loop%d", &n), 1) << hm.loop_path();
			EXPECT_TRUE(bh::loop_bound(n));
			EXPECT_TRUE(bh::loop_autoclear(n)) << hm.loop_path() << " would outlive an owner that dies";
			EXPECT_EQ(hm.detach(&err), 0) << err;
			EXPECT_EQ(err, "") << "detached lazily";
		}
		// Gone while this process, which made it, still lives.
		expect_nothing_left(mnt);
		for (int n = 0; n < 1024; n++) {
			std::ifstream in("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
			std::string f;
			if (in && std::getline(in, f)) {
				EXPECT_NE(f.rfind(fuse + "/", 0), 0u) << "loop" << n << " left bound to " << f;
			}
		}
	}
	br.stop();
	disk->destroy();
	expect_nothing_left(dir);
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(
	HostMount, HostMountLoop,
	testing::Values(loop_case{"attached", 64 * 2048, true, ""},
			loop_case{"no_ext4_to_mount", 64 * 2048, false, "mount /dev/loop"},
			loop_case{"mkfs_fails", 16, true, "mkfs.ext4 on sda1"}),
	[](const testing::TestParamInfo<loop_case> &i) { return std::string(i.param.name); });

} // namespace
