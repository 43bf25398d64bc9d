#pragma once
// What vlkd keeps beside an image file from run to run, so that a change
// collector may go on across a clean restart:
//
//   IMAGE.vlkd-layout   the partitions the image was laid out with at its
//                       first start; a start with others is refused
//   IMAGE.vlkd-stop     the clean-stop record: the image as the stop left it
//                       (size, device, inode, times), the layout, the time,
//                       the stop's STAMP and whether no write can have been
//                       missed; read and removed at the next start, which
//                       then continues the tracking ("resumed") only when
//                       the image is untouched since
//
// Both are text, "key value" a line, the last line "sha256 HEX" of all the
// lines before it; made 0600 through a temporary file and a rename.

#include <sys/types.h>

#include <string>
#include <vector>

#include "kernel/drivers/simdisk.h"

namespace vlkd {

// An image file as the host sees it.
struct image_id {
	unsigned long long size = 0, dev = 0, ino = 0;
	long long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
	bool operator==(const image_id &o) const = default;
};
// 0, or -1 with *err.
int stat_image(const std::string &path, image_id *out, std::string *err);

// The partitions as "START+SECTORS START+SECTORS ..." ("" for none), and
// as a reader says them ("sdb1 4 MiB at 1 MiB, sdb2 ..." or "no partitions").
std::string layout_key(const std::vector<ksim::simdisk_partition> &parts);
std::string layout_text(const std::string &disk, const std::vector<ksim::simdisk_partition> &parts);

std::string layout_path(const std::string &image);
std::string stop_path(const std::string &image);

// The layout file against the partitions of this start: "" when they agree
// or none was kept yet, else the refusal naming both. *missing says none
// was kept (the start keeps it then, keep_layout).
std::string check_layout(const std::string &disk, const std::string &image,
			 const std::vector<ksim::simdisk_partition> &parts, bool *missing);
int keep_layout(const std::string &image, const std::vector<ksim::simdisk_partition> &parts, std::string *err);

struct clean_stop {
	std::string disk, image;	// image: its absolute path
	image_id id;
	std::string layout;		// layout_key
	long long stopped = 0;		// seconds since the epoch
	std::string stamp;		// 32 hex digits
	bool complete = false;		// no write can have been missed
	std::string why_not;		// when not complete
};

// The record's text, its last line the checksum; and back. parse gives 0,
// or -1 with *why (damaged, not ours).
std::string format_stop(const clean_stop &c);
int parse_stop(const std::string &text, clean_stop *out, std::string *why);

// Writes the record beside its image. 0 or -1 with *err.
int write_stop(const clean_stop &c, std::string *err);

// The verdict of a start on a disk: resumed (with the stamp) or lost with
// a reason one can read.
struct verdict {
	bool resumed = false;
	std::string stamp, reason;
};

// Reads and removes the record beside image (a later crash must not reuse
// it) and judges it against the image as it is now and this start's layout.
verdict take_stop(const std::string &disk, const std::string &image, const std::string &layout);

// Waits (up to limit_ms) until the host's coarse clock, which stamps file
// times, is past the image's times: a write after that changes them.
void wait_clock_past(const image_id &id, int limit_ms);

} // namespace vlkd
