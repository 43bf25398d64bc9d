// vlkd's host ext4 and its freeze record.

#include "bridge/vlkd/ext4.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/host_work.h"
#include "bridge/host_mount.h"
#include "bridge/vlkd/private_file.h"

namespace vlkd {

// The first colon splits, so DIR may hold further ones: "sda1:/mnt/a:b" gives "sda1" and
// "/mnt/a:b". A missing, leading or trailing colon is refused, and *part and *dir then stay as
// they were.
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

// At every freeze: hold the thaw, sum the tree on a thread of its own (the
// freezing thread goes on with the snapshot), write the line, let the thaw
// come.
struct ext4_mount::impl {
	ext4_options opt;
	vlkbridge::host_mount mnt;
	FILE *record = nullptr;
	std::mutex m;
	std::condition_variable cv;
	// Freezes announced by on_frozen and passes begun by loop, both changed under m; the
	// difference is how many freezes still wait for their pass.
	unsigned long long want = 0, done = 0;
	bool quit = false;
	std::thread th;

	void on_frozen()
	{
		// Held before want goes up: otherwise the worker could finish its pass and release a hold
		// not yet taken. The release_thaw at the end of pass() answers this hold.
		mnt.fs().hold_thaw();
		std::lock_guard<std::mutex> g(m);
		want++;
		cv.notify_all();
	}

	void pass(unsigned long long n)
	{
		// A guard thaw during the walk lets writers back in, so the sums may mix two moments. A
		// changed counter marks the line with an error.
		unsigned long long guard_before = mnt.fs().counters().guard_thaws;
		std::map<std::string, vlksim::host::file_sum> sums;
		std::string err;
		vlksim::host::tree_sums(opt.mount_dir, &sums, &err);
		if (mnt.fs().counters().guard_thaws != guard_before)
			err = "thawed by the guard before the checksums were taken";
		// An explicit object, so that an empty tree is written as {} and not as null.
		nlohmann::json files = nlohmann::json::object();
		for (const auto &s : sums) {
			char hex[24];
			// A string, because JSON readers that keep numbers as doubles would round a 64-bit
			// hash; 0xab becomes "00000000000000ab".
			snprintf(hex, sizeof(hex), "%016llx", s.second.hash);
			files[s.first] = {{"size", s.second.size}, {"hash", hex}};
		}
		nlohmann::json line = {{"freeze", n}, {"device", opt.device}, {"files", files}};
		if (!err.empty())
			line["error"] = err;
		// Written while still frozen.
		std::string text = line.dump() + "\n";
		// The record must lie outside the mounted tree: a write to the frozen file system would
		// wait for the thaw that this pass holds up.
		fputs(text.c_str(), record);
		fflush(record);
		mnt.fs().release_thaw();
	}

	void loop()
	{
		std::unique_lock<std::mutex> g(m);
		for (;;) {
			cv.wait(g, [&] { return quit || want > done; });
			// Pending freezes come before quit: with want 3, done 1 and quit set, passes 2 and 3
			// still run before the thread returns.
			if (want > done) {
				unsigned long long n = ++done;
				// m is free during the pass, so on_frozen never makes the freezing thread wait for
				// a tree walk.
				g.unlock();
				pass(n);
				g.lock();
				continue;
			}
			return;
		}
	}

	void stop_record()
	{
		if (th.joinable()) {
			{
				std::lock_guard<std::mutex> g(m);
				quit = true;
			}
			cv.notify_all();
			// Joined before the fclose below, since pass() writes to record. A second call finds
			// neither thread nor file and does nothing.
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
	if (!o.record.empty()) {
		std::string e;
		int fd = create_anew(o.record, &e);
		if (fd < 0 || !(p.record = fdopen(fd, "w"))) {
			if (fd >= 0)
				close(fd);
			*err = "--ext4-record " + (fd < 0 ? e : o.record + ": " + strerror(errno));
			return -1;
		}
		// The worker exists before the attach, so even the first freeze finds someone to release
		// its hold.
		p.th = std::thread([&p] { p.loop(); });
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
	// Text in e after a successful detach is a remark, not a failure: it goes to the log and the
	// result stays 0.
	if (!e.empty() && p.opt.log)
		p.opt.log("vlkd: " + e);
	return 0;
}

} // namespace vlkd
