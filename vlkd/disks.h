#pragma once
// The disks vlkd is told to make, as written on its command line:
//
//   --disk  NAME:SIZE[:PARTS]    a RAM disk of SIZE bytes
//   --image NAME:FILE[:PARTS]    a disk kept in an existing host image file
//
// SIZE is bytes with an optional K, M, G or T (powers of 1024). PARTS is a
// comma-separated list of partition sizes, the last of which may be "+"
// for the rest of the disk; the first partition starts at 1 MiB and each
// next one where the one before ends, as fdisk lays them out.

#include <string>
#include <vector>

#include "kernel/drivers/simdisk.h"

namespace vlkd {

constexpr unsigned long long SECTOR = 512;
constexpr unsigned long long FIRST_PART_SECTOR = 2048; // 1 MiB
constexpr int MINORS_PER_DISK = 16;			// sda, sda1 .. sda15
constexpr int MAX_DISKS = 16;				// all on major 8
constexpr unsigned long long MAX_BYTES = 16ULL << 40;

struct disk_spec {
	std::string name;
	std::string image;		// host image file; "" for a RAM disk
	unsigned long long bytes = 0;	// RAM: as given; image: set by check_image
	std::vector<unsigned long long> parts; // bytes each; 0: the rest
};

// Bytes from "64M", "1G", "4096"; false when it is not a size.
bool parse_size(const std::string &text, unsigned long long *out);

// "NAME:SIZE[:PARTS]" and "NAME:FILE[:PARTS]". 0, or -1 with *err saying
// what is wrong, naming the argument.
int parse_disk(const std::string &arg, disk_spec *out, std::string *err);
int parse_image(const std::string &arg, disk_spec *out, std::string *err);

// The image file exists, is a regular file of whole sectors: its size goes
// into d->bytes. 0 or -1 with *err.
int check_image(disk_spec *d, std::string *err);

// The model's options for disk number index (its minors start at 16 *
// index on major 8) with its partitions laid out. 0 or -1 with *err when
// the partitions do not fit.
int disk_options(const disk_spec &d, int index, ksim::simdisk_options *out, std::string *err);

// Names a disk may not have: taken by another disk or a node of the bridge
// directory, or a snapshot device's. "" when name is fine.
std::string name_problem(const std::string &name, const std::vector<disk_spec> &before);

// Whether the image file holds an ext2, ext3 or ext4 super block (its
// magic) in the file system that starts at byte offset at.
bool holds_ext4(const std::string &image, unsigned long long at);

// "64 MiB", "1536 MiB", "1000 bytes": the largest unit that divides it.
std::string size_text(unsigned long long bytes);

} // namespace vlkd
