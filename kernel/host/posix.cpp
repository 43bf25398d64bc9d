// The host table on Linux: system headers only, see host.h.

#include "kernel/host/host.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace ksim::host {

// Fills one table of function pointers, reached through ops, with Linux system calls and C library
// services for time, threads, memory, descriptors, other processes and stack walks. Most wrappers
// around a system call pass its result through res(), so callers get a negative error number
// instead of -1 and errno. Copies that may hit unmapped memory come in three kinds: process_rw for
// another process, local_copy through a pipe, and fault_copy, whose assembly cooperates with the
// signal handler on_fault. These copies return how many bytes got across, so a short count marks
// where the bad memory stopped them. The open flags are handed to the system unchanged, which
// holds only while these constants agree.
static_assert(OPEN_RDWR == O_RDWR && OPEN_CREAT == O_CREAT && OPEN_CLOEXEC == O_CLOEXEC);
// The access modes are numbers, not separate bits: read-only is 0, so it can't be tested with a
// single AND and has to be compared after masking with 3.
static_assert(O_RDONLY == 0 && O_WRONLY == 1 && O_ACCMODE == 3);

namespace {

// The wrapped call is evaluated as the argument, so errno is read straight after it, before
// another call can overwrite it. A result of -1 with errno ENOENT becomes -ENOENT; zero and
// positive results pass unchanged.
long res(long r)
{
	return r < 0 ? -errno : r;
}

long long clock_ns(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long monotonic(void) { return clock_ns(CLOCK_MONOTONIC); }
long long realtime(void) { return clock_ns(CLOCK_REALTIME); }

// Carries both values through the single pointer that pthread_create hands on. It lives on the
// heap because thread_create may return before the new thread has read it.
struct start_arg {
	void (*fn)(void *);
	void *arg;
};

void *thread_main(void *p)
{
	// Copied and freed before fn runs, so nothing is left behind if fn ends the thread without
	// returning here.
	start_arg a = *(start_arg *)p;
	delete (start_arg *)p;
	a.fn(a.arg);
	return nullptr;
}

int thread_create(void (*fn)(void *), void *arg, unsigned long *handle)
{
	pthread_t t;
	start_arg *a = new start_arg{fn, arg};
	int r = pthread_create(&t, nullptr, thread_main, a);
	// pthread_create returns its error number directly and leaves errno alone, so res() would not
	// fit. No thread took over the argument block in this case, so it is still ours to free.
	if (r) {
		delete a;
		return -r;
	}
	*handle = (unsigned long)t;
	return 0;
}

void thread_join(unsigned long h) { pthread_join((pthread_t)h, nullptr); }
void thread_detach(unsigned long h) { pthread_detach((pthread_t)h); }
void thread_yield(void) { sched_yield(); }

void sleep_ns(long long ns)
{
	if (ns <= 0)
		return;
	struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
	// nanosleep writes the unslept time back into ts, so a signal only splits the sleep instead of
	// shortening it. 1500000000 ns starts as 1 s plus 500000000 ns.
	while (nanosleep(&ts, &ts) && errno == EINTR)
		;
}

// Sleeps only if *word still equals expected when the kernel checks it, so a wake between the
// caller's own check and this call isn't lost. A negative ns waits without limit, and 0 gives up
// at once. A wake, a timeout, a signal and a changed word all return alike, so the caller has to
// look at the word again.
void word_wait(int *word, int expected, long long ns)
{
	struct timespec ts, *tp = nullptr;
	if (ns >= 0) {
		ts.tv_sec = (time_t)(ns / 1000000000LL);
		ts.tv_nsec = (long)(ns % 1000000000LL);
		tp = &ts;
	}
	syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, tp, nullptr, 0);
}

void word_wake(int *word)
{
	// The count is the largest int, so every waiter on the word wakes. The private form matches
	// waiters of this process only, as in word_wait.
	syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

int cpus(void)
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	// sysconf gives -1 when it can't tell; callers can rely on at least 1.
	return n > 0 ? (int)n : 1;
}

double load(void)
{
	double l;
	return getloadavg(&l, 1) == 1 ? l : -1;
}

// Zero would tell prctl to restore the thread's default slack, so the smallest real value, 1 ns,
// is used instead. The setting applies to the calling thread.
void set_timer_slack(unsigned long ns) { prctl(PR_SET_TIMERSLACK, ns ? ns : 1UL, 0, 0, 0); }

// Asked of the host once. A forked child asks again: a stale pid would
// copy into the parent.
int cached_pid;

// Runs in the child right after fork, where 0 means "not known yet" to get_pid.
void forget_pid() { __atomic_store_n(&cached_pid, 0, __ATOMIC_RELAXED); }

int get_pid(void)
{
	int pid = __atomic_load_n(&cached_pid, __ATOMIC_RELAXED);
	if (pid)
		return pid;
	// The static initialiser registers the handler once, even with racing threads, and does so
	// before a pid is first stored; a fork can't then copy a cached pid without also running
	// forget_pid. Threads that race past this point store the same value, so relaxed atomics are
	// enough.
	static int registered = pthread_atfork(nullptr, nullptr, forget_pid);
	(void)registered;
	pid = (int)::getpid();
	__atomic_store_n(&cached_pid, pid, __ATOMIC_RELAXED);
	return pid;
}
int get_tid(void) { return (int)::gettid(); }

// A zero size is raised to 1 so that a null result means failure and not an empty request. An
// align of 0 asks for malloc's own alignment. Otherwise posix_memalign needs a power of two that
// is a multiple of the pointer size, so smaller values such as 4 are raised to 8 on a 64-bit host;
// an align it rejects comes back as null.
void *mem_alloc(unsigned long size, unsigned long align)
{
	if (!align)
		return malloc(size ? size : 1);
	void *p = nullptr;
	if (align < sizeof(void *))
		align = sizeof(void *);
	return posix_memalign(&p, align, size ? size : 1) ? nullptr : p;
}

void mem_free(void *p) { free(p); }

void *map(unsigned long bytes)
{
	void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}

int protect(void *p, unsigned long bytes, int access)
{
	int prot = (access & ACC_READ ? PROT_READ : 0) | (access & ACC_WRITE ? PROT_WRITE : 0);
	return (int)res(mprotect(p, bytes, prot ? prot : PROT_NONE));
}

void unmap(void *p, unsigned long bytes) { munmap(p, bytes); }
// The range stays mapped, but its pages are given up: private anonymous memory, as map() returns,
// reads as zeros when next touched.
void discard(void *p, unsigned long bytes) { madvise(p, bytes, MADV_DONTNEED); }
void mem_trim(void) { malloc_trim(0); }

int open_path(const char *path, int flags, unsigned int mode)
{
	return (int)res(::open(path, flags, (mode_t)mode));
}

// Occupies a descriptor number with a harmless open file until close_fd gives it back.
int reserve(void) { return (int)res(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
int close_fd(int fd) { return (int)res(::close(fd)); }
// Takes the lowest free number, as dup() does, but sets close-on-exec in the same step. The copy
// shares the file offset and status flags with fd.
int dup_fd(int fd) { return (int)res(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }
int flags_of(int fd) { return (int)res(::fcntl(fd, F_GETFL)); }

long pread_fd(int fd, void *buf, unsigned long count, long long pos)
{
	return res(::pread(fd, buf, count, (off_t)pos));
}

long pwrite_fd(int fd, const void *buf, unsigned long count, long long pos)
{
	return res(::pwrite(fd, buf, count, (off_t)pos));
}

// preadv_fd and pwritev_fd cast arrays of io_vec to iovec without converting them, so size and
// both offsets have to match.
static_assert(sizeof(io_vec) == sizeof(struct iovec) && offsetof(io_vec, base) == offsetof(struct iovec, iov_base) &&
		      offsetof(io_vec, len) == offsetof(struct iovec, iov_len),
	      "io_vec is the host's iovec");

long preadv_fd(int fd, const io_vec *iov, int n, long long pos)
{
	return res(::preadv(fd, (const struct iovec *)iov, n, (off_t)pos));
}

long pwritev_fd(int fd, const io_vec *iov, int n, long long pos)
{
	return res(::pwritev(fd, (const struct iovec *)iov, n, (off_t)pos));
}

long read_fd(int fd, void *buf, unsigned long count) { return res(::read(fd, buf, count)); }
long write_fd(int fd, const void *buf, unsigned long count) { return res(::write(fd, buf, count)); }
long ioctl_fd(int fd, unsigned long cmd, unsigned long arg) { return res(::ioctl(fd, cmd, arg)); }

int fsync_fd(int fd, int datasync)
{
	// fdatasync may leave out metadata, such as timestamps, that isn't needed to read the data
	// back.
	return (int)res(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

int truncate_fd(int fd, long long size) { return (int)res(::ftruncate(fd, (off_t)size)); }

long long size_of(int fd)
{
	struct stat st;
	if (::fstat(fd, &st))
		return -errno;
	return st.st_size;
}

// Device and inode number together identify a file, so two descriptors can be compared for naming
// the same one. The outputs are written only on success.
int file_id(int fd, unsigned long long *dev, unsigned long long *ino)
{
	struct stat st;
	if (::fstat(fd, &st))
		return -errno;
	*dev = st.st_dev;
	*ino = st.st_ino;
	return 0;
}

int statfs_fd(int fd, statfs_result *out)
{
	struct statfs s;
	if (::fstatfs(fd, &s))
		return -errno;
	out->type = (long)s.f_type;
	out->bsize = (long)s.f_bsize;
	out->blocks = s.f_blocks;
	out->bfree = s.f_bfree;
	out->bavail = s.f_bavail;
	out->files = s.f_files;
	out->ffree = s.f_ffree;
	out->namelen = (long)s.f_namelen;
	out->frsize = (long)s.f_frsize;
	return 0;
}

// Has to be a power of two, since page - 1 serves as the mask for the offset within a page.
const unsigned long page = 4096;
const int batch = 64;

// The remote side is cut at page boundaries so that a fault stops the copy
// exactly where the bad page begins.
long process_rw(int pid, unsigned long remote, void *local, unsigned long n, bool write)
{
	unsigned long done = 0;
	while (done < n) {
		struct iovec rv[batch];
		int cnt = 0;
		unsigned long len = 0, a = remote + done;
		while (cnt < batch && done + len < n) {
			unsigned long room = page - ((a + len) & (page - 1));
			unsigned long take = n - done - len < room ? n - done - len : room;
			rv[cnt].iov_base = (void *)(a + len);
			rv[cnt].iov_len = take;
			cnt++;
			len += take;
		}
		struct iovec lv = {(char *)local + done, len};
		ssize_t r = write ? process_vm_writev(pid, &lv, 1, rv, cnt, 0)
				  : process_vm_readv(pid, &lv, 1, rv, cnt, 0);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			// A bad remote address is reported as a short count, possibly 0, not as an error.
			// Other errors are returned only if nothing has been copied; otherwise the caller
			// learns of the progress instead.
			if (errno == EFAULT || done)
				return (long)done;
			return -errno;
		}
		done += (unsigned long)r;
		// Fewer bytes than asked for means a piece could not be reached, so going on would leave a
		// gap.
		if ((unsigned long)r < len)
			break;
	}
	return (long)done;
}

long process_read(int pid, void *local, unsigned long remote, unsigned long n)
{
	return process_rw(pid, remote, local, n, false);
}

long process_write(int pid, unsigned long remote, const void *local, unsigned long n)
{
	// iovec has no const form, hence the cast; process_vm_writev only reads the local side.
	return process_rw(pid, remote, (void *)local, n, true);
}

struct pipe_pair {
	int fd[2] = {-1, -1};
	// Both ends are opened together, so testing the first covers both. The destructor runs when
	// the owning thread ends.
	~pipe_pair()
	{
		if (fd[0] >= 0) {
			::close(fd[0]);
			::close(fd[1]);
		}
	}
};

// write() reads the source, read() writes the destination; either fails
// with EFAULT on a bad page. One page at a time, so that the pipe never
// holds more than it can take.
long local_copy(void *dst, const void *src, unsigned long n)
{
	// Each thread keeps its own pipe, so copies running at once can't mix their bytes. If pipe2
	// fails, fd stays at -1 and the next call tries again; this call then returns 0, like a fault
	// on the first byte.
	static thread_local pipe_pair p;
	if (p.fd[0] < 0 && pipe2(p.fd, O_CLOEXEC) != 0)
		return 0;
	unsigned long done = 0;
	char sink[page];
	while (done < n) {
		unsigned long a = (unsigned long)(dst) + done, b = (unsigned long)src + done;
		// A step ends at whichever page boundary comes first, on either side. With dst at offset
		// 4000 and src at offset 100 in their pages, the rooms are 96 and 3996, so 96 bytes go
		// first.
		unsigned long room_a = page - (a & (page - 1)), room_b = page - (b & (page - 1));
		unsigned long room = room_a < room_b ? room_a : room_b;
		unsigned long take = n - done < room ? n - done : room;
		ssize_t w = ::write(p.fd[1], (const char *)b, take);
		// The pipe outlives this call, so bytes left in it would come out at the head of this
		// thread's next copy. Whatever did get in is drained before leaving.
		if (w != (ssize_t)take) {
			if (w > 0 && ::read(p.fd[0], sink, (size_t)w) < 0)
				break;
			break;
		}
		ssize_t r = ::read(p.fd[0], (char *)a, take);
		if (r != (ssize_t)take) {
			// The same draining for a failed destination: with take 100 and nothing read, all 100
			// bytes go to the sink. The step isn't added to done.
			unsigned long left = take - (r > 0 ? (unsigned long)r : 0);
			if (::read(p.fd[0], sink, left) < 0)
				break;
			break;
		}
		done += take;
	}
	return (long)done;
}

// Copies that recover from a fault as the kernel's exception table lets its
// user copies do: a fault at one of the copy's instructions resumes at that
// instruction's fixup, which returns what was left. rep movsb does the
// bulk; after a fault it may have stopped short of the faulting byte, so
// the fixup goes on a byte at a time and stops exactly there. Sanitizer
// builds keep to the system calls: their own fault handlers come first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KSIM_FAULT_COPY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KSIM_FAULT_COPY 0
#endif
#endif
#if !defined(KSIM_FAULT_COPY) && defined(__x86_64__)
// On other architectures the macro stays undefined, which #if reads as 0, so the stub version of
// fault_copy is built.
#define KSIM_FAULT_COPY 1
#endif

#if KSIM_FAULT_COPY
} // namespace
} // namespace ksim::host

// dst in rdi, src in rsi, n in rdx; returns the bytes not copied.
extern "C" unsigned long ksim_fault_copy_raw(void *dst, const void *src, unsigned long n);
// Declared as arrays so that the bare names give the addresses of the labels in the assembly.
extern "C" const char ksim_fc_bulk[], ksim_fc_bulk_fixup[], ksim_fc_load[], ksim_fc_store[], ksim_fc_left[];
// rep movsb counts down in rcx and advances rsi and rdi as it goes, so after a fault the registers
// say where to resume. With n 100 and the first bad byte at index 40, the byte loop stops with rcx
// 60, which is returned as the bytes left. An undisturbed copy returns 0.
asm(R"(
	.text
	.p2align 4
	.globl ksim_fault_copy_raw
	.hidden ksim_fault_copy_raw
	.type ksim_fault_copy_raw, @function
ksim_fault_copy_raw:
	.cfi_startproc
	movq %rdx, %rcx
	.globl ksim_fc_bulk
	.hidden ksim_fc_bulk
ksim_fc_bulk:
	rep movsb
	xorl %eax, %eax
	ret
	.globl ksim_fc_bulk_fixup
	.hidden ksim_fc_bulk_fixup
ksim_fc_bulk_fixup:
	testq %rcx, %rcx
	jz 2f
	.globl ksim_fc_load
	.hidden ksim_fc_load
ksim_fc_load:
	movb (%rsi), %al
	.globl ksim_fc_store
	.hidden ksim_fc_store
ksim_fc_store:
	movb %al, (%rdi)
	incq %rsi
	incq %rdi
	decq %rcx
	jmp ksim_fc_bulk_fixup
2:
	.globl ksim_fc_left
	.hidden ksim_fc_left
ksim_fc_left:
	movq %rcx, %rax
	ret
	.cfi_endproc
	.size ksim_fault_copy_raw, .-ksim_fault_copy_raw
)");

namespace ksim::host {
namespace {

struct sigaction fault_prev[2]; // SIGSEGV, SIGBUS as they were

void chain_fault(int sig, siginfo_t *info, void *uc)
{
	// Index 1 holds the SIGBUS action and 0 the SIGSEGV one, matching the order used when
	// installing. SA_SIGINFO then tells which of the two handler forms was stored.
	const struct sigaction &prev = fault_prev[sig == SIGBUS];
	if (prev.sa_flags & SA_SIGINFO) {
		prev.sa_sigaction(sig, info, uc);
		return;
	}
	if (prev.sa_handler == SIG_IGN)
		return;
	if (prev.sa_handler != SIG_DFL) {
		prev.sa_handler(sig);
		return;
	}
	// the default action, once the faulting instruction runs again
	signal(sig, SIG_DFL);
}

void on_fault(int sig, siginfo_t *info, void *ucv)
{
	ucontext_t *uc = (ucontext_t *)ucv;
	// A reference into the saved context: assigning to it changes where the thread resumes when
	// the handler returns. The other registers keep their values, and the fixup code depends on
	// that.
	greg_t &ip = uc->uc_mcontext.gregs[REG_RIP];
	if (ip == (greg_t)ksim_fc_bulk) {
		ip = (greg_t)ksim_fc_bulk_fixup;
		return;
	}
	// At either instruction rcx still includes the byte that faulted, so ksim_fc_left can return
	// it as it is.
	if (ip == (greg_t)ksim_fc_load || ip == (greg_t)ksim_fc_store) {
		ip = (greg_t)ksim_fc_left;
		return;
	}
	chain_fault(sig, info, ucv);
}

bool fault_handler_installed()
{
	// The static initialiser installs both handlers once, also when threads race here, and keeps
	// the outcome; a failure is not tried again. SA_ONSTACK lets the handler run on a thread's
	// alternate stack if it has set one up.
	static const bool ok = [] {
		struct sigaction sa = {};
		sa.sa_sigaction = on_fault;
		sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
		sigemptyset(&sa.sa_mask);
		return sigaction(SIGSEGV, &sa, &fault_prev[0]) == 0 && sigaction(SIGBUS, &sa, &fault_prev[1]) == 0;
	}();
	return ok;
}

long fault_copy(void *dst, const void *src, unsigned long n)
{
	if (!fault_handler_installed())
		return -ENOSYS;
	return (long)(n - ksim_fault_copy_raw(dst, src, n));
}
#else
long fault_copy(void *dst, const void *src, unsigned long n)
{
	return -ENOSYS;
}
#endif

int process_open(int pid) { return (int)res(syscall(SYS_pidfd_open, pid, 0)); }

int process_getfd(int pidfd, int fd)
{
	// pidfd_getfd gives close-on-exec descriptors.
	return (int)res(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

// A pidfd becomes readable when its process ends. The timeout of 0 makes this a query that doesn't
// wait, and a failing poll counts as not exited.
int process_exited(int pidfd)
{
	struct pollfd p = {pidfd, POLLIN, 0};
	return poll(&p, 1, 0) > 0 ? 1 : 0;
}

// Reads in a loop because one read may return less than the file holds. One byte is kept for the
// terminator, so a size of 16 yields at most 15 characters and longer files are cut.
long read_text(const char *path, char *buf, unsigned long size)
{
	if (!size)
		return -EINVAL;
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	unsigned long got = 0;
	while (got + 1 < size) {
		ssize_t r = ::read(fd, buf + got, size - 1 - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += (unsigned long)r;
	}
	::close(fd);
	buf[got] = 0;
	return (long)got;
}

// Writes straight to standard error without stdio buffering, going on after short writes and
// signals. On any other failure the rest is dropped.
void print(const char *s, unsigned long n)
{
	while (n) {
		ssize_t w = ::write(2, s, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		s += w;
		n -= (unsigned long)w;
	}
}

// Without its own frame: the first is in the caller.
__attribute__((noinline)) int back_trace(void **frames, int n)
{
	// Room for 128 frames plus this function's own, which is element 0 and is left out of the
	// result.
	void *all[130];
	if (n > 128)
		n = 128;
	int got = ::backtrace(all, n + 1);
	int out = got > 0 ? got - 1 : 0;
	for (int i = 0; i < out; i++)
		frames[i] = all[i + 1];
	return out;
}

struct frame_walk {
	void **frames;
	unsigned long *cfas;
	int n, got, skip;
};

// Called by the unwinder for each frame, innermost first. Any result other than _URC_NO_REASON
// ends the walk, which is how a full array stops it.
_Unwind_Reason_Code walk_frame(struct _Unwind_Context *c, void *arg)
{
	frame_walk *w = (frame_walk *)arg;
	if (w->skip > 0) {
		w->skip--;
		return _URC_NO_REASON;
	}
	if (w->got >= w->n)
		return _URC_END_OF_STACK;
	w->frames[w->got] = (void *)_Unwind_GetIP(c);
	w->cfas[w->got] = (unsigned long)_Unwind_GetCFA(c);
	w->got++;
	return _URC_NO_REASON;
}

// Not this function: the first frame is the caller's.
int stack_frames(void **frames, unsigned long *cfas, int n)
{
	frame_walk w{ frames, cfas, n, 0, 1 };
	_Unwind_Backtrace(walk_frame, &w);
	return w.got;
}

const char *get_env(const char *name) { return ::getenv(name); }
[[noreturn]] void panic(void) { abort(); }

[[noreturn]] void exit_now(int code)
{
	// _exit leaves stdio buffers unwritten, so they are flushed first. atexit handlers and static
	// destructors don't run.
	fflush(nullptr);
	_exit(code);
}
int get_errno(void) { return errno; }
void set_errno(int err) { errno = err; }

const operations posix_ops = {
	.monotonic_ns = monotonic,
	.realtime_ns = realtime,
	.thread_create = thread_create,
	.thread_join = thread_join,
	.thread_detach = thread_detach,
	.thread_yield = thread_yield,
	.sleep_ns = sleep_ns,
	.word_wait = word_wait,
	.word_wake = word_wake,
	.cpus = cpus,
	.load = load,
	.set_timer_slack = set_timer_slack,
	.getpid = get_pid,
	.gettid = get_tid,
	.mem_alloc = mem_alloc,
	.mem_free = mem_free,
	.map = map,
	.protect = protect,
	.unmap = unmap,
	.discard = discard,
	.mem_trim = mem_trim,
	.open = open_path,
	.reserve_fd = reserve,
	.close = close_fd,
	.dup = dup_fd,
	.open_flags = flags_of,
	.pread = pread_fd,
	.pwrite = pwrite_fd,
	.preadv = preadv_fd,
	.pwritev = pwritev_fd,
	.read = read_fd,
	.write = write_fd,
	.ioctl = ioctl_fd,
	.fsync = fsync_fd,
	.truncate = truncate_fd,
	.size_of = size_of,
	.file_id = file_id,
	.statfs = statfs_fd,
	.process_read = process_read,
	.process_write = process_write,
	.local_copy = local_copy,
	.fault_copy = fault_copy,
	.process_open = process_open,
	.process_getfd = process_getfd,
	.process_exited = process_exited,
	.read_text = read_text,
	.backtrace = back_trace,
	.stack_frames = stack_frames,
	.print = print,
	.getenv = get_env,
	.panic = panic,
	.exit_now = exit_now,
	.get_errno = get_errno,
	.set_errno = set_errno,
};

} // namespace

// The table holds plain function addresses, so it is ready before constructors of static objects
// run.
const operations *const ops = &posix_ops;

} // namespace ksim::host
