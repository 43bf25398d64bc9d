// Host threads and their waiting, as the model's own bookkeeping uses them
// (never as the modelled kernel's locks, which are built in kernel/sync on
// atomics and task sleeps). Deadlines are host monotonic nanoseconds
// (host::monotonic_ns()).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

#include "kernel/host/host.h"

namespace ksim::host {

using mutex = std::mutex;
template <class M> using lock_guard = std::lock_guard<M>;
template <class M> using unique_lock = std::unique_lock<M>;

class cond {
public:
	void wait(unique_lock<mutex> &lk) { cv_.wait(lk); }
	template <class P> void wait(unique_lock<mutex> &lk, P pred) { cv_.wait(lk, pred); }
	// false once the deadline has passed.
	bool wait_until(unique_lock<mutex> &lk, long long deadline_ns)
	{
		long long left = deadline_ns - monotonic_ns();
		if (left <= 0)
			return false;
		cv_.wait_for(lk, std::chrono::nanoseconds(left));
		return monotonic_ns() < deadline_ns;
	}
	// The predicate's last value.
	template <class P> bool wait_until(unique_lock<mutex> &lk, long long deadline_ns, P pred)
	{
		while (!pred())
			if (!wait_until(lk, deadline_ns))
				return pred();
		return true;
	}
	template <class P> bool wait_for_ns(unique_lock<mutex> &lk, long long ns, P pred)
	{
		return wait_until(lk, monotonic_ns() + ns, pred);
	}
	void wait_for_ns(unique_lock<mutex> &lk, long long ns)
	{
		cv_.wait_for(lk, std::chrono::nanoseconds(ns > 0 ? ns : 0));
	}
	void notify_one() { cv_.notify_one(); }
	void notify_all() { cv_.notify_all(); }

private:
	std::condition_variable cv_;
};

// A joinable host thread running fn; like std::thread, it must be joined
// or detached before it is destroyed.
class thread {
public:
	thread() = default;
	explicit thread(std::function<void()> fn)
	{
		auto *f = new std::function<void()>(std::move(fn));
		if (ops->thread_create(run, f, &handle_)) {
			delete f;
			throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
		}
		joinable_ = true;
	}
	thread(thread &&o) noexcept : handle_(o.handle_), joinable_(o.joinable_) { o.joinable_ = false; }
	thread &operator=(thread &&o) noexcept
	{
		if (joinable_)
			std::terminate();
		handle_ = o.handle_;
		joinable_ = o.joinable_;
		o.joinable_ = false;
		return *this;
	}
	~thread()
	{
		if (joinable_)
			std::terminate();
	}
	bool joinable() const { return joinable_; }
	void join()
	{
		ops->thread_join(handle_);
		joinable_ = false;
	}
	void detach()
	{
		ops->thread_detach(handle_);
		joinable_ = false;
	}

private:
	static void run(void *p)
	{
		auto *f = static_cast<std::function<void()> *>(p);
		(*f)();
		delete f;
	}
	unsigned long handle_ = 0;
	bool joinable_ = false;
};

} // namespace ksim::host
