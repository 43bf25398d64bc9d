// Host calls of the bridge: freeze and thaw, loop devices, mounts, host
// tools, and the run record's clean-up. Only host headers here; the few
// host ioctl numbers are our own (the host's <linux/fs.h> would clash with
// the model's block names elsewhere).

#include "bridge/hostos.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/bridge.h"

// Wraps the Linux calls the bridge makes on its host and keeps one process-wide record of what
// they have set up, so that it can be undone from a single place. Failures mostly come back as a
// negative errno, with a text in *err where there is one. A loop device is bound first and mounted
// second, and its open descriptor travels in loop_device until loop_detach closes it. Tools run as
// children in process groups of their own, which is what lets a stop reach their descendants.
// cleanup() empties the record in a fixed order, because a freeze, a running tool or a mount would
// each block the steps after it.
extern char **environ;

namespace vlkbridge::hostos {

namespace {

// _IOWR('X', 119, int) and _IOWR('X', 120, int)
constexpr unsigned long HOST_FIFREEZE = 0xC0045877UL;
// The number packs direction, size, type and command: 0xC0000000 is read and write, 0x0004 the
// size of an int, 0x58 is 'X' and 0x78 is 120.
constexpr unsigned long HOST_FITHAW = 0xC0045878UL;
// _IOR('X', 125, __u32); its flag 0 syncs (a freeze) before it shuts down
constexpr unsigned long HOST_EXT4_IOC_SHUTDOWN = 0x8004587DUL;
constexpr uint32_t HOST_EXT4_GOING_FLAGS_DEFAULT = 0;
// Shared by mount_fs and remount_readonly, so that a remount asks for the same restrictions as the
// first mount.
constexpr unsigned long MOUNT_FLAGS = MS_NOATIME | MS_NODEV | MS_NOSUID;

constexpr unsigned long HOST_LOOP_SET_FD = 0x4C00;
constexpr unsigned long HOST_LOOP_CLR_FD = 0x4C01;
constexpr unsigned long HOST_LOOP_SET_STATUS64 = 0x4C04;
constexpr unsigned long HOST_LOOP_CONFIGURE = 0x4C0A;
constexpr unsigned long HOST_LOOP_CTL_GET_FREE = 0x4C82;
constexpr uint32_t HOST_LO_FLAGS_READ_ONLY = 1;
// With this flag the kernel unbinds the device at its last close, so a process that dies without
// detaching leaves no binding behind once nothing else uses the device.
constexpr uint32_t HOST_LO_FLAGS_AUTOCLEAR = 4;

// Passed to the kernel as raw memory, so the order and width of the fields are fixed. The size
// adds up as 5*8 + 4*4 + 64 + 64 + 32 + 2*8 = 232.
struct host_loop_info64 {
	uint64_t lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
	uint32_t lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	uint8_t lo_file_name[64];
	uint8_t lo_crypt_name[64];
	uint8_t lo_encrypt_key[32];
	uint64_t lo_init[2];
};
static_assert(sizeof(host_loop_info64) == 232);

struct host_loop_config {
	uint32_t fd;
	uint32_t block_size;
	host_loop_info64 info;
	uint64_t reserved[8];
};
// 4 + 4 + 232 + 64 = 304. The loop ioctl numbers carry no size, unlike FIFREEZE, so the kernel
// could not notice a struct of the wrong length; this check does.
static_assert(sizeof(host_loop_config) == 304);

std::string errtext(int e)
{
	return strerror(e);
}

// /proc/mounts escapes blanks and backslashes as octal.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1])) {
			// For "a\040b" the three digits 040 are read as octal, giving 32, a blank. The index
			// then moves to the last digit, and the loop's own step goes past it.
			out += (char)std::stoi(s.substr(i + 1, 3), nullptr, 8);
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int open_dir(const std::string &dir)
{
	int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

int syncfs_dir(int fd)
{
	return ::syncfs(fd) == 0 ? 0 : -errno;
}

// -EBUSY means the file system is frozen already, so this call added no freeze and the caller owes
// no thaw.
int freeze_dir(int fd)
{
	return ::ioctl(fd, HOST_FIFREEZE, 0) == 0 ? 0 : -errno;
}

// -EINVAL means nothing was frozen; host_fs counts that as a completed thaw, since the wanted
// state is reached.
int thaw_dir(int fd)
{
	return ::ioctl(fd, HOST_FITHAW, 0) == 0 ? 0 : -errno;
}

int shutdown_fs(int fd)
{
	uint32_t how = HOST_EXT4_GOING_FLAGS_DEFAULT;
	return ::ioctl(fd, HOST_EXT4_IOC_SHUTDOWN, &how) == 0 ? 0 : -errno;
}

// The kernel shows backing_file in sysfs just while a file is bound, so its presence is the answer
// and its content is not read.
bool loop_bound(int number)
{
	struct stat st;
	std::string p = "/sys/block/loop" + std::to_string(number) + "/loop/backing_file";
	return ::stat(p.c_str(), &st) == 0;
}

// An unbound device has no such file; the read then fails and the result is false.
bool loop_autoclear(int number)
{
	std::ifstream in("/sys/block/loop" + std::to_string(number) + "/loop/autoclear");
	int v = 0;
	return in >> v && v == 1;
}

// On success out->fd stays open and belongs to the caller. It has to: with autoclear set, closing
// it before the device is mounted would unbind the file again. The descriptor of the backing file
// can be closed here, for the driver keeps a reference of its own.
int loop_attach(const std::string &file, bool readonly, loop_device *out, std::string *err)
{
	int ffd = ::open(file.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
	if (ffd < 0) {
		int e = errno;
		*err = "cannot open " + file + ": " + errtext(e);
		return -e;
	}
	int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (ctl < 0) {
		int e = errno;
		::close(ffd);
		*err = "cannot open /dev/loop-control: " + errtext(e);
		return -e;
	}
	// Stays the result if every attempt loses its device to someone else; each other way out of
	// the loop sets ret first.
	int ret = -EBUSY;
	// Another run may take the same free device first: ask again.
	for (int attempt = 0; attempt < 50; attempt++) {
		int n = ::ioctl(ctl, HOST_LOOP_CTL_GET_FREE);
		if (n < 0) {
			ret = -errno;
			*err = "LOOP_CTL_GET_FREE: " + errtext(errno);
			break;
		}
		std::string path = "/dev/loop" + std::to_string(n);
		int lfd = -1;
		// Up to 100 tries 10 ms apart, so about one second for the device node to appear. Any
		// error but ENOENT ends the wait at once.
		for (int i = 0; i < 100 && lfd < 0; i++) {
			lfd = ::open(path.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
			if (lfd < 0 && errno == ENOENT)
				sleep_ms(10); // the node is still being made
			else if (lfd < 0)
				break;
		}
		if (lfd < 0) {
			ret = -errno;
			*err = "cannot open " + path + ": " + errtext(errno);
			break;
		}
		host_loop_config cfg;
		// Zeroes the reserved fields as well, and leaves block size, offset and size limit at the
		// driver's defaults.
		memset(&cfg, 0, sizeof(cfg));
		cfg.fd = (uint32_t)ffd;
		cfg.info.lo_flags = HOST_LO_FLAGS_AUTOCLEAR | (readonly ? HOST_LO_FLAGS_READ_ONLY : 0);
		// Informational only and cut to 63 characters plus the terminator; the binding itself goes
		// by cfg.fd, so a long path still works.
		snprintf((char *)cfg.info.lo_file_name, sizeof(cfg.info.lo_file_name), "%s", file.c_str());
		int r = ::ioctl(lfd, HOST_LOOP_CONFIGURE, &cfg);
		if (r != 0 && (errno == EINVAL || errno == ENOTTY)) {
			// an older host: bind, then set the flags
			r = ::ioctl(lfd, HOST_LOOP_SET_FD, ffd);
			if (r == 0 && ::ioctl(lfd, HOST_LOOP_SET_STATUS64, &cfg.info) != 0) {
				// Unbinding may overwrite errno, and the code below reads errno to choose between
				// another attempt and giving up, so the cause is put back.
				int e = errno;
				::ioctl(lfd, HOST_LOOP_CLR_FD, 0);
				errno = e;
				r = -1;
			}
		}
		if (r == 0) {
			out->number = n;
			out->path = path;
			out->file = file;
			out->fd = lfd;
			ret = 0;
			break;
		}
		int e = errno;
		::close(lfd);
		// EBUSY says another process bound this device after GET_FREE named it, and the next
		// attempt asks for a new number. Other errors would only repeat.
		if (e != EBUSY) {
			ret = -e;
			*err = "cannot bind " + path + " to " + file + ": " + errtext(e);
			break;
		}
	}
	if (ret == -EBUSY && err->empty())
		*err = "no free loop device stayed free";
	::close(ctl);
	::close(ffd);
	return ret;
}

// Closes dev.fd and sets it to -1, so a second call returns 0 at once. Any duplicate of the
// descriptor, such as the one add_loop makes, keeps the device in use; forget the record first, as
// host_mount does, or the wait below can run out.
int loop_detach(loop_device &dev, int timeout_ms, std::string *err)
{
	if (dev.fd < 0)
		return 0;
	// Through our own descriptor: the device cannot be anyone else's.
	if (::ioctl(dev.fd, HOST_LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {
		// still in use (an older host): autoclear detaches it at its last close
	}
	::close(dev.fd);
	dev.fd = -1;
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	// The unbinding may complete only when the last user closes the device, so sysfs is polled
	// rather than the ioctl's result trusted.
	while (loop_bound(dev.number)) {
		if (std::chrono::steady_clock::now() >= end) {
			*err = dev.path + " is still bound to " + dev.file;
			return -EBUSY;
		}
		sleep_ms(5);
	}
	return 0;
}

std::vector<mount_entry> mounts()
{
	std::vector<mount_entry> out;
	std::ifstream in("/proc/mounts");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		mount_entry e;
		ls >> e.source >> e.target >> e.type >> e.options;
		e.source = unescape(e.source);
		e.target = unescape(e.target);
		out.push_back(e);
	}
	return out;
}

// An empty source matches whatever is mounted on target. Names are compared as plain strings, so
// target must be spelled as /proc/mounts shows it.
bool mounted(const std::string &source, const std::string &target)
{
	for (const mount_entry &e : mounts())
		if (e.target == target && (source.empty() || e.source == source))
			return true;
	return false;
}

int mount_fs(const std::string &source, const std::string &target, const std::string &type, bool readonly,
	     const std::string &data, std::string *err)
{
	unsigned long flags = MOUNT_FLAGS | (readonly ? MS_RDONLY : 0);
	if (::mount(source.c_str(), target.c_str(), type.c_str(), flags, data.empty() ? nullptr : data.c_str()) != 0) {
		int e = errno;
		*err = "mount " + source + " on " + target + ": " + errtext(e);
		return -e;
	}
	return 0;
}

// Each success goes round again and looks at the mount table, so mounts of the same source stacked
// on one target all go. A target that is not mounted gives 0 at once. A lazy detach also returns 0
// but leaves a text in *err, which is how callers tell the two apart; they should pass it in
// empty.
int umount_fs(const std::string &source, const std::string &target, int timeout_ms, std::string *err)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		if (!mounted(source, target))
			return 0;
		if (::umount2(target.c_str(), 0) == 0)
			continue;
		int e = errno;
		// Only EBUSY is worth waiting for. With a timeout of 0 the first EBUSY leads straight to
		// the lazy detach.
		if (e != EBUSY || std::chrono::steady_clock::now() >= end) {
			if (e == EBUSY && ::umount2(target.c_str(), MNT_DETACH) == 0) {
				*err = target + " was busy: detached lazily";
				return 0;
			}
			*err = "umount " + target + ": " + errtext(e);
			return -e;
		}
		sleep_ms(20);
	}
}

int remount_readonly(const std::string &target, std::string *err)
{
	// A remount replaces the mount's flags instead of adding to them, so leaving out MOUNT_FLAGS
	// would drop noatime, nodev and nosuid.
	if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MOUNT_FLAGS, nullptr) != 0) {
		int e = errno;
		*err = "remount " + target + " read-only: " + errtext(e);
		return -e;
	}
	return 0;
}

bool on_path(const std::string &tool)
{
	const char *path = getenv("PATH");
	std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
	// root's tools live in sbin, which a plain PATH may lack
	p += ":/usr/sbin:/sbin";
	std::istringstream in(p);
	std::string d;
	while (std::getline(in, d, ':')) {
		// An empty PATH element means the current directory to a shell; here it is skipped.
		if (d.empty())
			continue;
		if (::access((d + "/" + tool).c_str(), X_OK) == 0)
			return true;
	}
	return false;
}

namespace {

// The tool's path: a PATH lookup that also sees sbin.
std::string find_tool(const std::string &tool)
{
	// A name with a slash is taken as a path. Others are looked up here because posix_spawn,
	// unlike posix_spawnp, does not search PATH.
	if (tool.find('/') != std::string::npos)
		return tool;
	const char *path = getenv("PATH");
	std::string p = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
	std::istringstream in(p);
	std::string d;
	while (std::getline(in, d, ':'))
		if (!d.empty() && ::access((d + "/" + tool).c_str(), X_OK) == 0)
			return d + "/" + tool;
	return tool;
}

// Returns the child's pid or a negative errno, and leaves out_fd open for the caller to close.
// File actions run in the order they are added: out_fd must be copied to 1 and 2 before everything
// from 3 up is closed.
pid_t start_tool(const std::vector<std::string> &argv, int out_fd)
{
	if (argv.empty())
		return -EINVAL;
	// Holds pointers into argv's strings, which therefore have to stay unchanged until the spawn
	// returns.
	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
	posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
	// Nothing of ours (the FUSE channel above all) may live on in a tool.
	posix_spawn_file_actions_addclosefrom_np(&fa, 3);
	posix_spawnattr_t at;
	posix_spawnattr_init(&at);
	sigset_t none, dfl;
	sigemptyset(&none);
	sigfillset(&dfl);
	// A child inherits the blocked signals and ignored handlers of its parent; the empty mask and
	// the default actions undo both, so the tool reacts to signals normally.
	posix_spawnattr_setsigmask(&at, &none);
	posix_spawnattr_setsigdefault(&at, &dfl);
	// A group of its own: stopping a tool stops whatever it forked too.
	posix_spawnattr_setpgroup(&at, 0);
	posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
	pid_t pid = -1;
	std::string exe = find_tool(argv[0]);
	int r = posix_spawn(&pid, exe.c_str(), &fa, &at, args.data(), environ);
	posix_spawnattr_destroy(&at);
	posix_spawn_file_actions_destroy(&fa);
	// posix_spawn returns the error number itself rather than setting errno.
	return r ? -r : pid;
}

} // namespace

int stop_tool(pid_t pid);

namespace {

// Exit code 1 gives 1, and death by SIGKILL, signal 9, gives 128 + 9 = 137. Negative values stay
// free to mean that the tool did not run.
int status_of(int st)
{
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return -EINVAL;
}

} // namespace

// Blocks until the tool's output ends and the tool is reaped. Its stdout and stderr arrive mixed
// in *output, which may be null. A timeout kills the tool but does not end the loop: what is left
// in the pipe is still read, and the result is then normally 137.
int run_tool(const std::vector<std::string> &argv, std::string *output, int timeout_ms)
{
	int p[2];
	if (::pipe2(p, O_CLOEXEC) != 0)
		return -errno;
	// The parent's write end is closed right after this; while it stayed open, the read below
	// would never see the end of the output.
	pid_t pid = start_tool(argv, p[1]);
	::close(p[1]);
	if (pid < 0) {
		::close(p[0]);
		return pid;
	}
	// From here until forget(), a cleanup() started elsewhere can find and stop the tool.
	int id = run_record::get().add_pid(pid);
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	bool killed = false;
	char buf[4096];
	for (;;) {
		int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end -
										  std::chrono::steady_clock::now())
				   .count();
		if (left <= 0 && !killed) {
			stop_tool(pid);
			killed = true;
			if (output)
				*output += "\n(killed after " + std::to_string(timeout_ms) + " ms)\n";
		}
		struct pollfd pf = {p[0], POLLIN, 0};
		// Waits in slices of at most 100 ms, or the remaining time if that is shorter: with 40 ms
		// left it polls for 40. After the kill there is no deadline to meet, so the slice is a
		// second.
		int r = ::poll(&pf, 1, killed ? 1000 : (left < 100 ? left : 100));
		if (r > 0) {
			ssize_t n = ::read(p[0], buf, sizeof(buf));
			if (n > 0) {
				// Past 1 MiB the output is still read but dropped, since a tool facing a full pipe
				// would block. The size is tested before the append, so the text can exceed the
				// limit by up to one buffer less a byte.
				if (output && output->size() < (1u << 20))
					output->append(buf, (size_t)n);
				continue;
			}
			break; // EOF: the tool (and its children) closed the pipe
		}
	}
	::close(p[0]);
	int st = 0;
	while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
	}
	run_record::get().forget(id);
	return status_of(st);
}

