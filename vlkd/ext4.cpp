// vlkd's host ext4 and its freeze record.

#include "vlkd/ext4.h"

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/workload.h"
#include "backupdriver/vlkdriver.h"
#include "bridge/hostos.h"
#include "bridge/host_mount.h"
#include "kernel/block/bio.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"
#include "vlkd/private_file.h"
#include "vlkd/watcher.h"

namespace vlkd {

int parse_ext4(const std::string &arg, std::string *part, std::string *dir, std::string *err)
{
	size_t colon = arg.find(':');
	if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size()) {
		*err = "--ext4 " + arg + ": give PART:DIR (e.g. sda1:/mnt/sda1)";
		return -1;
	}
	*part = arg.substr(0, colon);
	*dir = arg.substr(colon + 1);
	return 0;
}

namespace {

constexpr unsigned long long COPY_BLOCK = 4096;
constexpr size_t COPY_PIECE = 1 << 20;
constexpr int RECORD_UMOUNT_MS = 10000;
constexpr int SESSION_WAIT_MS = 2000;

std::string utc_now()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	struct tm tm;
	gmtime_r(&ts.tv_sec, &tm);
	char b[64];
	snprintf(b, sizeof(b), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
		 tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
	return b;
}

// A session as the driver lists it: its id (reused once it stopped) and
// when it froze, which together tell it from every other.
struct session_key {
	int id;
	unsigned long froze_s, froze_ns;
	bool operator==(const session_key &o) const = default;
	bool later(const session_key &o) const
	{
		return froze_s != o.froze_s ? froze_s > o.froze_s : froze_ns > o.froze_ns;
	}
};

// The driver's sessions now, listed by a model process of ours.
std::vector<session_key> session_ids()
{
	std::vector<session_key> ids;
	ksim::process *p = ksim::process_create("vlkd");
	ksim::run_as(p, [&] {
		int fd = sys_open((std::string("/dev/") + VLK_CTL_NAME).c_str(), O_RDWR);
		if (fd < 0)
			return;
		std::vector<struct session_list> sl(VLK_SESSION_LIST_MAX);
		memset(sl.data(), 0, sl.size() * sizeof(sl[0]));
		struct session_list_request rq;
		rq.size = VLK_SESSION_LIST_MAX;
		rq.sl = sl.data();
		if (sys_ioctl(fd, VLK_GET_VK_LIST2, (unsigned long)&rq) == 0)
			for (const struct session_list &s : sl) {
				if (!s.id)
					break;
				ids.push_back({s.id, s.sec_froze, s.nsec_froze});
			}
		sys_close(fd);
	});
	ksim::process_close_files(p);
	return ids;
}

} // namespace

// At every freeze the partition's bytes of that moment are kept as the
// snapshot keeps them: the first write after the freeze to each block of
// the partition saves the block's old bytes first. The thaw comes at once;
// a thread of its own copies the partition of that moment into a private
// file, mounts it read-only, sums its files and writes the line.
struct ext4_mount::impl {
	struct moment {
		unsigned long long n = 0;
		std::string time;
		std::map<unsigned long long, std::string> saved; // block -> its bytes at the freeze
	};

	ext4_options opt;
	vlkbridge::host_mount mnt;
	FILE *record = nullptr;
	std::mutex m;
	std::condition_variable cv;
	std::vector<std::shared_ptr<moment>> queue;
	unsigned long long freezes = 0;
	bool quit = false;
	std::thread th;
	std::vector<session_key> named; // sessions a line named already

	// Moments still being copied; cow_lock also orders a write's save
	// against the copy's read of the same block.
	std::mutex cow_lock;
	std::vector<std::shared_ptr<moment>> copying;
	std::atomic<bool> any_copying{false};
	std::atomic<bool> recording{false}; // opt is set: bios are looked at

	void on_frozen()
	{
		auto c = std::make_shared<moment>();
		c->time = utc_now();
		{
			std::lock_guard<std::mutex> g(cow_lock);
			copying.push_back(c);
			any_copying = true;
		}
		std::lock_guard<std::mutex> g(m);
		c->n = ++freezes;
		queue.push_back(c);
		cv.notify_all();
	}

