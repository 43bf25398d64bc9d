#pragma once
// Which chunks of a device a file system on it uses, read from the device
// itself (a snapshot device, so the answer is the snapshot moment's). A full
// backup reads only those and stores the rest as zero chunks: the file system
// restored from it is the same one, block for block where it has data.

#include <cstdint>
#include <string>
#include <vector>

namespace vlkbackup {

struct used_map {
	bool known = false;		// a file system was found and read
	std::string fs;			// "ext2", "ext3" or "ext4" when known
	std::vector<bool> used;		// per chunk; all true when not known
	uint64_t used_chunks = 0;
};

// Fills out for the device at path, device_bytes long, in chunks of
// chunk_bytes. A device without a file system we can read comes back with
// known false and every chunk used (why says what was tried); so does one
// whose bitmaps do not read, as a full read is never wrong. Chunks past the
// file system's end are always used: something else may live there.
void find_used_chunks(const std::string &path, uint64_t device_bytes, uint64_t chunk_bytes, used_map &out,
		      std::string &why);

} // namespace vlkbackup
