#pragma once
// User-space processes as the system-call layer sees them. Processes and
// their threads come from the scheduler (ksim::process_create, thread_start,
// run_as); here is what belongs to a process's open files.
//
// Host descriptors belong to the one host process and are shared by every
// simulated process. Device-node descriptors opened with sys_open belong to
// the process that opened them: other processes cannot use them.

#include <string>
#include <vector>

#include "kernel/sched/sched.h"

namespace ksim {

// Device-node descriptors the process has open.
int process_open_nodes(ksim::process *p);
// Their node names ("vlkdriver", "vlk1", "sda1"), by descriptor.
std::vector<std::string> process_open_node_names(ksim::process *p);

// Closes every device-node descriptor of the process, as its exit would.
void process_close_files(ksim::process *p);

// Closes fd when it is a device-node descriptor of p, from the calling
// task; -EBADF, touching nothing, when it is not (closed already, say).
int process_close_node(ksim::process *p, int fd);

} // namespace ksim
