// A dead bridge's leftovers on the host, and their removal.

#include "bridge/leftovers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vlkbridge::leftovers {

namespace {

constexpr unsigned long FITHAW_ = 0xC0045878UL;	  // _IOWR('X', 120, int)
constexpr unsigned long LOOP_CLR_FD_ = 0x4C01;
const char *const CONNECTIONS = "/sys/fs/fuse/connections";
const char *const FSNAME_PREFIX = "vlkbridge-";
// The limit holds for each target, not for a whole cleanup: three busy targets one after the other
// can take 3 x 3000 ms.
constexpr int UMOUNT_BUSY_MS = 3000;
constexpr int LOOP_GONE_MS = 3000;

// Undoes the octal escapes mountinfo uses for blanks and backslashes, so that targets compare
// equal to plain paths: "/mnt/a\040b" becomes "/mnt/a b", as octal 040 is 32.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		// Three characters must follow the backslash; a shorter tail is copied as it stands.
		if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1])) {
			out += (char)std::stoi(s.substr(i + 1, 3), nullptr, 8);
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

// A missing or unreadable file gives "", which callers read as an unbound loop or an ended
// process.
std::string first_line(const std::string &path)
{
	std::ifstream in(path);
	std::string l;
	std::getline(in, l);
	return l;
}

void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reads the mount table afresh at each call, so unmount() sees what its own umount2 changed.
bool listed(const std::string &target)
{
	for (const mount_info &m : mounts())
		if (m.target == target)
			return true;
	return false;
}

// umount2, waiting out a busy mount for a moment, then lazily.
int unmount(const std::string &target, std::string *how)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(UMOUNT_BUSY_MS);
	for (;;) {
		// Being absent from the table is what counts as success. Mounts can be stacked on one
		// target, so after a good umount2 the loop comes back here and takes off the next one.
		if (!listed(target))
			return 0;
		if (::umount2(target.c_str(), 0) == 0)
			continue;
		// Saved at once, because listed() opens files and may change errno.
		int e = errno;
		// Someone else may have unmounted it between the look at the table and the call.
		if (e == EINVAL && !listed(target))
			return 0;
		if (e != EBUSY || std::chrono::steady_clock::now() >= end) {
			if (e == EBUSY && ::umount2(target.c_str(), MNT_DETACH) == 0) {
				*how = " (busy: detached lazily, gone at its last close)";
				return 0;
			}
			*how = strerror(e);
			return -e;
		}
		sleep_ms(20);
	}
}

} // namespace

std::vector<mount_info> mounts()
{
	std::vector<mount_info> out;
	std::ifstream in("/proc/self/mountinfo");
	for (std::string line; std::getline(in, line);) {
		// ID PARENT MAJ:MIN ROOT TARGET OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
		std::istringstream f(line);
		std::string id, parent, majmin, root, target, opts, w;
		f >> id >> parent >> majmin >> root >> target >> opts;
		// The number of optional fields varies, so words are skipped up to the lone "-"; type and
		// source follow it.
		while (f >> w && w != "-") {
		}
		mount_info m;
		f >> m.type >> m.source;
		// Unescaped only after the split: a decoded blank would have cut the field in two.
		m.target = unescape(target);
		m.source = unescape(m.source);
		unsigned maj = 0, min = 0;
		// 0:52 gives 52 and 8:1 gives 8388609. For a FUSE mount this number names its directory
		// under CONNECTIONS; it stays 0 when the field does not parse.
		if (sscanf(majmin.c_str(), "%u:%u", &maj, &min) == 2)
			m.dev = ((unsigned long)maj << 20) | min; // the kernel's own encoding
		out.push_back(m);
	}
	return out;
}

std::vector<bridge_mount> bridge_mounts(const std::string &dir)
{
	std::vector<bridge_mount> out;
	for (const mount_info &m : mounts()) {
		if (m.type.rfind("fuse", 0) != 0 || m.source.rfind(FSNAME_PREFIX, 0) != 0)
			continue;
		if (!dir.empty() && m.target != dir)
			continue;
		bridge_mount b;
		b.dir = m.target;
		b.dev = m.dev;
		// "vlkbridge-1234" gives 1234. Without digits atoi gives 0, which cleanup() takes as an
		// unknown server and does not wait for.
		b.server = (pid_t)atoi(m.source.c_str() + strlen(FSNAME_PREFIX));
		out.push_back(b);
	}
	return out;
}

std::vector<loop_info> loops_under(const std::string &dir)
{
	std::vector<loop_info> out;
	DIR *d = opendir("/sys/block");
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		int n = -1;
		if (sscanf(e->d_name, "loop%d", &n) != 1)
			continue;
		// The attribute exists only while the loop is bound, so a free device yields "" and fails
		// the prefix test below.
		std::string file = first_line(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
		// The added slash keeps "/run/ab/img" from matching the directory "/run/a"; dir must
		// therefore come without a trailing slash.
		if (file.rfind(dir + "/", 0) != 0)
			continue;
		loop_info l;
		l.number = n;
		l.path = "/dev/loop" + std::to_string(n);
		l.backing_file = file;
		out.push_back(l);
	}
	closedir(d);
	return out;
}

