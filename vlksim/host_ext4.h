#pragma once
// vlksim --host-ext4: the driver protecting a real ext4 under a real
// workload. The model's partition is served to the host through the bridge,
// carries a host ext4 (loop device, mkfs.ext4, mount) written by a file
// churn and fio, and plugs into the model as the partition's file system,
// so that a session start freezes the real ext4. Full and incremental
// backups are read back through the bridge and judged by host tools
// (e2fsck -fn, a read-only mount) against checksums taken at each freeze.

#include <functional>
#include <string>
#include <vector>

namespace vlksim {

struct host_ext4_options {
	unsigned long long disk_mib = 256;
	std::string image;		// host image file behind the disk; "": RAM
	int workers = 2;
	int churn_threads = 2;
	bool fio = true;		// when installed
	unsigned long long seed = 1;
	bool verbose = false;		// echo the kernel log
	bool incremental = true;
	bool negative_control = true;
	int thaw_after_ms = 10000;	// the thaw guard's limit
	// The cow files refuse writes (ENOSPC) after this many succeeded
	// (-1: never): the fault case.
	int cow_fill_after = -1;
	std::string work_dir;		// made (and removed) when empty
	// Progress lines ("host-ext4: ..."); default: stdout.
	std::function<void(const std::string &)> progress;
};

struct host_ext4_result {
	bool verified = false;
	std::string error;
	std::vector<std::string> notes;
	std::string work_dir;

	double freeze_s[2] = {0, 0}, frozen_s[2] = {0, 0};	// the driver's timings
	double host_freeze_s[2] = {0, 0};	// FIFREEZE itself (its flush)
	double host_frozen_s[2] = {0, 0};	// host frozen, with the checksum pass
	double write_mibs_plain = 0, write_mibs_session = 0;	// origin writes through the bridge
	double snapshot_read_mibs = 0;		// loop -> FUSE -> vlk<N>
	unsigned long long files[2] = {0, 0};	// files at each freeze
	unsigned long long churn_ops = 0;
	bool fio_ran = false;
	int fsck_status[2] = {-1, -1};		// snapshot 1, merged image
	unsigned long long bad_files[2] = {0, 0};
	unsigned long long negative_differences = 0; // live origin vs the freeze
	int negative_fsck_status = -1;
	unsigned long long changed_chunks = 0, chunks = 0;
	bool tracking_complete = false;
	long long merged_bad_chunks = -1;
	// The fault case.
	bool snapshot_failed = false;		// the session was marked failed
	int host_read_errno = 0;		// the host's read of the snapshot
	int agent_read_errno = 0;		// the agent's read in the model
	int origin_fsck_status = -1;		// origin ext4 at the end
	// Left behind on the host after the run (must all be 0).
	int left_mounts = 0, left_loops = 0, left_frozen = 0, guard_thaws = 0;
	bool module_removed = false;
};

// Runs the whole flow; 0 only when everything verified and nothing is left.
int run_host_ext4(const host_ext4_options &o, host_ext4_result &res);

// Prints the report of a run (the vlksim report).
void print_host_ext4(const host_ext4_options &o, const host_ext4_result &res);

// Installs the signal watcher of a host run: SIGINT, SIGTERM, SIGHUP end
// the run with the clean-up of everything it made. Call before any thread
// starts (the model included).
void host_ext4_signals();

// vlksim's --host-ext4 mode: its own options, the run and the report;
// the exit status.
int host_ext4_main(int argc, char **argv);

} // namespace vlksim
