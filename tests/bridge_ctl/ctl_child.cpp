// A host program that makes the calls a test asks for, one message at a
// time on its standard input, with real system calls on its own memory and
// descriptors: the other end of the control node tests (ctl_child.h).
#include "tests/bridge_ctl/ctl_child.h"

#include "bridge/workload.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool read_all(int fd, void *p, size_t n)
{
	char *c = (char *)p;
	while (n) {
		ssize_t r = read(fd, c, n);
		if (r <= 0) {
			if (r < 0 && errno == EINTR)
				continue;
			return false;
		}
		c += r;
		n -= (size_t)r;
	}
	return true;
}

// The test reads every reply whole: one cut short ends the child.
void write_all(int fd, const void *p, size_t n)
{
	if (vlkbridge::workload::write_full(fd, p, n, -1))
		_exit(3);
}

void reply(long long r, int err, const std::string &data = std::string())
{
	ctl_reply rp;
	rp.r = r;
	rp.err = err;
	rp.len = (unsigned int)data.size();
	write_all(1, &rp, sizeof(rp));
	write_all(1, data.data(), data.size());
}

ctl_regions regions;

// The worker: one RunIOThread-like call on its own thread.
struct worker {
	pthread_t th;
	bool running = false;
	int fd;
	unsigned long cmd, arg;
	std::string name;
	long long r;
	int err;
	volatile long tid;
};
worker w;

void *worker_main(void *)
{
	prctl(PR_SET_NAME, w.name.c_str(), 0, 0, 0);
	__atomic_store_n(&w.tid, (long)syscall(SYS_gettid), __ATOMIC_SEQ_CST);
	int r = ioctl(w.fd, w.cmd, w.arg);
	w.err = r < 0 ? errno : 0;
	w.r = r;
	return nullptr;
}

// A signal the test sends to interrupt a call; its handler does nothing.
void on_signal(int) {}

bool in_ro(unsigned long a, size_t n)
{
	return a >= regions.ro && a + n <= regions.ro + CTL_REGION_BYTES;
}

} // namespace

int main()
{
	char *buf = (char *)mmap(nullptr, CTL_REGION_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *big = (char *)mmap(nullptr, CTL_BIG_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *ro = (char *)mmap(nullptr, CTL_REGION_BYTES, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *none = (char *)mmap(nullptr, CTL_REGION_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (buf == MAP_FAILED || big == MAP_FAILED || ro == MAP_FAILED || none == MAP_FAILED)
		return 2;
	regions.buf = (unsigned long)buf;
	regions.big = (unsigned long)big;
	regions.ro = (unsigned long)ro;
	regions.none = (unsigned long)none;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal; // no SA_RESTART: the call comes back
	sigaction(SIGUSR1, &sa, nullptr);

	for (;;) {
		ctl_msg m;
		if (!read_all(0, &m, sizeof(m)))
			return 0;
		std::string data(m.len, '\0');
		if (m.len && !read_all(0, &data[0], m.len))
			return 0;
		switch (m.op) {
		case CTL_HELLO: {
			regions.tid = (long)syscall(SYS_gettid);
			reply(0, 0, std::string((const char *)&regions, sizeof(regions)));
			break;
		}
		case CTL_OPEN: {
			int fd = open(data.c_str(), (int)m.a, 0600);
			reply(fd, fd < 0 ? errno : 0);
			break;
		}
		case CTL_CLOSE: {
			int r = close((int)m.a);
			reply(r, r < 0 ? errno : 0);
			break;
		}
		case CTL_NAME:
			prctl(PR_SET_NAME, data.c_str(), 0, 0, 0);
			reply(0, 0);
			break;
		case CTL_POKE:
			if (in_ro(m.a, data.size()))
				mprotect(ro, CTL_REGION_BYTES, PROT_READ | PROT_WRITE);
			memcpy((void *)m.a, data.data(), data.size());
			if (in_ro(m.a, data.size()))
				mprotect(ro, CTL_REGION_BYTES, PROT_READ);
			reply(0, 0);
			break;
		case CTL_PEEK:
			reply(0, 0, std::string((const char *)m.a, (size_t)m.b));
			break;
		case CTL_IOCTL: {
			int r = ioctl((int)m.a, (unsigned long)m.cmd, (unsigned long)m.b);
			reply(r, r < 0 ? errno : 0);
			break;
		}
		case CTL_WORKER_START:
			w.fd = (int)m.a;
			w.cmd = m.cmd;
			w.arg = (unsigned long)m.b;
			w.name = data;
			w.tid = 0;
			w.running = pthread_create(&w.th, nullptr, worker_main, nullptr) == 0;
			while (w.running && !__atomic_load_n(&w.tid, __ATOMIC_SEQ_CST))
				sched_yield();
			reply(w.running ? w.tid : -1, 0);
			break;
		case CTL_WORKER_JOIN:
			if (w.running)
				pthread_join(w.th, nullptr);
			w.running = false;
			reply(w.r, w.err);
			break;
		case CTL_FORK_IOCTL: {
			// The child shares the descriptor; what it got comes back
			// through a pipe of its own.
			int p[2];
			if (pipe(p) != 0) {
				reply(-1, errno);
				break;
			}
			pid_t pid = fork();
			if (pid == 0) {
				int r = ioctl((int)m.a, (unsigned long)m.cmd, (unsigned long)m.b);
				long long got[2] = {r, r < 0 ? errno : 0};
				write_all(p[1], got, sizeof(got));
				_exit(0);
			}
			close(p[1]);
			long long got[2] = {-1, ECHILD};
			if (pid < 0 || !read_all(p[0], got, sizeof(got)))
				got[1] = pid < 0 ? errno : ECHILD;
			close(p[0]);
			if (pid > 0)
				waitpid(pid, nullptr, 0);
			reply(got[0], (int)got[1]);
			break;
		}
		case CTL_IOCTL_LOOP:
			for (;;)
				(void)ioctl((int)m.a, (unsigned long)m.cmd, (unsigned long)m.b);
		default:
			reply(-1, EINVAL);
		}
	}
}
