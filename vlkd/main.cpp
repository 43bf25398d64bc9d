// vlkd: boots the kernel model, loads the driver, makes the disks it is
// told and serves the model's devices, the driver's control node and the
// fault file to host programs in a FUSE directory, until SIGTERM or SIGINT.
// Then everything is released in one fixed order, within a bound (stop.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "agent/agent.h"
#include "bridge/bridge.h"
#include "bridge/control.h"
#include "bridge/faults.h"
#include "bridge/hostos.h"
#include "vlkd/continuity.h"
#include "vlkd/disks.h"
#include "vlkd/ext4.h"
#include "vlkd/lifecycle.h"
#include "vlkd/private_file.h"
#include "vlkd/sessions.h"
#include "vlkd/stop.h"
#include "vlkd/watcher.h"
#include "bridge/leftovers.h"
#include "bridge/host_fs.h"
#include "kernel/block/bio.h"
#include "kernel/block/bdev.h"
#include "kernel/debug/debug.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/fs/super.h"
#include "kernel/ksim.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/user/process.h"

namespace {

namespace fs = std::filesystem;

const char *const PROG = "vlkd";
const char *const MODULE_NAME = "vlkdriver";
constexpr int NODE_WAIT_MS = 10000;
constexpr int STOP_GRACE_MS = 5000;
// A host ext4 still busy (a process in it) this long at the stop is
// detached lazily: nothing can write to it any more by then.
constexpr int UMOUNT_WAIT_MS = 5000;
// How long a clean stop waits for the change collectors to take their
// last records and close the control node (its share of the stop's bound).
constexpr int LAST_CLOSE_MS = vlkd::STOP_HOOK_MS;
// The test writer rewrites the blocks of its partition's second MiB to
// ninth MiB, as far as the partition reaches.
constexpr unsigned long long WRITER_FIRST_BLOCK = 256;
constexpr unsigned long long WRITER_BLOCKS = 2048;

std::mutex log_lock;

void say_raw(const std::string &line)
{
	std::lock_guard<std::mutex> g(log_lock);
	fprintf(stderr, "%s\n", line.c_str());
	fflush(stderr);
}

void say(const std::string &s)
{
	say_raw(std::string(PROG) + ": " + s);
}

struct config {
	std::string dir = "/run/vlkd";
	std::vector<std::string> disk_args, image_args;
	int threads = 16;
	std::string faults;
	std::string klog;
	bool writable_snapshots = false;
	std::string writer, writer_record;
	std::string ext4, ext4_part, ext4_dir, ext4_record;
	bool mkfs_ext4 = false, force = false;
	bool allow_shared_image = false;
	std::string cleanup;
};

// ---- signals ----

// Stop signals go to one thread that only waits for them; every other
// thread, the model's included, has them blocked from the start.
struct stop_signal {
	std::mutex m;
	std::condition_variable cv;
	int sig = 0;
	std::string dir;
};
stop_signal stopping;

const int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

const char *signal_name(int sig)
{
	switch (sig) {
	case SIGTERM: return "SIGTERM";
	case SIGINT: return "SIGINT";
	case SIGHUP: return "SIGHUP";
	}
	return "a signal";
}

void block_stop_signals(sigset_t *set)
{
	sigemptyset(set);
	for (int s : STOP_SIGNALS)
		sigaddset(set, s);
	pthread_sigmask(SIG_BLOCK, set, nullptr);
	signal(SIGPIPE, SIG_IGN);
}

void watch_signals(sigset_t set)
{
	std::thread([set] {
		for (;;) {
			int sig = 0;
			if (sigwait(&set, &sig) != 0)
				continue;
			std::unique_lock<std::mutex> g(stopping.m);
			if (!stopping.sig) {
				stopping.sig = sig;
				stopping.cv.notify_all();
				continue;
			}
			// Asked again while the stop hangs: undo what the host
			// holds of this run (the FUSE mount) and leave.
			g.unlock();
			say(std::string(signal_name(sig)) + " again while stopping: unmounting and leaving now");
			vlkbridge::hostos::run_record::get().cleanup([](const std::string &s) { say(s); });
			_exit(3);
		}
	}).detach();
}

// A stop that runs past its bound gives up: the host's part of this run
// is undone and vlkd ends at once.
void bound_stop()
{
	std::thread([] {
		std::this_thread::sleep_for(std::chrono::seconds(vlkd::STOP_BOUND_S));
		say("the stop did not end within " + std::to_string(vlkd::STOP_BOUND_S) +
		    " s: unmounting and leaving now");
		vlkbridge::hostos::run_record::get().cleanup([](const std::string &s) { say(s); });
		_exit(3);
	}).detach();
}

int wait_stop_signal()
{
	std::unique_lock<std::mutex> g(stopping.m);
	stopping.cv.wait(g, [] { return stopping.sig != 0; });
	return stopping.sig;
}

// ---- the bridge directory ----

std::string absolute_dir(const std::string &d)
{
	std::error_code ec;
	fs::path p = fs::absolute(d, ec).lexically_normal();
	std::string s = p.string();
	while (s.size() > 1 && s.back() == '/')
		s.pop_back();
	return s;
}

// An existing empty directory, or one we make (with its parents); what we
// made is in *made, deepest last.
int prepare_dir(const std::string &dir, std::vector<std::string> *made, std::string *err)
{
	struct stat st;
	if (stat(dir.c_str(), &st) != 0) {
		if (errno == ENOTCONN) {
			*err = dir + ": " + strerror(errno) + " (the FUSE mount of a vlkd that is gone: vlkd --cleanup " + dir + ")";
			return -1;
		}
		if (errno != ENOENT) {
			*err = dir + ": " + strerror(errno);
			return -1;
		}
		std::vector<std::string> todo;
		for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
			if (stat(p.c_str(), &st) == 0)
				break;
			todo.insert(todo.begin(), p.string());
		}
		for (const std::string &d : todo) {
			if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
				*err = "cannot make " + d + ": " + strerror(errno);
				return -1;
			}
			made->push_back(d);
			vlkd::watcher_made_dir(d);
		}
		return 0;
	}
	if (!S_ISDIR(st.st_mode)) {
		*err = dir + " is not a directory";
		return -1;
	}
	std::error_code ec;
	fs::directory_iterator it(dir, ec);
	if (ec) {
		*err = dir + ": " + ec.message();
		return -1;
	}
	if (it != fs::directory_iterator()) {
		*err = dir + " is not empty (is another vlkd serving it?)";
		return -1;
	}
	return 0;
}

