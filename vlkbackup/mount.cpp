// Backup points served from the repository. A snapshot's chunk table loads
// on its first read, so a repository of many points mounts at once.

#include "vlkbackup/mount.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "vlkbackup/mount_fs.h"
#include "vlkbackup/repo/lock.h"
#include "vlkbackup/repo/repository.h"

namespace vlkbackup {

namespace {

using namespace vlkbackup::repo;

// One backup point: its record's table, loaded once.
struct point {
	repository &repo;
	chunk_reader &reader;
	snapshot head;
	// Reads arrive from several FUSE threads, so two may hit a point for the first time together.
	// One runs the load while the other waits, then both see the same `loaded` and `full`.
	std::once_flag once;
	status loaded;
	snapshot full;
	std::function<void(const std::string &)> log;

	point(repository &r, chunk_reader &rd, snapshot h, std::function<void(const std::string &)> l)
		: repo(r), reader(rd), head(std::move(h)), log(std::move(l))
	{
	}

	// Returns 0 with `got` set by the reader, or -EIO after logging why. A load that reports
	// failure is remembered too, so later reads of that point fail without loading again.
	int read(char *buf, size_t len, uint64_t off, size_t &got)
	{
		std::call_once(once, [&] { loaded = repo.load_snapshot(head.id, full); });
		if (!loaded) {
			say("cannot read snapshot " + head.short_id() + ": " + loaded.message);
			return -EIO;
		}
		status s = reader.read(full, off, len, buf, got);
		if (!s) {
			say("snapshot " + head.short_id() + " of " + head.device + " at byte " + std::to_string(off) +
			    ": " + s.message);
			return -EIO;
		}
		return 0;
	}

	void say(const std::string &line)
	{
		if (log)
			log(line);
	}
};

// Gives the exit code for a failed open, lock or listing: 10 when the repository is absent or
// unreachable, 11 when it is locked, 1 otherwise.
int code_of(const status &s)
{
	switch (s.what) {
	case fail::not_found:
	case fail::unreachable:
		return 10;
	case fail::locked:
		return 11;
	default:
		return 1;
	}
}

} // namespace

int mount_repository(const std::string &spec, const std::string &dir, const repo_mount_options &o,
		     std::string &err, int &code)
{
	// Preset for the exits below that set only `err`: no matching points, or a failure in
	// serve_images.
	code = 1;
	status s;
	std::unique_ptr<repository> repo = repository::open(spec, s);
	if (!repo) {
		err = s.message;
		code = code_of(s);
		return -1;
	}
	// Declared after `repo`, so it is destroyed before the repository whose store it was taken on.
	// It lives until this function returns.
	std::unique_ptr<lock> held;
	lock_options lo;
	lo.mode = lock_mode::shared;
	lo.command = "mount";
	s = take_lock(repo->store(), lo, held);
	if (!s) {
		err = s.message;
		code = code_of(s);
		return -1;
	}
	std::vector<snapshot> snaps;
	s = repo->list_snapshots(snaps);
	if (!s) {
		err = s.message;
		code = code_of(s);
		return -1;
	}
	// One reader serves all points, so its cache limit covers the whole mount and not each image.
	chunk_reader reader(*repo, o.cache_bytes);
	// Owns the points for as long as serve_images runs. Each sits on the heap because the read
	// callbacks keep its raw address, which must survive growth of the vector.
	std::vector<std::unique_ptr<point>> points;
	std::vector<image_file> files;
	for (snapshot &h : snaps) {
		if (!o.device.empty() && h.device != o.device)
			continue;
		auto p = std::make_unique<point>(*repo, reader, h, o.log);
		image_file f;
		f.dir = h.device;
		f.name = image_name(h.moment);
		f.size = h.size;
		f.mtime = h.moment;
		point *pp = p.get();
		f.read = [pp](char *buf, size_t len, uint64_t off, size_t &got) { return pp->read(buf, len, off, got); };
		files.push_back(std::move(f));
		points.push_back(std::move(p));
	}
	if (files.empty()) {
		err = o.device.empty() ? "the repository holds no backup yet" : "the repository holds no backup of " + o.device;
		return -1;
	}
	mount_options mo;
	mo.log = o.log;
	mo.ready = o.ready;
	mo.handle_signals = o.handle_signals;
	// Blocks until the directory is unmounted or serving fails.
	if (serve_images(dir, std::move(files), mo, err) != 0)
		return -1;
	// Looked at only after serving has ended; a lost lock is logged and the result stays 0.
	if (held && held->lost() && o.log)
		o.log("the repository's lock was taken away while it was mounted");
	code = 0;
	return 0;
}

} // namespace vlkbackup
