#pragma once
// Backups through the daemon as an operator runs them: vlkd as a host
// process with its disks, vlkbackup and the C example as host programs on
// its directory, the daemon's kernel log and freeze records read as files.
// Each case works in a temporary directory of its own and checks at its end
// that nothing of it is left: no mount, no loop device, no process.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/workload.h"
#include "tests/support/host_needs.h"
#include "tests/support/vlkd_daemon.h"

namespace e2e {

using json = nlohmann::json;
using vlkdtest::ran;

// Skips the case where the host cannot serve FUSE, mount or loop (fails
// instead with VLK_HOST_EXT4=require); *why says what is missing.
bool host_ready(bool ext4, std::string *why);

// A program's JSON output; an empty object where it is not JSON.
inline json parsed(const std::string &text)
{
	json j = json::parse(text, nullptr, false);
	return j.is_discarded() ? json::object() : j;
}

// host_ready() as the first statement of a case: a skip that says why.
#define VLK_NEED_DAEMON(ext4)                                                            \
	do {                                                                             \
		std::string why_;                                                        \
		if (!e2e::host_ready(ext4, &why_)) {                                     \
			if (vlktest::host_required())                                   \
				FAIL() << "the daemon suite is required here: " << why_; \
			GTEST_SKIP() << "no daemon on this host: " << why_;              \
		}                                                                        \
	} while (0)

using vlkdtest::slurp;
using vlkdtest::spit;

// Polls cond every few milliseconds until it holds or timeout_ms passed.
bool wait_for(const std::function<bool()> &cond, int timeout_ms = 60000);

// A host program run in the background, its output in files; ended by its
// pid only.
class child {
public:
	child() = default;
	~child(); // SIGKILL and reap when still running
	child(const child &) = delete;
	child &operator=(const child &) = delete;

	bool start(const std::vector<std::string> &argv, const std::string &out_dir);
	bool running();		// not ended yet (reaps when it has)
	int signal(int sig);	// kill(pid, sig)
	ran wait();		// waits for the end
	pid_t pid() const { return pid_; }

private:
	pid_t pid_ = -1;
	int status_ = -1;
	std::string out_, err_;
};

// The lines of a freeze record (one JSON object a line).
std::vector<json> records(const std::string &path);

// A whole image of the writer's partition checked against the generations
// of its blocks at one freeze: "" when every chunk is as it was, else the
// first bad chunk.
std::string check_writer_image(const std::string &path, const json &record);

// A restored ext4 image judged by host tools against the files' sums at
// its freeze: e2fsck -fn clean, mounted read-only (through a loop device,
// under work_dir), every file as at the freeze. "" when it is.
std::string judge_ext4_image(const std::string &image, const json &record, const std::string &work_dir);

class world;
// Snapshot id of w's repository restored and checked against the writer's
// freeze record: "" when equal.
std::string restored_against(world &w, const std::string &id, const json &record);

// Flips the bits of one byte of a file in place.
bool flip_byte(const std::string &path, unsigned long long at);

// A vlkd with its directory, kernel log and freeze record under one
// temporary directory, and vlkbackup on it.
class world {
public:
	world();
	~world(); // the daemon stopped, trackers stopped, the directory gone
	world(const world &) = delete;
	world &operator=(const world &) = delete;

	std::string tmp;	// everything of this case is below it
	std::string bridge;	// vlkd --dir
	std::string klog;	// vlkd --klog
	std::string record;	// --writer-record or --ext4-record
	std::string mnt;	// --ext4 mount directory
	std::string state;	// vlkbackup --state
	std::string repo;	// vlkbackup --repo, made with the world
	vlkdtest::daemon d;

	// vlkd with these arguments and --dir, --klog; waits until it serves.
	// Once for a world: a second run of vlkd takes a world of its own.
	bool start(const std::vector<std::string> &args);
	// The usual disks: sda of 64 MiB, sda1 32 MiB with the model's writer
	// on it, recording; sda2 the rest.
	bool start_with_writer(const std::vector<std::string> &more = {});
	// sda of `mib` MiB, sda1 the whole rest carrying a fresh host ext4
	// mounted on mnt, recording.
	bool start_with_ext4(unsigned mib, const std::vector<std::string> &more = {});

	// vlkbackup with --bridge, --state and --repo of this world, run to its
	// end.
	ran vlkbackup(const std::vector<std::string> &args);
	// The same in the background.
	std::vector<std::string> vlkbackup_argv(const std::vector<std::string> &args) const;
	// The C example: minimal DIR 8 MINOR COWDIR.
	ran minimal(unsigned minor, const std::string &cow_dir);

	// Arms fault lines through the bridge's fault file; the write's errno.
	int arm(const std::string &lines);
	std::string fault_list() const;

	// The freeze records so far; waits until there are at least n.
	std::vector<json> wait_records(size_t n, int timeout_ms = 60000);
	// Waits for a kernel log line containing needle, in what was logged
	// after the first `from` bytes of the log.
	bool wait_klog(const std::string &needle, int timeout_ms = 60000, size_t from = 0);
	std::string klog_text() const;

	// The driver's sessions now (vlkbackup --json sessions).
	json sessions();

	// Stops the resident change collector of state, if one runs.
	void stop_tracker();
	// SIGTERM to the daemon: it exits 0, says it stopped, reports no bug
	// or leak, and nothing is left mounted or bound below tmp. Adds
	// failures to the running test.
	void stop_cleanly();
	// Nothing of this case left mounted or bound (loops) below tmp.
	void expect_nothing_left();
};

} // namespace e2e
