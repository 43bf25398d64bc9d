// Backup and restore throughput of the repository on S3 (a Ceph gateway on
// this machine) against a local directory, in one run, on the same device
// bytes: incompressible, compressible and zero chunks mixed.
//
//   repo_s3_bench [MiB]     (256 by default)
// The gateway: VLK_S3_ENDPOINT with AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY,
// else a cluster of the run's own from tools/ceph-dev (started and stopped here).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "vlkbackup/repo/repository.h"
#include "vlkbackup/repo/s3.h"

namespace repo = vlkbackup::repo;

namespace {

constexpr uint64_t CH = 65536;

// The seed is fixed, so a given size yields the same bytes in each run and both backends store
// identical data. The string starts zero-filled, which is why a zero chunk needs no writing.
std::string device(uint64_t size)
{
	std::string d(size, '\0');
	std::mt19937_64 rng(42);
	for (uint64_t off = 0; off < size; off += CH) {
		// One draw settles the whole chunk: 0-1 leave zeros, 2-6 fill it with random words, 7-9
		// with repeating text. The 20/50/30 split is therefore an expectation, not an exact share.
		uint64_t len = std::min(CH, size - off), kind = rng() % 10;
		if (kind < 2)
			continue;	// zeros
		if (kind < 7) {
			for (uint64_t i = 0; i + 8 <= len; i += 8) {
				uint64_t v = rng();
				memcpy(&d[off + i], &v, 8);
			}
		} else {
			// The offset in the phrase makes each text chunk differ from the others while it still
			// compresses well.
			std::string w = "block " + std::to_string(off) + " of a log line that repeats; ";
			for (uint64_t i = 0; i < len; i++)
				d[off + i] = w[i % w.size()];
		}
	}
	return d;
}

double now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads the output to its end before pclose. rc receives the wait status, not the bare exit code
// (exit 1 arrives as 256), or -1 when popen fails, so callers only compare it with 0.
std::string run(const std::string &cmd, int &rc)
{
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[512];
	while (p && fgets(buf, sizeof(buf), p))
		out += buf;
	rc = p ? pclose(p) : -1;
	return out;
}

// ok turns true only after the restored bytes compare equal; an early return leaves it false, and
// phases not reached keep a time of 0.
struct figures {
	double backup_s = 0, restore_s = 0;
	uint64_t stored = 0;
	bool ok = false;
};

figures measure(const std::string &spec, const std::string &data, const std::string &scratch)
{
	figures f;
	repo::status s;
	auto st = repo::open_storage(spec, s);
	// Either step leaves its failure in s, so one message covers both.
	if (!st || !(s = repo::init(*st))) {
		fprintf(stderr, "%s: %s\n", spec.c_str(), s.message.c_str());
		return f;
	}
	auto r = repo::repository::open(spec, s);
	if (!r) {
		fprintf(stderr, "%s: %s\n", spec.c_str(), s.message.c_str());
		return f;
	}
	repo::snapshot meta, snap;
	meta.device = "bench";
	meta.size = data.size();
	meta.moment = meta.taken = time(nullptr);
	meta.host = repo::host_name();
	double t0 = now();
	{
		// The writer's scope closes before the clock is read, so its destruction counts as backup
		// time.
		repo::backup_writer w(*r, meta);
		// A batch is 4 MiB, a whole number of chunks, so off / CH is exact: the second batch
		// starts at 4194304, chunk 64.
		const uint64_t batch = 64 * CH;
		for (uint64_t off = 0; off < data.size() && s; off += batch)
			s = w.add(off / CH, data.data() + off, std::min(batch, data.size() - off));
		if (s)
			s = w.finish(snap);
		f.stored = w.stats().stored_bytes;
	}
	f.backup_s = now() - t0;
	if (!s) {
		fprintf(stderr, "%s: backup: %s\n", spec.c_str(), s.message.c_str());
		return f;
	}
	std::string path = scratch + "/restored";
	// O_EXCL below refuses an existing file, and both backends restore to this same path.
	unlink(path.c_str());
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	repo::snapshot full;
	t0 = now();
	repo::restore_stats rs;
	s = r->load_snapshot(snap.id, full);
	if (s)
		s = repo::restore(*r, full, fd, {}, rs);
	// Flushing inside the timed span charges the restore for getting its data to disk.
	fsync(fd);
	f.restore_s = now() - t0;
	if (!s) {
		fprintf(stderr, "%s: restore: %s\n", spec.c_str(), s.message.c_str());
		close(fd);
		return f;
	}
	// the oracle: the bytes made here, not the repository's own check
	std::string back(data.size(), '\0');
	f.ok = pread(fd, back.data(), back.size(), 0) == ssize_t(back.size()) && back == data;
	close(fd);
	unlink(path.c_str());
	return f;
}

} // namespace

