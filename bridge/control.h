#pragma once
// The driver's control device as a file of the bridge directory, for
// ordinary host programs: open, release, read, write, poll and ioctl of
// <dir>/vlkdriver are the model's system calls on /dev/vlkdriver, made as
// the host thread that called (kernel/user/host_process.h). So the driver
// sees that thread's command name (a "mox..." one is the agent), its user
// copies read and write the caller's own memory at the addresses the
// caller gave (the record an ioctl names, pointers inside it, a worker's
// buffer), and descriptors in records are the caller's own.
//
// An ioctl's record moves only through those copies, never through the
// FUSE reply: what the caller finds in its record afterwards is what the
// driver wrote there, whole, also when the command failed. The result is
// the ioctl's value; a negative one comes back as the ioctl's errno.
// Every ioctl runs on a thread of its own, so a worker lending its thread
// to the driver for a whole backup holds no serving thread; a signal that
// interrupts the caller is a signal to its task in the model.
//
// The file is root's, mode 0600: with the host's permission checks a
// process that is not root is refused at open and never reaches the driver.

#include <string>

#include "bridge/bridge.h"

namespace vlkbridge {

// Adds the control node name (the model's /dev/<name>) to the bridge.
// 0, or -EEXIST / -EINVAL as server::add_node.
int add_control_node(server &br, const std::string &name = "vlkdriver");

} // namespace vlkbridge
