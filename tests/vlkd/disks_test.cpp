// vlkd's disk arguments: sizes, the partition layout, and what is refused.

#include <gtest/gtest.h>

#include "vlkd/disks.h"

namespace {

// A refused row's bytes value is never compared, so its 0 is only filler.
struct size_case {
	const char *text;
	bool ok;
	unsigned long long bytes;
};

TEST(DiskArguments, Sizes)
{
	// Units are powers of 1024 in either letter case: "64K" and "64k" are both 64 << 10 = 65536.
	// "40000T" is refused although 40000 << 40, about 4.4e16, would fit in 64 bits, so the
	// accepted range ends below what the type can hold.
	const size_case cases[] = {
		{"4096", true, 4096},	       {"64K", true, 64ull << 10},   {"64k", true, 64ull << 10},
		{"64M", true, 64ull << 20},    {"3G", true, 3ull << 30},     {"16T", true, 16ull << 40},
		{"0", true, 0},		       {"", false, 0},		     {"M", false, 0},
		{"-1M", false, 0},	       {"1.5G", false, 0},	     {"64MB", false, 0},
		{"64 M", false, 0},	       {"64Q", false, 0},	     {"99999999999999999999", false, 0},
		{"40000T", false, 0},
	};
	for (const size_case &c : cases) {
		// No row expects 7, so an accepted "0" passes only if the parser really stored a zero.
		unsigned long long b = 7;
		EXPECT_EQ(vlkd::parse_size(c.text, &b), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(b, c.bytes) << c.text;
		}
	}
}

// Disk and partition sizes are in 512-byte sectors: 64M is 67108864 / 512 = 131072.
struct layout_case {
	const char *arg;
	unsigned long long sectors;
	std::vector<ksim::simdisk_partition> parts;
};

// fdisk's layout: the first partition at 1 MiB, each next one right after.
TEST(DiskArguments, PartitionsAreLaidOutOneAfterTheOther)
{
	// "+" takes what is left. After 32M the next start is 2048 + 65536 = 67584, leaving 131072 -
	// 67584 = 63488. The 1025K disk has 2050 sectors, two of them past the first MiB, and "512"
	// takes one.
	const layout_case cases[] = {
		{"sda:64M", 131072, {}},
		{"sda:64M:+", 131072, {{1, 2048, 129024}}},
		{"sda:64M:32M,+", 131072, {{1, 2048, 65536}, {2, 67584, 63488}}},
		{"sdq:64M:16M,16M,16M", 131072, {{1, 2048, 32768}, {2, 34816, 32768}, {3, 67584, 32768}}},
		{"sdb:1025K:512", 2050, {{1, 2048, 1}}},
	};
	// The minors follow the index, not the letter in the name: sdq too gets first minor 0 at index
	// 0 and 16 at index 1.
	for (int index = 0; index < 2; index++)
		for (const layout_case &c : cases) {
			vlkd::disk_spec d;
			std::string err;
			ASSERT_EQ(vlkd::parse_disk(c.arg, &d, &err), 0) << c.arg << ": " << err;
			ksim::simdisk_options o;
			ASSERT_EQ(vlkd::disk_options(d, index, &o, &err), 0) << c.arg << ": " << err;
			EXPECT_EQ(o.sectors, c.sectors) << c.arg;
			EXPECT_EQ(o.major, 8);
			EXPECT_EQ(o.first_minor, 16 * index);
			EXPECT_EQ(o.minors, 16);
			EXPECT_TRUE(o.image.empty());
			// This must stop the test on a mismatch, because the loop below indexes o.partitions
			// by the expected count.
			ASSERT_EQ(o.partitions.size(), c.parts.size()) << c.arg;
			for (size_t i = 0; i < c.parts.size(); i++) {
				EXPECT_EQ(o.partitions[i].partno, c.parts[i].partno) << c.arg;
				EXPECT_EQ(o.partitions[i].start_sect, c.parts[i].start_sect) << c.arg << " part " << i;
				EXPECT_EQ(o.partitions[i].nr_sects, c.parts[i].nr_sects) << c.arg << " part " << i;
			}
		}
}

TEST(DiskArguments, ImagesNameTheirFile)
{
	vlkd::disk_spec d;
	std::string err;
	ASSERT_EQ(vlkd::parse_image("sdc:/var/lib/disk one.img:8M,+", &d, &err), 0) << err;
	EXPECT_EQ(d.name, "sdc");
	EXPECT_EQ(d.image, "/var/lib/disk one.img");
	// The "+" is held as 0 here, and only the layout step turns it into a size.
	EXPECT_EQ(d.parts, (std::vector<unsigned long long>{8ull << 20, 0}));
	ASSERT_EQ(vlkd::parse_image("sdc:disk.img", &d, &err), 0) << err;
	EXPECT_EQ(d.image, "disk.img");
	// The same d held two parts from the call before, so parsing must also clear old ones.
	EXPECT_TRUE(d.parts.empty());
	EXPECT_EQ(vlkd::parse_image("sdc:", &d, &err), -1);
	EXPECT_EQ(err, "--image sdc:: no FILE");
	EXPECT_EQ(vlkd::parse_image("sdc", &d, &err), -1);
	EXPECT_EQ(err, "--image sdc: give NAME:FILE[:PARTS]");
	// A trailing colon gives an empty partition list, which is refused, while leaving the list out
	// is fine.
	EXPECT_EQ(vlkd::parse_disk("sdc:8M:", &d, &err), -1);
	EXPECT_NE(err.find("\"\" is not a partition size"), std::string::npos) << err;
}

TEST(DiskArguments, SizesAreShownInTheirLargestWholeUnit)
{
	EXPECT_EQ(vlkd::size_text(1000), "1000 bytes");
	EXPECT_EQ(vlkd::size_text(4096), "4 KiB");
	// 1536 MiB is 1.5 GiB, not a whole number, so the smaller unit stays.
	EXPECT_EQ(vlkd::size_text(1536ull << 20), "1536 MiB");
	EXPECT_EQ(vlkd::size_text(2ull << 30), "2 GiB");
	EXPECT_EQ(vlkd::size_text(16ull << 40), "16 TiB");
	EXPECT_EQ(vlkd::size_text(0), "0 bytes");
}

} // namespace
