#pragma once
// At vlkd's stop, before the bridge goes: every snapshot session still
// running is stopped through the driver's control node, by a process of the
// model, as an agent would stop it. Its workers then come back from the
// driver as at any stop, so no host call is left inside the driver when the
// bridge cuts its callers off; the agents whose sessions these were find
// their files gone.

#include <functional>
#include <string>

namespace vlkd {

// The number of sessions stopped, or -errno when the node cannot be used.
// Each stop is logged.
int stop_sessions(const std::function<void(const std::string &)> &log);

} // namespace vlkd
