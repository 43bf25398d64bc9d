#pragma once
// Faults an agent developer arms on purpose, one line each, so that an agent
// in any language meets every failure the driver can report. The lines arm
// the model's own fault injection (allocations, the cow files' transfers,
// disk errors and delays, freezes); every firing is logged in the kernel log
// as "ksim: fault fired: LINE (N)".
//
//   alloc nth=N [from-then-on]       the driver's N-th allocation from now
//   alloc [cache=NAME] [kind=K] rate=P | nth=N [from-then-on]
//   cowfile write=short|zero|enospc|eio [after=BYTES] [once]
//   cowfile read=short|eio [after=BYTES] [once]
//   disk DEV sectors=A-B [read|write] eio|enodata [once]
//   disk DEV delay=US
//   freeze fail [once]
//   clear
//
// The node <dir>/faults (add_faults_node) takes lines written to it and
// lists the armed faults when read.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vlkbridge {

class server;

class faults {
public:
	faults();
	~faults(); // disarms what it armed
	faults(const faults &) = delete;
	faults &operator=(const faults &) = delete;

	// Arms every line of text (blank lines and lines starting with '#' are
	// skipped), all or none: 0, or -EINVAL with *err naming the first bad
	// line and what is wrong with it; then nothing changed.
	int write(const std::string &text, std::string *err);
	// The same for the lines of a file; -errno when it cannot be read.
	int write_file(const std::string &path, std::string *err);
	void clear();

	// "LINE fired=N" for each armed fault, in the order armed, then
	// "error: ..." when the last write was refused.
	std::string list() const;
	size_t armed() const;
	// How often the i-th armed fault fired.
	unsigned long fired(size_t i) const;

	struct fault;

private:
	void __clear();

	mutable std::mutex lock_;
	std::vector<std::shared_ptr<fault>> armed_;
	std::string last_error_;
};

// Adds the node "faults" (root only, mode 0600) to a running bridge: a write
// arms its lines (EINVAL for a bad one, whose error the next read shows),
// a read lists. 0 or -errno.
int add_faults_node(server &br, std::shared_ptr<faults> f);

} // namespace vlkbridge
