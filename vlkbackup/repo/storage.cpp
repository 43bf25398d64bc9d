// The local directory backend and the factory of backends.
//
// Every object is written to a temporary of tmp/ (O_CREAT|O_EXCL|O_NOFOLLOW,
// 0600), synced, renamed into place and its directory synced; every path is
// walked from the repository's directory one component at a time with
// O_NOFOLLOW, so a link planted anywhere inside is never followed.
#include "vlkbackup/repo/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vlkbackup/repo/crash.h"
#include "vlkbackup/repo/format.h"
#ifdef VLK_REPO_S3
#include "vlkbackup/repo/s3.h"
#endif

namespace vlkbackup::repo {

namespace {

// Accepts only the characters object names may hold. Dots are refused, so "." and ".." cannot
// climb out of the repository. An empty name, a slash at either end and a doubled slash fail as
// well, which means walk() never meets an empty component: "data/ab" passes, "data//ab" and "../x"
// do not.
bool name_ok(const std::string &name)
{
	if (name.empty() || name.front() == '/' || name.back() == '/')
		return false;
	// Starts as a slash so that a leading slash would count as a doubled one.
	char prev = '/';
	for (char c : name) {
		bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/';
		if (!ok || (c == '/' && prev == '/'))
			return false;
		prev = c;
	}
	return true;
}

// Sorts an errno into the kinds callers act on; whatever is not a missing entry or a refused
// permission becomes io. Pass errno saved before any cleanup, since close() or unlinkat() may
// overwrite it.
status from_errno(int e, const std::string &what)
{
	fail f = fail::io;
	if (e == ENOENT)
		f = fail::not_found;
	else if (e == EACCES || e == EPERM)
		f = fail::denied;
	return err(f, what, ": ", strerror(e));
}

// Closes its descriptor on every way out of a scope. Copying is deleted because two owners would
// close the same number twice.
struct fd_closer {
	int fd = -1;
	explicit fd_closer(int f) : fd(f) {}
	~fd_closer()
	{
		if (fd >= 0)
			close(fd);
	}
	fd_closer(const fd_closer &) = delete;
	fd_closer &operator=(const fd_closer &) = delete;
};

// Keeps one descriptor, root_, opened on first need and held until destruction. Objects are
// reached relative to it through object_dir() and walk(); path_ serves to make and open the
// repository directory and to word messages.
class local_storage final : public storage {
public:
	explicit local_storage(std::string path) : path_(std::move(path)) {}
	~local_storage() override
	{
		if (root_ >= 0)
			close(root_);
	}

	std::string where() const override { return path_; }

	status create() override
	{
		// An existing directory is accepted, so create() can be run again. Only the last component
		// is made: a missing parent comes back as not_found.
		if (mkdir(path_.c_str(), 0700) && errno != EEXIST)
			return from_errno(errno, "cannot make " + path_);
		status s = root();
		if (!s)
			return s;
		for (const char *d : {"tmp", "data", "index", "snapshots", "locks"})
			if (mkdirat(root_, d, 0700) && errno != EEXIST)
				return from_errno(errno, "cannot make " + path_ + "/" + d);
		return status::ok();
	}

