#pragma once
// The driver's snapshot sessions as an operator sees them.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace vlkbackup {

struct session_info {
	int id = 0;			// vlk<id>
	std::string origin;		// the device path given at the start
	std::string backing_file;	// the session's cow file
	uint64_t moment = 0;		// snapshot time, wall seconds
	uint64_t copied = 0;		// chunks preserved so far
	int mode = 0;
	bool failed = false;
	std::string error;		// the failure reason of a failed session
};

// Every session, in start order. 0, or -1 with err.
int list_sessions(vlkagent::control &ctl, std::vector<session_info> &out, std::string &err);

// Stops session vlk<id> (one a killed run left, say). 0, or -1 with err.
int stop_session(vlkagent::control &ctl, int id, std::string &err);

} // namespace vlkbackup