	void on_bio(const ksim::simdisk_bio_record &r)
	{
		if (r.rw != WRITE || !any_copying.load())
			return;
		unsigned long long from = (unsigned long long)r.sector * 512, to = from + r.size;
		if (to <= opt.first_byte || from >= opt.first_byte + opt.bytes)
			return;
		from = std::max(from, opt.first_byte) - opt.first_byte;
		to = std::min(to, opt.first_byte + opt.bytes) - opt.first_byte;
		std::lock_guard<std::mutex> g(cow_lock);
		for (const std::shared_ptr<moment> &c : copying)
			for (unsigned long long b = from / COPY_BLOCK; b * COPY_BLOCK < to; b++) {
				if (c->saved.count(b))
					continue;
				std::string &old = c->saved[b];
				old.resize(COPY_BLOCK);
				opt.disk->read(opt.first_byte + b * COPY_BLOCK, old.data(), COPY_BLOCK);
			}
	}

	void done_copying(const std::shared_ptr<moment> &c)
	{
		std::lock_guard<std::mutex> g(cow_lock);
		copying.erase(std::find(copying.begin(), copying.end(), c));
		any_copying = !copying.empty();
	}

	// The partition as it was at moment c, into the file fd.
	int copy_moment(const std::shared_ptr<moment> &c, int fd, std::string *err)
	{
		std::string buf(COPY_PIECE, '\0');
		for (unsigned long long at = 0; at < opt.bytes; at += COPY_PIECE) {
			size_t n = (size_t)std::min<unsigned long long>(COPY_PIECE, opt.bytes - at);
			{
				std::lock_guard<std::mutex> g(cow_lock);
				opt.disk->read(opt.first_byte + at, buf.data(), n);
				for (auto it = c->saved.lower_bound(at / COPY_BLOCK);
				     it != c->saved.end() && it->first * COPY_BLOCK < at + n; ++it)
					memcpy(buf.data() + (it->first * COPY_BLOCK - at), it->second.data(), COPY_BLOCK);
			}
			if (pwrite(fd, buf.data(), n, (off_t)at) != (ssize_t)n) {
				*err = std::string("copy of the freeze: ") + strerror(errno);
				return -1;
			}
		}
		return 0;
	}

	// The files of the copy: loop, read-only mount without its journal
	// (a frozen ext4 has none to replay), sums, and all of it undone.
	int sum_copy(const std::string &file, const std::string &dir, std::map<std::string, vlkbridge::workload::file_sum> *sums,
		     std::string *err)
	{
		namespace hostos = vlkbridge::hostos;
		hostos::loop_device loop;
		std::string e;
		if (hostos::loop_attach(file, true, &loop, &e) != 0) {
			*err = "loop device for the copy: " + e;
			return -1;
		}
		int loop_rec = hostos::run_record::get().add_loop(loop);
		int ret = -1;
		if (hostos::mount_fs(loop.path, dir, "ext4", true, "noload", &e) != 0) {
			*err = "mount of the copy: " + e;
		} else {
			int mount_rec = hostos::run_record::get().add_mount(loop.path, dir);
			ret = vlkbridge::workload::tree_sums(dir, sums, err) ? 0 : -1;
			e.clear();
			if (hostos::umount_fs(loop.path, dir, RECORD_UMOUNT_MS, &e) == 0)
				hostos::run_record::get().forget(mount_rec);
		}
		hostos::run_record::get().forget(loop_rec);
		e.clear();
		hostos::loop_detach(loop, RECORD_UMOUNT_MS, &e);
		return ret;
	}

	// The session this freeze started: the one that froze last of those
	// no line named yet. It has its id once the start is through, a moment
	// after the thaw.
	int session_of()
	{
		mnt.fs().wait_thawed(SESSION_WAIT_MS);
		for (int waited = 0; waited < SESSION_WAIT_MS; waited += 10) {
			if (int id = new_session())
				return id;
			usleep(10000);
		}
		return 0;
	}

	int new_session()
	{
		std::vector<session_key> now = session_ids();
		std::vector<session_key> still;
		for (const session_key &k : named)
			if (std::find(now.begin(), now.end(), k) != now.end())
				still.push_back(k);
		named = still;
		const session_key *best = nullptr;
		for (const session_key &k : now)
			if (std::find(named.begin(), named.end(), k) == named.end() && (!best || k.later(*best)))
				best = &k;
		if (!best)
			return 0;
		named.push_back(*best);
		return best->id;
	}

