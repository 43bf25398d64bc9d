// Lock objects: take (store, list, back off on a conflict), refresh, release;
// staleness; unlock.
#include "vlkbackup/repo/lock.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "vlkbackup/repo/crash.h"
#include "vlkbackup/repo/format.h"
#include "vlkbackup/repo/repository.h"

namespace vlkbackup::repo {

using json = nlohmann::json;

namespace {

int64_t now()
{
	return (int64_t)time(nullptr);
}

std::string encode(const lock_info &l)
{
	json j = {{"host", l.host},
		  {"pid", l.pid},
		  {"time", l.time},
		  {"refresh", l.refresh},
		  {"mode", l.mode == lock_mode::exclusive ? "exclusive" : "shared"},
		  {"device", l.device},
		  {"command", l.command}};
	return j.dump() + "\n";
}

// A missing member, a wrong type or an unknown mode gives false. l may then be half filled, which
// is why list_locks() resets it.
bool decode(const std::string &bytes, lock_info &l)
{
	try {
		json j = json::parse(bytes);
		l.host = j.at("host").get<std::string>();
		l.pid = j.at("pid").get<long>();
		l.time = j.at("time").get<int64_t>();
		l.refresh = j.at("refresh").get<int64_t>();
		std::string m = j.at("mode").get<std::string>();
		if (m != "shared" && m != "exclusive")
			return false;
		l.mode = m == "exclusive" ? lock_mode::exclusive : lock_mode::shared;
		l.device = j.at("device").get<std::string>();
		l.command = j.at("command").get<std::string>();
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

void judge(lock_info &l, std::chrono::seconds stale_after, const std::string &host)
{
	l.stale = false;
	l.stale_why.clear();
	// Signal 0 only tests whether the process exists. Only ESRCH proves it gone: EPERM means it
	// runs under another user. A pid means nothing on another host, so there the age of the
	// refresh decides alone, as it also does for a local process still running.
	if (l.host == host && l.pid > 0 && kill((pid_t)l.pid, 0) && errno == ESRCH) {
		l.stale = true;
		l.stale_why = "process " + std::to_string(l.pid) + " is gone";
	} else if (now() - l.refresh > stale_after.count()) {
		l.stale = true;
		l.stale_why = "not refreshed since " + iso_time(l.refresh);
	}
}

// Two shared locks that name no device never conflict, even though their device strings are equal.
bool conflicts(const lock_info &a, const lock_info &b)
{
	if (a.mode == lock_mode::exclusive || b.mode == lock_mode::exclusive)
		return true;
	return !a.device.empty() && a.device == b.device;
}

} // namespace

std::string lock_info::describe() const
{
	std::string s = (mode == lock_mode::exclusive ? "exclusive" : "shared") + std::string(" lock");
	if (!command.empty())
		s += " of " + command;
	if (!device.empty())
		s += " (" + device + ")";
	s += " by " + host + " pid " + std::to_string(pid) + " since " + iso_time(time);
	if (stale)
		s += ", stale: " + stale_why;
	return s;
}

status list_locks(storage &st, std::vector<lock_info> &out, std::chrono::seconds stale_after,
		  const std::string &host)
{
	out.clear();
	std::string me = host.empty() ? host_name() : host;
	std::vector<object_info> names;
	status s = st.list("locks/", names);
	if (!s)
		return s;
	for (const object_info &o : names) {
		std::string bytes;
		s = st.get(o.name, bytes);
		// An object can vanish between the list and the get; that is no error.
		if (s.what == fail::not_found)
			continue;	// released meanwhile
		if (!s)
			return s;
		lock_info l;
		if (!decode(bytes, l)) {
			// Unreadable: a lock nobody can judge holds everybody back
			// until unlock removes it.
			l = {};
			l.mode = lock_mode::exclusive;
			l.host = "?";
			l.command = "unreadable lock object";
			l.stale = true;
			l.stale_why = "unreadable";
			l.name = o.name;
			out.push_back(l);
			continue;
		}
		l.name = o.name;
		judge(l, stale_after, me);
		out.push_back(l);
	}
	return status::ok();
}

// Storing before listing is what makes this work: of two takers, the one that stores later finds
// the other's object in its list. Listing first could let both see nothing and both go on. The
// name stays the same over all attempts, and a failed attempt removes the object before it waits.
status take_lock(storage &st, const lock_options &opt, std::unique_ptr<lock> &out)
{
	lock_info me;
	me.host = opt.host.empty() ? host_name() : opt.host;
	me.pid = (long)getpid();
	me.mode = opt.mode;
	me.device = opt.device;
	me.command = opt.command;
	me.name = "locks/" + random_hex();
	auto deadline = std::chrono::steady_clock::now() + opt.wait;
	std::mt19937_64 rng(std::random_device{}());
	for (unsigned attempt = 0;; attempt++) {
		me.time = me.refresh = now();
		status s = st.put(me.name, encode(me));
		if (!s)
			return s;
		crash_point("lock");
		std::vector<lock_info> all;
		s = list_locks(st, all, opt.stale_after, me.host);
		if (!s) {
			st.remove(me.name);
			return s;
		}
		const lock_info *held = nullptr;
		// Skips its own object and stale locks, except unreadable ones: those are marked stale so
		// that unlock() removes them, yet still block here. This depends on the exact text
		// "unreadable" set in list_locks().
		for (const lock_info &l : all)
			if (l.name != me.name && !(l.stale && l.stale_why != "unreadable") && conflicts(me, l))
				held = &l;
		if (!held) {
			out.reset(new lock(st, me, opt));
			return status::ok();
		}
		std::string holder = held->describe();
		st.remove(me.name);
		auto left = deadline - std::chrono::steady_clock::now();
		// Tested after an attempt, so a wait of 0 still tries once.
		if (left <= std::chrono::milliseconds(0))
			return err(fail::locked, "the repository ", st.where(), " is locked: ", holder);
		// Backing off at random lets one of two takers that saw each other win.
		auto base = std::chrono::milliseconds(std::min(1000u, 50u << std::min(attempt, 4u)));
		// The base doubles from 50 ms to 800 ms at the fifth attempt and stays there. The pause is
		// half of it plus a random part: 25 to 74 ms at first, 400 to 1199 ms in the end, cut to
		// the time left.
		auto pause = base / 2 + std::chrono::milliseconds(rng() % (uint64_t)base.count());
		std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
	}
}

lock::lock(storage &st, lock_info info, const lock_options &opt) : st_(st), info_(std::move(info)), opt_(opt)
{
	// Started last, when the members the thread uses have their values.
	thread_ = std::thread([this] { refresher(); });
}

lock::~lock()
{
	release();
}

bool lock::lost() const
{
	std::lock_guard g(mu_);
	return lost_;
}

void lock::refresher()
{
	std::unique_lock g(mu_);
	while (!stop_) {
		// True means release() asked for the stop; a timeout gives false and leads to a refresh.
		if (cv_.wait_for(g, opt_.refresh, [&] { return stop_; }))
			return;
		// Storage calls can be slow, so they run without the mutex, and lost() and release() need
		// not wait for it. info_ does not change after construction, so reading it here needs no
		// lock.
		g.unlock();
		// Refresh only a lock that is still there: a forced unlock took it.
		object_info oi;
		status s = st_.stat(info_.name, oi);
		if (s) {
			lock_info next = info_;
			next.refresh = now();
			s = st_.put(info_.name, encode(next));
		}
		g.lock();
		// Never set back, even if a later refresh works: in between, another taker may have had
		// the lock.
		if (!s)
			lost_ = true;
	}
}

status lock::release()
{
	{
		std::lock_guard g(mu_);
		if (released_)
			return status::ok();
		released_ = true;
		stop_ = true;
		cv_.notify_all();
	}
	// Joined before the remove, or a refresh under way could store the object again afterwards.
	// Joined outside the block above, since the thread needs mu_ to finish.
	if (thread_.joinable())
		thread_.join();
	return st_.remove(info_.name);
}

// removed is added to, not cleared, and after an error it names the locks already gone.
status unlock(storage &st, bool all, std::vector<lock_info> &removed, std::chrono::seconds stale_after,
	      const std::string &host)
{
	std::vector<lock_info> locks;
	status s = list_locks(st, locks, stale_after, host);
	if (!s)
		return s;
	for (const lock_info &l : locks) {
		if (!all && !l.stale)
			continue;
		if (!(s = st.remove(l.name)))
			return s;
		removed.push_back(l);
	}
	return status::ok();
}

} // namespace vlkbackup::repo
