#pragma once
// The test's side of a host child (ctl_child): a real host process making
// the calls it is asked for with its own memory and descriptors, and the
// interface the control node tests run their sequences through.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/bridge_ctl/ctl_child.h"
#include "tests/support/spawned_child.h"

namespace {

// Where a caller makes its calls: the memory and descriptors of one process.
class executor {
public:
	virtual ~executor() = default;
	virtual ctl_regions where() = 0;
	virtual void poke(unsigned long at, const std::string &bytes) = 0;
	virtual std::string peek(unsigned long at, size_t n) = 0;
	virtual void name(const std::string &comm) = 0;
	virtual void call(unsigned int cmd, unsigned long arg, long long *r, int *err) = 0;
	virtual void worker_start(unsigned int cmd, unsigned long arg, const std::string &comm) = 0;
	virtual void worker_join(long long *r, int *err) = 0;
	virtual int cow_fd() = 0;
};

// A host process, its control node descriptor and a cow file of its own.
class host_executor : public executor {
public:
	host_executor(const std::string &node, const std::string &cow) : child_({CTL_CHILD_PATH})
	{
		std::string r = ask(CTL_HELLO, 0, 0, 0);
		EXPECT_EQ(r.size(), sizeof(mem_));
		memcpy(&mem_, r.data(), std::min(r.size(), sizeof(mem_)));
		long long res;
		int err;
		ask(CTL_OPEN, 0, O_RDWR, 0, node, &res, &err);
		EXPECT_GE(res, 0) << "open " << node << ": " << strerror(err);
		ctl_ = (int)res;
		ask(CTL_OPEN, 0, O_RDWR | O_CREAT | O_TRUNC, 0, cow, &res, &err);
		EXPECT_GE(res, 0) << "open " << cow << ": " << strerror(err);
		cow_ = (int)res;
	}
	~host_executor() override { end(); }

	// Ends the child by its pid and collects it.
	void end() { child_.end(); }

	ctl_regions where() override { return mem_; }
	void poke(unsigned long at, const std::string &bytes) override { ask(CTL_POKE, 0, at, 0, bytes); }
	std::string peek(unsigned long at, size_t n) override { return ask(CTL_PEEK, 0, at, n); }
	void name(const std::string &comm) override { ask(CTL_NAME, 0, 0, 0, comm); }
	void call(unsigned int cmd, unsigned long arg, long long *r, int *err) override
	{
		ask(CTL_IOCTL, cmd, (unsigned long long)ctl_, arg, std::string(), r, err);
	}
	void worker_start(unsigned int cmd, unsigned long arg, const std::string &comm) override
	{
		long long tid = 0;
		ask(CTL_WORKER_START, cmd, (unsigned long long)ctl_, arg, comm, &tid);
		worker_tid_ = (pid_t)tid;
	}
	pid_t worker_tid() const { return worker_tid_; }
	void worker_join(long long *r, int *err) override { ask(CTL_WORKER_JOIN, 0, 0, 0, std::string(), r, err); }
	int cow_fd() override { return cow_; }

	// One request; the reply's data. A child that is gone fails the test.
	std::string ask(unsigned int op, unsigned int cmd, unsigned long long a, unsigned long long b,
			const std::string &data = std::string(), long long *r = nullptr, int *err = nullptr)
	{
		send(op, cmd, a, b, data);
		return receive(r, err);
	}
	void send(unsigned int op, unsigned int cmd, unsigned long long a, unsigned long long b,
		  const std::string &data = std::string())
	{
		ctl_msg m{op, cmd, a, b, (unsigned int)data.size(), 0};
		EXPECT_EQ(write(child_.to(), &m, sizeof(m)), (ssize_t)sizeof(m));
		if (!data.empty()) {
			EXPECT_EQ(write(child_.to(), data.data(), data.size()), (ssize_t)data.size());
		}
	}
	std::string receive(long long *r = nullptr, int *err = nullptr)
	{
		ctl_reply rp{};
		if (!read_all(&rp, sizeof(rp))) {
			ADD_FAILURE() << "the host child went away";
			return {};
		}
		std::string data(rp.len, '\0');
		if (rp.len && !read_all(&data[0], rp.len))
			ADD_FAILURE() << "the host child went away";
		if (r)
			*r = rp.r;
		if (err)
			*err = rp.err;
		return data;
	}
	// Waits up to ms for the child to end (by its pid) and collects it;
	// false when it is still there.
	bool reaped_within(int ms) { return child_.reaped_within(ms); }
	// Whether a reply is there within ms.
	bool reply_ready(int ms)
	{
		struct pollfd p = {child_.from(), POLLIN, 0};
		return ::poll(&p, 1, ms) == 1;
	}
	pid_t pid() const { return child_.pid(); }
	int ctl() const { return ctl_; } // its descriptor of the control node

private:
	bool read_all(void *p, size_t n)
	{
		char *c = (char *)p;
		while (n) {
			ssize_t k = read(child_.from(), c, n);
			if (k <= 0) {
				if (k < 0 && errno == EINTR)
					continue;
				return false;
			}
			c += k;
			n -= (size_t)k;
		}
		return true;
	}

	vlktest::spawned_child child_;
	ctl_regions mem_{};
	int ctl_ = -1, cow_ = -1;
	pid_t worker_tid_ = 0;
};

} // namespace
