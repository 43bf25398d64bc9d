#include "tests/repo/backends.h"

#include "tests/support/s3_env.h"

namespace repotest {

const std::vector<backend> &backends()
{
	static const std::vector<backend> rows = {
		{"local", [](const std::string &dir, std::string &) { return dir + "/repo"; }, true},
		// a bucket of the case's own on the Ceph gateway
		{"s3", [](const std::string &, std::string &skip) { return vlktest::s3_place(skip); }, false},
	};
	return rows;
}

} // namespace repotest