void remove_made(const std::vector<std::string> &made)
{
	for (auto it = made.rbegin(); it != made.rend(); ++it)
		rmdir(it->c_str());
}

// ---- the test writer ----

// simfs on a partition, written all the time by the model's pattern
// writer; at every freeze the generations of its blocks go to the record
// file as one JSON line, so a test can tell what a snapshot must hold.
struct test_writer {
	std::string device;
	ksim::simfs *fs = nullptr;
	std::unique_ptr<ksim::simfs_writer> w;
	unsigned long long first = 0, count = 0;
	int observer = 0;
	FILE *record = nullptr;
	unsigned long long freezes = 0;

	void on_freeze()
	{
		if (!record)
			return;
		freezes++;
		std::string line = "{\"freeze\":" + std::to_string(freezes) + ",\"device\":\"" + device +
				   "\",\"first_block\":" + std::to_string(first) + ",\"generations\":[";
		for (unsigned long long i = 0; i < count; i++) {
			if (i)
				line += ',';
			line += std::to_string(w->generation(i));
		}
		line += "]}\n";
		// Written before the thaw, so before the start of the snapshot
		// returns to its agent.
		fputs(line.c_str(), record);
		fflush(record);
	}

	void stop()
	{
		if (w)
			w->stop();
		if (fs && observer)
			fs->off_freeze(observer);
		observer = 0;
		w.reset();
		if (fs)
			ksim::simfs_umount(fs);
		fs = nullptr;
		if (record)
			fclose(record);
		record = nullptr;
	}
};

// ---- the run ----

struct daemon_run {
	config cfg;
	std::vector<vlkd::disk_spec> specs;
	std::vector<std::string> made_dirs;
	std::vector<int> image_locks;
	FILE *klog_file = nullptr;
	bool booted = false;
	std::vector<ksim::simdisk *> disks;
	bool loaded = false;
	test_writer writer;
	vlkd::ext4_mount ext4;
	vlkbridge::server br;
	std::shared_ptr<vlkbridge::faults> faults;
	std::shared_ptr<vlkd::lifecycle> life = std::make_shared<vlkd::lifecycle>();
	// Per image disk of specs: whether its layout is to be kept at the end
	// of the start (none was yet).
	std::vector<bool> keep_layout;
	std::vector<vlkd::verdict> verdicts; // per disk of specs
	// What the start made, said once it serves: a start that fails says
	// one line, its cause.
	std::vector<std::string> made;
	// The start went through: the stop says its steps.
	bool serving = false;
	vlkd::stop_hooks hooks;

	int fail(const std::string &what)
	{
		say(what);
		return 1;
	}
	int usage(const std::string &what)
	{
		say(what);
		return 2;
	}

	// The model's device number of a disk or partition name, 0 if none.
	dev_t device(const std::string &name) const
	{
		for (size_t i = 0; i < disks.size(); i++) {
			if (name == specs[i].name)
				return disks[i]->dev(0);
			for (size_t p = 1; p <= specs[i].parts.size(); p++)
				if (name == specs[i].name + std::to_string(p))
					return disks[i]->dev((int)p);
		}
		return 0;
	}

	std::vector<std::string> device_names() const
	{
		std::vector<std::string> v;
		for (const vlkd::disk_spec &s : specs) {
			v.push_back(s.name);
			for (size_t i = 1; i <= s.parts.size(); i++)
				v.push_back(s.name + std::to_string(i));
		}
		return v;
	}