	status put(const std::string &name, const std::string &data) override
	{
		int dir = -1;
		std::string base;
		status s = object_dir(name, true, dir, base);
		if (!s)
			return s;
		// From here dir is closed on each return; object_dir() leaves nothing to close when it
		// fails.
		fd_closer dirc(dir);
		int tmpdir = -1;
		std::string tbase;
		// Process id plus random digits keep concurrent writers apart, and O_EXCL below turns a
		// collision into an error instead of a shared file.
		std::string tname = "tmp/" + std::to_string(getpid()) + "-" + random_hex().substr(0, 24);
		if (!(s = walk(tname, true, tmpdir, tbase)))
			return s;
		fd_closer tmpc(tmpdir);
		int fd = openat(tmpdir, tbase.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd < 0)
			return from_errno(errno, "cannot make " + path_ + "/" + tname);
		bool pack = name.compare(0, 5, "data/") == 0;
		{
			// This scope closes the file before the rename.
			fd_closer fc(fd);
			size_t done = 0;
			while (done < data.size()) {
				ssize_t n = write(fd, data.data() + done, data.size() - done);
				if (n < 0 && errno == EINTR)
					continue;
				// A write that makes no progress is reported as EIO; otherwise the loop could spin
				// forever.
				if (n <= 0) {
					int e = n < 0 ? errno : EIO;
					unlinkat(tmpdir, tbase.c_str(), 0);
					return from_errno(e, "cannot write " + path_ + "/" + tname);
				}
				done += (size_t)n;
			}
			if (pack)
				crash_point("pack-data");
			// Must come before the rename: the other way round, a crash could leave the final name
			// on contents that had not reached the disk.
			if (fsync(fd)) {
				int e = errno;
				unlinkat(tmpdir, tbase.c_str(), 0);
				return from_errno(e, "cannot sync " + path_ + "/" + tname);
			}
			if (pack)
				crash_point("pack-sync");
		}
		// Replaces an object of that name in one step, so readers see the old or the new one.
		// rename works only within one filesystem, hence a tmp/ inside the repository.
		if (renameat(tmpdir, tbase.c_str(), dir, base.c_str())) {
			int e = errno;
			unlinkat(tmpdir, tbase.c_str(), 0);
			return from_errno(e, "cannot rename into " + path_ + "/" + name);
		}
		crash_point("rename");
		// Syncs the directory entry the rename changed. If this fails the object may already be
		// visible although put() reports an error, and there is no temporary left to remove.
		if (fsync(dir))
			return from_errno(errno, "cannot sync the folder of " + path_ + "/" + name);
		return status::ok();
	}

	status get(const std::string &name, std::string &out) override
	{
		int fd = -1;
		status s = open_object(name, fd);
		if (!s)
			return s;
		fd_closer fc(fd);
		struct stat st;
		if (fstat(fd, &st))
			return from_errno(errno, "cannot stat " + path_ + "/" + name);
		return read_at(fd, name, 0, (uint64_t)st.st_size, out);
	}

	status get_range(const std::string &name, uint64_t off, uint64_t len, std::string &out) override
	{
		int fd = -1;
		status s = open_object(name, fd);
		if (!s)
			return s;
		fd_closer fc(fd);
		return read_at(fd, name, off, len, out);
	}

	status stat(const std::string &name, object_info &out) override
	{
		int fd = -1;
		status s = open_object(name, fd);
		if (!s)
			return s;
		fd_closer fc(fd);
		struct stat st;
		if (fstat(fd, &st))
			return from_errno(errno, "cannot stat " + path_ + "/" + name);
		out.name = name;
		out.size = (uint64_t)st.st_size;
		return status::ok();
	}

	status list(const std::string &prefix, std::vector<object_info> &out) override
	{
		out.clear();
		status s = root();
		if (!s)
			return s;
		// Walk the deepest folder the prefix names whole, then filter.
		std::string dir_part;
		// "data/ab" starts in "data" and filters there, "snapshots/" starts in "snapshots", and a
		// prefix without a slash starts at the root.
		size_t slash = prefix.rfind('/');
		if (slash != std::string::npos)
			dir_part = prefix.substr(0, slash);
		int dfd;
		if (dir_part.empty()) {
			// Not a dup: that would share the root's read position.
			dfd = openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		} else {
			if (!name_ok(dir_part))
				return err(fail::io, "bad object prefix \"", prefix, "\"");
			int parent = -1;
			std::string base;
			// A missing folder holds no objects, so the result is an empty list and success.
			if (!(s = walk(dir_part, false, parent, base)))
				return s.what == fail::not_found ? status::ok() : s;
			dfd = openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			int e = errno;
			close(parent);
			// With O_NOFOLLOW and O_DIRECTORY, a link or plain file here shows up as ELOOP or
			// ENOTDIR; both count as an empty listing.
			if (dfd < 0)
				return e == ENOENT || e == ENOTDIR || e == ELOOP ? status::ok()
										  : from_errno(e, "cannot list " + path_ + "/" + dir_part);
		}
		if (dfd < 0)
			return from_errno(errno, "cannot list " + path_);
		return scan(dfd, dir_part.empty() ? "" : dir_part + "/", prefix, out);
	}

