// The FUSE side's node table: the nodes the model side adds and removes,
// and what it asks of them; the default node operations; the text nodes'
// consistent reads.

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "bridge/fuse_dir_state.h"

namespace vlkbridge {

node_ops::~node_ops() = default;
int node_ops::open(const caller &, int, uint64_t *handle)
{
	*handle = 0;
	// A node that keeps no state per open can leave this as it is; its other operations then get
	// handle 0.
	return 0;
}
void node_ops::release(const caller &, uint64_t) {}
// A node that overrides neither read nor write fails both with EINVAL, which the read and write
// handlers pass on to the host.
long node_ops::read(const caller &, uint64_t, void *, size_t, long long) { return -EINVAL; }
long node_ops::write(const caller &, uint64_t, const void *, size_t, long long) { return -EINVAL; }
int node_ops::fsync(const caller &, uint64_t) { return 0; }
long node_ops::ioctl(const caller &, uint64_t, const ioctl_request &, void *) { return -ENOTTY; }
unsigned int node_ops::poll(const caller &, uint64_t, std::shared_ptr<poll_waker>)
{
	// Always ready, so the waker is dropped unused: no later wake is needed.
	return POLLIN | POLLOUT;
}
void node_ops::interrupt(const caller &, uint64_t, bool) {}
void node_ops::call_ended(const caller &, uint64_t) {}

namespace detail {

namespace {

// A name must be a single path component of 1 to 255 bytes, the same limit statfs reports as
// f_namemax.
bool valid_name(const std::string &n)
{
	return !n.empty() && n.size() < 256 && n != "." && n != ".." && n.find('/') == std::string::npos &&
	       n.find('\0') == std::string::npos;
}

} // namespace

int fuse_dir::add(const node_spec &spec)
{
	if (!valid_name(spec.name))
		return -EINVAL;
	std::lock_guard<std::mutex> g(st_->m);
	if (st_->by_name.count(spec.name))
		return -EEXIST;
	auto n = std::make_shared<node>();
	// Numbers only go up, so a name removed and added again gets a new inode, and a host request
	// with the old one misses instead of reaching the new node.
	n->ino = st_->next_ino++;
	n->spec = spec;
	st_->by_name[spec.name] = n;
	st_->by_ino[n->ino] = n;
	st_->cv.notify_all();
	return 0;
}

int fuse_dir::remove(const std::string &name)
{
	std::lock_guard<std::mutex> g(st_->m);
	auto it = st_->by_name.find(name);
	if (it == st_->by_name.end())
		return -ENOENT;
	// Open files keep the node; new lookups and opens miss it.
	st_->by_ino.erase(it->second->ino);
	// Last, because the inode number erased above is read through this iterator.
	st_->by_name.erase(it);
	st_->cv.notify_all();
	return 0;
}

std::vector<std::string> fuse_dir::names() const
{
	std::lock_guard<std::mutex> g(st_->m);
	std::vector<std::string> out;
	for (auto &e : st_->by_name)
		out.push_back(e.first);
	return out;
}

const std::string &fuse_dir::mountpoint() const
{
	return st_->mountpoint;
}

const std::string &fuse_dir::fsname() const
{
	return st_->fsname;
}

// Counts by name: a removed node gives 0 even while its files are still open.
int fuse_dir::open_count(const std::string &name) const
{
	std::lock_guard<std::mutex> g(st_->m);
	auto it = st_->by_name.find(name);
	return it == st_->by_name.end() ? 0 : it->second->opens;
}

bool fuse_dir::wait_closed(const std::string &name, int timeout_ms) const
{
	std::unique_lock<std::mutex> g(st_->m);
	auto it = st_->by_name.find(name);
	if (it == st_->by_name.end())
		return true;
	// Own reference: the node may be removed during the wait, and its count must stay readable. An
	// unknown name counts as closed, so waiting after remove() returns true at once.
	std::shared_ptr<node> n = it->second;
	return st_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return n->opens == 0; });
}

bool fuse_dir::wait_node(const std::string &name, bool present, int timeout_ms) const
{
	std::unique_lock<std::mutex> g(st_->m);
	return st_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
				[&] { return (st_->by_name.count(name) != 0) == present; });
}

stats fuse_dir::counters() const
{
	// Read one after another without the table's lock, so the figures need not belong to the same
	// instant.
	stats s;
	s.reads = st_->reads;
	s.read_bytes = st_->read_bytes;
	s.writes = st_->writes;
	s.write_bytes = st_->write_bytes;
	s.requests = st_->requests;
	s.opens = st_->opens;
	return s;
}

void text_snapshots::open(uint64_t *handle)
{
	std::lock_guard<std::mutex> g(m_);
	*handle = ++next_;
	// Creates the empty, untaken entry; read() answers EBADF for a handle without one.
	texts_[*handle];
}

void text_snapshots::release(uint64_t handle)
{
	std::lock_guard<std::mutex> g(m_);
	texts_.erase(handle);
}

long text_snapshots::read(uint64_t handle, void *buf, size_t count, long long pos,
			  const std::function<std::string()> &text)
{
	if (pos < 0)
		return -EINVAL;
	// A first read past 0 (a reader that knows where it left off) takes
	// its text too.
	bool take = pos == 0;
	{
		std::lock_guard<std::mutex> g(m_);
		auto it = texts_.find(handle);
		if (it == texts_.end())
			return -EBADF;
		take |= !it->second.taken;
	}
	// The text is made outside the lock, so a slow one does not hold up other readers. The handle
	// may be released meanwhile, hence the second lookup below.
	std::string fresh;
	if (take)
		fresh = text();
	std::lock_guard<std::mutex> g(m_);
	auto it = texts_.find(handle);
	if (it == texts_.end())
		return -EBADF;
	std::string &t = it->second.text;
	if (take) {
		t = std::move(fresh);
		it->second.taken = true;
	}
	// Checked before the subtraction, which would otherwise wrap. With a 10-byte text and count
	// 4096, pos 0 returns 10, pos 4 returns 6 and pos 10 returns 0, the end of file.
	if ((unsigned long long)pos >= t.size())
		return 0;
	size_t n = std::min(count, t.size() - (size_t)pos);
	memcpy(buf, t.data() + pos, n);
	return (long)n;
}

} // namespace detail

} // namespace vlkbridge
