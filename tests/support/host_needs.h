#pragma once
// What the host suites need of this machine (root, FUSE, loop devices): a
// case skips without it and says why, unless VLK_HOST_EXT4=require (as CI
// sets it) makes the lack a failure.

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge.h"

namespace vlktest {

inline bool host_required()
{
	const char *v = getenv("VLK_HOST_EXT4");
	return v && !strcmp(v, "require");
}

} // namespace vlktest

// Skips (or fails, where required) the case when FUSE does not work here.
#define VLK_NEED_FUSE()                                                                      \
	do {                                                                                 \
		std::string why_;                                                            \
		if (!vlkbridge::fuse_available(&why_)) {                                     \
			if (vlktest::host_required())                                        \
				FAIL() << "FUSE is required here: " << why_;                 \
			GTEST_SKIP() << "no FUSE on this host: " << why_;                   \
		}                                                                            \
	} while (0)
