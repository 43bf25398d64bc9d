// File churn, tree checksums and image copies on the host.

#include "bridge/workload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace vlkbridge::workload {

namespace {

constexpr size_t IO = 1 << 20;

// 64-bit words, multiply-mixed: fast enough to sum a file system while it
// is frozen.
struct hasher {
	unsigned long long h = 0x9e3779b97f4a7c15ull;
	// Takes whole words, then the odd bytes one by one. The hash is independent of how the data
	// was cut only if each call but the last gets a multiple of 8 bytes, which a full buffer of IO
	// bytes is.
	void add(const unsigned char *p, size_t n)
	{
		size_t i = 0;
		for (; i + 8 <= n; i += 8) {
			unsigned long long w;
			memcpy(&w, p + i, 8);
			h = (h ^ w) * 0x100000001b3ull;
			// The multiplication carries differences only towards the high bits; this brings them
			// back down, so that the next word meets them everywhere.
			h ^= h >> 29;
		}
		for (; i < n; i++)
			h = (h ^ p[i]) * 0x100000001b3ull;
	}
};

// Reads exactly n bytes at pos or fails. pread may return less than asked, so it goes on from what
// has arrived; the end of the file inside the range is -EIO, not a short success.
int read_full(int fd, unsigned char *buf, size_t n, off_t pos)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = pread(fd, buf + done, n - done, pos + (off_t)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -errno;
		if (r == 0)
			return -EIO;
		done += (size_t)r;
	}
	return 0;
}

// Depth first, with paths in *out relative to root ("a/b.txt"). One directory stays open per level
// of depth. All levels share buf, which works because no file is being read when walk calls
// itself.
bool walk(const std::string &root, const std::string &rel, std::map<std::string, file_sum> *out, std::string *err,
	  std::vector<unsigned char> &buf)
{
	std::string path = rel.empty() ? root : root + "/" + rel;
	DIR *d = opendir(path.c_str());
	// A subdirectory removed since its parent was listed is skipped like a vanished file, but a
	// missing root is an error.
	if (!d && errno == ENOENT && !rel.empty())
		return true;
	if (!d) {
		*err = "cannot list " + path + ": " + strerror(errno);
		return false;
	}
	bool ok = true;
	while (struct dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name == "." || name == ".." || (rel.empty() && name == "lost+found"))
			continue;
		std::string r = rel.empty() ? name : rel + "/" + name;
		std::string p = root + "/" + r;
		struct stat st;
		// A live tree loses files while it is walked: not an error.
		if (lstat(p.c_str(), &st) != 0 && errno == ENOENT)
			continue;
		if (lstat(p.c_str(), &st) != 0) {
			*err = "cannot stat " + p + ": " + strerror(errno);
			ok = false;
			break;
		}
		// st comes from lstat, so a symbolic link is neither followed nor summed; a link to a
		// parent directory cannot make the walk loop.
		if (S_ISDIR(st.st_mode)) {
			if (!(ok = walk(root, r, out, err, buf)))
				break;
			continue;
		}
		if (!S_ISREG(st.st_mode))
			continue;
		// Reading should leave the access times alone, but Linux grants O_NOATIME only to the
		// file's owner or a privileged process; others get EPERM and the plain open below.
		int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
		if (fd < 0)
			fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT)
			continue;
		if (fd < 0) {
			*err = "cannot open " + p + ": " + strerror(errno);
			ok = false;
			break;
		}
		hasher h;
		file_sum s;
		for (;;) {
			ssize_t n = read(fd, buf.data(), buf.size());
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0) {
				*err = "cannot read " + p + ": " + strerror(errno);
				ok = false;
				break;
			}
			if (n == 0)
				break;
			h.add(buf.data(), (size_t)n);
			s.size += (unsigned long long)n;
		}
		// Closed on the error path too; only a file read to its end gets an entry in *out.
		close(fd);
		if (!ok)
			break;
		s.hash = h.h;
		(*out)[r] = s;
	}
	closedir(d);
	return ok;
}

} // namespace

churn::churn(const std::string &dir, int threads, unsigned long long seed, unsigned long long max_bytes)
	: dir_(dir), threads_(threads), seed_(seed), max_bytes_(max_bytes)
{
}

churn::~churn()
{
	stop();
}

// Makes all directories before the first thread starts, so a failing mkdir returns with no thread
// running. Directories left by an earlier run are used again, with the files in them.
int churn::start()
{
	if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
		return -errno;
	for (int t = 0; t < threads_; t++) {
		std::string d = dir_ + "/t" + std::to_string(t);
		if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
			return -errno;
	}
	for (int t = 0; t < threads_; t++)
		th_.emplace_back([this, t] { run(t); });
	return 0;
}

void churn::stop()
{
	// One lock for all churn objects: a second caller waits here until the first has joined, then
	// finds th_ empty. The threads never take it, so the join cannot deadlock.
	static std::mutex stop_lock;
	std::lock_guard<std::mutex> g(stop_lock);
	stop_ = true;
	for (std::thread &t : th_)
		if (t.joinable())
			t.join();
	th_.clear();
}

