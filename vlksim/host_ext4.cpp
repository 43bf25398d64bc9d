// vlksim --host-ext4: a real ext4 on the model's partition, served to the
// host through the bridge, snapshotted by the driver and judged by host
// tools.

#include "vlksim/host_ext4.h"
#include "vlksim/options.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "bridge/workload.h"
#include "bridge/bridge.h"
#include "bridge/hostos.h"
#include "bridge/host_fs.h"
#include "bridge/host_mount.h"
#include "kernel/debug/debug.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/hostfile.h"
#include "kernel/ksim.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/user/process.h"

namespace vlksim {

namespace {

namespace hs = vlkbridge::workload;
namespace bh = vlkbridge::hostos;
using sums = std::map<std::string, hs::file_sum>;

// Puts a real ext4 on the model's partition, keeps a workload writing to it, and checks that the
// driver's backups hold what the files held at each freeze. run_host_ext4 builds the disk, loads
// the module and drives one flow inside an agent process: setup, workload, then the backups or the
// fault case, and teardown whatever failed before. A session start freezes the ext4, which wakes
// freeze_oracle; judge later compares a mounted snapshot or image with the checksums taken then.
// Results and the first error gather in one host_ext4_result that the flow holds by reference.
constexpr int TOOL_MS = 300000;
constexpr int LOOP_GONE_MS = 10000;
constexpr unsigned long long CS = vlkagent::CHUNK_SIZE;

double since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Checksums of the host tree taken while the host file system is frozen:
// on_frozen holds the thaw and wakes the pass; the pass releases it.
class freeze_oracle {
public:
	// The thread is started in the body, not in the initialiser list, so that the mutex, the
	// condition variable and the counters exist before loop() touches them.
	freeze_oracle(vlkbridge::host_fs *fs, std::string root) : fs_(fs), root_(std::move(root))
	{
		th_ = std::thread([this] { loop(); });
	}
	// A pass still wanted at this point is finished first, because loop() looks at want_ before
	// quit_. The thaw that on_frozen held is thus released and never left behind by the join.
	~freeze_oracle()
	{
		{
			std::lock_guard<std::mutex> g(m_);
			quit_ = true;
		}
		cv_.notify_all();
		th_.join();
	}
	// Runs while the file system is frozen and returns without waiting for the checksums. The hold
	// comes before want_ goes up: the other way round, the pass could release a thaw that nobody
	// had held yet.
	void on_frozen()
	{
		fs_->hold_thaw();
		std::lock_guard<std::mutex> g(m_);
		want_++;
		cv_.notify_all();
	}
	// Waits for the pass of freeze number n (from 1).
	bool take(int n, sums *out, std::string *err)
	{
		// done_ counts finished passes, so a pass that ended before this call is picked up at
		// once. result_ keeps the latest pass alone, so the sums of freeze n have to be taken
		// before freeze n + 1.
		std::unique_lock<std::mutex> g(m_);
		if (!cv_.wait_for(g, std::chrono::seconds(60), [&] { return done_ >= n; })) {
			*err = "no checksum pass at the freeze";
			return false;
		}
		*out = result_;
		*err = err_;
		// *out is filled even when the pass failed, so callers must go by the return value and not
		// by the contents of *out.
		return err_.empty();
	}

private:
	// Serves one pass for each on_frozen call. m_ is held except during the tree walk, so the
	// counters, result_ and err_ change together as seen by take().
	void loop()
	{
		std::unique_lock<std::mutex> g(m_);
		for (;;) {
			cv_.wait(g, [&] { return quit_ || want_ > done_; });
			if (want_ > done_) {
				// The walk over the tree can be long; with the lock kept, on_frozen and take would
				// block on it.
				g.unlock();
				sums s;
				std::string e;
				hs::tree_sums(root_, &s, &e);
				// Released whether or not the walk succeeded, since a hold kept after an error
				// would leave the file system frozen. An error reaches take() through err_.
				fs_->release_thaw();
				g.lock();
				result_ = std::move(s);
				err_ = e;
				// Raised only after result_ and err_ are stored, under the same lock, so that a
				// waiter woken by done_ finds the results of this pass.
				done_++;
				cv_.notify_all();
				continue;
			}
			if (quit_)
				return;
		}
	}
	vlkbridge::host_fs *fs_;
	std::string root_;
	std::mutex m_;
	std::condition_variable cv_;
	// Freezes announced and passes finished, both counted from the start of the run; done_ never
	// runs ahead of want_.
	int want_ = 0, done_ = 0;
	bool quit_ = false;
	sums result_;
	std::string err_;
	std::thread th_;
};

// The state of one run. Options and result are references and must outlive it. Members are
// destroyed in reverse order, so the oracle, which keeps a pointer to origin.fs(), goes before
// origin, and origin goes before the bridge that serves its device.
struct flow {
	const host_ext4_options &o;
	host_ext4_result &res;
	std::string dir, fuse_dir, mnt, snap_mnt, cow_dir, img_dir;
	vlkbridge::server br;
	vlkbridge::host_mount origin;
	std::unique_ptr<hs::churn> churn;
	int churn_rec = 0;
	// Zero or less means that no fio runs; every use tests for > 0.
	pid_t fio = -1;
	int fio_rec = 0;
	std::unique_ptr<freeze_oracle> oracle;

