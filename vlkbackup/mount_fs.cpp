// The image directory on libfuse3's high-level interface: paths are few and
// fixed, so a table of them is the whole file system.

#define FUSE_USE_VERSION 35
#include <fuse.h>

#include "vlkbackup/mount_fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

namespace vlkbackup {

namespace {

// serve_images fills this before FUSE starts, and the handlers then only look things up in it from
// several threads, without a lock. The maps refer to images by index into `files`, so that vector
// must not be reordered or shrunk once they are built.
struct tree {
	std::vector<image_file> files;
	std::map<std::string, std::vector<size_t>> dirs;	// device -> files, newest last
	std::map<std::string, size_t> by_path;			// "/sda1/NAME" -> file
	std::map<std::string, std::string> latest;		// device -> name of its newest
	uid_t uid = 0;
	gid_t gid = 0;
	std::function<void(const std::string &)> log;
};

tree *tree_of()
{
	return (tree *)fuse_get_context()->private_data;
}

// "/sda1/latest" -> ("sda1", "latest"); "/sda1" -> ("sda1", "").
bool split(const char *path, std::string &dir, std::string &leaf)
{
	// Only two levels exist: "/sda1/a/b" leaves "a/b" in `leaf` and is refused. "/" passes with
	// both parts empty, so getattr and readdir handle the root first.
	if (path[0] != '/')
		return false;
	std::string p(path + 1);
	size_t slash = p.find('/');
	dir = p.substr(0, slash);
	leaf = slash == std::string::npos ? "" : p.substr(slash + 1);
	return leaf.find('/') == std::string::npos;
}

void fill_common(struct stat *st, const tree &t)
{
	st->st_uid = t.uid;
	st->st_gid = t.gid;
	st->st_nlink = 1;
}

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
	tree &t = *tree_of();
	memset(st, 0, sizeof(*st));
	fill_common(st, t);
	if (!strcmp(path, "/")) {
		st->st_mode = S_IFDIR | 0500;
		// Two links for the directory itself plus one for each subdirectory: three devices give 5.
		st->st_nlink = 2 + t.dirs.size();
		return 0;
	}
	std::string dir, leaf;
	if (!split(path, dir, leaf) || !t.dirs.count(dir))
		return -ENOENT;
	if (leaf.empty()) {
		st->st_mode = S_IFDIR | 0500;
		st->st_nlink = 2;
		return 0;
	}
	if (leaf == "latest") {
		st->st_mode = S_IFLNK | 0777;
		// A symlink's size is the length of its target. The [] inserts nothing here, since `dirs`
		// and `latest` are filled together and `dir` was found in `dirs`.
		st->st_size = (off_t)t.latest[dir].size();
		return 0;
	}
	auto it = t.by_path.find(path);
	if (it == t.by_path.end())
		return -ENOENT;
	const image_file &f = t.files[it->second];
	st->st_mode = S_IFREG | 0400;
	st->st_size = (off_t)f.size;
	// Counted in 512-byte units, rounded up: 1000 bytes give 1511 / 512 = 2.
	st->st_blocks = (blkcnt_t)((f.size + 511) / 512);
	st->st_mtime = st->st_ctime = st->st_atime = (time_t)f.mtime;
	return 0;
}

int op_readlink(const char *path, char *buf, size_t size)
{
	tree &t = *tree_of();
	std::string dir, leaf;
	if (!split(path, dir, leaf) || leaf != "latest" || !t.latest.count(dir))
		return -ENOENT;
	if (size == 0)
		return -EINVAL;
	// The target is a bare file name, so it resolves within the same device directory wherever the
	// tree is mounted.
	snprintf(buf, size, "%s", t.latest[dir].c_str());
	return 0;
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
	       enum fuse_readdir_flags)
{
	tree &t = *tree_of();
	// Offset 0 in each fill call tells libfuse that the whole listing comes in one pass, which is
	// why the handler's own offset goes unused.
	fill(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
	fill(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
	if (!strcmp(path, "/")) {
		for (auto &[d, _] : t.dirs)
			fill(buf, d.c_str(), nullptr, 0, (enum fuse_fill_dir_flags)0);
		return 0;
	}
	std::string dir, leaf;
	if (!split(path, dir, leaf) || !leaf.empty() || !t.dirs.count(dir))
		return -ENOENT;
	for (size_t i : t.dirs[dir])
		fill(buf, t.files[i].name.c_str(), nullptr, 0, (enum fuse_fill_dir_flags)0);
	fill(buf, "latest", nullptr, 0, (enum fuse_fill_dir_flags)0);
	return 0;
}

int op_open(const char *path, struct fuse_file_info *fi)
{
	tree &t = *tree_of();
	auto it = t.by_path.find(path);
	if (it == t.by_path.end())
		return -ENOENT;
	if ((fi->flags & O_ACCMODE) != O_RDONLY)
		return -EROFS;
	// Keeps the index of the image in the handle, so op_read needs no path lookup.
	fi->fh = it->second;
	fi->keep_cache = 1;	// a backup point never changes
	return 0;
}

int op_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	tree &t = *tree_of();
	if (fi->fh >= t.files.size())
		return -EBADF;
	const image_file &f = t.files[fi->fh];
	if (off < 0)
		return -EINVAL;
	// A read at or past the end returns 0, which means end of file. It also keeps the subtraction
	// below from wrapping: with size 1000, offset 900 and 4096 bytes asked, 100 are read.
	if ((uint64_t)off >= f.size)
		return 0;
	size = (size_t)std::min<uint64_t>(size, f.size - (uint64_t)off);
	size_t got = 0;
	int r = f.read(buf, size, (uint64_t)off, got);
	if (r < 0)
		return r;
	return (int)got;
}

void *op_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
	cfg->kernel_cache = 1;
	cfg->use_ino = 0;
	// libfuse replaces private_data with what init returns, so the tree must be handed back or
	// tree_of() would lose it.
	return fuse_get_context()->private_data;
}

struct fuse_operations make_ops()
{
	struct fuse_operations ops;
	// Operations left null are ones libfuse treats as not implemented, so the table must start
	// zeroed.
	memset(&ops, 0, sizeof(ops));
	ops.getattr = op_getattr;
	ops.readlink = op_readlink;
	ops.readdir = op_readdir;
	ops.open = op_open;
	ops.read = op_read;
	ops.init = op_init;
	return ops;
}

// A directory that cannot be opened counts as not empty, so the mount is refused.
bool dir_empty(const std::string &path)
{
	DIR *d = opendir(path.c_str());
	if (!d)
		return false;
	bool empty = true;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			empty = false;
	closedir(d);
	return empty;
}

} // namespace

