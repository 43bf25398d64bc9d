#pragma once
// The repository suite runs over every row of this table: a name and a
// factory of fresh, empty storage places (one per call). A row whose place
// cannot be had (no server) says why in skip and its cases skip loudly.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vlkbackup/repo/storage.h"

namespace repotest {

struct backend {
	std::string name;
	// A spec for open_storage() naming a new, empty place under dir (a
	// private folder of the case); "" with why in skip when not available.
	std::function<std::string(const std::string &dir, std::string &skip)> place;
	// True when the backend's objects are files under dir, so a case may
	// damage them in place (the local row); others damage through put().
	bool files = false;
};

const std::vector<backend> &backends();

} // namespace repotest