	flow(const host_ext4_options &opt, host_ext4_result &r) : o(opt), res(r) {}

	void say(const std::string &s)
	{
		if (o.progress)
			o.progress("host-ext4: " + s);
		else {
			printf("host-ext4: %s\n", s.c_str());
			fflush(stdout);
		}
	}
	// Keeps the first error only, so failures that follow from it, for example during teardown,
	// cannot hide the cause. The -1 lets callers write "return fail(...)".
	int fail(const std::string &what)
	{
		if (res.error.empty())
			res.error = what;
		return -1;
	}

	// A read-only loop device over path, checked by e2fsck -fn and by the
	// checksums of a read-only mount against want.
	int judge(const std::string &path, const sums &want, int which, bool is_file)
	{
		bh::loop_device ld;
		std::string err;
		std::string dev = path;
		int rec = 0;
		if (bh::loop_attach(path, true, &ld, &err) != 0)
			return fail("loop device for " + path + ": " + err);
		rec = bh::run_record::get().add_loop(ld);
		dev = ld.path;
		std::string out;
		// An image file is checked directly, a snapshot through the loop device. With -f the check
		// runs even if the file system is marked clean, and -n answers "no" to each repair, so
		// nothing gets changed.
		int st = bh::run_tool({"e2fsck", "-fn", is_file ? path : dev}, &out, TOOL_MS);
		res.fsck_status[which] = st;
		int r = 0;
		// The mount is tried only after a clean check. The noload option keeps ext4 from replaying
		// its journal, so the files are judged as the image holds them. When this step is not
		// reached, bad_files stays 0, so fsck_status has to be read along with it.
		if (st != 0) {
			r = fail("e2fsck -fn of " + path + " exited " + std::to_string(st) + ":\n" + out);
		} else if (bh::mount_fs(dev, snap_mnt, "ext4", true, "noload", &err) != 0) {
			r = fail(err);
		} else {
			// Recorded while it is mounted, so that the signal thread's clean-up knows of it;
			// forgotten below once the unmount has been tried.
			int mrec = bh::run_record::get().add_mount(dev, snap_mnt);
			sums got;
			if (!hs::tree_sums(snap_mnt, &got, &err))
				r = fail("checksums of the snapshot: " + err);
			// Runs after a failed walk too, and then counts against whatever was gathered; r
			// already holds the failure in that case.
			hs::tree_diff d = hs::compare_sums(want, got);
			res.bad_files[which] = d.count();
			if (!r && d.count())
				r = fail(std::to_string(d.count()) + " files differ from the freeze moment (" + d.first() +
					 ")");
			// Must come before the loop device is detached, because the mount keeps the device in
			// use.
			if (bh::umount_fs(dev, snap_mnt, 10000, &err) != 0)
				r = fail(err);
			bh::run_record::get().forget(mrec);
		}
		bh::run_record::get().forget(rec);
		if (bh::loop_detach(ld, LOOP_GONE_MS, &err) != 0)
			r = fail(err);
		return r;
	}

	// Each step needs the one before: the directories, then the bridge, then sda1 published in it,
	// then the ext4 on that file, then the oracle on the attached file system.
	int setup()
	{
		std::string err;
		dir = o.work_dir;
		if (dir.empty()) {
			// mkdtemp writes the chosen name over the X's, so this has to be a writable array.
			char tmpl[] = "/tmp/vlksim-ext4-XXXXXX";
			if (!mkdtemp(tmpl))
				return fail(std::string("no temporary directory: ") + strerror(errno));
			dir = tmpl;
		}
		// Stored before anything else can fail, so that run_host_ext4 can remove the directory
		// after a setup that broke off half-way.
		res.work_dir = dir;
		fuse_dir = dir + "/bridge";
		mnt = dir + "/origin";
		snap_mnt = dir + "/snapshot";
		cow_dir = dir + "/cow";
		img_dir = dir + "/images";
		// An existing subdirectory is accepted, so a given work_dir can be used again. The
		// work_dir itself must exist, since mkdir makes one level only.
		for (const std::string &d : {fuse_dir, mnt, snap_mnt, cow_dir, img_dir})
			if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
				return fail("cannot make " + d + ": " + strerror(errno));
		say("work directory " + dir);

		vlkbridge::options bo;
		bo.mountpoint = fuse_dir;
		bo.threads = 8;
		if (br.start(bo, &err) != 0)
			return fail("bridge: " + err);
		if (!br.wait_node("sda1", true, 5000))
			return fail("the bridge does not publish sda1");
		// loop device, mkfs.ext4, mount, and the mount as sda1's super block
		vlkbridge::host_mount_options mo;
		mo.device = "sda1";
		mo.file = br.path("sda1");
		mo.mount_dir = mnt;
		mo.mkfs = true;
		mo.thaw_after_ms = o.thaw_after_ms;
		// The oracle is looked up when the callback fires, not here: it needs origin.fs() and is
		// made only after the attach. No freeze may therefore come before setup has ended.
		mo.on_frozen = [this] { oracle->on_frozen(); };
		if (origin.attach(mo, &err) != 0)
			return fail(err);
		say("sda1 served at " + br.path("sda1") + ", attached as " + origin.loop_path());
		say("ext4 made and mounted on " + mnt);
		oracle = std::make_unique<freeze_oracle>(&origin.fs(), mnt);
		return 0;
	}

