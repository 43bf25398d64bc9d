// vlksim: a full and then an incremental backup of a live, written-to disk,
// verified chunk by chunk, on a freshly booted kernel model.
//
//   vlksim [--disk-mib N] [--device ram|ssd|hdd] [--image FILE] [--workers N]
//          [--writers N] [--seed N]
//
// Exit status 0 only when both backups verified and the module came out
// leaving nothing behind.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "agent/agent.h"
#include "vlksim/backup.h"
#include "vlksim/host_ext4.h"
#include "vlksim/options.h"
#include "kernel/debug/debug.h"
#include "kernel/debug/hang.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/hostfile.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/ksim.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/user/process.h"

namespace {

// Backs up a simulated disk twice while a writer keeps changing it, and exits with 0 only if
// everything verified. main hands over to the ext4 mode if that is asked for; otherwise parse
// fills the options and run does the work. run boots the model, then makes the disk, the simfs
// mount, the module and the writer, and calls run_cycle inside an agent process. Afterwards it
// undoes these steps, printing the report on the way. Once the writer runs, a failure only clears
// a flag, so the removal and its checks still happen.
struct options {
	unsigned long long disk_mib = 128;
	int workers = 2;
	unsigned writers = 2;
	unsigned long long seed = 1;
	long damage_chunk = -1; // spoil this image chunk before the final check
	std::string device = "ram"; // cost preset of sda and of the cow files
	std::string image;          // host image file behind sda (made for the run)
	bool verbose = false;
	unsigned long long bound = 1200; // seconds; 0: none
};

// -1: run; otherwise the exit status (0 after --help, 2 after bad usage).
int parse(int argc, char **argv, options &o)
{
	CLI::App app{"A full and then an incremental backup of a live, written-to disk, verified chunk by chunk,\n"
		     "on a freshly booted kernel model."};
	app.name("vlksim");
	vlksim::last_one_counts(app);
	vlksim::add_number(app, "--disk-mib", "N", 8, 4096, "size of the disk sda in MiB (8..4096, default 128)",
			   [&o](unsigned long long n) { o.disk_mib = n; });
	vlksim::add_value(app, "--device", "KIND", "what sda and the cow files cost: ram, ssd or hdd (default ram)",
			  [&o](const std::string &v) {
				  // Only tests the name; the cost itself is thrown away. run looks the preset up
				  // again and can ignore the result because of this test.
				  ksim::io_cost c;
				  if (!ksim::io_cost_preset(v, &c))
					  throw CLI::ValidationError("--device needs ram, ssd or hdd");
				  o.device = v;
			  });
	vlksim::add_value(app, "--image", "FILE",
			  "keep sda in this host file instead of memory; it must not exist yet and is removed afterwards",
			  [&o](const std::string &v) {
				  if (v.empty())
					  throw CLI::ValidationError("--image needs a file name");
				  struct stat st;
				  // lstat also finds a dangling symbolic link, which stat would report as missing.
				  // Since run unlinks this path at the end, anything already there has to be
				  // refused.
				  if (lstat(v.c_str(), &st) == 0)
					  throw CLI::ValidationError(
						  v + " exists; --image makes a new file and removes it afterwards");
				  o.image = v;
			  });
	vlksim::add_number(app, "--workers", "N", 1, 64, "I/O worker threads per snapshot (1..64, default 2)",
			   [&o](unsigned long long n) { o.workers = (int)n; });
	vlksim::add_number(app, "--writers", "N", 1, 16, "file system writer threads (1..16, default 2)",
			   [&o](unsigned long long n) { o.writers = (unsigned)n; });
	vlksim::add_number(app, "--seed", "N", 0, ~0ull,
			   "picks the written area (a tenth to a fifth of sda1) and the writes between backups (default 1)",
			   [&o](unsigned long long n) { o.seed = n; });
	// The limit is not tied to the size of the disk. A chunk number past the end matches no chunk,
	// and then nothing is spoiled.
	vlksim::add_number(app, "--damage-image", "C", 0, 1ull << 40,
			   "spoil chunk C of the image before its final check (must fail)",
			   [&o](unsigned long long n) { o.damage_chunk = (long)n; });
	vlksim::add_number(app, "--bound", "S", 0, 1u << 30,
			   "end with the task dump and the kernel log after S seconds (0: never, default 1200)",
			   [&o](unsigned long long n) { o.bound = n; });
	app.add_flag("--verbose", o.verbose, "echo the kernel log");
	// read by main: the other mode, with options of its own
	app.add_flag_callback("--host-ext4", [] {}, "a real ext4 on the host instead (vlksim --host-ext4 --help)");
	return vlksim::parse_options(app, argc, argv);
}

double mib(unsigned long long bytes)
{
	return (double)bytes / (1024.0 * 1024.0);
}

void print_phase(const char *name, const vlksim::phase_result &p)
{
	// A session id of 0 means that the phase never got as far as a snapshot.
	if (!p.session_id) {
		printf("%-12s not taken\n", name);
		return;
	}
	printf("%-12s vlk%d: read %llu chunks, %.1f MiB in %.3f s (%.1f MiB/s), %llu bad\n", name, p.session_id,
	       p.chunks_read, mib(p.bytes_read), p.seconds, p.seconds > 0 ? mib(p.bytes_read) / p.seconds : 0.0,
	       p.bad_chunks);
	printf("%-12s freeze %.6f s, freeze to thaw %.6f s; %llu file system writes meanwhile, "
	       "%lld chunks preserved by the driver\n",
	       "", p.freeze_seconds, p.frozen_seconds, p.writer_writes, p.preserved_chunks);
}

// Returns the exit status. The early returns each undo what was made so far, newest first, and
// remove the image file as well.
int run(const options &o)
{
	const char *MOD = "vlkdriver";
	bool ok = true;
	// Made before the boot and alive until the function returns, so a hang during shutdown is
	// caught as well.
	ksim::hang_bound bound((double)o.bound, "vlksim");
	ksim::boot();
	if (o.verbose)
		ksim::klog::set_echo(true);

	// The default disk: sda with one partition over all but the first MiB.
	ksim::simdisk_options d;
	d.name = "sda";
	d.major = 8;
	d.minors = 16;
	// 2048 sectors to the MiB: the default 128 MiB gives 262144 sectors, and sda1 gets 260096 of
	// them.
	d.sectors = o.disk_mib * 2048;
	d.partitions = {{1, 2048, d.sectors - 2048}};
	d.image = o.image;
	ksim::io_cost_preset(o.device, &d.cost);
	ksim::simdisk *disk = ksim::simdisk::create(d);
	if (!disk) {
		fprintf(stderr, "vlksim: cannot create the disk\n");
		if (!o.image.empty())
			unlink(o.image.c_str());
		ksim::shutdown();
		return 1;
	}
	// the cow files lie on a second disk of the same kind
	if (ksim::hostfile_set_cost(d.cost) != 0) {
		// Not an early return: the cycle is skipped because ok is false, and the usual path below
		// cleans up.
		fprintf(stderr, "vlksim: cannot give the cow files a cost\n");
		ok = false;
	}
	dev_t part = disk->dev(1);
	int err = 0;
	ksim::simfs *fs = ksim::simfs_mount(part, &err);
	if (!fs) {
		fprintf(stderr, "vlksim: cannot mount simfs on sda1: %d\n", err);
		disk->destroy();
		if (!o.image.empty())
			unlink(o.image.c_str());
		ksim::shutdown();
		return 1;
	}
	int r = ksim::insmod(MOD);
	if (r) {
		fprintf(stderr, "vlksim: insmod %s: %d\n", MOD, r);
		simfs_umount(fs);
		disk->destroy();
		if (!o.image.empty())
			unlink(o.image.c_str());
		ksim::shutdown();
		return 1;
	}

	// The writer keeps a tenth to a fifth of the partition busy.
	u64 part_blocks = (d.sectors - 2048) / 8;
	// A seed gives the same area and the same count of writes again, provided that the draws below
	// keep their order and number.
	std::mt19937_64 rng(o.seed);
	// At 128 MiB sda1 has 32512 blocks of 4 KiB, so span lies between 3251 and 6502 blocks.
	u64 span = part_blocks / 10 + rng() % (part_blocks / 10 + 1);
	// The + 1 allows the last possible position, where the area ends exactly at the end of the
	// partition.
	u64 first = rng() % (part_blocks - span + 1);
	// At least 1000 writes, plus up to half the span: 1000 to 2625 for a span of 3251.
	u64 between = 1000 + rng() % (span / 2 + 1);
	auto writer = std::make_unique<ksim::simfs_writer>(fs, first, span, o.writers, 64);
	writer->start();

	char tmpl[] = "/tmp/vlksim_XXXXXX";
	// An empty name stands for a failed mkdtemp; the removal at the end tests for it, so
	// remove_all is never given an empty path.
	std::string cow_dir = mkdtemp(tmpl) ? tmpl : "";
	if (cow_dir.empty()) {
		fprintf(stderr, "vlksim: no temporary directory\n");
		ok = false;
	}

	vlksim::cycle_result res;
	ksim::process *agent = ksim::process_create("mox-agent");
	auto t0 = std::chrono::steady_clock::now();
	// When this is skipped, res keeps its defaults with verified false, and the report below shows
	// a failure.
	if (ok)
		ksim::run_as(agent, [&] {
			vlkagent::control ctl;
			if (ctl.open() != 0) {
				res.error = ctl.error();
				return;
			}
			vlksim::cycle_options co;
			// The kernel's split of a device number, with the minor in the low 20 bits: 8:1 is
			// 0x800001.
			co.major = part >> 20;
			co.minor = part & 0xfffff;
			co.origin_path = "/dev/sda1";
			co.cow_dir = cow_dir;
			co.workers = o.workers;
			co.writer = writer.get();
			co.first_block = first;
			co.blocks = span;
			co.writes_between = between;
			if (o.damage_chunk >= 0)
				co.before_image = [&](unsigned long long c, unsigned char *data) {
					// XOR with a value other than zero changes the byte whatever it was, so the
					// chunk is sure to differ.
					if (c == (unsigned long long)o.damage_chunk)
						data[100] ^= 0x5a;
				};
			// The result is dropped because res.verified and res.error carry the outcome.
			vlksim::run_cycle(ctl, co, res);
			ctl.close();
		});
	double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	// The writer is stopped before its count and error are read, so that both are final.
	writer->stop();
	u64 writes = writer->writes();
	long werr = writer->error();
	writer.reset(); // before the unmount
	// Closes what the agent may still hold open, before rmmod is tried.
	ksim::process_close_files(agent);

	printf("vlksim: disk sda %llu MiB (%s%s), sda1 %.1f MiB (%llu chunks), seed %llu, %d workers, %u writers\n",
	       o.disk_mib, o.device.c_str(), o.image.empty() ? "" : ", host image", mib((d.sectors - 2048) * 512),
	       res.chunks, o.seed, o.workers, o.writers);
	printf("writer:      blocks %llu..%llu of sda1, %llu writes in all%s\n", first, first + span - 1, writes,
	       werr ? " (failed)" : "");
	print_phase("full", res.full);
	printf("changes:     %llu records, %llu changed chunks (%.1f%%), tracking %s\n", res.records,
	       res.changed_chunks, res.chunks ? 100.0 * (double)res.changed_chunks / (double)res.chunks : 0.0,
	       res.tracking_complete ? "complete" : "incomplete");
	print_phase("incremental", res.incremental);
	if (res.full.bytes_read)
		printf("saved:       the incremental backup read %.1f%% of what the full one read\n",
		       100.0 * (double)res.incremental.bytes_read / (double)res.full.bytes_read);
	struct rusage ru;
	// Linux gives ru_maxrss in KiB, so one division yields MiB.
	if (getrusage(RUSAGE_SELF, &ru) == 0)
		printf("memory:      %.1f MiB resident at most\n", (double)ru.ru_maxrss / 1024.0);
	for (const std::string &n : res.notes)
		printf("note: %s\n", n.c_str());
	for (const std::string &p : res.problems)
		printf("  %s\n", p.c_str());
	if (werr) {
		printf("error: the file system writer failed: %ld\n", werr);
		ok = false;
	}
	if (!res.verified) {
		printf("error: %s\n", res.error.empty() ? "verification failed" : res.error.c_str());
		ok = false;
	}

	// Taking the module out must leave nothing behind.
	int left_reports = ksim::take_debug_reports();
	r = ksim::rmmod(MOD);
	// Counted apart from the reports of the run itself, so the message can tell the two, and
	// "removed cleanly" below depends only on rmmod and its own reports.
	int rm_reports = ksim::take_debug_reports();
	if (r) {
		printf("error: rmmod %s: %d\n", MOD, r);
		ok = false;
	}
	if (left_reports || rm_reports) {
		printf("error: %d debug reports during the run, %d at rmmod\n", left_reports, rm_reports);
		ok = false;
	}
	// simfs lies on the disk, so it is unmounted before the disk is destroyed; the image file goes
	// after both.
	if (simfs_umount(fs)) {
		printf("error: unmount of sda1 failed\n");
		ok = false;
	}
	disk->destroy();
	if (!o.image.empty())
		unlink(o.image.c_str());
	if (!cow_dir.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(cow_dir, ec);
	}
	if (!ok && !o.verbose) {
		// The reason is often in the kernel log: show its errors.
		for (const auto &l : ksim::klog::lines())
			if (l.level <= 4)
				printf("klog: <%d>%s", l.level, l.text.c_str());
	}
	ksim::shutdown();
	// Shutdown can bring up reports of its own, so the result line is printed only after it.
	int late = ksim::take_debug_reports();
	if (late) {
		printf("error: %d debug reports at shutdown\n", late);
		ok = false;
	}
	printf("result: %s in %.3f s (module removed cleanly: %s)\n", ok ? "VERIFIED" : "FAILED", total,
	       r == 0 && !rm_reports ? "yes" : "no");
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	// Looks through all arguments before any parsing, because the two modes take different options
	// and parse would reject those of the other one.
	for (int i = 1; i < argc; i++)
		if (!strcmp(argv[i], "--host-ext4"))
			return vlksim::host_ext4_main(argc, argv);
	options o;
	int p = parse(argc, argv, o);
	if (p >= 0)
		return p;
	return run(o);
}
