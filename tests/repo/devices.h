#pragma once
#include <cstdint>
#include <string>

namespace repotest {

constexpr uint64_t CH = 65536;

// A device's bytes: chunk kinds drawn from the seed (random, zeros,
// compressible text), each generation changing change_pct% of the chunks.
std::string device_bytes(uint64_t size, uint64_t seed, unsigned gen = 0, unsigned change_pct = 10);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

} // namespace repotest