void churn::run(int t)
{
	// Each thread has its own stream, so the same seed gives a thread the same choices in each
	// run; how the threads interleave still varies.
	std::mt19937_64 rng(seed_ * 1000003 + (unsigned long long)t);
	const int slots = 48;
	// Files of 4 KiB to 256 KiB: the whole churn stays within max_bytes.
	size_t most = (size_t)(max_bytes_ / (unsigned long long)threads_ / slots);
	// With 16 MiB and 4 threads the division gives 16777216 / 4 / 48 = 87381 bytes. The upper
	// limit keeps files small, and the lower one keeps most - 4095 and most / 4096 below from
	// being zero.
	if (most > (256u << 10))
		most = 256u << 10;
	if (most < 4096)
		most = 4096;
	std::vector<unsigned char> buf(most);
	std::string d = dir_ + "/t" + std::to_string(t) + "/";
	auto fail = [&](const std::string &what) {
		// errno is saved before anything here can change it. Only the first failure of all threads
		// sets the text; a zero errno counts as EIO, because err_ == 0 means no error.
		int e = errno;
		if (err_.exchange(e ? e : EIO) == 0)
			err_text_ = what + ": " + strerror(e);
	};
	// An error in one thread ends the others too, each after the operation it is in.
	while (!stop_ && !err_) {
		int k = (int)(rng() % slots);
		std::string f = d + "f" + std::to_string(k);
		unsigned op = (unsigned)(rng() % 10);
		if (op < 6) {
			// create or overwrite, sometimes in place, sometimes anew
			size_t len = 4096 + (size_t)(rng() % (most - 4095));
			for (size_t i = 0; i < len; i += 8) {
				unsigned long long w = rng();
				memcpy(&buf[i], &w, std::min<size_t>(8, len - i));
			}
			// Operations 0 to 2 cut the file and write from its start. 3 to 5 keep the old content
			// and write at a random 4 KiB boundary, which can leave a hole or an old tail.
			int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (op < 3 ? O_TRUNC : 0);
			int fd = open(f.c_str(), flags, 0600);
			if (fd < 0) {
				fail("create " + f);
				break;
			}
			off_t at = op < 3 ? 0 : (off_t)(rng() % (most / 4096)) * 4096;
			int r = write_full(fd, buf.data(), len, at);
			// About one write in four is synced, so that a snapshot meets both data on disk and
			// data still in the page cache.
			if (r == 0 && rng() % 4 == 0)
				r = fsync(fd) == 0 ? 0 : -errno;
			close(fd);
			if (r) {
				// close may have changed errno, and fail() reads it, so the saved result is put
				// back.
				errno = -r;
				fail("write " + f);
				break;
			}
		} else if (op < 8) {
			std::string g = d + "f" + std::to_string((int)(rng() % slots));
			// The target may exist and is then replaced. A slot not yet created or already deleted
			// gives ENOENT, which is a normal outcome here, as in the unlink below.
			if (rename(f.c_str(), g.c_str()) != 0 && errno != ENOENT) {
				fail("rename " + f);
				break;
			}
		} else {
			if (unlink(f.c_str()) != 0 && errno != ENOENT) {
				fail("unlink " + f);
				break;
			}
		}
		ops_++;
	}
}

// *out is emptied first; after a failure it holds the files summed so far, so the result counts
// only when true is returned.
bool tree_sums(const std::string &root, std::map<std::string, file_sum> *out, std::string *err)
{
	std::vector<unsigned char> buf(IO);
	out->clear();
	return walk(root, "", out, err, buf);
}

// Names one path only, by kind: a missing file hides extra ones, and those hide changed ones.
std::string tree_diff::first() const
{
	if (!missing.empty())
		return "missing " + missing[0];
	if (!extra.empty())
		return "not at the snapshot moment: " + extra[0];
	if (!changed.empty())
		return "content differs: " + changed[0];
	return "";
}

// missing is in want only, extra in got only, changed in both with another size or hash. The lists
// come out sorted, as the maps are.
tree_diff compare_sums(const std::map<std::string, file_sum> &want, const std::map<std::string, file_sum> &got)
{
	tree_diff d;
	for (auto &w : want) {
		auto it = got.find(w.first);
		if (it == got.end())
			d.missing.push_back(w.first);
		else if (!(it->second == w.second))
			d.changed.push_back(w.first);
	}
	for (auto &g : got)
		if (!want.count(g.first))
			d.extra.push_back(g.first);
	return d;
}

