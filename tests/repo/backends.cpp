#include "tests/repo/backends.h"

namespace repotest {

const std::vector<backend> &backends()
{
	static const std::vector<backend> rows = {
		{"local", [](const std::string &dir, std::string &) { return dir + "/repo"; }, true},
	};
	return rows;
}

} // namespace repotest
