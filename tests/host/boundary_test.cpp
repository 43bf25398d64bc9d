// The model's host boundary: only kernel/host/ reaches the host. Every other
// model file takes threads, waiting, clocks, memory, files, other processes
// and the terminal from the table in kernel/host/host.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct finding {
	std::string file;
	int line;
	std::string text;
};

// Lines that only name these words in a comment or a string are fine.
std::string code_of(const std::string &line)
{
	std::string out;
	bool in_str = false;
	for (size_t i = 0; i < line.size(); i++) {
		char c = line[i];
		if (!in_str && c == '/' && i + 1 < line.size() && line[i + 1] == '/')
			break;
		if (c == '"' && (i == 0 || line[i - 1] != '\\'))
			in_str = !in_str;
		else if (!in_str)
			out += c;
	}
	return out;
}

// Host headers that bring a facility (not just types or pure library code).
const std::set<std::string> host_headers = {
	"thread", "mutex", "shared_mutex", "condition_variable", "chrono", "future", "semaphore",
	"stop_token", "pthread.h", "unistd.h", "fcntl.h", "poll.h", "dlfcn.h", "sched.h", "signal.h",
	"sys/mman.h", "sys/uio.h", "sys/ioctl.h", "sys/statfs.h", "sys/syscall.h", "sys/wait.h",
	"sys/socket.h", "sys/select.h", "sys/epoll.h", "sys/resource.h",
};

// Host calls, caught where they start an expression (not as a member, a
// qualified name or a declaration).
const char *const host_calls[] = {
	"getenv", "posix_memalign", "malloc", "calloc", "realloc", "clock_gettime", "gettimeofday",
	"sched_yield", "usleep", "nanosleep", "mmap", "mprotect", "munmap", "ftruncate", "fstat",
	"fsync", "fdatasync", "pread", "pwrite", "syscall", "abort", "fprintf", "open", "close",
	"read", "write", "ioctl", "free", "pipe", "pipe2", "poll",
};
const char *const host_prefixes[] = {"pthread_", "process_vm_"};
const char *const host_words[] = {
	"std::thread", "std::mutex", "std::condition_variable", "std::chrono", "std::this_thread",
	"stderr", "stdout",
};

bool ident(char c)
{
	return std::isalnum((unsigned char)c) || c == '_';
}

bool includes_host_header(const std::string &line)
{
	size_t i = line.find_first_not_of(" \t");
	if (i == std::string::npos || line.compare(i, 1, "#") != 0)
		return false;
	size_t inc = line.find("include", i);
	size_t lt = line.find('<', i);
	size_t gt = line.find('>', lt == std::string::npos ? 0 : lt);
	if (inc == std::string::npos || lt == std::string::npos || gt == std::string::npos)
		return false;
	return host_headers.count(line.substr(lt + 1, gt - lt - 1)) != 0;
}

// Is the name at pos the start of an expression?
bool starts_expression(const std::string &code, size_t pos)
{
	if (pos > 0 && (ident(code[pos - 1]) || code[pos - 1] == ':' || code[pos - 1] == '.' ||
			code[pos - 1] == '>'))
		return false;
	size_t j = pos;
	while (j > 0 && (code[j - 1] == ' ' || code[j - 1] == '\t'))
		j--;
	if (j == 0)
		return true;
	char c = code[j - 1];
	if (std::strchr("=(,;!&|?{}+", c))
		return true;
	return j >= 6 && code.compare(j - 6, 6, "return") == 0 && (j == 6 || !ident(code[j - 7]));
}

bool calls_host(const std::string &code)
{
	for (size_t pos = 0; pos < code.size(); pos++) {
		if (!ident(code[pos]) || (pos > 0 && ident(code[pos - 1])))
			continue;
		size_t end = pos;
		while (end < code.size() && ident(code[end]))
			end++;
		std::string name = code.substr(pos, end - pos);
		size_t k = end;
		while (k < code.size() && code[k] == ' ')
			k++;
		bool call = k < code.size() && code[k] == '(';
		bool listed = false;
		for (const char *c : host_calls)
			listed |= name == c;
		for (const char *p : host_prefixes)
			listed |= name.rfind(p, 0) == 0;
		if (call && listed && starts_expression(code, pos))
			return true;
	}
	for (const char *w : host_words) {
		size_t at = code.find(w);
		size_t n = std::strlen(w);
		if (at != std::string::npos && (at == 0 || !ident(code[at - 1])) &&
		    (at + n >= code.size() || !ident(code[at + n])))
			return true;
	}
	return false;
}

bool host_use(const std::string &line)
{
	return includes_host_header(line) || calls_host(code_of(line));
}

std::vector<finding> scan()
{
	std::vector<finding> found;
	fs::path root = fs::path(VLK_SOURCE_DIR) / "kernel";
	for (const auto &e : fs::recursive_directory_iterator(root)) {
		if (!e.is_regular_file())
			continue;
		std::string ext = e.path().extension().string();
		if (ext != ".cpp" && ext != ".h")
			continue;
		std::string rel = fs::relative(e.path(), root).string();
		if (rel.rfind("host/", 0) == 0)
			continue;
		std::ifstream in(e.path());
		std::string line;
		int n = 0;
		bool in_comment = false;
		while (std::getline(in, line)) {
			n++;
			std::string code = line;
			if (in_comment) {
				size_t end = code.find("*/");
				if (end == std::string::npos)
					continue;
				code = code.substr(end + 2);
				in_comment = false;
			}
			size_t start = code.find("/*");
			if (start != std::string::npos && code.find("*/", start) == std::string::npos) {
				code = code.substr(0, start);
				in_comment = true;
			}
			if (host_use(code))
				found.push_back({"kernel/" + rel, n, line});
		}
	}
	return found;
}

TEST(HostBoundary, OnlyKernelHostReachesTheHost)
{
	std::vector<finding> found = scan();
	std::ostringstream msg;
	for (const finding &f : found)
		msg << f.file << ":" << f.line << ": " << f.text << "\n";
	EXPECT_TRUE(found.empty()) << "host facilities used outside kernel/host/ (use kernel/host/host.h "
				      "or kernel/host/sync.h):\n"
				   << msg.str();
}

// The check itself: it must see each kind of host use it is meant to catch.
TEST(HostBoundary, TheCheckSeesHostUse)
{
	const char *bad[] = {
		"#include <mutex>",
		"#include <unistd.h>",
		"#include <sys/mman.h>",
		"\tstd::mutex m;",
		"\tp = malloc(10);",
		"\tint fd = open(path, 0);",
		"\tclose(fd);",
		"\tfprintf(stderr, \"x\");",
		"\tsched_yield();",
		"\tconst char *e = getenv(\"X\");",
	};
	for (const char *b : bad)
		EXPECT_TRUE(host_use(b)) << b;
	const char *fine[] = {
		"\thost::ops->close(fd);",
		"\tf->f_op->read(f, buf, n, &pos);",
		"\tkfree(p);",
		"\tmempool_free(e, pool);",
		"// open() the file and close() it",
		"\tprintk(\"could not open( it\");",
		"#include \"kernel/host/sync.h\"",
	};
	for (const char *f : fine)
		EXPECT_FALSE(host_use(f)) << f;
}

} // namespace
