// The agent's system calls inside the model's process.

#include <unistd.h>

#include "agent/agent.h"
#include "agent/sys.h"
#include "kernel/block/bdev.h"
#include "kernel/sched/sched.h"
#include "kernel/user/syscalls.h"

namespace vlkagent {

namespace {

class model_thread : public sys_thread {
public:
	explicit model_thread(ksim::thread t) : t_(std::move(t)) {}
	void join() override { t_.join(); }
	bool joinable() const override { return t_.joinable(); }

private:
	ksim::thread t_;
};

class model : public sys {
public:
	std::string node(const std::string &name) const override { return "/dev/" + name; }
	int open(const char *path, int flags, unsigned int mode) const override { return sys_open(path, flags, mode); }
	int close(int fd) const override { return sys_close(fd); }
	// Cow files are host files in the model too.
	int unlink(const char *path) const override { return ::unlink(path); }
	int ioctl(int fd, unsigned long cmd, void *arg) const override { return sys_ioctl(fd, cmd, arg); }
	// One model, and so one driver, per process.
	std::string instance() const override { return "model-" + std::to_string((long)getpid()); }
	long pread(int fd, void *buf, size_t count, long long pos) const override
	{
		return sys_pread64(fd, buf, count, pos);
	}
	long pwrite(int fd, const void *buf, size_t count, long long pos) const override
	{
		return sys_pwrite64(fd, buf, count, pos);
	}
	int device_size(int fd, unsigned long long *bytes) const override
	{
		return sys_ioctl(fd, BLKGETSIZE64, bytes) ? -1 : 0;
	}
	// The model's threads carry their process's command name.
	std::unique_ptr<sys_thread> start_thread(const std::string &, std::function<void()> fn) const override
	{
		return std::make_unique<model_thread>(ksim::thread_start(ksim::current_process(), std::move(fn)));
	}
};

} // namespace

const sys &model_sys()
{
	static const model m;
	return m;
}

// An agent made without naming its system calls lives in the model.
control::control() : control(model_sys())
{
}

} // namespace vlkagent