std::string command_of(pid_t pid)
{
	return first_line("/proc/" + std::to_string(pid) + "/comm");
}

namespace {

// What /proc/PID/status says: its state letter, threads, pending signals.
struct proc_status {
	bool exists = false;
	char state = '?';
	int threads = 0;
	unsigned long long pending = 0;
};

proc_status status_of(pid_t pid)
{
	proc_status s;
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	for (std::string l; std::getline(in, l);) {
		// Set by the first line read, so a process without a status file keeps exists == false.
		s.exists = true;
		if (l.rfind("State:", 0) == 0) {
			size_t i = l.find_first_not_of(" \t", 6);
			if (i != std::string::npos)
				s.state = l[i];
		} else if (l.rfind("Threads:", 0) == 0) {
			s.threads = atoi(l.c_str() + 8);
		} else if (l.rfind("SigPnd:", 0) == 0 || l.rfind("ShdPnd:", 0) == 0) {
			// One mask is the thread's own, the other the whole process's; a signal pending in
			// either counts. Both labels are 7 characters long, and the masks are hexadecimal.
			s.pending |= strtoull(l.c_str() + 7, nullptr, 16);
		}
	}
	return s;
}

// Ended entirely: nothing of it runs, only its exit status may wait.
bool gone(pid_t pid)
{
	proc_status s = status_of(pid);
	// A main thread that has ended shows as a zombie while other threads still run, hence the
	// thread count.
	return !s.exists || ((s.state == 'Z' || s.state == 'X') && s.threads <= 1);
}

} // namespace

bool gone_or_dying(pid_t pid)
{
	proc_status s = status_of(pid);
	// Signal n is bit n - 1 of the mask: SIGKILL is 9, so bit 8, 0x100. Unlike gone(), this does
	// not wait for the remaining threads.
	return !s.exists || s.state == 'Z' || s.state == 'X' || (s.pending & (1ULL << (SIGKILL - 1)));
}

int abort_connection(unsigned long dev, std::string *err)
{
	std::string file = std::string(CONNECTIONS) + "/" + std::to_string(dev) + "/abort";
	// No access can mean that the control file system is not mounted or that the connection has
	// ended, so the mount table is asked before mounting. In the second case the open below fails
	// and reports it.
	if (access(file.c_str(), W_OK) != 0) {
		bool have = false;
		for (const mount_info &m : mounts())
			if (m.target == CONNECTIONS && m.type == "fusectl")
				have = true;
		if (!have && ::mount("fusectl", CONNECTIONS, "fusectl", 0, nullptr) != 0 && errno != EBUSY) {
			*err = std::string("cannot mount the FUSE control file system on ") + CONNECTIONS + ": " +
			       strerror(errno);
			return -errno;
		}
	}
	int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		*err = "cannot open " + file + ": " + strerror(e);
		return -e;
	}
	// The error is taken before close, which could overwrite errno.
	int r = ::write(fd, "1", 1) == 1 ? 0 : -errno;
	::close(fd);
	if (r)
		*err = "cannot write " + file + ": " + strerror(-r);
	return r;
}

bool anything_left(const std::string &dir)
{
	return !bridge_mounts(dir).empty() || !loops_under(dir).empty();
}

