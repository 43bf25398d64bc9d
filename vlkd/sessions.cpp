// Stopping the sessions left at vlkd's stop.

#include "vlkd/sessions.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "backupdriver/vlkdriver.h"
#include "kernel/sched/sched.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

namespace vlkd {

// Runs a model process that opens the control node, asks for the session list and sends a stop
// request for each session found. Only ret leaves run_as: the count of successful stops, or -errno
// when the open or the list fails. A session that does not stop is logged but not counted, and the
// loop goes on to the next.
int stop_sessions(const std::function<void(const std::string &)> &log)
{
	ksim::process *p = ksim::process_create("vlkd");
	int ret = 0;
	ksim::run_as(p, [&] {
		int fd = sys_open((std::string("/dev/") + VLK_CTL_NAME).c_str(), O_RDWR);
		if (fd < 0) {
			ret = -errno;
			return;
		}
		std::vector<struct session_list> sl(VLK_SESSION_LIST_MAX);
		struct session_list_request rq;
		// Zeroed first, as the loop below takes an id of 0 for the end of the list.
		memset(sl.data(), 0, sl.size() * sizeof(sl[0]));
		rq.size = VLK_SESSION_LIST_MAX;
		rq.sl = sl.data();
		if (sys_ioctl(fd, VLK_GET_VK_LIST2, (unsigned long)&rq) != 0) {
			ret = -errno;
			sys_close(fd);
			return;
		}
		auto req = std::make_unique<struct snap_shot_request>();
		for (const struct session_list &s : sl) {
			if (!s.id)
				break;
			memset(req.get(), 0, sizeof(*req));
			req->id = s.id;
			int r = sys_ioctl(fd, VLK_STOP_VK, (unsigned long)req.get());
			if (r == 0) {
				log("vlkd: session vlk" + std::to_string(s.id) + " was still running: stopped");
				ret++;
			} else {
				log("vlkd: session vlk" + std::to_string(s.id) + " was still running and did not stop: " +
				    strerror(errno));
			}
		}
		sys_close(fd);
	});
	ksim::process_close_files(p);
	return ret;
}

} // namespace vlkd