	// Usage mistakes give 2, a missing or unusable file 1.
	int check_args()
	{
		std::string err;
		for (const std::string &a : cfg.disk_args) {
			vlkd::disk_spec d;
			if (vlkd::parse_disk(a, &d, &err) != 0)
				return usage(err);
			specs.push_back(d);
		}
		for (const std::string &a : cfg.image_args) {
			vlkd::disk_spec d;
			if (vlkd::parse_image(a, &d, &err) != 0)
				return usage(err);
			specs.push_back(d);
		}
		if ((int)specs.size() > vlkd::MAX_DISKS)
			return usage("at most " + std::to_string(vlkd::MAX_DISKS) + " disks");
		for (size_t i = 0; i < specs.size(); i++) {
			std::vector<vlkd::disk_spec> before(specs.begin(), specs.begin() + (long)i);
			std::string why = vlkd::name_problem(specs[i].name, before);
			if (!why.empty())
				return usage(why);
		}
		if (!cfg.writer_record.empty() && cfg.writer.empty())
			return usage("--writer-record needs --writer");
		if (!cfg.writer.empty()) {
			std::vector<std::string> names = device_names();
			if (std::find(names.begin(), names.end(), cfg.writer) == names.end())
				return usage("--writer " + cfg.writer + ": no such disk or partition");
		}
		if (int r = check_ext4())
			return r;
		for (vlkd::disk_spec &d : specs) {
			if (d.image.empty())
				continue;
			if (vlkd::check_image(&d, &err) != 0)
				return fail(err);
			// One name for the file from run to run: its records are beside it.
			std::error_code ec;
			fs::path canon = fs::weakly_canonical(d.image, ec);
			if (!ec)
				d.image = canon.string();
			std::string shared = vlkd::shared_image_problem(d.image);
			if (!shared.empty() && !cfg.allow_shared_image)
				return fail("--image " + d.name + ":" + d.image + ": " + shared);
		}
		for (size_t i = 0; i < specs.size(); i++) {
			ksim::simdisk_options o;
			if (vlkd::disk_options(specs[i], (int)i, &o, &err) != 0)
				return usage(err);
		}
		if (!cfg.faults.empty()) {
			struct stat st;
			if (stat(cfg.faults.c_str(), &st) != 0)
				return fail("--faults " + cfg.faults + ": " + strerror(errno));
			if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
				return fail("--faults " + cfg.faults + ": not a file");
		}
		return 0;
	}

	int check_ext4()
	{
		std::string err;
		if (cfg.force && !cfg.mkfs_ext4)
			return usage("--force needs --mkfs-ext4");
		if (cfg.ext4.empty()) {
			if (cfg.mkfs_ext4)
				return usage("--mkfs-ext4 needs --ext4");
			if (!cfg.ext4_record.empty())
				return usage("--ext4-record needs --ext4");
			return 0;
		}
		if (vlkd::parse_ext4(cfg.ext4, &cfg.ext4_part, &cfg.ext4_dir, &err) != 0)
			return usage(err);
		std::vector<std::string> names = device_names();
		if (std::find(names.begin(), names.end(), cfg.ext4_part) == names.end())
			return usage("--ext4 " + cfg.ext4 + ": no such disk or partition " + cfg.ext4_part);
		if (cfg.ext4_part == cfg.writer)
			return usage("--ext4 and --writer both want " + cfg.ext4_part);
		cfg.ext4_dir = absolute_dir(cfg.ext4_dir);
		if (cfg.ext4_dir == cfg.dir || cfg.ext4_dir.rfind(cfg.dir + "/", 0) == 0 ||
		    cfg.dir.rfind(cfg.ext4_dir + "/", 0) == 0)
			return usage("--ext4 " + cfg.ext4 + ": the mount directory and the bridge directory " + cfg.dir +
				     " must lie apart");
		if (access("/dev/loop-control", R_OK | W_OK) != 0)
			return fail("--ext4 " + cfg.ext4 + ": /dev/loop-control: " + strerror(errno));
		if (cfg.mkfs_ext4 && !vlkbridge::hostos::on_path("mkfs.ext4"))
			return fail("--mkfs-ext4: mkfs.ext4 is not on PATH (Debian's e2fsprogs)");
		return 0;
	}

