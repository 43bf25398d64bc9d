#pragma once
// The control-device storm: command sequences made from a string of bytes,
// played against the loaded driver the way a careless or hostile caller
// would issue them. Mostly the 21 commands, with record bytes from the
// input, pointers inside records to guard pages, unmapped or kernel
// addresses, huge and negative sizes and unterminated strings; from the
// agent's process and from an ordinary one; with snapshot devices opened
// and read, the origin written, sessions started properly now and then, and
// the module reloaded.
//
// After every sequence everything is taken down again: sessions stopped,
// blocked callers released and joined (with a bound), descriptors closed.
// A sequence is bad when the model reported anything (a debug report, a
// leak at rmmod), when a caller did not come back, or when the driver would
// not let go of a session or the module.
//
// The libFuzzer target (fuzz_target.cpp) and the seeded storm test
// (storm_test.cpp) both drive this engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace storm {

class engine {
public:
	// Boots the model, makes the disk and its file system, loads the driver.
	engine();
	// Unloads the driver and shuts the model down.
	~engine();
	engine(const engine &) = delete;
	engine &operator=(const engine &) = delete;

	// Plays one sequence and takes everything down again. "" when the
	// sequence left the world sound, else what went wrong, with the log.
	std::string play(const uint8_t *data, size_t size);

	// Sequences played, and the commands they issued.
	unsigned long sequences() const;
	unsigned long commands() const;

	struct impl;

private:
	std::unique_ptr<impl> p_;
};

} // namespace storm
