#pragma once
// The repository cases' fixture: a private folder, a repository on the
// row's backend, and devices made of seeded bytes (the oracle: the test
// makes the bytes again from the seed, never through the repository's code).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlkbackup/repo/lock.h"
#include "vlkbackup/repo/maintenance.h"
#include "vlkbackup/repo/repository.h"
#include "tests/repo/backends.h"
#include "tests/repo/devices.h"

namespace repotest {

namespace repo = vlkbackup::repo;


inline std::string param_name(const testing::TestParamInfo<backend> &i)
{
	return i.param.name;
}

class RepoTest : public testing::TestWithParam<backend> {
public:
	std::string dir, spec;
	std::unique_ptr<repo::repository> r;

	void SetUp() override;
	void TearDown() override;

	// A new repository (small packs so that a few MiB make several).
	void make_repo(uint64_t pack_size = 256 << 10);
	void reopen();
	std::unique_ptr<repo::storage> store();

	// One backup of device bytes data; reuse from prev for chunks equal in
	// old (when given). Returns the stored snapshot.
	repo::snapshot backup(const std::string &device, const std::string &data, int64_t moment,
			      const repo::snapshot *prev = nullptr, const std::string *old = nullptr,
			      unsigned threads = 4);
	// Restores s into a new file and returns its bytes; status in st.
	std::string restore(const repo::snapshot &s, repo::status &st, bool sparse = true);
	// Objects and bytes under a prefix.
	uint64_t objects(const std::string &prefix, uint64_t *bytes = nullptr);
	// Names of objects under prefix.
	std::vector<std::string> names(const std::string &prefix);
};

} // namespace repotest

namespace repotest {

// Runs the crash child (a backup of gen of device) with VLK_REPO_CRASH_AT
// set to crash_at (none when empty); its wait status, its stdout in out.
int run_child(const std::string &spec, const std::string &crash_at, const std::string &device, uint64_t seed,
	      unsigned gen, uint64_t size, std::string &out, const std::vector<std::string> &env = {});

// check --read-data: no damage (leftovers allowed), and every snapshot
// restores equal to device_bytes(size, seed, its "gen" tag).
void expect_sound(RepoTest &t, uint64_t seed, repo::check_result *res = nullptr);

} // namespace repotest
