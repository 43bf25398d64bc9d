// Seeded device bytes and small file helpers, shared by the cases and the
// crash child (which links no test framework).
#include "tests/repo/devices.h"

#include <cstring>
#include <fstream>
#include <random>

namespace repotest {

std::string device_bytes(uint64_t size, uint64_t seed, unsigned gen, unsigned change_pct)
{
	std::string out(size, '\0');
	uint64_t chunks = (size + CH - 1) / CH;
	for (uint64_t n = 0; n < chunks; n++) {
		// The chunk's content seed: the generation that last changed it.
		unsigned owner = 0;
		for (unsigned g = 1; g <= gen; g++) {
			std::mt19937_64 pick(seed * 7919 + g * 104729 + n);
			if (pick() % 100 < change_pct)
				owner = g;
		}
		std::mt19937_64 rng(seed * 1000003 + n * 31 + owner * 999331);
		unsigned kind = rng() % 10;
		uint64_t off = n * CH, len = std::min<uint64_t>(CH, size - off);
		char *p = out.data() + off;
		if (kind < 2 && owner == 0)
			continue;	// zeros
		if (kind < 6) {
			for (uint64_t i = 0; i + 8 <= len; i += 8) {
				uint64_t v = rng();
				memcpy(p + i, &v, 8);
			}
			for (uint64_t i = len & ~7ull; i < len; i++)
				p[i] = (char)rng();
		} else {
			std::string word = "chunk " + std::to_string(n) + " gen " + std::to_string(owner) + " seed " +
					   std::to_string(seed) + "; ";
			for (uint64_t i = 0; i < len; i++)
				p[i] = word[i % word.size()];
		}
	}
	return out;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, const std::string &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(data.data(), (std::streamsize)data.size());
}

} // namespace repotest
