#pragma once
// Host processes as model processes: what the host bridge serves its callers
// as. A host process gets a model process the first time one of its threads
// calls in: its comm is the host's, its user memory and descriptors are the
// host process's own (process_vm_readv/writev on the calling thread, pidfd_getfd
// for descriptors named in records). Each host thread is a task of that
// process with the comm of the host thread, so a host process whose threads
// are named "mox..." is the agent, as for the model's own processes.
//
// A host process that has ended is reaped: its model process closes the
// device-node descriptors it still had open, the releases the driver would
// see at its exit; a later process with the same pid is a new one.

#include <functional>

#include "kernel/sched/sched.h"

namespace ksim {

// Runs fn on the calling host thread as the task of host thread tid (of any
// host process), made on first use. False, with fn not run, when the host
// has no such thread or its memory cannot be reached.
bool run_as_host(pid_t tid, const std::function<void()> &fn);

// The task and process standing for host thread tid, made on first use;
// nullptr when the host has no such thread. No reference is taken: they
// are valid while the host thread is known (a caller that must keep one
// takes a reference, as run_as_host does for its call).
task_struct *host_task(pid_t tid);
process *host_process_of(pid_t tid);
// host_task with a reference for the caller (put_task_struct when done).
task_struct *get_host_task(pid_t tid);

// The host thread tid was interrupted by a signal while it waited in a call
// (a FUSE interrupt): the signal it has pending (the lowest, SIGKILL first)
// goes to its task. Returns the signal sent, 0 when none.
int host_interrupt(pid_t tid);

// Reaps the model processes of host processes that have ended; the number
// reaped. Lookups reap too.
int reap_host_processes();

// Host processes known now (not yet reaped).
int host_processes();

} // namespace ksim