namespace {

// A directory of the run's own, with what is in it (no mount below it).
void remove_tree(const std::string &p)
{
	if (DIR *d = ::opendir(p.c_str())) {
		while (struct dirent *e = ::readdir(d)) {
			std::string n = e->d_name;
			if (n == "." || n == "..")
				continue;
			std::string q = p + "/" + n;
			// lstat, not stat: a symbolic link to a directory is unlinked itself and its target is
			// left alone.
			struct stat st;
			if (::lstat(q.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
				remove_tree(q);
			else
				::unlink(q.c_str());
		}
		::closedir(d);
	}
	::rmdir(p.c_str());
}

} // namespace

int cleanup(const cleanup_options &o)
{
	// Counts failures; a failed step does not stop the later ones.
	int left = 0;
	auto say = [&](const std::string &s) {
		if (o.log)
			o.log(s);
		else
			fprintf(stderr, "%s\n", s.c_str());
	};
	std::string err;
	// 1. Nothing may wait on the dead server any more: its own threads
	// stuck in a freeze or a sync of the file system on its loop, nor
	// any host program in a call on its files.
	pid_t server = o.server;
	for (const bridge_mount &b : bridge_mounts(o.dir)) {
		if (o.server && b.server != o.server)
			continue;
		// The pid from the mount serves when the caller gave none; with no matching mount,
		// o.server stands.
		server = b.server;
		if (abort_connection(b.dev, &err) == 0) {
			say("aborted the FUSE connection " + std::to_string(b.dev) + " of " + b.dir);
		} else {
			say(err);
			left++;
		}
	}
	if (server > 0) {
		// Waits for gone(), not gone_or_dying(): a thread still stuck in the kernel can keep files
		// open and the mounts below busy.
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.gone_wait_ms);
		while (!gone(server) && std::chrono::steady_clock::now() < end)
			sleep_ms(10);
		if (!gone(server)) {
			say("pid " + std::to_string(server) + " is still there after " +
			    std::to_string(o.gone_wait_ms / 1000) + " s");
			left++;
		}
	}
	// 2. Its loops and what is mounted from them, found before its mount
	// goes (their backing files name it).
	std::vector<loop_info> loops = loops_under(o.dir);
	for (const std::string &d : o.private_dirs)
		for (const loop_info &l : loops_under(d))
			loops.push_back(l);
	std::vector<mount_info> on_loops;
	for (const mount_info &m : mounts())
		for (const loop_info &l : loops)
			if (m.source == l.path)
				on_loops.push_back(m);
	for (const mount_info &m : on_loops) {
		// Thawing comes before unmounting, as writes to a frozen file system block until it is
		// thawed.
		if (!o.thaw_any && !o.frozen.count(m.target))
			continue;
		int fd = ::open(m.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			continue;
		if (::ioctl(fd, FITHAW_, 0) == 0)
			say("thawed " + m.target);
		::close(fd);
	}
	// Backwards, because a parent mount is listed before what is mounted on it and stays busy
	// until that is gone.
	for (auto it = on_loops.rbegin(); it != on_loops.rend(); ++it) {
		std::string how;
		if (unmount(it->target, &how) == 0) {
			say("unmounted " + it->target + " (" + it->source + ")" + how);
		} else {
			say("cannot unmount " + it->target + ": " + how);
			left++;
		}
	}
	// 3. The loops: autoclear lets each go at its last close; one still
	// bound is cleared through a descriptor of our own.
	for (const loop_info &l : loops) {
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOOP_GONE_MS);
		bool cleared = false;
		for (;;) {
			// Compared with the file recorded earlier: a number since bound to another file counts
			// as gone and is not cleared.
			std::string file = first_line("/sys/block/loop" + std::to_string(l.number) + "/loop/backing_file");
			if (file != l.backing_file)
				break;
			// Asked for once; later passes only poll until the binding disappears or time runs
			// out.
			if (!cleared) {
				int fd = ::open(l.path.c_str(), O_RDONLY | O_CLOEXEC);
				if (fd >= 0) {
					::ioctl(fd, LOOP_CLR_FD_, 0);
					::close(fd);
				}
				cleared = true;
			}
			if (std::chrono::steady_clock::now() >= end)
				break;
			sleep_ms(10);
		}
		// The outcome is judged by the binding itself, not by what the ioctl returned.
		if (first_line("/sys/block/loop" + std::to_string(l.number) + "/loop/backing_file") == l.backing_file) {
			say(l.path + " is still bound to " + l.backing_file + " (it goes at its last close)");
			left++;
		} else {
			say("detached " + l.path + " (" + l.backing_file + ")");
		}
	}
	// 4. The bridge mount itself.
	for (const bridge_mount &b : bridge_mounts(o.dir)) {
		// The bridge goes after the loops, since their open backing files lie on it and would keep
		// it busy.
		if (o.server && b.server != o.server)
			continue;
		std::string how;
		if (unmount(b.dir, &how) == 0) {
			say("unmounted the bridge " + b.dir + how);
		} else {
			say("cannot unmount the bridge " + b.dir + ": " + how);
			left++;
		}
	}
	// The list has the deepest last, so going backwards empties a parent before its own turn.
	// rmdir refuses a directory with anything in it, and such a refusal is not counted.
	for (auto it = o.remove_dirs.rbegin(); it != o.remove_dirs.rend(); ++it)
		if (!listed(*it))
			::rmdir(it->c_str());
	// 5. The private directories, each only once nothing is mounted in it.
	for (const std::string &d : o.private_dirs) {
		// The table is read again for each directory. Removing a tree with a mount in it would
		// delete the files of the mounted file system.
		bool mounted = false;
		for (const mount_info &m : mounts())
			mounted |= m.target == d || m.target.rfind(d + "/", 0) == 0;
		if (mounted) {
			say("left " + d + ": something is still mounted in it");
			left++;
		} else if (::access(d.c_str(), F_OK) == 0) {
			remove_tree(d);
			say("removed " + d);
		}
	}
	return left;
}

} // namespace vlkbridge::leftovers