	// Two vlkd on one image file would both write it.
	int lock_images()
	{
		for (const vlkd::disk_spec &s : specs) {
			if (s.image.empty())
				continue;
			int fd = open(s.image.c_str(), O_RDWR | O_CLOEXEC);
			if (fd < 0)
				return fail("--image " + s.name + ":" + s.image + ": " + strerror(errno));
			if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
				int e = errno;
				close(fd);
				return fail("--image " + s.name + ":" + s.image + ": " +
					    (e == EWOULDBLOCK ? std::string("in use by another program (another vlkd?)") : strerror(e)));
			}
			image_locks.push_back(fd);
		}
		return 0;
	}

	// The partitions of specs[i] as this start lays them out.
	std::vector<ksim::simdisk_partition> parts_of(size_t i) const
	{
		ksim::simdisk_options o;
		std::string err;
		vlkd::disk_options(specs[i], (int)i, &o, &err);
		return o.partitions;
	}

	// An image keeps the layout of its first start; another is refused
	// before anything reads the image with it.
	int check_layouts()
	{
		keep_layout.assign(specs.size(), false);
		for (size_t i = 0; i < specs.size(); i++) {
			if (specs[i].image.empty())
				continue;
			bool missing = false;
			std::string why = vlkd::check_layout(specs[i].name, specs[i].image, parts_of(i), &missing);
			if (!why.empty())
				return fail(why);
			keep_layout[i] = missing;
		}
		return 0;
	}

	// --mkfs-ext4 over an ext4 already there wipes it: only with --force.
	int check_mkfs()
	{
		if (!cfg.mkfs_ext4 || cfg.force)
			return 0;
		for (size_t i = 0; i < specs.size(); i++) {
			const vlkd::disk_spec &s = specs[i];
			unsigned long long at = 0;
			bool here = cfg.ext4_part == s.name;
			for (const ksim::simdisk_partition &p : parts_of(i))
				if (cfg.ext4_part == s.name + std::to_string(p.partno)) {
					here = true;
					at = (unsigned long long)p.start_sect * vlkd::SECTOR;
				}
			if (!here || s.image.empty())
				continue; // a disk in memory starts empty
			if (vlkd::holds_ext4(s.image, at))
				return fail("--mkfs-ext4: " + cfg.ext4_part + " holds an ext4 already (in " + s.image +
					    "); give --force as well to make a new one over it, its files lost");
		}
		return 0;
	}

	// How this run stands to the tracking of the one before, per disk:
	// the clean-stop record beside an image is taken (and removed) here.
	void judge_disks()
	{
		verdicts.clear();
		for (size_t i = 0; i < specs.size(); i++) {
			const vlkd::disk_spec &s = specs[i];
			vlkd::verdict v;
			if (s.image.empty())
				v.reason = s.name + " is a disk in memory: it starts empty at every start";
			else
				v = vlkd::take_stop(s.name, s.image, vlkd::layout_key(parts_of(i)));
			verdicts.push_back(v);
		}
	}

	// ---- tracking from the driver's load on, for the disks resumed ----

	// The driver tracks an area only from a start with change tracking
	// on: a disk resumed must be tracked before anything writes it (the
	// ext4's mount, the first host program), so a session of our own is
	// started and stopped on each of its partitions (the tracking stays),
	// and our control stays open, for its last close would drop the
	// records. A disk whose tracking cannot start counts as lost.
	ksim::process *tracker = nullptr;
	std::unique_ptr<vlkagent::control> tracker_ctl;
	std::string tracker_cow;

	void track_resumed()
	{
		for (size_t i = 0; i < specs.size(); i++) {
			if (!verdicts[i].resumed)
				continue;
			std::vector<std::pair<std::string, dev_t>> devs;
			// The whole disk too, partitions or not: a set kept for it
			// as a device needs every write, through a partition as well.
			devs.push_back({specs[i].name, disks[i]->dev(0)});
			std::vector<ksim::simdisk_partition> parts = parts_of(i);
			for (const ksim::simdisk_partition &p : parts)
				devs.push_back({specs[i].name + std::to_string(p.partno), disks[i]->dev(p.partno)});
			std::string why = start_tracking(devs);
			if (!why.empty()) {
				verdicts[i].resumed = false;
				verdicts[i].reason = "its change tracking could not start again: " + why;
			}
		}
	}

	std::string start_tracking(const std::vector<std::pair<std::string, dev_t>> &devs)
	{
		if (tracker_cow.empty()) {
			std::string err;
			tracker_cow = vlkd::make_private_tmp_dir("vlkd-tracking", &err);
			if (tracker_cow.empty())
				return err;
		}
		if (!tracker)
			tracker = ksim::process_create("vlkd");
		std::string why;
		ksim::run_as(tracker, [&] {
			if (!tracker_ctl) {
				tracker_ctl = std::make_unique<vlkagent::control>();
				if (tracker_ctl->open() != 0) {
					why = tracker_ctl->error();
					tracker_ctl.reset();
					return;
				}
			}
			for (const auto &d : devs) {
				// The driver starts only on a mounted device: nothing
				// writes it yet, so a super block that does nothing
				// stands for its file system until the start is through.
				struct block_device *bdev = bdget(d.second);
				if (!bdev || ksim::blkdev_get(bdev, nullptr, nullptr) != 0) {
					if (bdev)
						bdput(bdev);
					why = d.first + ": cannot open it";
					return;
				}
				static const struct super_operations quiet_sops = {};
				struct super_block *sb = ksim::mount_super(bdev, &quiet_sops, nullptr);
				struct quiet_mount {
					struct block_device *bdev;
					struct super_block *sb;
					~quiet_mount()
					{
						if (sb)
							ksim::unmount_super(sb);
						ksim::blkdev_put(bdev, nullptr, nullptr);
						bdput(bdev);
					}
				} held{bdev, sb};
				if (!sb) {
					why = d.first + ": something is mounted on it already";
					return;
				}
				vlkagent::snapshot snap(*tracker_ctl);
				vlkagent::session_options o;
				o.origin_major = (unsigned)(d.second >> 20);
				o.origin_minor = (unsigned)(d.second & 0xfffff);
				o.origin_path = "/dev/" + d.first;
				o.cow_dir = tracker_cow;
				o.workers = 1;
				o.track_changes = true;
				if (snap.start(o) != 0) {
					why = d.first + ": " + snap.error();
					return;
				}
				if (snap.stop() != 0) {
					why = d.first + ": " + snap.error();
					return;
				}
			}
		});
		return why;
	}

	void close_tracking()
	{
		if (tracker) {
			ksim::run_as(tracker, [&] {
				if (tracker_ctl)
					tracker_ctl->close();
				tracker_ctl.reset();
			});
			ksim::process_close_files(tracker);
			tracker = nullptr;
		}
		if (!tracker_cow.empty()) {
			vlkd::remove_private_tmp_dir(tracker_cow);
			tracker_cow.clear();
		}
	}

	void publish_verdicts()
	{
		life->add("run " + vlkd::random_hex(16));
		for (size_t i = 0; i < specs.size(); i++) {
			const vlkd::disk_spec &s = specs[i];
			const vlkd::verdict &v = verdicts[i];
			if (v.resumed) {
				life->add("disk " + s.name + " resumed " + v.stamp);
				made.push_back("disk " + s.name + ": change tracking resumed from the clean stop " + v.stamp);
			} else {
				life->add("disk " + s.name + " lost " + v.reason);
				if (!s.image.empty())
					made.push_back("disk " + s.name + ": changes before this start count as lost: " + v.reason);
			}
		}
	}

	int keep_layouts()
	{
		std::string err;
		for (size_t i = 0; i < specs.size(); i++)
			if (keep_layout[i] && vlkd::keep_layout(specs[i].image, parts_of(i), &err) != 0)
				return fail("--image " + specs[i].name + ":" + specs[i].image + ": cannot keep its layout: " + err);
		return 0;
	}

	// Every bio reaching disk i: the ext4 record keeps the bytes of its
	// freezes, the clean stop counts the writes that come too late.
	void watch_bios(size_t i)
	{
		if (!acct.late)
			acct.late.reset(new std::atomic<unsigned long long>[specs.size()]());
		std::atomic<unsigned long long> *late = &acct.late[i];
		ksim::simdisk *d = disks[i];
		d->set_bio_hook([this, late, d](const ksim::simdisk_bio_record &r) {
			if (r.rw == WRITE && acct.counting.load())
				late->fetch_add(1);
			ext4.on_bio(d, r);
		});
	}

	int make_disks()
	{
		std::string err;
		for (size_t i = 0; i < specs.size(); i++) {
			const vlkd::disk_spec &s = specs[i];
			ksim::simdisk_options o;
			vlkd::disk_options(s, (int)i, &o, &err);
			ksim::simdisk *d = ksim::simdisk::create(o);
			if (!d)
				return fail("cannot make the disk " + s.name);
			disks.push_back(d);
			watch_bios(i);
			std::string text = "disk " + s.name + ": " + vlkd::size_text(s.bytes) +
					   (s.image.empty() ? " in memory" : " in " + s.image) + " (8:" +
					   std::to_string(o.first_minor) + ")";
			for (const ksim::simdisk_partition &p : o.partitions)
				text += ", " + s.name + std::to_string(p.partno) + " " +
					vlkd::size_text((unsigned long long)p.nr_sects * vlkd::SECTOR);
			made.push_back(text);
		}
		return 0;
	}

	int start_writer()
	{
		if (cfg.writer.empty())
			return 0;
		dev_t dev = device(cfg.writer);
		if (!dev)
			return fail("--writer " + cfg.writer + ": no such disk or partition");
		int err = 0;
		writer.device = cfg.writer;
		writer.fs = ksim::simfs_mount(dev, &err);
		if (!writer.fs)
			return fail("--writer " + cfg.writer + ": cannot mount the model's file system: " + strerror(-err));
		unsigned long long blocks = writer.fs->size() / ksim::SIMFS_BLOCK_SIZE;
		if (blocks <= WRITER_FIRST_BLOCK + 16)
			return fail("--writer " + cfg.writer + ": too small (at least 1088 KiB)");
		writer.first = WRITER_FIRST_BLOCK;
		writer.count = std::min(WRITER_BLOCKS, blocks - WRITER_FIRST_BLOCK);
		if (!cfg.writer_record.empty()) {
			std::string err;
			int fd = vlkd::create_anew(cfg.writer_record, &err);
			if (fd < 0 || !(writer.record = fdopen(fd, "w"))) {
				if (fd >= 0)
					close(fd);
				return fail("--writer-record " + (fd < 0 ? err : cfg.writer_record + ": " + strerror(errno)));
			}
		}
		writer.w = std::make_unique<ksim::simfs_writer>(writer.fs, writer.first, writer.count, 2, 32);
		writer.observer = writer.fs->on_freeze([this] { writer.on_freeze(); });
		writer.w->start();
		made.push_back("writer on " + cfg.writer + ": blocks " + std::to_string(writer.first) + " to " +
		    std::to_string(writer.first + writer.count - 1) + " rewritten all the time" +
		    (writer.record ? ", generations at each freeze in " + cfg.writer_record : ""));
		return 0;
	}

	int start_ext4()
	{
		if (cfg.ext4.empty())
			return 0;
		std::string err;
		if (prepare_dir(cfg.ext4_dir, &made_dirs, &err) != 0)
			return fail("--ext4 " + cfg.ext4 + ": " + err);
		vlkd::ext4_options o;
		o.device = cfg.ext4_part;
		o.file = br.path(cfg.ext4_part);
		o.mount_dir = cfg.ext4_dir;
		o.mkfs = cfg.mkfs_ext4;
		o.record = cfg.ext4_record;
		for (size_t i = 0; i < specs.size(); i++) {
			bool whole = cfg.ext4_part == specs[i].name;
			if (whole) {
				o.disk = disks[i];
				o.bytes = specs[i].bytes;
			}
			for (const ksim::simdisk_partition &p : parts_of(i))
				if (cfg.ext4_part == specs[i].name + std::to_string(p.partno)) {
					o.disk = disks[i];
					o.first_byte = (unsigned long long)p.start_sect * vlkd::SECTOR;
					o.bytes = (unsigned long long)p.nr_sects * vlkd::SECTOR;
				}
		}
		o.log = say_raw;
		if (ext4.start(o, &err) != 0)
			return fail(err);
		made.push_back("ext4 on " + cfg.ext4_part + (cfg.mkfs_ext4 ? " (made afresh)" : "") + " mounted on " +
			       cfg.ext4_dir + " through " + ext4.loop_path() + ", frozen with each snapshot" +
			       (cfg.ext4_record.empty() ? "" : "; file checksums at each freeze in " + cfg.ext4_record));
		return 0;
	}

	int serve()
	{
		std::string err;
		vlkbridge::options o;
		o.mountpoint = cfg.dir;
		o.threads = cfg.threads;
		o.process_name = PROG;
		o.snapshots_writable = cfg.writable_snapshots;
		o.log = say_raw;
		if (br.start(o, &err) != 0)
			return fail("cannot serve " + cfg.dir + ": " + err);
		int r = vlkbridge::add_control_node(br, MODULE_NAME);
		if (r)
			return fail("cannot add the control node: " + std::string(strerror(-r)));
		faults = std::make_shared<vlkbridge::faults>();
		r = vlkbridge::add_faults_node(br, faults);
		if (r)
			return fail("cannot add the fault file: " + std::string(strerror(-r)));
		r = vlkd::add_lifecycle_node(br, life);
		if (r)
			return fail("cannot add the lifecycle file: " + std::string(strerror(-r)));
		for (const std::string &n : device_names())
			if (!br.wait_node(n, true, NODE_WAIT_MS))
				return fail("the bridge does not publish " + n);
		if (!cfg.faults.empty()) {
			if (faults->write_file(cfg.faults, &err) != 0)
				return fail("--faults " + cfg.faults + ": " + err);
			made.push_back("faults armed from " + cfg.faults + ": " + std::to_string(faults->armed()));
		}
		return 0;
	}

	int start()
	{
		std::string err;
		set_stop_hooks();
		if (prepare_dir(cfg.dir, &made_dirs, &err) != 0)
			return fail(err);
		if (lock_images() || check_layouts() || check_mkfs())
			return 1;
		if (!cfg.klog.empty() && cfg.klog != "-") {
			bool tightened = false;
			int fd = vlkd::open_append(cfg.klog, &tightened, &err);
			if (fd < 0)
				return fail("--klog " + err);
			klog_file = fdopen(fd, "a");
			if (!klog_file) {
				close(fd);
				return fail("--klog " + cfg.klog + ": " + strerror(errno));
			}
			setvbuf(klog_file, nullptr, _IOLBF, 0);
			if (tightened)
				made.push_back("--klog " + cfg.klog + ": made private (mode 0600)");
		}
		judge_disks();
		ksim::boot();
		booted = true;
		if (klog_file) {
			FILE *f = klog_file;
			ksim::klog::set_sink([f](int level, const std::string &text) { fprintf(f, "<%d>%s\n", level, text.c_str()); });
		} else if (cfg.klog == "-") {
			ksim::klog::set_sink([](int level, const std::string &text) {
				say("klog: <" + std::to_string(level) + ">" + text);
			});
		}
		if (make_disks())
			return 1;
		int r = ksim::insmod(MODULE_NAME);
		if (r)
			return fail(std::string("cannot load the driver: ") + strerror(-r));
		loaded = true;
		track_resumed();
		publish_verdicts();
		if (start_writer() || serve() || start_ext4() || keep_layouts())
			return 1;
		for (const std::string &m : made)
			say(m);
		serving = true;
		say("serving " + cfg.dir + " (pid " + std::to_string(getpid()) + "); stop with SIGTERM");
		return 0;
	}

	// ---- the clean stop's account, for the records beside the images ----

	struct stop_account {
		bool begun = false;
		std::string stamp;
		std::vector<std::string> why_not;	// empty: no write can have been missed
		// Write bios that reached each disk after writes were refused.
		std::unique_ptr<std::atomic<unsigned long long>[]> late;
		std::atomic<bool> counting{false};
	};
	stop_account acct;

	// The stop's places for the lifecycle (stop.h).
	void set_stop_hooks()
	{
		hooks.writes_stopped = [this](const vlkd::stop_hooks::say_fn &) { begin_clean_stop(); };
		hooks.driver_unloaded = [this](bool clean, const vlkd::stop_hooks::say_fn &) {
			if (!clean)
				acct.why_not.push_back("a step of the stop did not go cleanly");
			count_late_writes();
			write_stop_records();
		};
	}

	// Once nothing of ours writes any more: every disk refuses writes from
	// now on (a write bio that reaches one, or was on its way, may be in
	// no record), "stopping STAMP" tells the collectors to take their last
	// records, and they get a bounded time to close the control node.
	void begin_clean_stop()
	{
		acct.stamp = vlkd::random_hex(16);
		acct.counting = true;
		for (ksim::simdisk *d : disks)
			d->inject_error(0, d->sectors(), WRITE, -EROFS);
		acct.begun = true;
		life->add("stopping " + acct.stamp);
		say("stopping " + acct.stamp + ": writes refused; waiting up to " + std::to_string(LAST_CLOSE_MS / 1000) +
		    " s for the change collectors to close " + MODULE_NAME);
		if (!br.wait_closed(MODULE_NAME, LAST_CLOSE_MS))
			acct.why_not.push_back("the change collectors did not close the control node within " +
					       std::to_string(LAST_CLOSE_MS / 1000) + " s of the stop");
	}

	// Once the disks are gone.
	void count_late_writes()
	{
		if (!acct.begun)
			return;
		for (size_t i = 0; i < specs.size(); i++)
			if (unsigned long long n = acct.late[i].load())
				acct.why_not.push_back(std::to_string(n) + " writes were tried on " + specs[i].name +
						       " after the stop began");
	}

	// Beside each image, once the disks are gone and the image is as the
	// next start will find it.
	void write_stop_records()
	{
		if (!acct.begun)
			return;
		std::string why;
		for (const std::string &w : acct.why_not)
			why += (why.empty() ? "" : "; ") + w;
		for (size_t i = 0; i < specs.size(); i++) {
			const vlkd::disk_spec &s = specs[i];
			if (s.image.empty())
				continue;
			vlkd::clean_stop c;
			std::string err;
			if (vlkd::stat_image(s.image, &c.id, &err) != 0) {
				say("no clean-stop record for " + s.name + ": " + err);
				continue;
			}
			// A write after the record must change the image's times.
			vlkd::wait_clock_past(c.id, 1000);
			c.disk = s.name;
			c.image = s.image;
			c.layout = vlkd::layout_key(parts_of(i));
			c.stopped = (long long)time(nullptr);
			c.stamp = acct.stamp;
			c.complete = why.empty();
			c.why_not = why;
			if (vlkd::write_stop(c, &err) != 0)
				say("no clean-stop record for " + s.name + ": " + err);
			else
				say("disk " + s.name + ": clean-stop record " + vlkd::stop_path(s.image) +
				    (c.complete ? " (stop " + acct.stamp + ", no write missed)" : " (not clean: " + why + ")"));
		}
	}

	// Everything in one order (stop.h), also after a start that failed
	// half-way. 0 when it all went away cleanly.
	int stop()
	{
		int bad = 0;
		std::string err;
		auto step = [](const std::string &s) { say("stop: " + s); };
		writer.stop();
		if (ext4.running()) {
			std::string done;
			if (ext4.stop_writes(&done) != 0) {
				say("stop: new writes on " + cfg.ext4_dir + " not stopped: " + done);
				bad++;
			} else {
				step("new writes stopped: " + done);
			}
		}
		if (serving && hooks.writes_stopped)
			hooks.writes_stopped(say);
		// Sessions next, while their agents still reach us: their workers
		// come back from the driver as at any stop.
		if (loaded && br.running()) {
			int n = vlkd::stop_sessions(say_raw);
			if (serving)
				step("sessions ended" + (n > 0 ? " (" + std::to_string(n) + " stopped here)" : std::string()));
		}
		if (ext4.running()) {
			std::string loop = ext4.loop_path();
			if (ext4.stop(&err, UMOUNT_WAIT_MS) != 0) {
				say(err);
				bad++;
			} else {
				step("ext4 unmounted from " + cfg.ext4_dir + ", " + loop + " detached");
			}
		}
		if (br.running()) {
			br.stop(STOP_GRACE_MS);
			if (serving)
				step("bridge " + cfg.dir + " unmounted");
		}
		if (faults)
			faults->clear();
		faults.reset();
		close_tracking();
		if (loaded) {
			int r = ksim::rmmod(MODULE_NAME);
			if (r) {
				say(std::string("cannot unload the driver: ") + strerror(-r));
				bad++;
			} else if (serving) {
				step("driver unloaded");
			}
			loaded = false;
		}
		for (ksim::simdisk *d : disks)
			d->destroy();
		if (serving && !disks.empty())
			step("disks released");
		disks.clear();
		if (serving && hooks.driver_unloaded)
			hooks.driver_unloaded(bad == 0, say);
		serving = false;
		if (booted) {
			bad += report_bugs();
			ksim::shutdown();
			bad += report_bugs();
			ksim::klog::set_sink(nullptr);
			booted = false;
		}
		if (klog_file)
			fclose(klog_file);
		klog_file = nullptr;
		for (int fd : image_locks)
			close(fd);
		image_locks.clear();
		remove_made(made_dirs);
		made_dirs.clear();
		return bad;
	}

	// The model's debug reports (leaks at unload among them) go to our log.
	size_t seen_lines = 0;
	int report_bugs()
	{
		int n = ksim::take_debug_reports();
		if (!n)
			return 0;
		// (with --klog - they were on the standard error already)
		if (cfg.klog != "-")
			for (const ksim::log_line &l : ksim::klog::lines())
				if (l.text.rfind("ksim: BUG: ", 0) == 0)
					say("klog: <" + std::to_string(l.level) + ">" + l.text);
		say(std::to_string(n) + " debug reports of the kernel model");
		return n;
	}
};