	status remove(const std::string &name) override
	{
		int dir = -1;
		std::string base;
		status s = object_dir(name, false, dir, base);
		if (!s)
			return s.what == fail::not_found ? status::ok() : s;
		fd_closer dc(dir);
		// Unlinks the entry itself, so a link is removed and its target stays.
		if (unlinkat(dir, base.c_str(), 0) && errno != ENOENT)
			return from_errno(errno, "cannot remove " + path_ + "/" + name);
		return status::ok();
	}

private:
	// Opens the repository directory once; later calls return at once. The lock keeps two threads
	// from both opening it. root_ does not change again before destruction, so walk() may read it
	// unlocked, provided root() succeeded first.
	status root()
	{
		std::lock_guard<std::mutex> g(mu_);
		if (root_ >= 0)
			return status::ok();
		// No O_NOFOLLOW here: the repository's own path may be a link, while links below it are
		// refused.
		int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) {
			int e = errno;
			if (e == ENOENT)
				return err(fail::unreachable, "no repository at ", path_, ": ", strerror(e));
			return from_errno(e, "cannot open " + path_);
		}
		root_ = fd;
		return status::ok();
	}

	// walk() for an object's name, once the name is checked and the
	// repository open.
	status object_dir(const std::string &name, bool make, int &dir, std::string &base)
	{
		if (!name_ok(name))
			return err(fail::io, "bad object name \"", name, "\"");
		status s = root();
		if (!s)
			return s;
		return walk(name, make, dir, base);
	}

	// The folder holding name (made when make), as a descriptor the caller
	// closes, and name's last component.
	status walk(const std::string &name, bool make, int &dir, std::string &base)
	{
		// A duplicate lets the loop close cur at each step, and the caller close the result,
		// without touching root_. For "data/ab/x" cur moves from the root to data to ab, and base
		// becomes "x"; for "config" the duplicate itself is returned.
		int cur = dup(root_);
		if (cur < 0)
			return from_errno(errno, "cannot open " + path_);
		size_t at = 0;
		for (;;) {
			size_t slash = name.find('/', at);
			if (slash == std::string::npos)
				break;
			std::string comp = name.substr(at, slash - at);
			int next = openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (next < 0 && errno == ENOENT && make) {
				// EEXIST means another writer made the folder first. The reopen below still uses
				// O_NOFOLLOW, so a link that appeared meanwhile is refused.
				if (mkdirat(cur, comp.c_str(), 0700) && errno != EEXIST) {
					int e = errno;
					close(cur);
					return from_errno(e, "cannot make " + path_ + "/" + name.substr(0, slash));
				}
				next = openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			}
			if (next < 0) {
				int e = errno;
				close(cur);
				if (e == ELOOP || e == ENOTDIR)
					return err(fail::io, path_, "/", name.substr(0, slash),
						   " is not a folder (a link or a file): refused");
				return from_errno(e, path_ + "/" + name.substr(0, slash));
			}
			close(cur);
			cur = next;
			at = slash + 1;
		}
		dir = cur;
		base = name.substr(at);
		return status::ok();
	}

	// On success the caller owns fd, which is a regular file; on failure nothing stays open.
	status open_object(const std::string &name, int &fd)
	{
		int dir = -1;
		std::string base;
		status s = object_dir(name, false, dir, base);
		if (!s)
			return s;
		fd = openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		int e = errno;
		close(dir);
		if (fd < 0)
			return e == ELOOP ? err(fail::io, path_, "/", name, " is a link: refused")
					  : from_errno(e, "cannot open " + path_ + "/" + name);
		struct stat st;
		if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
			close(fd);
			fd = -1;
			return err(fail::io, path_, "/", name, " is not a file");
		}
		return status::ok();
	}

