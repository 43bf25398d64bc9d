#pragma once
// Small helpers of the suites that judge with host tools (mke2fs, e2fsck,
// debugfs, mount): a command run quietly, a whole file read, bytes that
// differ from seed to seed.

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vlktest {

// The command's exit status (-1 when it did not exit), its output dropped.
inline int run_quiet(const std::string &cmd)
{
	int st = std::system((cmd + " >/dev/null 2>&1").c_str());
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// At most max bytes of the file from its start ("" when it does not open).
inline std::string read_file(const std::string &path, size_t max = SIZE_MAX)
{
	std::ifstream f(path, std::ios::binary);
	std::string s;
	std::vector<char> buf(1 << 16);
	while (s.size() < max) {
		f.read(buf.data(), (std::streamsize)buf.size());
		if (f.gcount() <= 0)
			break;
		s.append(buf.data(), (size_t)f.gcount());
	}
	return s.size() > max ? s.substr(0, max) : s;
}

inline std::string random_bytes(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	std::string s(n, '\0');
	for (auto &c : s)
		c = (char)(g() & 0xff);
	return s;
}

} // namespace vlktest