	int start_workload()
	{
		// The partition's bytes, as sda1 leaves out the first MiB. With 256 MiB this is 255 MiB,
		// and the churn is given a fifth, 51 MiB.
		unsigned long long part = (o.disk_mib - 1) << 20;
		churn = std::make_unique<hs::churn>(mnt + "/churn", o.churn_threads, o.seed, part / 5);
		if (churn->start() != 0)
			return fail("cannot start the churn");
		hs::churn *c = churn.get();
		// The record holds the raw pointer, so it has to be forgotten before churn is destroyed;
		// teardown does that.
		churn_rec = bh::run_record::get().add_stopper([c] { c->stop(); });
		if (o.fio && bh::on_path("fio")) {
			// An eighth of the disk but at least 8 MiB: 256 gives 32, 64 gives 8. The wait further
			// down works out the same size again, so the two must change together.
			unsigned long long fio_mib = std::max<unsigned long long>(8, o.disk_mib / 8);
			mkdir((mnt + "/fio").c_str(), 0700);
			// time_based with an hour's runtime makes fio start over when it has written the whole
			// file, so it keeps writing until teardown stops it.
			fio = bh::spawn_tool({"fio", "--name=vlksim", "--directory=" + mnt + "/fio", "--rw=randwrite",
					      "--bs=4k", "--size=" + std::to_string(fio_mib) + "M", "--fsync=32",
					      "--ioengine=psync", "--thread", "--time_based", "--runtime=3600",
					      "--output=" + dir + "/fio.out"},
					     dir + "/fio.log");
			if (fio > 0) {
				fio_rec = bh::run_record::get().add_pid(fio);
				res.fio_ran = true;
			} else {
				res.notes.push_back("fio did not start");
			}
		} else {
			res.notes.push_back("fio is not installed: the churn alone writes");
		}
		// Let the workload get going before the first snapshot.
		auto t0 = std::chrono::steady_clock::now();
		// Ends after 200 operations, 30 seconds or an error. Running out of time is no failure; a
		// slow host just starts its first snapshot with less written.
		while (churn->ops() < 200 && since(t0) < 30 && !churn->error())
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (churn->error())
			return fail("the churn failed: " + churn->error_text());
		if (fio > 0) {
			// fio lays its file out first; wait until it writes at random
			struct stat st;
			// The name fio gives to the first file of the first job called vlksim. The file counts
			// as laid out once it has its full size. t0 is still that of the wait above, so both
			// waits together take about 60 seconds at most.
			std::string f = mnt + "/fio/vlksim.0.0";
			while (since(t0) < 60 && (stat(f.c_str(), &st) != 0 ||
						  (unsigned long long)st.st_size < (std::max<unsigned long long>(8, o.disk_mib / 8) << 20)))
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		say("workload running: churn of " + std::to_string(o.churn_threads) + " threads" +
		    (fio > 0 ? " and fio random writes with fsync" : ""));
		return 0;
	}

	// Waits for n operations more than there are now, but gives up on a churn error or after 60
	// seconds. Callers must not rely on n operations having happened.
	void wait_churn(unsigned long long n)
	{
		unsigned long long target = churn->ops() + n;
		auto t0 = std::chrono::steady_clock::now();
		while (churn->ops() < target && !churn->error() && since(t0) < 60)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}

	// Starts a session and collects the checksums of its freeze. which is 0 for the full and 1 for
	// the incremental backup; it indexes the result arrays, and which + 1 is the freeze number
	// asked of the oracle. That holds only while each session start freezes the file system
	// exactly once and the full backup comes first.
	int snapshot(vlkagent::snapshot &s, int which, sums *at)
	{
		vlkagent::session_options so;
		// Has to match the disk made in run_host_ext4: major 8, and partition 1 of sda.
		so.origin_major = 8;
		so.origin_minor = 1;
		so.origin_path = "/dev/sda1";
		so.cow_dir = cow_dir;
		so.cow_name = which ? "vlksim-incremental" : "vlksim-full";
		so.workers = o.workers;
		if (s.start(so) != 0)
			return fail(std::string(which ? "incremental" : "full") + " snapshot: " + s.error());
		res.freeze_s[which] = s.freeze_seconds();
		res.frozen_s[which] = s.frozen_seconds();
		std::string err;
		if (!oracle->take(which + 1, at, &err))
			return fail("checksums at the freeze: " + err);
		// These are the values of the last freeze, so they are read here, before another session
		// can start.
		vlkbridge::host_fs_stats hst = origin.fs().counters();
		res.host_freeze_s[which] = hst.last_freeze_s;
		res.host_frozen_s[which] = hst.last_frozen_s;
		res.files[which] = at->size();
		say("vlk" + std::to_string(s.id()) + " taken: " + std::to_string(at->size()) + " files summed at the freeze");
		if (!br.wait_node("vlk" + std::to_string(s.id()), true, 5000))
			return fail("the bridge does not publish vlk" + std::to_string(s.id()));
		return 0;
	}

	// The agent's loop-side readers let go before the stop.
	void let_go(int id)
	{
		// A node still open after the wait is noted but does not fail the run; the stop is tried
		// anyway.
		if (!br.wait_closed("vlk" + std::to_string(id), 10000))
			res.notes.push_back("vlk" + std::to_string(id) + " still open on the host at the stop");
	}

	// Copies a first snapshot whole, then brings that same image up to a second snapshot by
	// copying the changed chunks over it. Each state is judged against the checksums of its own
	// freeze. A return in the middle leaves the clean-up to the destructors here and to teardown.
	int backups(vlkagent::control &ctl)
	{
		std::string err;
		std::string full_img = img_dir + "/full.img";
		// Origin writes through the bridge without a session first.
		unsigned long long tp = std::min<unsigned long long>(64, o.disk_mib / 8) << 20;
		// An eighth of the disk, at most 64 MiB: 256 MiB gives 32. The second measurement, with a
		// session running, uses the same size so that the two rates can be compared.
		res.write_mibs_plain = hs::write_throughput(mnt + "/throughput-plain", tp);
		unlink((mnt + "/throughput-plain").c_str());
		// Its own file system only: a sync(2) from a process serving a
		// FUSE device under a loop-mounted ext4 waits on every other such
		// ext4 of the host, and two runs at once wedge each other.
		if (int dfd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
			vlkbridge::hostos::syncfs_dir(dfd);
			close(dfd);
		}

		vlkagent::snapshot s1(ctl);
		sums sums1;
		if (snapshot(s1, 0, &sums1) != 0)
			return -1;
		vlkagent::change_collector changes(ctl, 8, 1);
		if (changes.start() != 0)
			return fail("change collection: " + changes.error());
		res.write_mibs_session = hs::write_throughput(mnt + "/throughput-session", tp);
		unlink((mnt + "/throughput-session").c_str());

		// The full backup, read by the host through loop -> FUSE -> vlk1.
		std::string vlk1 = "vlk" + std::to_string(s1.id());
		res.chunks = s1.chunks();
		{
			bh::loop_device ld;
			if (bh::loop_attach(br.path(vlk1), true, &ld, &err) != 0)
				return fail("loop device for " + vlk1 + ": " + err);
			int rec = bh::run_record::get().add_loop(ld);
			auto t0 = std::chrono::steady_clock::now();
			int r = hs::copy_image(ld.path, full_img, s1.size(), &err);
			double s = since(t0);
			bh::run_record::get().forget(rec);
			// A string of its own, so that a message from the detach does not overwrite the reason
			// for a failed copy. A loop device that stays attached is found by count_left.
			std::string e2;
			bh::loop_detach(ld, LOOP_GONE_MS, &e2);
			if (r != 0) {
				if (o.cow_fill_after >= 0)
					res.host_read_errno = -r;
				return fail("full backup: " + err);
			}
			res.snapshot_read_mibs = s > 0 ? (double)s1.size() / (1024.0 * 1024.0) / s : 0;
		}
		say("full backup read: " + std::to_string(s1.size() >> 20) + " MiB");
		if (judge(br.path(vlk1), sums1, 0, false) != 0)
			return -1;
		say("snapshot " + vlk1 + ": e2fsck -fn clean, every file as at the freeze");

		if (o.negative_control) {
			// The checks must be able to fail: the live origin has moved on.
			wait_churn(100);
			sums live;
			if (!hs::tree_sums(mnt, &live, &err))
				return fail("checksums of the live origin: " + err);
			// Finding no difference fails the run, as the comparison would then have proved
			// nothing. The e2fsck status of the raw copy is only reported, because a copy of a
			// mounted file system may happen to check clean.
			res.negative_differences = hs::compare_sums(sums1, live).count();
			std::string live_img = img_dir + "/live.img";
			std::string out;
			if (hs::copy_image(br.path("sda1"), live_img, s1.size(), &err) == 0)
				res.negative_fsck_status = bh::run_tool({"e2fsck", "-fn", live_img}, &out, TOOL_MS);
			unlink(live_img.c_str());
			if (!res.negative_differences)
				return fail("negative control: the live origin shows no difference from the freeze moment");
			say("negative control: the live origin differs in " + std::to_string(res.negative_differences) +
			    " files, e2fsck -fn of its raw copy exits " + std::to_string(res.negative_fsck_status));
		}
		let_go(s1.id());
		if (s1.stop() != 0)
			return fail("full backup stop: " + s1.error());
		if (!o.incremental) {
			changes.stop();
			return 0;
		}

		// Gives the incremental backup something to copy.
		wait_churn(300);
		vlkagent::change_set before;
		if (changes.take(before) != 0)
			return fail("change collection: " + changes.error());
		vlkagent::snapshot s2(ctl);
		sums sums2;
		if (snapshot(s2, 1, &sums2) != 0)
			return -1;
		vlkagent::change_set cs;
		if (changes.take(cs) != 0 || changes.stop() != 0)
			return fail("change collection: " + changes.error());
		// The change records were taken in two parts, before and after the second snapshot, and
		// the backup needs both. Chunks written only after the second freeze may be among them;
		// copying those does no harm, since the data comes from the snapshot.
		cs.chunks.insert(before.chunks.begin(), before.chunks.end());
		res.tracking_complete = cs.complete && before.complete;
		std::vector<unsigned long long> todo;
		for (unsigned long long c = 0; c < s2.chunks(); c++)
			if (!res.tracking_complete || cs.chunks.count(c))
				todo.push_back(c);
		if (!res.tracking_complete)
			res.notes.push_back("change tracking was incomplete: the incremental backup copied every chunk");
		res.changed_chunks = cs.chunks.size();

		std::string vlk2 = "vlk" + std::to_string(s2.id());
		bh::loop_device ld;
		if (bh::loop_attach(br.path(vlk2), true, &ld, &err) != 0)
			return fail("loop device for " + vlk2 + ": " + err);
		int rec = bh::run_record::get().add_loop(ld);
		// Writes into full.img in place, so from here on the file is the merged image and the
		// first backup no longer exists on its own.
		int r = hs::copy_chunks(ld.path, full_img, todo, CS, &err);
		if (r == 0) {
			// Compares the whole device, not just the copied chunks, so a change that tracking
			// missed shows up here. Only a positive count is reported as differing chunks;
			// otherwise err explains the failure.
			res.merged_bad_chunks = hs::differing_chunks(ld.path, full_img, s2.size(), CS, &err);
			if (res.merged_bad_chunks != 0)
				r = -1;
		}
		bh::run_record::get().forget(rec);
		std::string e2;
		bh::loop_detach(ld, LOOP_GONE_MS, &e2);
		if (r != 0)
			return fail(res.merged_bad_chunks > 0 ? std::to_string(res.merged_bad_chunks) +
							       " chunks of the merged image differ from " + vlk2
							 : "incremental backup: " + err);
		say("incremental backup: " + std::to_string(todo.size()) + " chunks copied, the merged image equals " +
		    vlk2 + " chunk for chunk");
		if (judge(full_img, sums2, 1, true) != 0)
			return -1;
		say("merged image: e2fsck -fn clean, every file as at the second freeze");
		let_go(s2.id());
		if (s2.stop() != 0)
			return fail("incremental backup stop: " + s2.error());
		return 0;
	}

	// The fault case: the cow files fill up while the host reads the snapshot.
	int fault(vlkagent::control &ctl)
	{
		std::string err;
		vlkagent::snapshot s1(ctl);
		sums sums1;
		if (snapshot(s1, 0, &sums1) != 0)
			return -1;
		// Injected only once the session runs and its checksums are in, so the start itself is not
		// hit by the fault.
		ksim::hostfile_fault f;
		f.dir = ksim::HOSTFILE_WRITE;
		f.skip = o.cow_fill_after;
		f.times = -1;
		f.error = -ENOSPC;
		ksim::hostfile_inject(f);
		// Writes keep coming: the workers' cow writes fail, the session fails.
		auto t0 = std::chrono::steady_clock::now();
		// Each round writes 8 MiB and deletes the file again, so the ext4 does not fill up while
		// the cow files do. If the session has not failed after 60 seconds, snapshot_failed stays
		// false and the run cannot count as verified.
		while (s1.failed() != 1 && since(t0) < 60) {
			hs::write_throughput(mnt + "/fill", 8 << 20);
			unlink((mnt + "/fill").c_str());
		}
		res.snapshot_failed = s1.failed() == 1;
		std::string vlk1 = "vlk" + std::to_string(s1.id());
		bh::loop_device ld;
		// Failing to attach is accepted here: host_read_errno then stays 0, and the verdict does
		// not depend on it.
		if (bh::loop_attach(br.path(vlk1), true, &ld, &err) == 0) {
			int rec = bh::run_record::get().add_loop(ld);
			std::string img = img_dir + "/full.img";
			int r = hs::copy_image(ld.path, img, s1.size(), &err);
			res.host_read_errno = r < 0 ? -r : 0;
			unlink(img.c_str());
			bh::run_record::get().forget(rec);
			bh::loop_detach(ld, LOOP_GONE_MS, &err);
		}
		std::vector<unsigned char> chunk(CS);
		int bad = 0;
		// Stops at the first chunk that cannot be read. EIO stands in when errno is 0, so a failed
		// read never looks like success.
		for (unsigned long long c = 0; c < s1.chunks() && !bad; c++)
			if (s1.read(chunk.data(), CS, c * CS) != 0)
				bad = errno ? errno : EIO;
		res.agent_read_errno = bad;
		// Lifted before the churn is tested, so that the rest of the run has working cow files
		// again.
		ksim::hostfile_clear_faults();
		// The host file system keeps working meanwhile.
		wait_churn(100);
		if (churn->error())
			return fail("the churn failed: " + churn->error_text());
		let_go(s1.id());
		// The result is not checked, as this session is expected to have failed.
		s1.stop();
		return 0;
	}

	// ext4 umount -> losetup -d (gone) -> FUSE unmount -> join -> session end
	void teardown()
	{
		std::string err;
		if (churn) {
			// Stopped before its counter and error are read, so that both are final, and before
			// the unmount, which open files would block.
			churn->stop();
			bh::run_record::get().forget(churn_rec);
			res.churn_ops = churn->ops();
			if (churn->error() && res.error.empty())
				fail("the churn failed: " + churn->error_text());
		}
		if (fio > 0) {
			bh::stop_tool(fio);
			bh::wait_tool(fio, 10000);
			bh::run_record::get().forget(fio_rec);
			fio = -1;
		}
		// Joins the checksum thread while origin.fs(), which it points to, is still attached. From
		// here on no freeze may happen, because the on_frozen callback goes through this pointer.
		oracle.reset();
		res.guard_thaws = (int)origin.fs().counters().guard_thaws;
		if (origin.attached()) {
			// A detach that returns 0 but leaves a message counts as a failure too.
			if (origin.detach(&err) != 0 || !err.empty())
				fail("origin ext4: " + err);
			// the origin stays clean through all of it
			std::string out;
			// Reads sda1 through the bridge, so it has to run after the unmount and before
			// br.stop().
			res.origin_fsck_status = bh::run_tool({"e2fsck", "-fn", br.path("sda1")}, &out, TOOL_MS);
			if (res.origin_fsck_status != 0)
				fail("e2fsck -fn of the origin exited " + std::to_string(res.origin_fsck_status) + ":\n" +
				     out);
		}
		br.stop();
	}

	// What the run left on the host.
	void count_left()
	{
		// The slash keeps out directories whose names merely begin with this one: /tmp/a/ does not
		// match /tmp/ab/origin.
		for (const bh::mount_entry &m : bh::mounts())
			if (m.target.rfind(dir + "/", 0) == 0)
				res.left_mounts++;
		for (int n = 0; n < 1024; n++) {
			std::string p = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
			FILE *f = fopen(p.c_str(), "r");
			// sysfs has this file only while the loop device is bound, so a missing one means
			// there is nothing to count.
			if (!f)
				continue;
			char buf[4096] = {};
			if (fgets(buf, sizeof(buf), f) && std::string(buf).rfind(dir + "/", 0) == 0)
				res.left_loops++;
			fclose(f);
		}
		res.left_frozen = origin.fs().frozen() ? 1 : 0;
	}
};

} // namespace

// Builds from the model up to the module and takes down in the reverse order. Once the module is
// loaded nothing returns early: failures are kept in res.error, so that the removal and the checks
// for leftovers still run.
int run_host_ext4(const host_ext4_options &o, host_ext4_result &res)
{
	// Clears what an earlier run may have left in the caller's object.
	res = host_ext4_result();
	std::string why;
	if (!bh::ext4_available(&why)) {
		res.error = "the host cannot run this: " + why;
		return -1;
	}
	// A test may have booted the model already; then it also shuts it down.
	bool own_model = !ksim::booted();
	if (own_model)
		ksim::boot();
	if (o.verbose)
		ksim::klog::set_echo(true);
	ksim::simdisk_options d;
	d.name = "sda";
	d.major = 8;
	d.minors = 16;
	// 2048 sectors of 512 bytes make a MiB: 256 MiB is 524288 sectors, of which partition 1 takes
	// 522240, starting at sector 2048.
	d.sectors = o.disk_mib * 2048;
	d.image = o.image;
	d.threaded = true;
	d.completion_threads = 2;
	d.partitions = {{1, 2048, d.sectors - 2048}};
	ksim::simdisk *disk = ksim::simdisk::create(d);
	if (!disk) {
		res.error = "cannot create the disk";
		if (own_model)
			ksim::shutdown();
		return -1;
	}
	int r = ksim::insmod("vlkdriver");
	if (r) {
		res.error = "insmod vlkdriver: " + std::to_string(r);
		disk->destroy();
		if (own_model)
			ksim::shutdown();
		return -1;
	}
	{
		// The inner scope ends the flow, and with it the bridge and the mount, before the module
		// is removed.
		flow f(o, res);
		ksim::process *agent = ksim::process_create("mox-agent");
		ksim::run_as(agent, [&] {
			vlkagent::control ctl;
			// Any step may fail and teardown still runs, so it has to cope with a churn, fio or
			// mount that was never made.
			if (f.setup() == 0 && f.start_workload() == 0) {
				if (ctl.open() != 0)
					f.fail("control device: " + ctl.error());
				else if (o.cow_fill_after >= 0)
					f.fault(ctl);
				else
					f.backups(ctl);
			}
			ctl.close();
			f.teardown();
		});
		ksim::process_close_files(agent);
		f.count_left();
		if (res.left_mounts || res.left_loops || res.left_frozen)
			f.fail("left behind: " + std::to_string(res.left_mounts) + " mounts, " +
			       std::to_string(res.left_loops) + " loop devices, " + std::to_string(res.left_frozen) +
			       " frozen");
	}
	// Reports are collected on both sides of rmmod and added up, so a complaint made by the
	// removal also fails the run.
	int reports = ksim::take_debug_reports();
	r = ksim::rmmod("vlkdriver");
	reports += ksim::take_debug_reports();
	res.module_removed = r == 0;
	if (r && res.error.empty())
		res.error = "rmmod vlkdriver: " + std::to_string(r);
	if (reports && res.error.empty())
		res.error = std::to_string(reports) + " debug reports during the run";
	disk->destroy();
	if (!res.error.empty() && !o.verbose) {
		// Levels up to 4 are warnings and worse in the kernel's numbering. With --verbose the log
		// has been echoed already.
		for (const auto &l : ksim::klog::lines())
			if (l.level <= 4)
				res.notes.push_back("klog: <" + std::to_string(l.level) + ">" + l.text);
	}
	if (own_model) {
		ksim::shutdown();
		if (ksim::take_debug_reports() && res.error.empty())
			res.error = "debug reports at shutdown";
	}
	// Removes only a directory this run made, and only if no mount or loop device is left in it:
	// remove_all would otherwise descend into a mounted file system.
	if (o.work_dir.empty() && !res.work_dir.empty() && !res.left_mounts && !res.left_loops) {
		std::error_code ec;
		std::filesystem::remove_all(res.work_dir, ec);
	}
	// In the fault case the session must have failed and the agent's read must have returned an
	// error; without either, the fault did not show. The host's errno is printed but not required.
	bool fault_ok = o.cow_fill_after < 0 || (res.snapshot_failed && res.agent_read_errno);
	res.verified = res.error.empty() && fault_ok;
	return res.verified ? 0 : -1;
}

void print_host_ext4(const host_ext4_options &o, const host_ext4_result &res)
{
	printf("vlksim --host-ext4: disk sda %llu MiB (%s), ext4 on sda1 through the bridge, seed %llu, %d workers\n",
	       o.disk_mib, o.image.empty() ? "RAM" : o.image.c_str(), o.seed, o.workers);
	printf("workload:    churn of %d threads, %llu operations%s\n", o.churn_threads, res.churn_ops,
	       res.fio_ran ? ", fio random writes with fsync" : "");
	const char *names[2] = {"full", "incremental"};
	for (int i = 0; i < (o.incremental ? 2 : 1); i++) {
		printf("%-12s freeze %.6f s, freeze to thaw %.6f s (the driver's); host FIFREEZE %.3f s, "
		       "host frozen %.3f s with the checksum pass of %llu files\n",
		       names[i], res.freeze_s[i], res.frozen_s[i], res.host_freeze_s[i], res.host_frozen_s[i],
		       res.files[i]);
	}
	printf("throughput:  origin writes through the bridge %.1f MiB/s without a session, %.1f MiB/s with one; "
	       "snapshot reads through loop and FUSE %.1f MiB/s\n",
	       res.write_mibs_plain, res.write_mibs_session, res.snapshot_read_mibs);
	if (o.cow_fill_after < 0) {
		printf("checks:      snapshot e2fsck %d, %llu files differ; merged image e2fsck %d, %llu files differ, "
		       "%lld chunks differ from the second snapshot\n",
		       res.fsck_status[0], res.bad_files[0], res.fsck_status[1], res.bad_files[1], res.merged_bad_chunks);
		printf("changes:     %llu changed chunks of %llu, tracking %s\n", res.changed_chunks, res.chunks,
		       res.tracking_complete ? "complete" : "incomplete");
		if (o.negative_control)
			printf("negative:    the live origin differs in %llu files; e2fsck of its raw copy exits %d\n",
			       res.negative_differences, res.negative_fsck_status);
	} else {
		printf("fault:       session failed %s, host read errno %d, agent read errno %d, origin e2fsck %d\n",
		       res.snapshot_failed ? "yes" : "no", res.host_read_errno, res.agent_read_errno,
		       res.origin_fsck_status);
	}
	printf("left:        %d mounts, %d loop devices, %d frozen; guard thaws %d\n", res.left_mounts, res.left_loops,
	       res.left_frozen, res.guard_thaws);
	for (const std::string &n : res.notes)
		printf("note: %s\n", n.c_str());
	if (!res.error.empty())
		printf("error: %s\n", res.error.c_str());
	printf("result: %s (module removed cleanly: %s)\n", res.verified ? "VERIFIED" : "FAILED",
	       res.module_removed ? "yes" : "no");
}

// The mask is inherited by threads started later, so these signals stay pending until the
// watcher's sigwait takes them. A thread that existed before this call could still be hit by the
// default action.
void host_ext4_signals()
{
	// Static because the detached thread reads it after this function has returned.
	static sigset_t set;
	sigemptyset(&set);
	for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&set, s);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread([] {
		int sig = 0;
		sigwait(&set, &sig);
		fprintf(stderr, "vlksim: signal %d: cleaning up what this run made\n", sig);
		int left = bh::run_record::get().cleanup([](const std::string &s) { fprintf(stderr, "vlksim: %s\n", s.c_str()); });
		fprintf(stderr, "vlksim: clean-up done%s\n", left ? ", something could not be undone" : "");
		// Leaves without running destructors or exit handlers, since the other threads are still
		// using those objects. The status follows the shell's custom: SIGINT, 2, gives 130.
		_exit(128 + sig);
	}).detach();
}

} // namespace vlksim