	// Reads with pread, leaving the descriptor's position alone. A range past the end is cut, not
	// refused.
	status read_at(int fd, const std::string &name, uint64_t off, uint64_t len, std::string &out)
	{
		struct stat st;
		if (fstat(fd, &st))
			return from_errno(errno, "cannot stat " + path_ + "/" + name);
		uint64_t size = (uint64_t)st.st_size;
		// Comparing off first keeps size - off from wrapping, and off + len is never formed. With
		// size 100, off 90 and len 20, 10 bytes are read; off 100 gives an empty result.
		len = off >= size ? 0 : std::min(len, size - off);
		out.resize(len);
		uint64_t done = 0;
		while (done < len) {
			ssize_t n = pread(fd, out.data() + done, len - done, (off_t)(off + done));
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return from_errno(errno, "cannot read " + path_ + "/" + name);
			// The file became shorter after fstat; the final resize drops the unread tail.
			if (n == 0)
				break;
			done += (uint64_t)n;
		}
		out.resize(done);
		return status::ok();
	}

	// Takes dfd (closes it).
	status scan(int dfd, const std::string &rel, const std::string &prefix, std::vector<object_info> &out)
	{
		// On success the stream owns dfd and closedir() closes it; only on failure is it closed by
		// hand.
		DIR *d = fdopendir(dfd);
		if (!d) {
			int e = errno;
			close(dfd);
			return from_errno(e, "cannot list " + path_ + "/" + rel);
		}
		status s;
		while (struct dirent *de = readdir(d)) {
			std::string n = de->d_name;
			if (n == "." || n == "..")
				continue;
			std::string full = rel + n;
			struct stat st;
			// An entry that cannot be examined, such as one removed since readdir, is skipped.
			// Links are seen as links, so they match neither branch below.
			if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW))
				continue;
			if (S_ISDIR(st.st_mode)) {
				std::string sub = full + "/";
				// Compares only the length both share, so a folder is entered if it lies on the
				// way to the prefix or beneath it. For prefix "data/ab", "data/" agrees over 5
				// characters and is entered, while "index/" is passed over.
				if (sub.compare(0, std::min(sub.size(), prefix.size()), prefix, 0,
						std::min(sub.size(), prefix.size())))
					continue;
				int c = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
				if (c < 0)
					continue;
				// The recursive call takes c. Its failure ends this level too, after closedir(),
				// and out may then hold a partial list.
				if (!(s = scan(c, sub, prefix, out)))
					break;
			} else if (S_ISREG(st.st_mode) && full.compare(0, prefix.size(), prefix) == 0) {
				out.push_back({full, (uint64_t)st.st_size});
			}
		}
		closedir(d);
		return s;
	}

	std::string path_;
	std::mutex mu_;
	int root_ = -1;
};

} // namespace

// Picks the backend by the start of spec. A local directory is not touched here, so a missing one
// shows up at the first operation.
std::unique_ptr<storage> open_storage(const std::string &spec, status &st)
{
	st = status::ok();
	if (spec.compare(0, 3, "s3:") == 0) {
#ifdef VLK_REPO_S3
		return open_s3(spec, st);
#else
		st = err(fail::unreachable, "this vlkbackup was built without S3 support: ", spec.substr(0, 3));
		return nullptr;
#endif
	}
	// The "local:" form also reaches a directory whose name itself begins with "s3:".
	std::string path = spec.compare(0, 6, "local:") == 0 ? spec.substr(6) : spec;
	if (path.empty()) {
		st = err(fail::unreachable, "no repository named");
		return nullptr;
	}
	// Trims trailing slashes but keeps a lone "/", so "repo//" becomes "repo".
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	return std::make_unique<local_storage>(path);
}

} // namespace vlkbackup::repo