std::string usage_text()
{
	return "Serves the vlkdriver snapshot driver, running on its kernel model, and the model's\n"
	       "disks to host programs through the files of a FUSE directory.";
}

} // namespace

int main(int argc, char **argv)
{
	sigset_t set;
	block_stop_signals(&set);

	daemon_run run;
	config &c = run.cfg;
	CLI::App app{usage_text()};
	app.name(PROG);
	app.add_option("--dir", c.dir, "the bridge directory, made when missing; must be empty")
		->type_name("DIR")
		->capture_default_str();
	app.add_option("--disk", c.disk_args, "a RAM disk: NAME:SIZE[:PARTS], e.g. sda:64M:32M,+")
		->type_name("NAME:SIZE[:PARTS]")
		->expected(1)
		->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
	app.add_option("--image", c.image_args, "a disk kept in an existing host image file")
		->type_name("NAME:FILE[:PARTS]")
		->expected(1)
		->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
	app.add_option("--threads", c.threads, "threads serving host requests")
		->type_name("N")
		->check(CLI::Range(1, 64))
		->capture_default_str();
	app.add_option("--faults", c.faults, "fault lines to arm at start, one a line")->type_name("FILE");
	app.add_option("--klog", c.klog, "the kernel log, line by line, appended to FILE (- for the standard error)")
		->type_name("FILE");
	app.add_flag("--writable-snapshots", c.writable_snapshots, "snapshot devices vlk<N> open for writing too");
	app.add_option("--writer", c.writer, "for tests: the model's file system on this partition, written all the time")
		->type_name("PART");
	app.add_option("--writer-record", c.writer_record, "for tests: the writer's block generations at every freeze")
		->type_name("FILE");
	app.add_option("--ext4", c.ext4, "the host ext4 on this partition, mounted on DIR and frozen with each snapshot")
		->type_name("PART:DIR");
	app.add_flag("--mkfs-ext4", c.mkfs_ext4,
		     "make a fresh ext4 on the --ext4 partition first (its bytes go); refused over an ext4 without --force");
	app.add_flag("--force", c.force, "with --mkfs-ext4: make it even over an ext4 that is there");
	app.add_flag("--allow-shared-image", c.allow_shared_image,
		     "serve an image file that group or others may read or write");
	app.add_option("--ext4-record", c.ext4_record, "for tests: every file's checksum below DIR at every freeze")
		->type_name("FILE");
	app.add_option("--cleanup", c.cleanup, "undo what a vlkd that is gone left at its bridge directory DIR, and exit")
		->type_name("DIR");
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		app.exit(e);
		return 2;
	}
	if (geteuid() != 0) {
		say("must run as root: the files it serves are root's, checked by the host's permission checks (running as uid " +
		    std::to_string(geteuid()) + ")");
		return 1;
	}
	if (!c.cleanup.empty())
		return vlkd::cleanup_by_hand(absolute_dir(c.cleanup));
	c.dir = absolute_dir(c.dir);
	if (int r = run.check_args())
		return r;
	std::string why = vlkd::clear_leftovers(c.dir);
	if (!why.empty()) {
		say(why);
		return 1;
	}
	// Before any thread: the watcher is a fork of this process as it is now.
	std::string err;
	pid_t watcher = vlkd::start_watcher(c.dir, &err);
	if (watcher < 0) {
		say("cannot start the watcher: " + err);
		return 1;
	}
	run.made.push_back("watcher pid " + std::to_string(watcher) + ": cleans up should vlkd end without a clean stop");
	vlkbridge::set_freeze_observer(vlkd::watcher_frozen);
	watch_signals(set);
	// The watcher leaves quietly only when nothing of this run is left.
	auto done = [&](int status) {
		if (!vlkbridge::leftovers::anything_left(c.dir))
			vlkd::watcher_stopped();
		return status;
	};
	if (run.start() != 0) {
		run.stop();
		return done(1);
	}
	int sig = wait_stop_signal();
	say(std::string(signal_name(sig)) + ": stopping");
	bound_stop();
	if (run.stop() != 0) {
		say("stopped, but not everything was released cleanly");
		return done(3);
	}
	say("stopped");
	return done(0);
}
