#pragma once
// vlkd's watcher: a small process started before anything else (it holds
// no descriptor of the bridge, the images or the model), in a session of
// its own, that waits for vlkd to end. When vlkd ends without saying
// "stopped" (SIGKILL, a crash, a stop cut short), it aborts the bridge's
// FUSE connection at once, so that nothing waits on the dead process any
// more (vlkd's own threads inside a freeze or a sync of its ext4 among
// them, which would keep it from dying), thaws an ext4 vlkd had frozen,
// unmounts the ext4, detaches the loop device, unmounts the bridge and
// removes the directories vlkd made; one log line a step, "vlkd-watcher: "
// first, on vlkd's standard error.
//
// vlkd tells it what only vlkd knows, one line a note: the directories it
// made, its private directories (the freeze record's copies, with their
// loop and mount) and each freeze of its ext4 (set_freeze_observer).

#include <sys/types.h>

#include <string>

namespace vlkd {

// Starts the watcher of the calling process for the bridge directory dir.
// Call while the process has one thread. Its pid, or -errno with *err.
pid_t start_watcher(const std::string &dir, std::string *err);

// Notes to the watcher (nothing when none runs):
void watcher_made_dir(const std::string &dir);
void watcher_frozen(const std::string &mount_dir, bool frozen);
// A private directory of the run (a freeze record's copy) made, or gone:
// after a crash its loops and mounts are undone and it is removed whole.
void watcher_private_dir(const std::string &dir, bool made);

// A new private directory (0700) named NAME-XXXXXX in $TMPDIR when that is
// an absolute path, else in /tmp, that the watcher is told of. Its path,
// or "" with *err.
std::string make_private_tmp_dir(const std::string &name, std::string *err);
// It goes with what is in it, and the watcher is told.
void remove_private_tmp_dir(const std::string &dir);
// The run ends in order (everything it made is undone): the watcher
// leaves without doing anything.
void watcher_stopped();

// What the watcher does, by hand: vlkd --cleanup DIR. 0 when nothing is
// left, 1 when something is, 2 when a live process serves dir.
int cleanup_by_hand(const std::string &dir);

// A new vlkd on dir: "" when nothing of an earlier run is there (or it was
// cleaned up just now, said in log lines), else the reason not to start,
// saying what to run.
std::string clear_leftovers(const std::string &dir);

} // namespace vlkd