int main(int argc, char **argv)
{
	uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 256;
	char tmpl[] = "/tmp/vlks3bench.XXXXXX";
	if (!mkdtemp(tmpl))
		return 1;
	std::string scratch = tmpl, ceph_dir, tool = std::string(VLK_SOURCE_DIR) + "/tools/ceph-dev";
	std::string endpoint = getenv("VLK_S3_ENDPOINT") ? getenv("VLK_S3_ENDPOINT") : "";
	int rc = 0;
	if (endpoint.empty()) {
		ceph_dir = scratch + "/ceph";
		std::string out = run(tool + " up " + ceph_dir + " 2>&1", rc);
		std::istringstream in(out);
		std::string line;
		while (std::getline(in, line)) {
			// Only the first equals sign splits the line, so a value may contain more of them.
			size_t eq = line.find('=');
			if (eq == std::string::npos)
				continue;
			std::string k = line.substr(0, eq), v = line.substr(eq + 1);
			if (k == "VLK_S3_ENDPOINT")
				endpoint = v;
			else if (k.rfind("AWS_", 0) == 0)
				setenv(k.c_str(), v.c_str(), 1);
		}
		if (rc != 0 || endpoint.empty()) {
			fprintf(stderr, "repo_s3_bench: no S3 gateway: tools/ceph-dev up failed:\n%s", out.c_str());
			// A failed start may leave parts running, so they are stopped before their directory
			// is deleted.
			run(tool + " down " + ceph_dir + " 2>&1", rc);
			std::filesystem::remove_all(scratch);
			return 1;
		}
	}
	// The process id keeps concurrent runs on this machine in separate buckets.
	std::string bucket = "vlk-bench-" + std::to_string(getpid());
	repo::status s = repo::s3_make_bucket("s3:" + endpoint + "/" + bucket);
	std::string data = device(mib << 20);
	printf("repository throughput, %llu MiB device (20%% zero, 50%% random, 30%% compressible chunks)\n",
	       (unsigned long long)mib);
	std::map<std::string, figures> got;
	if (s) {
		got["local"] = measure(scratch + "/local", data, scratch);
		got["s3"] = measure("s3:" + endpoint + "/" + bucket + "/repo", data, scratch);
	} else {
		fprintf(stderr, "repo_s3_bench: %s\n", s.message.c_str());
	}
	printf("%-8s %14s %14s %12s %8s\n", "backend", "backup MiB/s", "restore MiB/s", "stored MiB", "exact");
	// Starting from the bucket's status matters: if that failed, the map is empty and the loop
	// alone would report success.
	bool all = s.what == repo::fail::none;
	for (auto &[name, f] : got) {
		all = all && f.ok;
		printf("%-8s %14.1f %14.1f %12.1f %8s\n", name.c_str(), f.backup_s > 0 ? mib / f.backup_s : 0,
		       f.restore_s > 0 ? mib / f.restore_s : 0, f.stored / 1048576.0, f.ok ? "yes" : "NO");
	}
	// count() comes first because operator[] would insert a missing backend. Both handle the same
	// bytes, so the inverse ratio of times is the throughput ratio: 2 s local against 4 s on S3
	// gives 0.50.
	if (got.count("local") && got.count("s3") && got["s3"].backup_s > 0 && got["s3"].restore_s > 0)
		printf("s3/local: backup %.2f, restore %.2f of the local directory's throughput\n",
		       got["local"].backup_s / got["s3"].backup_s, got["local"].restore_s / got["s3"].restore_s);
	// ceph_dir is set only when this run started the cluster, so a gateway given by the
	// environment is left running. The stop precedes remove_all because the cluster's directory
	// lies inside scratch.
	if (!ceph_dir.empty())
		run(tool + " down " + ceph_dir + " 2>&1", rc);
	std::filesystem::remove_all(scratch);
	return all ? 0 : 1;
}