	void pass(const std::shared_ptr<moment> &c)
	{
		int session = session_of();
		std::string err;
		std::map<std::string, vlkbridge::workload::file_sum> sums;
		// The watcher undoes it after a crash.
		std::string dir = make_private_tmp_dir("vlkd-record", &err);
		bool have_dir = !dir.empty();
		std::string file = dir + "/freeze.img", mnt_dir = dir + "/m";
		int fd = have_dir ? create_private(file, &err) : -1;
		int r = fd >= 0 ? copy_moment(c, fd, &err) : -1;
		done_copying(c);
		if (fd >= 0)
			close(fd);
		if (r == 0 && mkdir(mnt_dir.c_str(), 0700) != 0) {
			err = std::string("a mount directory for the copy: ") + strerror(errno);
			r = -1;
		}
		if (r == 0)
			sum_copy(file, mnt_dir, &sums, &err);
		if (have_dir)
			remove_private_tmp_dir(dir);
		nlohmann::json files = nlohmann::json::object();
		for (const auto &s : sums) {
			char hex[24];
			snprintf(hex, sizeof(hex), "%016llx", s.second.hash);
			files[s.first] = {{"size", s.second.size}, {"hash", hex}};
		}
		nlohmann::json line = {{"freeze", c->n}, {"device", opt.device}, {"time", c->time},
				       {"session", session}, {"files", files}};
		if (!err.empty())
			line["error"] = err;
		std::string text = line.dump() + "\n";
		fputs(text.c_str(), record);
		fflush(record);
	}

	void loop()
	{
		std::unique_lock<std::mutex> g(m);
		for (;;) {
			cv.wait(g, [&] { return quit || !queue.empty(); });
			if (!queue.empty()) {
				std::shared_ptr<moment> c = queue.front();
				queue.erase(queue.begin());
				g.unlock();
				pass(c);
				g.lock();
				continue;
			}
			return;
		}
	}

	void stop_record()
	{
		recording = false;
		if (th.joinable()) {
			{
				std::lock_guard<std::mutex> g(m);
				quit = true;
			}
			cv.notify_all();
			th.join();
		}
		if (record)
			fclose(record);
		record = nullptr;
	}
};

ext4_mount::ext4_mount() : p_(new impl) {}

ext4_mount::~ext4_mount()
{
	std::string e;
	stop(&e);
}

std::string ext4_mount::loop_path() const
{
	return p_->mnt.loop_path();
}

int ext4_mount::start(const ext4_options &o, std::string *err)
{
	impl &p = *p_;
	p.opt = o;
	if (!o.record.empty() && !o.disk) {
		*err = "--ext4-record: no disk to keep the freeze's bytes from";
		return -1;
	}
	if (!o.record.empty()) {
		std::string e;
		int fd = create_anew(o.record, &e);
		if (fd < 0 || !(p.record = fdopen(fd, "w"))) {
			if (fd >= 0)
				close(fd);
			*err = "--ext4-record " + (fd < 0 ? e : o.record + ": " + strerror(errno));
			return -1;
		}
		p.th = std::thread([&p] { p.loop(); });
		p.recording = true;
	}
	vlkbridge::host_mount_options ho;
	ho.device = o.device;
	ho.file = o.file;
	ho.mount_dir = o.mount_dir;
	ho.mkfs = o.mkfs;
	ho.log = o.log;
	if (p.record)
		ho.on_frozen = [&p] { p.on_frozen(); };
	std::string e;
	if (p.mnt.attach(ho, &e) != 0) {
		*err = "--ext4 " + o.device + ":" + o.mount_dir + ": " + e;
		p.stop_record();
		return -1;
	}
	return 0;
}

void ext4_mount::on_bio(const ksim::simdisk *disk, const ksim::simdisk_bio_record &r)
{
	if (p_->recording.load() && disk == p_->opt.disk)
		p_->on_bio(r);
}

bool ext4_mount::running() const
{
	return p_->mnt.attached();
}

int ext4_mount::stop_writes(std::string *done)
{
	return p_->mnt.stop_writes(done) == 0 ? 0 : -1;
}

int ext4_mount::stop(std::string *err, int umount_ms)
{
	impl &p = *p_;
	// A pass under way ends first; a freeze after it stays held until the
	// detach thaws it.
	p.stop_record();
	std::string e;
	int r = p.mnt.detach(&e, umount_ms);
	if (r != 0) {
		*err = "--ext4 " + p.opt.device + ":" + p.opt.mount_dir + ": " + e;
		return -1;
	}
	if (!e.empty() && p.opt.log)
		p.opt.log("vlkd: " + e);
	return 0;
}

} // namespace vlkd