// Returns without waiting. The pid is not put in the run record here: a caller that wants
// cleanup() to stop the tool adds it, and wait_tool reaps it.
pid_t spawn_tool(const std::vector<std::string> &argv, const std::string &log_file)
{
	int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return -errno;
	pid_t pid = start_tool(argv, fd);
	::close(fd);
	return pid;
}

int stop_tool(pid_t pid)
{
	// Besides being no process of ours, 0 would signal the caller's own group, and a negative
	// error from start_tool would address some unrelated process or group.
	if (pid <= 0)
		return -EINVAL;
	// the tool's own group, then the tool itself should it have left it
	int r = ::kill(-pid, SIGKILL);
	int r2 = ::kill(pid, SIGKILL);
	return r == 0 || r2 == 0 ? 0 : -errno;
}

// Looks before it checks the clock, so a timeout of 0 is a single poll. -ETIMEDOUT leaves the tool
// running and unreaped; a later call may wait again.
int wait_tool(pid_t pid, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		int st = 0;
		pid_t r = ::waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return status_of(st);
		if (r < 0 && errno != EINTR)
			return -errno;
		if (std::chrono::steady_clock::now() >= end)
			return -ETIMEDOUT;
		sleep_ms(10);
	}
}

// Goes from the cheap tests to those that touch devices and stops at the first failure, whose
// reason is in *why.
bool ext4_available(std::string *why)
{
	std::string dummy;
	if (!why)
		why = &dummy;
	if (geteuid() != 0) {
		*why = "not root";
		return false;
	}
	for (const char *t : {"mkfs.ext4", "e2fsck"}) {
		if (!on_path(t)) {
			*why = std::string(t) + " is not on PATH (tools/deps installs e2fsprogs)";
			return false;
		}
	}
	int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (ctl < 0) {
		*why = "/dev/loop-control does not open: " + errtext(errno);
		return false;
	}
	int n = ::ioctl(ctl, HOST_LOOP_CTL_GET_FREE);
	// Saved because the close below may change errno.
	int e = errno;
	::close(ctl);
	if (n < 0) {
		*why = "LOOP_CTL_GET_FREE fails: " + errtext(e);
		return false;
	}
	return fuse_available(why);
}

