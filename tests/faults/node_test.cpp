// The fault node <dir>/faults of the host bridge: host writes arm, host
// reads list, bad lines fail the write with EINVAL and show their error,
// only root gets in. Needs FUSE on the host; without it the cases skip and
// say why, unless VLK_HOST_EXT4=require makes that a failure.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "bridge/bridge.h"
#include "bridge/faults.h"
#include "kernel/printk/printk.h"
#include "tests/support/host_needs.h"
#include "tests/support/world.h"

namespace {

class FaultNode : public vlktest::world_test {
protected:
	void SetUp() override
	{
		VLK_NEED_FUSE();
		char tmpl[] = "/tmp/vlkfaults-test-XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir_ = tmpl;
		f_ = std::make_shared<vlkbridge::faults>();
		ASSERT_NO_FATAL_FAILURE(start(vlkbridge::options()));
		path_ = dir_ + "/faults";
	}

	void start(vlkbridge::options o)
	{
		o.mountpoint = dir_;
		o.publish_block_devices = false;
		o.log = [](const std::string &) {};
		std::string err;
		ASSERT_EQ(br_.start(o, &err), 0) << err;
		ASSERT_EQ(vlkbridge::add_faults_node(br_, f_), 0);
	}

	void TearDown() override
	{
		if (dir_.empty())
			return;
		br_.stop();
		std::ifstream in("/proc/mounts");
		std::string line;
		while (std::getline(in, line))
			EXPECT_EQ(line.find(" " + dir_ + " "), std::string::npos) << "left mounted: " << line;
		rmdir(dir_.c_str());
		f_.reset();
	}

	// write(2) of text in one call: its result, or -errno.
	long put(const std::string &text)
	{
		int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
		if (fd < 0)
			return -errno;
		long r = ::write(fd, text.data(), text.size());
		if (r < 0)
			r = -errno;
		close(fd);
		return r;
	}

	std::string cat()
	{
		std::ifstream in(path_);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	std::string dir_, path_;
	vlkbridge::server br_;
	std::shared_ptr<vlkbridge::faults> f_;
};

TEST_F(FaultNode, IsRootsOnly)
{
	struct stat st;
	ASSERT_EQ(stat(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_gid, 0u);
	// Another user is turned away: by the host's checks before the node
	// sees an open, and by the node itself with those checks off. The
	// directory lets nobody's group in, so the file is what refuses.
	for (bool host_checks : {true, false}) {
		SCOPED_TRACE(host_checks ? "the host's checks" : "the node's own check");
		br_.stop();
		vlkbridge::options o;
		o.group = 65534;
		o.host_permission_checks = host_checks;
		ASSERT_NO_FATAL_FAILURE(start(o));
		unsigned long long opens = br_.counters().opens;
		for (int flags : {O_RDONLY, O_WRONLY}) {
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				if (setgroups(0, nullptr) || setgid(65534) || setuid(65534))
					_exit(2);
				int fd = open(path_.c_str(), flags);
				_exit(fd < 0 && errno == EACCES ? 0 : 1);
			}
			int status = 0;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			ASSERT_TRUE(WIFEXITED(status));
			EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody; 1: the open was not refused";
		}
		EXPECT_EQ(br_.counters().opens, opens + (host_checks ? 0 : 2));
	}
}

TEST_F(FaultNode, WritesArmReadsListAndBadLinesFailWithEinval)
{
	EXPECT_EQ(cat(), "");
	EXPECT_EQ(put("freeze fail once\n"), 17);
	EXPECT_EQ(put("alloc cache=mox_fc_cache rate=0.5\ndisk sda delay=5\n"), 51);
	EXPECT_EQ(cat(), "freeze fail once fired=0\nalloc cache=mox_fc_cache rate=0.5 fired=0\ndisk sda delay=5 fired=0\n");

	EXPECT_EQ(put("disk sdq sectors=1-2 eio\n"), -EINVAL);
	std::string err = "bad fault line \"disk sdq sectors=1-2 eio\": no disk or partition \"sdq\"";
	EXPECT_EQ(cat(), "freeze fail once fired=0\nalloc cache=mox_fc_cache rate=0.5 fired=0\ndisk sda delay=5 fired=0\n"
			 "error: " + err + "\n");
	EXPECT_TRUE(ksim::klog::contains("ksim: fault refused: " + err));
	EXPECT_EQ(f_->armed(), 3u);

	// the freeze fault fires for an agent in the model; the listing counts it
	w.as_agent([&] {
		vlkagent::control ctl;
		ASSERT_EQ(ctl.open(), 0) << ctl.error();
		vlkagent::snapshot s(ctl);
		vlkagent::session_options o;
		o.origin_major = 8;
		o.origin_minor = 1;
		o.origin_path = "/dev/sda1";
		o.cow_dir = w.cow_dir;
		o.workers = 1;
		EXPECT_EQ(s.start(o), -1);
	});
	std::string list = cat();
	EXPECT_EQ(list.rfind("freeze fail once fired=1\n", 0), 0u) << list;

	EXPECT_EQ(put("clear\n"), 6);
	EXPECT_EQ(cat(), "");
	EXPECT_EQ(f_->armed(), 0u);
}

// A listing longer than one read comes back whole and consistent.
TEST_F(FaultNode, LongListingsReadWhole)
{
	std::string text, want;
	for (int i = 1; i <= 300; i++) {
		std::string line = "alloc cache=mox_rb_cache nth=" + std::to_string(i);
		text += line + "\n";
		want += line + " fired=0\n";
	}
	ASSERT_EQ(put(text), (long)text.size());
	int fd = open(path_.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	std::string got;
	char buf[1000];
	long n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		got.append(buf, (size_t)n);
	close(fd);
	EXPECT_EQ(got, want);
}

} // namespace
