// The resident collector's socket: the service in the collector, the turn
// of a backup that asks it.

#include "vlkbackup/collector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/private_dir.h"
#include "vlkbackup/json_object.h"

namespace vlkbackup {

using json = nlohmann::json;

namespace {

using clock_t_ = std::chrono::steady_clock;

constexpr size_t REQUEST_MAX = 64 << 10;	// a backup's line to the collector
constexpr size_t REPLY_MAX = 256u << 20;	// a set of a very large device

std::string errno_str(int e)
{
	return std::string(strerror(e));
}

bool send_line(int fd, const json &j)
{
	std::string s = j.dump() + "\n";
	size_t done = 0;
	while (done < s.size()) {
		ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

// The next line from fd into out; false at its end, on an error, after
// timeout_ms (< 0: none) or once stop is set.
bool read_line(int fd, std::string &buf, std::string &out, size_t max, int timeout_ms,
	       const std::atomic<bool> *stop = nullptr)
{
	auto until = clock_t_::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
	for (;;) {
		size_t nl = buf.find('\n');
		if (nl != std::string::npos) {
			out = buf.substr(0, nl);
			buf.erase(0, nl + 1);
			return true;
		}
		if (buf.size() > max || (stop && stop->load()))
			return false;
		if (timeout_ms >= 0 && clock_t_::now() > until)
			return false;
		struct pollfd p = {fd, POLLIN, 0};
		int r = poll(&p, 1, 100);
		if (r < 0 && errno != EINTR)
			return false;
		if (r <= 0)
			continue;
		char tmp[65536];
		ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			return false;
		buf.append(tmp, (size_t)n);
	}
}


// The socket's address: its name in the run directory, reached through
// the directory's descriptor (no path on the way can be swapped, and a
// long run directory still fits).
bool address_of(int dirfd, const std::string &name, struct sockaddr_un &a)
{
	memset(&a, 0, sizeof(a));
	a.sun_family = AF_UNIX;
	int n = snprintf(a.sun_path, sizeof(a.sun_path), "/proc/self/fd/%d/%s", dirfd, name.c_str());
	return n > 0 && (size_t)n < sizeof(a.sun_path);
}

bool peer_of(int fd, struct ucred &cr)
{
	socklen_t l = sizeof(cr);
	return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0 && l == sizeof(cr);
}

} // namespace

// ---- the service -------------------------------------------------------------

struct collector_service::conn {
	int fd = -1;
	std::unique_ptr<vlkagent::sys_thread> th;
	std::atomic<bool> done{false};
};

collector_service::collector_service(const vlkagent::sys &os, change_book &book, record_pump &pump)
	: os_(os), book_(book), pump_(pump)
{
}

collector_service::~collector_service()
{
	stop();
}

int collector_service::start(std::string &err)
{
	int dfd = book_.run_fd();
	if (!book_.held() || dfd < 0) {
		err = "the change book is not held";
		return -1;
	}
	name_ = collector_file(os_.instance(), "sock");
	struct sockaddr_un a;
	if (!address_of(dfd, name_, a)) {
		err = "the socket's name " + name_ + " is too long";
		return -1;
	}
	// The lock we hold says no one else serves here: a socket left is
	// a killed collector's.
	unlinkat(dfd, name_.c_str(), 0);
	listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd_ < 0 || bind(listen_fd_, (struct sockaddr *)&a, sizeof(a)) != 0 ||
	    fchmodat(dfd, name_.c_str(), 0600, 0) != 0 || listen(listen_fd_, 64) != 0) {
		err = "cannot serve on " + book_.run_dir() + "/" + name_ + ": " + errno_str(errno);
		if (listen_fd_ >= 0)
			close(listen_fd_);
		listen_fd_ = -1;
		unlinkat(dfd, name_.c_str(), 0);
		return -1;
	}
	stop_.store(false);
	jobs_end_ = false;
	driver_ = os_.start_thread("mox-vlkturns", [this] { driver_loop(); });
	acceptor_ = os_.start_thread("mox-vlkcollect", [this] { accept_loop(); });
	return 0;
}

// The driver is asked from one thread that lives as long as the service,
// as a collector's calls always came: the connections' threads come and go.
void collector_service::driver_loop()
{
	std::unique_lock<std::mutex> g(jm_);
	for (;;) {
		jcv_.wait(g, [&] { return jobs_end_ || !jobs_.empty(); });
		if (jobs_.empty())
			return;
		auto job = jobs_.front();
		jobs_.erase(jobs_.begin());
		g.unlock();
		(*job.first)();
		g.lock();
		*job.second = true;
		jcv_.notify_all();
	}
}

void collector_service::on_driver_thread(const std::function<void()> &fn)
{
	bool done = false;
	std::unique_lock<std::mutex> g(jm_);
	jobs_.push_back({&fn, &done});
	jcv_.notify_all();
	jcv_.wait(g, [&] { return done; });
}

void collector_service::close_door()
{
	door_closed_.store(true);
}

int collector_service::open_turns() const
{
	return turns_.load();
}

void collector_service::stop()
{
	if (!acceptor_)
		return;
	stop_.store(true);
	acceptor_->join();
	acceptor_.reset();
	std::vector<std::unique_ptr<conn>> all;
	{
		std::lock_guard<std::mutex> g(m_);
		all.swap(conns_);
	}
	for (auto &c : all)
		c->th->join();
	{
		std::lock_guard<std::mutex> g(jm_);
		jobs_end_ = true;
	}
	jcv_.notify_all();
	driver_->join();
	driver_.reset();
	close(listen_fd_);
	listen_fd_ = -1;
	unlinkat(book_.run_fd(), name_.c_str(), 0);
}

void collector_service::accept_loop()
{
	while (!stop_.load()) {
		struct pollfd p = {listen_fd_, POLLIN, 0};
		int r = poll(&p, 1, 100);
		{
			std::lock_guard<std::mutex> g(m_);
			for (auto it = conns_.begin(); it != conns_.end();) {
				if ((*it)->done.load()) {
					(*it)->th->join();
					it = conns_.erase(it);
				} else {
					++it;
				}
			}
		}
		if (r <= 0 || !(p.revents & POLLIN))
			continue;
		int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		auto c = std::make_unique<conn>();
		c->fd = fd;
		conn *raw = c.get();
		std::lock_guard<std::mutex> g(m_);
		c->th = os_.start_thread("mox-vlkturn", [this, raw] {
			serve(*raw);
			close(raw->fd);
			raw->done.store(true);
		});
		conns_.push_back(std::move(c));
	}
}

void collector_service::serve(conn &c)
{
	struct ucred cr = {};
	// Only our own user's backups: another user's would learn which
	// chunks of root's devices change, and could end turns of ours.
	if (!peer_of(c.fd, cr) || cr.uid != geteuid()) {
		send_line(c.fd, {{"ok", false},
				 {"error", "the change collector " + book_.who() + " serves only uid " +
						   std::to_string(geteuid()) + "; refused uid " + std::to_string(cr.uid)}});
		return;
	}
	if (!send_line(c.fd, {{"ok", true}, {"collector", book_.who()}, {"pid", (long)getpid()}}))
		return;
	uint64_t token = 0;
	bool begun = false, committed = false;
	std::string buf, line;
	while (read_line(c.fd, buf, line, REQUEST_MAX, -1, &stop_)) {
		json rq;
		std::string op = parse_object(line, rq) ? rq.value("op", std::string()) : "";
		bool ok = true;
		if (op == "begin" && !begun) {
			std::string state = rq.value("state", std::string());
			if (door_closed_.load()) {
				send_line(c.fd, {{"ok", false},
						 {"busy", true},
						 {"error", "the change collector " + book_.who() + " is handing over"}});
				break;
			}
			if (state != book_.state_path()) {
				// Records one collector takes, no other sees.
				send_line(c.fd,
					  {{"ok", false},
					   {"error", "another change collector runs on this driver: " + book_.who() +
							     ", state " + book_.state_path() +
							     "; there is one collector per driver (stop it with: vlkbackup "
							     "--state " +
							     book_.state_path() + " track --stop)"}});
				break;
			}
			unsigned major = 0, minor = 0;
			std::string key;
			try {
				key = rq.at("key").get<std::string>();
				major = rq.at("major").get<unsigned>();
				minor = rq.at("minor").get<unsigned>();
			} catch (const std::exception &) {
				send_line(c.fd, {{"ok", false}, {"error", "a begin without key, major and minor"}});
				break;
			}
			// What the driver has queued, its word on missed writes
			// too, belongs before the start.
			on_driver_thread([&] {
				pump_.take();
				token = book_.begin(key, major, minor);
			});
			begun = true;
			turns_++;
			ok = send_line(c.fd, {{"ok", true}});
		} else if (op == "started" && begun && !committed) {
			int r = 0;
			pending out;
			bool have = false;
			on_driver_thread([&] {
				r = pump_.take();
				have = book_.changes(token, out);
			});
			ok = send_line(c.fd, {{"ok", true}, {"collected", r == 0}, {"have", have}, {"set", pending_text(out)}});
		} else if (op == "commit" && begun && !committed) {
			book_.commit(token, rq.value("base", std::string()));
			committed = true;
			turns_--;
			ok = send_line(c.fd, {{"ok", true}});
		} else {
			send_line(c.fd, {{"ok", false}, {"error", "unexpected request: " + line.substr(0, 80)}});
			break;
		}
		if (!ok)
			break;
	}
	// A backup that went away keeps the set it had, which went on
	// collecting.
	if (begun && !committed) {
		book_.undo(token);
		turns_--;
	}
}

// ---- a backup's side ---------------------------------------------------------

namespace {

// A connection to the collector's socket: the descriptor, or -1 when
// nobody serves there (no socket, or a killed collector's).
int dial(int dirfd, const std::string &name, std::string &err)
{
	struct sockaddr_un a;
	if (!address_of(dirfd, name, a)) {
		err = "the socket's name " + name + " is too long";
		return -2;
	}
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		err = "cannot make a socket: " + errno_str(errno);
		return -2;
	}
	if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0)
		return fd;
	int e = errno;
	close(fd);
	if (e == ENOENT || e == ECONNREFUSED)
		return -1;
	err = "cannot reach the change collector's socket " + name + ": " + errno_str(e);
	return -2;
}

// Who holds the driver's collector lock: false when nobody; state is its
// state directory.
bool lock_holder(int dirfd, const std::string &name, std::string &state, std::string &who)
{
	int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
	if (held) {
		char buf[4096];
		ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
		std::string text(buf, n > 0 ? (size_t)n : 0);
		size_t a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
		size_t c = b == std::string::npos ? b : text.find('\n', b + 1);
		if (c != std::string::npos) {
			who = text.substr(a + 1, b - a - 1);
			state = text.substr(b + 1, c - b - 1);
		}
	}
	close(fd);
	return held;
}

std::string real_path_of(const std::string &p)
{
	char *r = realpath(p.c_str(), nullptr);
	if (!r)
		return p;
	std::string s = r;
	free(r);
	return s;
}

void nap()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

int ask_collector(const vlkagent::sys &os, const collector_finder &f, const std::string &key, unsigned major,
		  unsigned minor, std::unique_ptr<remote_turn> &turn, std::string &why_not, std::string &err)
{
	turn.reset();
	std::string run_dir = f.run_dir.empty() ? run_dir_default() : f.run_dir;
	int dfd = vlkagent::open_own_dir(run_dir, err);
	if (dfd < 0)
		return -1;
	struct closer {
		int fd;
		~closer()
		{
			if (fd >= 0)
				close(fd);
		}
	} dir{dfd};
	std::string id = os.instance();
	if (id.empty()) {
		why_not = "cannot tell which driver " + os.node(VLK_CTL_NAME) + " is";
		return 1;
	}
	std::string state = real_path_of(f.state);
	std::string sock = collector_file(id, "sock"), lock = collector_file(id, "lock");
	auto deadline = clock_t_::now() + std::chrono::duration<double>(f.timeout);
	auto secs = std::to_string((int)f.timeout) + " s";

	// One backup at a time looks and starts: two that find none start one.
	std::string start_name = collector_file(id, "start");
	closer start{-1};
	auto take_start = [&]() -> int {
		if (start.fd >= 0)
			return 0;
		start.fd = openat(dfd, start_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (start.fd < 0) {
			err = "cannot open " + run_dir + "/" + start_name + ": " + errno_str(errno);
			return -1;
		}
		while (flock(start.fd, LOCK_EX | LOCK_NB) != 0) {
			if (clock_t_::now() > deadline) {
				why_not = "another backup looked for the change collector for more than " + secs;
				return 1;
			}
			nap();
		}
		return 0;
	};

	bool started = false;
	for (;;) {
		if (int r = take_start())
			return r;
		int fd = dial(dfd, sock, err);
		if (fd == -2)
			return -1;
		if (fd >= 0) {
			auto t = std::unique_ptr<remote_turn>(new remote_turn);
			t->fd_ = fd;
			struct ucred cr = {};
			if (!peer_of(fd, cr) || cr.uid != geteuid()) {
				err = "the change collector's socket " + run_dir + "/" + sock + " is served by uid " +
				      std::to_string(cr.uid) + ", not by us";
				return -1;
			}
			std::string line;
			json hello, rep;
			if (!read_line(fd, t->buf_, line, REQUEST_MAX, 10000) || !parse_object(line, hello)) {
				// A collector on its way out: the next one serves soon.
				if (clock_t_::now() > deadline) {
					why_not = "the change collector did not answer within " + secs;
					return 1;
				}
				nap();
				continue;
			}
			if (!hello.value("ok", false)) {
				err = hello.value("error", std::string("the change collector refused this backup"));
				return -1;
			}
			t->collector_ = hello.value("collector", std::string("the change collector"));
			// Found: others may look now, and begin their turns with ours.
			if (start.fd >= 0)
				close(start.fd);
			start.fd = -1;
			if (!send_line(fd, {{"op", "begin"},
					    {"key", key},
					    {"major", major},
					    {"minor", minor},
					    {"state", state},
					    {"who", f.who}}) ||
			    !read_line(fd, t->buf_, line, REQUEST_MAX, 120000) || !parse_object(line, rep) ||
			    rep.value("busy", false)) {
				if (clock_t_::now() > deadline) {
					why_not = t->collector_ + " did not begin a turn within " + secs;
					return 1;
				}
				nap();
				continue;
			}
			if (!rep.value("ok", false)) {
				err = rep.value("error", std::string("the change collector refused this backup"));
				return -1;
			}
			turn = std::move(t);
			return 0;
		}
		std::string holder_state, holder;
		bool held = lock_holder(dfd, lock, holder_state, holder);
		// Another state's collector, or one that is no service (a
		// backup collecting for itself): the book's own rules answer.
		if (held && !started && holder_state != state) {
			why_not = "the change collector " + holder + " is of another state directory";
			return 1;
		}
		if (!held && !started) {
			if (!f.start) {
				why_not = "no change collector runs on this driver";
				return 1;
			}
			std::string e;
			if (f.start(e) != 0) {
				why_not = "no change collector could be started: " + e;
				return 1;
			}
			started = true;
		} else if (started && f.alive && !f.alive()) {
			why_not = "the change collector started for " + f.who + " ended before it answered";
			return 1;
		}
		if (clock_t_::now() > deadline) {
			why_not = held ? "the change collector " + holder + " did not answer within " + secs
				       : "no change collector answered within " + secs;
			return 1;
		}
		nap();
	}
}

remote_turn::~remote_turn()
{
	// The collector undoes a turn not committed when we go.
	if (fd_ >= 0)
		close(fd_);
}

int remote_turn::started(pending &out, bool &have)
{
	hook_turn_step(turn_step::started);
	std::string line;
	json rep;
	if (fd_ >= 0 && send_line(fd_, {{"op", "started"}}) && read_line(fd_, buf_, line, REPLY_MAX, -1) &&
	    parse_object(line, rep) && rep.value("ok", false) && parse_pending(rep.value("set", std::string()), out)) {
		have = rep.value("have", false);
		return rep.value("collected", false) ? 0 : -1;
	}
	// No word of what changed: the device is read whole.
	out = pending();
	have = true;
	out.lost = "the change collector " + collector_ + " went away during the backup";
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
	return -1;
}

bool remote_turn::commit(const std::string &base)
{
	std::string line;
	json rep;
	bool ok = fd_ >= 0 && send_line(fd_, {{"op", "commit"}, {"base", base}}) &&
		  read_line(fd_, buf_, line, REQUEST_MAX, -1) && parse_object(line, rep) && rep.value("ok", false);
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
	return ok;
}

} // namespace vlkbackup
