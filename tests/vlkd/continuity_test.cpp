// What vlkd keeps beside an image: the clean-stop record judged against the
// image as the next start finds it (one table of what happens in between),
// the layout record, and the private files it makes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlkd/continuity.h"
#include "vlkd/private_file.h"
#include "tests/support/vlkd_daemon.h"

namespace {

namespace fs = std::filesystem;
using vlkdtest::slurp;
using vlkdtest::spit;

const std::vector<ksim::simdisk_partition> PARTS = {{1, 2048, 8192}, {2, 10240, 22528}};

unsigned mode_of(const std::string &p)
{
	struct stat st;
	return lstat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 07777u;
}

class Beside : public testing::Test {
public:
	std::string tmp, img;

	void SetUp() override
	{
		char t[] = "/tmp/vlkd_beside_XXXXXX";
		ASSERT_NE(mkdtemp(t), nullptr);
		tmp = t;
		img = tmp + "/disk.img";
		int fd = open(img.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
		close(fd);
	}
	void TearDown() override
	{
		std::error_code ec;
		fs::remove_all(tmp, ec);
	}

	// The record a clean stop of the image as it is now writes.
	vlkd::clean_stop stop_now(bool complete = true)
	{
		vlkd::clean_stop c;
		std::string err;
		EXPECT_EQ(vlkd::stat_image(img, &c.id, &err), 0) << err;
		// as vlkd's stop does: a later write must change the times
		vlkd::wait_clock_past(c.id, 1000);
		c.disk = "sdb";
		c.image = img;
		c.layout = vlkd::layout_key(PARTS);
		c.stopped = 1799000000;
		c.stamp = "0123456789abcdef0123456789abcdef";
		c.complete = complete;
		if (!complete)
			c.why_not = "2 writes were tried on sdb after the stop began";
		return c;
	}
};

TEST_F(Beside, TheRecordReadsBackAsWritten)
{
	for (bool complete : {true, false}) {
		vlkd::clean_stop c = stop_now(complete), back;
		std::string text = vlkd::format_stop(c), why;
		ASSERT_EQ(vlkd::parse_stop(text, &back, &why), 0) << why << "\n" << text;
		EXPECT_EQ(back.disk, c.disk);
		EXPECT_EQ(back.image, c.image);
		EXPECT_TRUE(back.id == c.id);
		EXPECT_EQ(back.layout, c.layout);
		EXPECT_EQ(back.stopped, c.stopped);
		EXPECT_EQ(back.stamp, c.stamp);
		EXPECT_EQ(back.complete, complete);
		EXPECT_EQ(back.why_not, c.why_not);
	}
}

// Any byte changed, any line cut: damaged, never believed.
TEST_F(Beside, ADamagedRecordIsNeverBelieved)
{
	std::string text = vlkd::format_stop(stop_now()), why;
	vlkd::clean_stop back;
	for (size_t i = 0; i < text.size(); i++) {
		std::string bad = text;
		bad[i] = bad[i] == '0' ? '1' : '0';
		EXPECT_EQ(vlkd::parse_stop(bad, &back, &why), -1) << "byte " << i << " changed";
	}
	for (size_t len = 0; len < text.size(); len += 7)
		EXPECT_EQ(vlkd::parse_stop(text.substr(0, len), &back, &why), -1) << "cut at " << len;
	// a sound checksum over a body that is not a record
	std::string other = vlkd::format_stop(stop_now());
	other.replace(0, other.find('\n'), "vlkd-clean-stop 2");
	EXPECT_EQ(vlkd::parse_stop(other, &back, &why), -1);
}

struct between_case {
	const char *name;
	std::function<void(Beside &)> between; // what happens while vlkd is down
	bool complete;			       // the stop's own account
	std::string layout;		       // the next start's ("" = the same)
	const char *reason;		       // "" = resumed
};

// The next start continues the tracking only when nothing touched the
// image since the clean stop; the record is gone after the start in every
// case, so a crash of that run cannot reuse it.
TEST_F(Beside, TheNextStartResumesOnlyAnUntouchedImage)
{
	auto write_byte = [](Beside &b) {
		int fd = open(b.img.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pwrite(fd, "x", 1, 1 << 20), 1);
		close(fd);
	};
	const between_case cases[] = {
		{"untouched", [](Beside &) {}, true, "", ""},
		{"read_only", [](Beside &b) { EXPECT_EQ(slurp(b.img).size(), 16u << 20); }, true, "", ""},
		{"no_record", [](Beside &b) { fs::remove(vlkd::stop_path(b.img)); }, true, "",
		 "vlkd did not stop cleanly (no clean-stop record beside @IMG)"},
		{"written", write_byte, true, "", "the image @IMG was written while vlkd was down (modification time changed)"},
		{"resized", [](Beside &b) { fs::resize_file(b.img, 32 << 20); }, true, "",
		 "the image @IMG was resized while vlkd was down (16777216 bytes at the stop, 33554432 now)"},
		{"chmod", [](Beside &b) { fs::permissions(b.img, fs::perms(0640)); }, true, "",
		 "the image @IMG was changed while vlkd was down (status change time changed)"},
		{"replaced",
		 [](Beside &b) {
			 fs::copy_file(b.img, b.img + ".copy");
			 fs::rename(b.img + ".copy", b.img);
		 },
		 true, "", "the image @IMG is another file than at the clean stop (its device or inode changed)"},
		{"damaged",
		 [](Beside &b) {
			 std::string t = slurp(vlkd::stop_path(b.img));
			 t[t.find("stamp ") + 6] ^= 1;
			 std::string e;
			 ASSERT_EQ(vlkd::replace_private(vlkd::stop_path(b.img), t, &e), 0) << e;
		 },
		 true, "", "the clean-stop record @IMG.vlkd-stop is damaged (its checksum does not match)"},
		{"planted_shared",
		 [](Beside &b) { fs::permissions(vlkd::stop_path(b.img), fs::perms(0666)); }, true, "",
		 "the clean-stop record is not usable: @IMG.vlkd-stop is not a file of ours that only we may write"},
		{"not_clean", [](Beside &) {}, false, "",
		 "the last stop could not account for every write (2 writes were tried on sdb after the stop began)"},
		{"layout_changed", [](Beside &) {}, true, "2048+16384 18432+14336",
		 "the partitions of sdb are not those of the clean stop"},
	};
	for (const between_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string err;
		ASSERT_EQ(vlkd::write_stop(stop_now(c.complete), &err), 0) << err;
		EXPECT_EQ(mode_of(vlkd::stop_path(img)), 0600u);
		c.between(*this);
		vlkd::verdict v = vlkd::take_stop("sdb", img, c.layout.empty() ? vlkd::layout_key(PARTS) : c.layout);
		std::string want = c.reason;
		for (size_t at; (at = want.find("@IMG")) != std::string::npos;)
			want.replace(at, 4, img);
		EXPECT_EQ(v.resumed, want.empty()) << v.reason;
		EXPECT_EQ(v.reason, want);
		EXPECT_EQ(v.stamp, want.empty() ? "0123456789abcdef0123456789abcdef" : "");
		EXPECT_FALSE(fs::exists(fs::symlink_status(vlkd::stop_path(img)))) << "the record is consumed";
		vlkd::verdict again = vlkd::take_stop("sdb", img, vlkd::layout_key(PARTS));
		EXPECT_FALSE(again.resumed) << "a record resumes one start only";
		fs::permissions(img, fs::perms(0600));
	}
}

// The first start keeps its layout; a later one with another is refused,
// naming both; a damaged layout record is refused too.
TEST_F(Beside, AnImageKeepsTheLayoutOfItsFirstStart)
{
	bool missing = false;
	EXPECT_EQ(vlkd::check_layout("sdb", img, PARTS, &missing), "");
	EXPECT_TRUE(missing);
	std::string err;
	ASSERT_EQ(vlkd::keep_layout(img, PARTS, &err), 0) << err;
	EXPECT_EQ(mode_of(vlkd::layout_path(img)), 0600u);
	EXPECT_EQ(vlkd::check_layout("sdb", img, PARTS, &missing), "");
	EXPECT_FALSE(missing);
	std::string why = vlkd::check_layout("sdb", img, {{1, 2048, 16384}}, &missing);
	EXPECT_EQ(why, "--image sdb:" + img + ": the image is laid out as sdb1 4 MiB at 1 MiB, sdb2 11 MiB at 5 MiB (kept in " +
			       img + ".vlkd-layout); this start asks for sdb1 8 MiB at 1 MiB: give the same partitions, or remove " +
			       img + ".vlkd-layout to lay it out anew");
	EXPECT_NE(vlkd::check_layout("sdb", img, {}, &missing).find("this start asks for no partitions"), std::string::npos);
	std::string t = slurp(vlkd::layout_path(img));
	t[t.find("layout ") + 7] = '9';
	ASSERT_EQ(vlkd::replace_private(vlkd::layout_path(img), t, &err), 0) << err;
	EXPECT_NE(vlkd::check_layout("sdb", img, PARTS, &missing).find("is damaged (its checksum does not match)"),
		  std::string::npos);
}

// Files made 0600 with O_EXCL|O_NOFOLLOW: a link planted where vlkd writes
// is never followed, its target untouched.
TEST_F(Beside, PrivateFilesNeverFollowALinkAnotherPlanted)
{
	std::string target = tmp + "/roots", link = tmp + "/log";
	spit(target, "root's own\n");
	fs::permissions(target, fs::perms(0644));
	fs::create_symlink(target, link);
	std::string err;
	bool tightened = false;

	EXPECT_EQ(vlkd::create_private(link, &err), -1);
	EXPECT_EQ(vlkd::open_append(link, &tightened, &err), -1) << "a link to append to";
	EXPECT_EQ(slurp(target), "root's own\n");
	EXPECT_EQ(mode_of(target), 0644u);

	int fd = vlkd::create_anew(link, &err);
	ASSERT_GE(fd, 0) << err;
	ASSERT_EQ(write(fd, "new\n", 4), 4);
	close(fd);
	EXPECT_EQ(slurp(target), "root's own\n") << "the link went, not its target";
	EXPECT_EQ(slurp(link), "new\n");
	EXPECT_EQ(mode_of(link), 0600u);

	std::string fresh = tmp + "/klog";
	fd = vlkd::open_append(fresh, &tightened, &err);
	ASSERT_GE(fd, 0) << err;
	close(fd);
	EXPECT_FALSE(tightened);
	EXPECT_EQ(mode_of(fresh), 0600u);
	fs::permissions(fresh, fs::perms(0644));
	fd = vlkd::open_append(fresh, &tightened, &err);
	ASSERT_GE(fd, 0) << err;
	close(fd);
	EXPECT_TRUE(tightened);
	EXPECT_EQ(mode_of(fresh), 0600u) << "an existing log loses what others had";

	ASSERT_EQ(vlkd::replace_private(tmp + "/rec", "whole\n", &err), 0) << err;
	EXPECT_EQ(mode_of(tmp + "/rec"), 0600u);
	EXPECT_EQ(slurp(tmp + "/rec"), "whole\n");
	size_t n = 0;
	for (const auto &e : fs::directory_iterator(tmp))
		n += e.path().filename().string().find(".tmp-") != std::string::npos;
	EXPECT_EQ(n, 0u) << "no temporary file left";
}

TEST_F(Beside, ASharedImageIsNamedWithItsFix)
{
	EXPECT_EQ(vlkd::shared_image_problem(img), "");
	for (unsigned m : {0644u, 0660u, 0602u}) {
		fs::permissions(img, fs::perms(m));
		std::string why = vlkd::shared_image_problem(img);
		EXPECT_NE(why.find(img + " is readable or writable by group or others"), std::string::npos) << why;
		EXPECT_NE(why.find("chmod 600 " + img), std::string::npos) << why;
	}
}

} // namespace
