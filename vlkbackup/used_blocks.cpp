// A file system's used blocks, through e2fsprogs' library, which reads ext2,
// ext3 and ext4 alike (the bitmaps of groups never initialised included).

#include "vlkbackup/used_blocks.h"

#include <ext2fs/ext2fs.h>

namespace vlkbackup {

namespace {

void all_used(used_map &out, uint64_t chunks)
{
	out.known = false;
	out.fs.clear();
	out.used.assign(chunks, true);
	out.used_chunks = chunks;
}

std::string ext_kind(ext2_filsys fs)
{
	if (ext2fs_has_feature_extents(fs->super) || ext2fs_has_feature_flex_bg(fs->super) ||
	    ext2fs_has_feature_64bit(fs->super) || ext2fs_has_feature_huge_file(fs->super))
		return "ext4";
	return ext2fs_has_feature_journal(fs->super) ? "ext3" : "ext2";
}

} // namespace

void find_used_chunks(const std::string &path, uint64_t device_bytes, uint64_t chunk_bytes, used_map &out,
		      std::string &why)
{
	uint64_t chunks = (device_bytes + chunk_bytes - 1) / chunk_bytes;
	all_used(out, chunks);
	why.clear();
	ext2_filsys fs = nullptr;
	// Read-only, and never the journal: the snapshot is what it is.
	errcode_t e = ext2fs_open(path.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs);
	if (e) {
		why = "no ext2/3/4 file system found (" + std::string(error_message(e)) + ")";
		return;
	}
	e = ext2fs_read_block_bitmap(fs);
	if (e) {
		why = "the block bitmaps do not read (" + std::string(error_message(e)) + ")";
		ext2fs_close_free(&fs);
		return;
	}
	uint64_t bs = (uint64_t)fs->blocksize;
	uint64_t blocks = ext2fs_blocks_count(fs->super);
	uint64_t first = fs->super->s_first_data_block;
	if (bs == 0 || blocks * bs > device_bytes) {
		why = "the file system claims more blocks than the device has";
		ext2fs_close_free(&fs);
		return;
	}
	out.used.assign(chunks, false);
	// Whatever lies before the first data block (the boot sector of a
	// 1 KiB-block file system) and past the file system's end.
	out.used[0] = true;
	for (uint64_t c = (blocks * bs) / chunk_bytes; c < chunks; c++)
		out.used[c] = true;
	for (uint64_t b = first; b < blocks; b++) {
		uint64_t c = b * bs / chunk_bytes;
		if (out.used[c]) {
			// The rest of this chunk's blocks tell nothing more.
			uint64_t next = (c + 1) * chunk_bytes / bs;
			if (next > b + 1)
				b = next - 1;
			continue;
		}
		if (ext2fs_test_block_bitmap2(fs->block_map, b))
			out.used[c] = true;
	}
	out.used_chunks = 0;
	for (bool u : out.used)
		out.used_chunks += u;
	out.known = true;
	out.fs = ext_kind(fs);
	ext2fs_close_free(&fs);
}

} // namespace vlkbackup