// ---- the run record ----

struct run_record::impl {
	enum kind { THAW, STOPPER, PID, MOUNT, LOOP, FUSE };
	struct entry {
		kind k;
		// The meaning depends on the kind. a is the mount directory for THAW, the source for
		// MOUNT, the device path for LOOP and the mountpoint for FUSE; b is the target for MOUNT,
		// the backing file for LOOP and the file system name for FUSE.
		std::string a, b;
		std::function<void()> stop;
		pid_t pid = 0;
		int fd = -1;
		int number = -1;
	};
	std::mutex m;
	// Ids only grow, so walking the map gives the entries in the order they were added; the
	// newest-first unmount relies on it.
	std::map<int, entry> entries;
	// Starts at 1, so that owners such as host_mount can use 0 for no record.
	int next = 1;

	int add(entry e)
	{
		std::lock_guard<std::mutex> g(m);
		int id = next++;
		entries[id] = std::move(e);
		return id;
	}
	// Removes the entries and hands them over, so the caller works on them with m released. A
	// stopper may therefore call forget() without deadlock, and a descriptor taken here is not
	// closed a second time by forget().
	std::vector<entry> take(kind k)
	{
		std::lock_guard<std::mutex> g(m);
		std::vector<entry> out;
		for (auto it = entries.begin(); it != entries.end();) {
			if (it->second.k == k) {
				out.push_back(std::move(it->second));
				it = entries.erase(it);
			} else {
				++it;
			}
		}
		return out;
	}
	// Copies and leaves the entries in place, for a step that may be needed again.
	std::vector<entry> peek(kind k)
	{
		std::lock_guard<std::mutex> g(m);
		std::vector<entry> out;
		for (auto &e : entries)
			if (e.second.k == k)
				out.push_back(e.second);
		return out;
	}
};