int copy_image(const std::string &src, const std::string &dst, unsigned long long len, std::string *err)
{
	int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0) {
		*err = "cannot open " + src + ": " + strerror(errno);
		return -errno;
	}
	int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (out < 0) {
		// Saved because close may overwrite errno before the message and the return value use it.
		int e = errno;
		close(in);
		*err = "cannot create " + dst + ": " + strerror(e);
		return -e;
	}
	std::vector<unsigned char> buf(IO);
	int r = 0;
	for (unsigned long long pos = 0; pos < len && !r; pos += IO) {
		// The last piece is cut to fit: a len of 2.5 MiB goes as 1 MiB, 1 MiB and 512 KiB. A src
		// shorter than len ends in -EIO from read_full.
		size_t n = (size_t)std::min<unsigned long long>(IO, len - pos);
		r = read_full(in, buf.data(), n, (off_t)pos);
		if (r) {
			*err = "read of " + src + " at " + std::to_string(pos) + ": " + strerror(-r);
			break;
		}
		r = write_full(out, buf.data(), n, (off_t)pos);
		if (r)
			*err = "write of " + dst + ": " + strerror(-r);
	}
	// Only a synced copy counts as done, so write-back errors show up here as well.
	if (!r && fsync(out) != 0)
		r = -errno;
	close(in);
	close(out);
	return r;
}

long long differing_chunks(const std::string &a, const std::string &b, unsigned long long len,
			   unsigned long long chunk_size, std::string *err)
{
	int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
	int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
	if (fa < 0 || fb < 0) {
		*err = "cannot open " + (fa < 0 ? a : b) + ": " + strerror(errno);
		if (fa >= 0)
			close(fa);
		if (fb >= 0)
			close(fb);
		return -1;
	}
	std::vector<unsigned char> ba(chunk_size), bb(chunk_size);
	long long bad = 0;
	for (unsigned long long pos = 0; pos < len; pos += chunk_size) {
		// The last chunk may be short and still counts as one: 10 bytes in chunks of 4 are
		// compared as 4, 4 and 2.
		size_t n = (size_t)std::min<unsigned long long>(chunk_size, len - pos);
		int r = read_full(fa, ba.data(), n, (off_t)pos);
		if (!r)
			r = read_full(fb, bb.data(), n, (off_t)pos);
		if (r) {
			*err = "read at " + std::to_string(pos) + ": " + strerror(-r);
			bad = -1;
			break;
		}
		if (memcmp(ba.data(), bb.data(), n))
			bad++;
	}
	close(fa);
	close(fb);
	return bad;
}

int copy_chunks(const std::string &src, const std::string &dst, const std::vector<unsigned long long> &chunks,
		unsigned long long chunk_size, std::string *err)
{
	int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
	// No O_CREAT or O_TRUNC: dst must exist, and whatever lies outside the listed chunks keeps its
	// content.
	int out = open(dst.c_str(), O_WRONLY | O_CLOEXEC);
	if (in < 0 || out < 0) {
		*err = "cannot open " + (in < 0 ? src : dst) + ": " + strerror(errno);
		if (in >= 0)
			close(in);
		if (out >= 0)
			close(out);
		return -EIO;
	}
	std::vector<unsigned char> buf(chunk_size);
	int r = 0;
	for (unsigned long long c : chunks) {
		// Chunk numbers count from 0, so chunk 3 of 4096 bytes lies at 12288. Chunks are read
		// whole; one that reaches past the end of src fails with -EIO.
		r = read_full(in, buf.data(), chunk_size, (off_t)(c * chunk_size));
		if (r) {
			*err = "read of chunk " + std::to_string(c) + " of " + src + ": " + strerror(-r);
			break;
		}
		r = write_full(out, buf.data(), chunk_size, (off_t)(c * chunk_size));
		if (r) {
			*err = "write of chunk " + std::to_string(c) + ": " + strerror(-r);
			break;
		}
	}
	if (!r && fsync(out) != 0)
		r = -errno;
	close(in);
	close(out);
	return r;
}

double write_throughput(const std::string &path, unsigned long long bytes)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	std::vector<unsigned char> buf(IO);
	std::mt19937_64 rng(bytes);
	// The data is made before the clock starts, so generating it does not count as writing time.
	for (size_t i = 0; i < buf.size(); i += 8) {
		unsigned long long w = rng();
		memcpy(&buf[i], &w, 8);
	}
	auto t0 = std::chrono::steady_clock::now();
	int r = 0;
	for (unsigned long long pos = 0; pos < bytes && !r; pos += IO) {
		buf[0] ^= 1; // no two blocks alike
		r = write_full(fd, buf.data(), (size_t)std::min<unsigned long long>(IO, bytes - pos), (off_t)pos);
	}
	// Inside the timed part: without it the result would mostly measure copying into the page
	// cache.
	if (!r && fsync(fd) != 0)
		r = -errno;
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	close(fd);
	if (r || s <= 0)
		return -1;
	return (double)bytes / (1024.0 * 1024.0) / s;
}

int write_full(int fd, const void *buf, size_t n, off_t pos, size_t *done)
{
	const char *p = (const char *)buf;
	size_t put = 0;
	int ret = 0;
	while (put < n) {
		// A pipe cannot seek and pwrite would fail on it, hence plain write for a negative pos.
		ssize_t r = pos < 0 ? write(fd, p + put, n - put) : pwrite(fd, p + put, n - put, pos + (off_t)put);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			// A write that takes nothing and reports no error would otherwise repeat forever.
			ret = r < 0 ? -errno : -EIO;
			break;
		}
		put += (size_t)r;
	}
	// Set on failure as well, so a caller can tell how much went out before the error.
	if (done)
		*done = put;
	return ret;
}

} // namespace vlkbridge::workload