namespace vlksim {

int host_ext4_main(int argc, char **argv)
{
	host_ext4_options o;
	CLI::App app{"The backups of a real ext4 on the host, written by a file churn and fio while the model's\n"
		     "partition under it is served through the bridge; judged by e2fsck and a read-only mount."};
	app.name("vlksim --host-ext4");
	last_one_counts(app);
	// Registered so that the parser accepts the argument that chose this mode; the empty group
	// keeps it out of the help.
	app.add_flag("--host-ext4")->group("");	// the mode itself
	add_number(app, "--disk-mib", "N", 64, 4096, "size of the disk sda in MiB (64..4096, default 256)",
		   [&o](unsigned long long n) { o.disk_mib = n; });
	add_value(app, "--image", "PATH", "keep the disk in this host image file (default: RAM)",
		  [&o](const std::string &v) {
			  if (v.empty())
				  throw CLI::ValidationError("--image needs a path");
			  o.image = v;
		  });
	add_number(app, "--workers", "N", 1, 64, "I/O worker threads per snapshot (1..64, default 2)",
		   [&o](unsigned long long n) { o.workers = (int)n; });
	add_number(app, "--churn", "N", 1, 16, "file churn threads on the ext4 (1..16, default 2)",
		   [&o](unsigned long long n) { o.churn_threads = (int)n; });
	app.add_flag_callback("--no-fio", [&o] { o.fio = false; }, "no fio random writes, the churn only");
	add_number(app, "--seed", "N", 0, ~0ull, "seeds the churn (default 1)",
		   [&o](unsigned long long n) { o.seed = n; });
	app.add_flag("--verbose", o.verbose, "echo the kernel log");
	// Zero or more is an exit status and ends the program here; a negative value means go on.
	int p = parse_options(app, argc, argv);
	if (p >= 0)
		return p;
	host_ext4_signals();
	host_ext4_result res;
	auto t0 = std::chrono::steady_clock::now();
	// The return value is not needed, because res.verified says the same and decides the exit
	// status below.
	run_host_ext4(o, res);
	print_host_ext4(o, res);
	printf("time:        %.1f s\n", since(t0));
	return res.verified ? 0 : 1;
}

} // namespace vlksim
