// Tracking between backups: the disk hooked for a listed session only,
// written through its device nodes by an ordinary process.
#include "tests/driver_cts/cts_fixture.h"

#include "backupdriver/cow.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session_cts.h"

namespace cts_test {
namespace {

class TrackedDisk : public CtsWorld {
protected:
	struct saved_mrf *smrf = nullptr;
	make_request_fn *original = nullptr;
	int fd = -1;

	void SetUp() override
	{
		CtsWorld::SetUp();
		original = w.disk->queue()->make_request_fn;
		fd = open_control();
	}

	void TearDown() override
	{
		if (fd >= 0)
			close_control(fd);
		CtsWorld::TearDown();
	}

	// What attach and start do for a session of their own: the hook
	// installed, claimed and referenced by cts alone.
	void hook_for(struct ct_session *cts)
	{
		if (!smrf) {
			smrf = get_smrf(sda);
			ASSERT_NE(smrf, nullptr);
			ASSERT_EQ(set_mrf(smrf, sda, cow_request), 0);
			cts->smrf = smrf;	// the snapshot session's reference passes on
			atomic_set(&cts->mapped, 1);
			return;
		}
		grab_smrf(smrf);
		cts->smrf = smrf;
		atomic_set(&cts->mapped, 1);
		inc_mapped(smrf);
	}

	void write_node(const char *node, long long pos, size_t len)
	{
		std::vector<char> buf(len, 'x');
		w.as_user([&] {
			int dfd = sys_open(node, O_RDWR);
			ASSERT_GE(dfd, 0);
			EXPECT_EQ(sys_pwrite64(dfd, buf.data(), len, pos), (long)len);
			EXPECT_EQ(sys_close(dfd), 0);
		});
	}
};

TEST_F(TrackedDisk, WritesBecomeRecordsOfTheirArea)
{
	struct ct_session *cts = sda1_cts();
	hook_for(cts);
	ASSERT_EQ(w.disk->queue()->make_request_fn, cow_request);

	write_node("/dev/sda1", 100 * 512, 4096);
	write_node("/dev/sda", 0, 4096);		// outside every area
	write_node("/dev/sda", 70000 * 512, 4096);	// sda2, tracked by nobody

	ASSERT_EQ(atomic_read(&record_list_lenght), 1) << "only the write to sda1";
	collected c = collect(fd, 1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].major, 8u);
	EXPECT_EQ(c.rec[0].minor, 1u);
	EXPECT_EQ(c.rec[0].start_sector, 100u);
	EXPECT_EQ(c.rec[0].num_sectors, 8u);
	EXPECT_EQ(c.tracking, 1);

	// the first sector past sda1 is not sda1's
	write_node("/dev/sda2", 0, 512);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);

	// through the whole disk, into sda1 and out of it: only the part inside
	write_node("/dev/sda", (SDA1_START - 4) * 512, 4096);
	write_node("/dev/sda", (SDA1_START + SDA1_LEN - 2) * 512, 4096);
	c = collect(fd, 2);
	ASSERT_EQ(c.ret, 2);
	EXPECT_EQ(c.rec[0].minor, 1u);
	EXPECT_EQ(c.rec[0].start_sector, 0u);
	EXPECT_EQ(c.rec[0].num_sectors, 4u);
	EXPECT_EQ(c.rec[1].minor, 1u);
	EXPECT_EQ(c.rec[1].start_sector, SDA1_LEN - 2);
	EXPECT_EQ(c.rec[1].num_sectors, 2u);
	EXPECT_EQ(c.tracking, 1);
}

// Disabled, an area records nothing, while the disk around it still records
// the same writes; the area's next start records again.
TEST_F(TrackedDisk, ADisabledAreaRecordsNothingTheOthersStillDo)
{
	struct ct_session *part = sda1_cts();
	struct ct_session *disk = started_cts(w.dev(0), 8, 0, 0, SDA_LEN);
	hook_for(part);
	hook_for(disk);

	w.as_agent([&] { EXPECT_EQ(vlk_cmd(fd, VLK_ERROR_CTS, nullptr), 0); });
	cts_clear_error(disk);
	write_node("/dev/sda1", 0, 4096);
	collected c = collect(fd, 1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].minor, 0u);
	EXPECT_EQ(c.rec[0].start_sector, SDA1_START);
	EXPECT_EQ(c.tracking, 0) << "sda1 is still disabled";
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);

	write_node("/dev/sda", 70000 * 512, 4096);
	c = collect(fd, 1);
	ASSERT_EQ(c.ret, 1);
	EXPECT_EQ(c.rec[0].minor, 0u);
	EXPECT_EQ(c.rec[0].start_sector, 70000u);
	EXPECT_EQ(c.tracking, 0) << "sda1 is still disabled";

	cts_clear_error(part);
	write_node("/dev/sda1", 512, 512);
	c = collect(fd, 2);
	ASSERT_EQ(c.ret, 2);
	EXPECT_EQ(c.rec[0].minor, 1u);
	EXPECT_EQ(c.rec[0].start_sector, 1u);
	EXPECT_EQ(c.rec[1].minor, 0u);
	EXPECT_EQ(c.rec[1].start_sector, SDA1_START + 1);
	EXPECT_EQ(c.tracking, 1);
}

// Unload takes the hook away with the last session that claims it.
TEST_F(TrackedDisk, UnloadRemovesTheHook)
{
	hook_for(sda1_cts());
	hook_for(started_cts(w.dev(2), 8, 0, 63488, 67584));
	write_node("/dev/sda1", 0, 4096);

	w.as_agent([&] { EXPECT_EQ(vlk_cmd(fd, VLK_UNLOAD, nullptr), 0); });
	EXPECT_EQ(w.disk->queue()->make_request_fn, original);
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);

	write_node("/dev/sda1", 0, 4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

} // namespace
} // namespace cts_test
