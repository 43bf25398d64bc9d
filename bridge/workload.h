#pragma once
// Work on a mounted host file system for vlksim --host-ext4, vlkd's freeze
// record and the tests: a file churn, checksums of every file of a tree, and
// plain image copies. Host calls only; no model header.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vlkbridge::workload {

// Keeps creating, overwriting, renaming and deleting files below dir from
// its own threads, each in a directory of its own, until stopped.
class churn {
public:
	churn(const std::string &dir, int threads, unsigned long long seed, unsigned long long max_bytes);
	~churn();
	int start();		// 0 or -errno
	void stop();		// joins; safe to call twice and from any thread
	unsigned long long ops() const { return ops_; }
	int error() const { return err_; }	// first errno seen (0: none)
	const std::string &error_text() const { return err_text_; }

private:
	void run(int t);
	std::string dir_;
	int threads_;
	unsigned long long seed_, max_bytes_;
	std::atomic<bool> stop_{false};
	std::atomic<unsigned long long> ops_{0};
	std::atomic<int> err_{0};
	std::string err_text_;
	std::vector<std::thread> th_;
};

struct file_sum {
	unsigned long long size = 0;
	unsigned long long hash = 0;
	bool operator==(const file_sum &o) const { return size == o.size && hash == o.hash; }
};
// Relative path -> checksum of every regular file below root (lost+found
// left out). false with *err on a read error.
bool tree_sums(const std::string &root, std::map<std::string, file_sum> *out, std::string *err);

struct tree_diff {
	std::vector<std::string> missing, extra, changed;
	size_t count() const { return missing.size() + extra.size() + changed.size(); }
	std::string first() const;	// readable, "" when equal
};
tree_diff compare_sums(const std::map<std::string, file_sum> &want, const std::map<std::string, file_sum> &got);

// Copies len bytes of src (from 0) into dst (created); 0 or -errno.
int copy_image(const std::string &src, const std::string &dst, unsigned long long len, std::string *err);
// Chunks of chunk_size where a and b differ over len bytes; -1 on a read error.
long long differing_chunks(const std::string &a, const std::string &b, unsigned long long len,
			   unsigned long long chunk_size, std::string *err);
// Copies the given chunks from src into dst at the same offsets.
int copy_chunks(const std::string &src, const std::string &dst, const std::vector<unsigned long long> &chunks,
		unsigned long long chunk_size, std::string *err);
// Writes all n bytes of buf at pos, or at the file's own offset where pos is
// -1 (a pipe), again where a signal cut a write short: 0, or -errno (-EIO
// when the file takes nothing). *done, when given, gets the bytes written.
int write_full(int fd, const void *buf, size_t n, off_t pos, size_t *done = nullptr);
// Writes bytes of new data into path and fsyncs: MiB/s, or -1.
double write_throughput(const std::string &path, unsigned long long bytes);

} // namespace vlkbridge::workload
