#pragma once
// vlkd as its users run it: a separate host process with its own bridge
// directory, started with posix_spawn and ended by its pid. Its standard
// error is read as it comes, so a test waits for a line instead of for time.

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlkdtest {

// A program run to its end.
struct ran {
	int status = -1; // exit status; 128 + signal when killed; -1 when it did not start
	std::string out, err;
};

// Runs argv with stdin from /dev/null; waits for it by pid. extra_env is
// added to the environment; uid, when not 0, is taken (with its gid) by the
// child before it runs the program.
ran run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {}, uid_t uid = 0);

// A wait status as ran gives it: the exit status, 128 + signal when killed.
int status_of(int wait_status);

// A whole file's bytes ("" when it cannot be read); a file made anew.
std::string slurp(const std::string &path);
void spit(const std::string &path, const std::string &text);

// A sparse file of bytes zeroes, 0600, made anew; false when it cannot be.
bool make_image(const std::string &path, off_t bytes);
// pwrite of a whole buffer on a path: 0 or the errno; pread of len bytes
// ("(open: ...)" or "(read: ...)" when it fails).
int put(const std::string &path, const std::string &data, off_t at);
std::string get(const std::string &path, size_t len, off_t at);

// The lines of text, without their newlines.
std::vector<std::string> lines(const std::string &text);

// Mounts of /proc/mounts whose target is dir or lies below it.
std::vector<std::string> mounts_under(const std::string &dir);
// Loop devices bound to a file below dir.
std::vector<std::string> loops_under(const std::string &dir);

class daemon {
public:
	daemon() = default;
	~daemon(); // SIGTERM and wait when still running; SIGKILL and unmount after a minute
	daemon(const daemon &) = delete;
	daemon &operator=(const daemon &) = delete;

	// Starts vlkd with these arguments (its --dir among them, or dir
	// below added as --dir when it is not empty). false when it did not
	// start at all.
	bool start(const std::vector<std::string> &args, uid_t uid = 0);
	// Waits until vlkd says it serves its directory; false when it ended
	// (or said nothing for a minute) first.
	bool wait_serving();
	// Waits for a line of its standard error containing needle.
	bool wait_line(const std::string &needle, int timeout_ms = 60000);
	// Sends sig and waits for the end; the exit status as ran gives it.
	int stop(int sig);
	// Waits for the end without sending anything.
	int wait();
	pid_t pid() const { return pid_; }
	bool running() const { return pid_ > 0; }
	// Everything it wrote to its standard error so far.
	std::string err() const;

	std::string dir; // --dir

private:
	void reader(int fd);
	int reap(int options);

	pid_t pid_ = -1;
	int status_ = -1;
	std::thread reader_;
	mutable std::mutex m_;
	std::condition_variable cv_;
	std::string err_;
	bool eof_ = false;
};

} // namespace vlkdtest
