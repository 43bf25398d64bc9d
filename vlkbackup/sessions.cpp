// The driver's snapshot sessions: the list, with each one's texts.

#include "vlkbackup/sessions.h"

#include <cstring>
#include <memory>

namespace vlkbackup {

// Asks the driver for its session count, then for the list, and turns each entry in use into a
// session_info, with one more command for each text it carries. Any failure of the two list
// commands ends the call with err set. Stopping goes through the same list first, so an id that is
// not running gets a plain message rather than a driver result code.
int list_sessions(vlkagent::control &ctl, std::vector<session_info> &out, std::string &err)
{
	out.clear();
	int count = 0;
	int r = ctl.command(VLK_GET_VK_LIST_COUNT, &count);
	if (r != 0) {
		err = "GetVKListCount failed: result " + std::to_string(r);
		return -1;
	}
	// Sessions may start meanwhile; the driver holds at most 16.
	std::vector<session_list> sl((size_t)(count > VLK_SESSION_LIST_MAX ? count : VLK_SESSION_LIST_MAX));
	session_list_request rq;
	memset(&rq, 0, sizeof(rq));
	rq.size = (int)sl.size();
	rq.sl = sl.data();
	r = ctl.command(VLK_GET_VK_LIST2, &rq);
	if (r != 0) {
		err = "GetVKList2 failed: result " + std::to_string(r);
		return -1;
	}
	auto gs = std::make_unique<get_string>();
	// One zeroed buffer serves every query. A refused query gives an empty string, so a session
	// whose path cannot be read is still listed.
	auto text = [&](unsigned int cmd, int id) {
		memset(gs.get(), 0, sizeof(*gs));
		gs->id = id;
		if (ctl.command(cmd, gs.get()) != 0)
			return std::string();
		gs->string[sizeof(gs->string) - 1] = 0;
		return std::string(gs->string);
	};
	for (const session_list &e : sl) {
		// The vector starts zeroed, so an id of 0 marks the first entry the driver did not fill.
		if (!e.id)
			break;
		session_info s;
		s.id = e.id;
		s.origin = text(VLK_GET_DEV_PATH, e.id);
		s.backing_file = text(VLK_GET_BACKING_FILE, e.id);
		s.moment = e.time;
		s.copied = e.changed_blocks;
		s.mode = e.mode;
		s.failed = e.error != 0;
		if (s.failed)
			s.error = ctl.session_error(e.id);
		out.push_back(std::move(s));
	}
	return 0;
}

int stop_session(vlkagent::control &ctl, int id, std::string &err)
{
	std::vector<session_info> ss;
	if (list_sessions(ctl, ss, err) != 0)
		return -1;
	bool found = false;
	for (const session_info &s : ss)
		found |= s.id == id;
	if (!found) {
		err = "no session vlk" + std::to_string(id) + " is running";
		return -1;
	}
	auto rq = std::make_unique<snap_shot_request>();
	memset(rq.get(), 0, sizeof(*rq));
	rq->id = id;
	int r = ctl.command(VLK_STOP_VK, rq.get());
	if (r != 0) {
		err = "StopVK on vlk" + std::to_string(id) + " failed: result " + std::to_string(r);
		return -1;
	}
	return 0;
}

} // namespace vlkbackup