run_record::run_record() : p_(new impl) {}

run_record &run_record::get()
{
	// Created on first use and not deleted, so it remains usable while static objects are
	// destroyed at exit.
	static run_record *r = new run_record;
	return *r;
}

int run_record::add_thaw(const std::string &mount_dir)
{
	impl::entry e;
	e.k = impl::THAW;
	e.a = mount_dir;
	return p_->add(std::move(e));
}

int run_record::add_stopper(std::function<void()> stop)
{
	impl::entry e;
	e.k = impl::STOPPER;
	e.stop = std::move(stop);
	return p_->add(std::move(e));
}

int run_record::add_pid(pid_t pid)
{
	impl::entry e;
	e.k = impl::PID;
	e.pid = pid;
	return p_->add(std::move(e));
}

int run_record::add_mount(const std::string &source, const std::string &target)
{
	impl::entry e;
	e.k = impl::MOUNT;
	e.a = source;
	e.b = target;
	return p_->add(std::move(e));
}

int run_record::add_loop(const loop_device &dev)
{
	impl::entry e;
	e.k = impl::LOOP;
	// A duplicate, so that closing the owner's descriptor does not take the record's away. It also
	// keeps the device open until forget() or cleanup() closes it.
	e.fd = ::fcntl(dev.fd, F_DUPFD_CLOEXEC, 3);
	e.number = dev.number;
	e.a = dev.path;
	e.b = dev.file;
	return p_->add(std::move(e));
}

