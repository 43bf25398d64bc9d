#pragma once
// The node "lifecycle" of vlkd's bridge directory: how this run stands to
// the change tracking of the runs before it, and when it stops, so that a
// change collector knows whether its records go on. One record a line:
//
//   run RUNID                  32 hex digits, new at every start
//   disk NAME resumed STAMP    tracking continues from the clean stop STAMP
//   disk NAME lost REASON      it does not; REASON is one readable line
//   stopping STAMP             a clean stop began, writes are refused: take
//                              the last records and close the control node
//
// Read-only, root's alone.

#include <memory>
#include <mutex>
#include <string>

namespace vlkbridge {
class server;
}

namespace vlkd {

class lifecycle {
public:
	void add(const std::string &line);
	std::string text() const;

private:
	mutable std::mutex m_;
	std::string text_;
};

// 0 or -errno.
int add_lifecycle_node(vlkbridge::server &br, std::shared_ptr<lifecycle> l);

} // namespace vlkd
