// The lifecycle node.

#include "vlkd/lifecycle.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "bridge/bridge.h"

namespace vlkd {

// The line and its newline go in under one lock, so text() cannot return half a record.
void lifecycle::add(const std::string &line)
{
	std::lock_guard<std::mutex> g(m_);
	text_ += line + "\n";
}

std::string lifecycle::text() const
{
	std::lock_guard<std::mutex> g(m_);
	return text_;
}

namespace {

// A read at offset 0 takes the text as it is now, later offsets go on in
// the one taken, so a reader sees whole lines.
class lifecycle_node : public vlkbridge::node_ops {
public:
	explicit lifecycle_node(std::shared_ptr<lifecycle> l) : l_(std::move(l)) {}

	int open(const vlkbridge::caller &c, int flags, uint64_t *handle) override
	{
		// Checked here as well as through the node's mode 0400.
		if (c.uid != 0)
			return -EACCES;
		if ((flags & O_ACCMODE) != O_RDONLY)
			return -EACCES;
		std::lock_guard<std::mutex> g(m_);
		*handle = ++next_;
		// Starts empty: a handle first read at a later offset gets end of file.
		texts_[*handle];
		return 0;
	}
	void release(const vlkbridge::caller &, uint64_t handle) override
	{
		std::lock_guard<std::mutex> g(m_);
		texts_.erase(handle);
	}
	long read(const vlkbridge::caller &, uint64_t handle, void *buf, size_t count, long long pos) override
	{
		if (pos < 0)
			return -EINVAL;
		// Copied before m_ is taken, so the two locks are never held together. Lines added later,
		// such as "stopping STAMP", show only when the handle is read from offset 0 again.
		std::string now = pos == 0 ? l_->text() : std::string();
		std::lock_guard<std::mutex> g(m_);
		std::string &t = texts_[handle];
		if (pos == 0)
			t = std::move(now);
		// Also keeps the subtraction below from wrapping when pos is past the end.
		if ((unsigned long long)pos >= t.size())
			return 0;
		size_t n = std::min(count, t.size() - (size_t)pos);
		memcpy(buf, t.data() + pos, n);
		return (long)n;
	}

private:
	std::shared_ptr<lifecycle> l_;
	std::mutex m_;
	uint64_t next_ = 0;
	std::map<uint64_t, std::string> texts_;
};

} // namespace

// The node shares ownership of l, so the caller can go on adding lines while it is served.
int add_lifecycle_node(vlkbridge::server &br, std::shared_ptr<lifecycle> l)
{
	if (!l)
		return -EINVAL;
	vlkbridge::node_spec s;
	s.name = "lifecycle";
	s.mode = 0400;
	s.ops = std::make_shared<lifecycle_node>(std::move(l));
	return br.add_node(s);
}

} // namespace vlkd