int run_record::add_fuse(const std::string &mountpoint, const std::string &fsname)
{
	impl::entry e;
	e.k = impl::FUSE;
	e.a = mountpoint;
	e.b = fsname;
	return p_->add(std::move(e));
}

// An unknown handle, for instance one that cleanup() has already taken, is ignored.
void run_record::forget(int handle)
{
	impl::entry e;
	{
		std::lock_guard<std::mutex> g(p_->m);
		auto it = p_->entries.find(handle);
		if (it == p_->entries.end())
			return;
		// Moved out so that the close, and the destruction of a stored function, happen after the
		// lock is released.
		e = std::move(it->second);
		p_->entries.erase(it);
	}
	if (e.k == impl::LOOP && e.fd >= 0)
		::close(e.fd);
}

// Returns how many mounts, FUSE ones included, could not be removed. A loop device still bound is
// logged but not counted, because autoclear ends it later.
int run_record::cleanup(const std::function<void(const std::string &)> &log)
{
	int left = 0;
	auto say = [&](const std::string &s) {
		if (log)
			log(s);
		else
			fprintf(stderr, "%s\n", s.c_str());
	};
	// 1. thaw: nothing below may wait on a frozen file system
	for (const impl::entry &e : p_->peek(impl::THAW)) {
		int fd = open_dir(e.a);
		if (fd >= 0) {
			// Failure is not logged: it is the usual case, as most of the time nothing is frozen.
			if (thaw_dir(fd) == 0)
				say("cleanup: thawed " + e.a);
			::close(fd);
		}
	}
	// 2. stop the workload: own threads, then spawned tools
	for (impl::entry &e : p_->take(impl::STOPPER))
		if (e.stop)
			e.stop();
	for (const impl::entry &e : p_->take(impl::PID)) {
		if (stop_tool(e.pid) == 0)
			say("cleanup: stopped pid " + std::to_string(e.pid));
		// A killed tool holds its files until it has really gone, and those would keep the mounts
		// below busy.
		wait_tool(e.pid, 10000);
	}
	// 3. umount, newest first
	std::vector<impl::entry> ms = p_->take(impl::MOUNT);
	// A later mount may sit inside an earlier one, which stays busy until the inner one is gone.
	for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
		std::string err;
		if (!mounted(it->a, it->b))
			continue;
		if (umount_fs(it->a, it->b, 10000, &err) != 0) {
			say("cleanup: " + err);
			left++;
		} else {
			say("cleanup: unmounted " + it->b + (err.empty() ? "" : " (" + err + ")"));
		}
	}
	// The thaw entries were only peeked at in step 1 and are dropped once the unmounts have been
	// tried.
	p_->take(impl::THAW);
	// 4. detach the loops through our own descriptors
	for (impl::entry &e : p_->take(impl::LOOP)) {
		loop_device d;
		d.number = e.number;
		d.path = e.a;
		d.file = e.b;
		d.fd = e.fd;
		std::string err;
		// Closes the record's duplicate whatever the outcome. This comes after the unmounts
		// because a mounted file system keeps its loop device in use.
		if (loop_detach(d, 2000, &err) != 0) {
			// its owner's descriptor still holds it: autoclear ends it at exit
			say("cleanup: " + err + " (detaches when the run exits)");
		} else {
			say("cleanup: detached " + e.a);
		}
	}
	// 5. FUSE mounts, as /proc/mounts lists them (a dead one fails stat)
	for (const impl::entry &e : p_->take(impl::FUSE)) {
		// The arguments look swapped, but a FUSE entry keeps its mountpoint in a and its source
		// name in b, the reverse of a MOUNT entry.
		if (!mounted(e.b, e.a))
			continue;
		if (::umount2(e.a.c_str(), 0) != 0 && ::umount2(e.a.c_str(), MNT_DETACH) != 0) {
			say("cleanup: cannot unmount " + e.a + ": " + errtext(errno));
			left++;
		} else {
			say("cleanup: unmounted FUSE " + e.a);
		}
	}
	return left;
}

} // namespace vlkbridge::hostos