// Names are in UTC, whatever the local time zone: moment 0 gives "1970-01-01T00:00:00Z.img".
std::string image_name(int64_t moment)
{
	time_t t = (time_t)moment;
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[64];
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
	return std::string(buf) + ".img";
}

int serve_images(const std::string &mountpoint, std::vector<image_file> files, const mount_options &o,
		 std::string &err)
{
	struct stat st;
	if (stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		err = mountpoint + " is not a directory";
		return -1;
	}
	if (!dir_empty(mountpoint)) {
		err = mountpoint + " is not empty";
		return -1;
	}
	auto t = std::make_unique<tree>();
	t->files = std::move(files);
	t->uid = getuid();
	t->gid = getgid();
	t->log = o.log;
	std::vector<size_t> order(t->files.size());
	for (size_t i = 0; i < order.size(); i++)
		order[i] = i;
	// Sorts indexes, oldest first, and leaves `files` in place. Points with equal times keep the
	// order the caller gave them.
	std::stable_sort(order.begin(), order.end(),
			 [&](size_t a, size_t b) { return t->files[a].mtime < t->files[b].mtime; });
	for (size_t i : order) {
		image_file &f = t->files[i];
		// The device name becomes a single path component, so one such as "a/b" or ".." fails the
		// whole mount.
		if (f.dir.empty() || f.dir.find('/') != std::string::npos || f.dir == "." || f.dir == "..") {
			err = "a device cannot be named \"" + f.dir + "\" in a directory";
			return -1;
		}
		std::string path = "/" + f.dir + "/" + f.name;
		// Two points in the same second keep both, the later one marked.
		for (int k = 2; t->by_path.count(path) || f.name == "latest"; k++) {
			// The mark goes before the extension: "X.img" becomes "X-2.img". The loop repeats
			// until the path is free, and a file called "latest" is renamed so that it cannot hide
			// the symlink.
			f.name = f.name.substr(0, f.name.rfind(".img")) + "-" + std::to_string(k) + ".img";
			path = "/" + f.dir + "/" + f.name;
		}
		t->by_path[path] = i;
		t->dirs[f.dir].push_back(i);
		// Overwritten on each pass; as the order is ascending, the newest name remains.
		t->latest[f.dir] = f.name;
	}

	struct fuse_operations ops = make_ops();
	struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
	fuse_opt_add_arg(&args, "vlkbackup");
	fuse_opt_add_arg(&args, "-o");
	fuse_opt_add_arg(&args, "ro,default_permissions,fsname=vlkbackup,subtype=vlkbackup");
	// FUSE gets only a borrowed pointer to the tree; `t` keeps ownership and must outlive
	// fuse_destroy.
	struct fuse *f = fuse_new(&args, &ops, sizeof(ops), t.get());
	fuse_opt_free_args(&args);
	if (!f) {
		err = "cannot start the FUSE file system";
		return -1;
	}
	if (fuse_mount(f, mountpoint.c_str()) != 0) {
		fuse_destroy(f);
		err = "cannot mount " + mountpoint + " (is FUSE there, and fusermount3?)";
		return -1;
	}
	struct fuse_session *se = fuse_get_session(f);
	// Remembers whether the handlers were really installed, so that only then are they removed.
	// With them, an interrupt or terminate signal ends the loop and the unmount below still runs.
	bool signals = o.handle_signals && fuse_set_signal_handlers(se) == 0;
	// The directory is mounted but the loop is not yet running, so a callback that waits on access
	// to it would block.
	if (o.ready)
		o.ready();
	struct fuse_loop_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.clone_fd = 1;
	cfg.max_idle_threads = 8;
	// Serves until unmount or a signal. Its worker threads call the handlers at the same time, so
	// each image's `read` must bear concurrent calls.
	int r = fuse_loop_mt(f, &cfg);
	if (signals)
		fuse_remove_signal_handlers(se);
	fuse_unmount(f);
	fuse_destroy(f);
	if (o.log)
		o.log("unmounted " + mountpoint);
	// Only a negative result is an error, as a negated errno; a positive one, the signal that
	// ended the loop, counts as a normal end.
	if (r < 0) {
		err = "serving " + mountpoint + " failed: " + strerror(-r);
		return -1;
	}
	return 0;
}

} // namespace vlkbackup
