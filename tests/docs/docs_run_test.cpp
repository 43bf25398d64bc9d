// The document's C fragments run against the driver: compiled at run time
// into a shared object with a short backup (doc_backup.c) made of them, their
// host calls (open, ioctl, pread, threads, prctl) sent to the kernel model's
// system calls, and run as the agent on a live, written-to file system. The
// backup must go as the document says, step by step, and read the snapshot
// moment.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/prctl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vlksim/backup.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/user/syscalls.h"
#include "tests/support/doc_run.h"
#include "tests/support/docs_check.h"
#include "tests/support/world.h"

// ---- the host calls of the fragments (doc_host.h) ---------------------------

namespace {

std::mutex threads_lock;
std::vector<std::unique_ptr<ksim::thread>> threads; // pthread_t n is threads[n - 1]

} // namespace

extern "C" {

int vlk_doc_open(const char *path, int flags, ...)
{
	unsigned int mode = 0;
	if (flags & O_CREAT) {
		va_list ap;
		va_start(ap, flags);
		mode = va_arg(ap, unsigned int);
		va_end(ap);
	}
	return sys_open(path, flags, mode);
}

int vlk_doc_close(int fd)
{
	return sys_close(fd);
}

int vlk_doc_ioctl(int fd, unsigned long cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	unsigned long arg = va_arg(ap, unsigned long);
	va_end(ap);
	return sys_ioctl(fd, cmd, arg);
}

ssize_t vlk_doc_pread(int fd, void *buf, size_t count, off_t pos)
{
	return sys_pread64(fd, buf, count, pos);
}

int vlk_doc_prctl(int option, ...)
{
	if (option != PR_SET_NAME) {
		errno = EINVAL;
		return -1;
	}
	va_list ap;
	va_start(ap, option);
	const char *name = (const char *)va_arg(ap, unsigned long);
	va_end(ap);
	task_lock(current);
	strncpy(current->comm, name, sizeof(current->comm) - 1);
	current->comm[sizeof(current->comm) - 1] = 0;
	task_unlock(current);
	return 0;
}

// Threads of the calling thread's process, as the agent's threads are.
int vlk_doc_pthread_create(pthread_t *t, const pthread_attr_t *, void *(*fn)(void *), void *arg)
{
	auto th = std::make_unique<ksim::thread>(ksim::thread_start(ksim::current_process(), [fn, arg] { fn(arg); }));
	std::lock_guard<std::mutex> g(threads_lock);
	threads.push_back(std::move(th));
	*t = (pthread_t)threads.size();
	return 0;
}

int vlk_doc_pthread_join(pthread_t t, void **ret)
{
	ksim::thread *th = nullptr;
	{
		std::lock_guard<std::mutex> g(threads_lock);
		if (t < 1 || t > threads.size())
			return ESRCH;
		th = threads[t - 1].get();
	}
	th->join();
	if (ret)
		*ret = nullptr;
	return 0;
}

} // extern "C"

namespace {

const std::string root = VLK_SOURCE_DIR;
const std::string compiler = VLK_C_COMPILER;

// The fragments, one after the other behind their prelude, then the backup.
std::string program(const vlkdocs::doc_info &d)
{
	std::string src = d.fragments.at(0).code;
	for (size_t i = 1; i < d.fragments.size(); i++)
		src += "#line " + std::to_string(d.fragments[i].line + 1) + " \"control-interface.md\"\n" +
		       d.fragments[i].code;
	src += "#line 1 \"tests/support/doc_backup.c\"\n" + vlkdocs::read_file(root + "/tests/support/doc_backup.c");
	return src;
}

class DocRun : public testing::Test {
protected:
	vlktest::world w{[] {
		vlktest::world_options o;
		o.open_control = false; // the fragments open their own
		return o;
	}()};
	// Blocks [256, 2304) of sda1 keep being rewritten.
	const u64 first = 256, blocks = 2048;
	std::unique_ptr<ksim::simfs_writer> writer;
	std::string dir;
	void *so = nullptr;

	void SetUp() override
	{
		char tmpl[] = "/tmp/vlk_docrun_XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir = tmpl;
		writer = std::make_unique<ksim::simfs_writer>(w.fs, first, blocks, 2, 32);
		writer->start();
	}

	void TearDown() override
	{
		if (writer) {
			writer->stop();
			EXPECT_EQ(writer->error(), 0);
			writer.reset();
		}
		{
			// a thread still in the driver after a failed step ends with the model
			std::lock_guard<std::mutex> g(threads_lock);
			for (auto &t : threads)
				if (t->joinable())
					(void)t.release();
			threads.clear();
		}
		if (so)
			dlclose(so);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
};

struct between_state {
	ksim::simfs_writer *writer;
	std::vector<unsigned char> *image;
	std::vector<unsigned char> full;	// the image after the full backup
	std::vector<u64> gens;			// the file system at its freeze
};

void capture_full(void *arg)
{
	auto *b = (between_state *)arg;
	b->full = *b->image;
	b->gens = b->writer->frozen_generations();
}

// Chunks of image that are not the file system's blocks at a freeze.
unsigned bad_chunks(const std::vector<unsigned char> &image, u64 first, const std::vector<u64> &gens,
		    std::string &why)
{
	unsigned bad = 0;
	for (u64 chunk = 0; chunk < image.size() / 65536; chunk++)
		if (vlksim::check_chunk(&image[chunk * 65536], chunk, first, gens, bad ? nullptr : &why))
			bad++;
	return bad;
}

TEST_F(DocRun, TheFragmentsTakeAFullAndAnIncrementalBackupOfALiveFileSystem)
{
	vlkdocs::doc_info d = vlkdocs::parse_doc(vlkdocs::read_file(root + "/docs/control-interface.md"));
	vlkdocs::compile_result c = vlkdocs::compile_c99(compiler, root, dir, "doc", program(d), true,
							 {"-include", root + "/tests/docs/doc_host.h"});
	ASSERT_EQ(c.status, 0) << c.output;
	so = dlopen((dir + "/doc.so").c_str(), RTLD_NOW | RTLD_LOCAL);
	ASSERT_TRUE(so) << dlerror();
	auto *backup = (vlk_doc_backup_fn *)dlsym(so, "vlk_doc_backup");
	ASSERT_TRUE(backup) << dlerror();

	const u64 chunks = 61440 / 128; // sda1
	std::vector<unsigned char> image(chunks * 65536);
	between_state b{writer.get(), &image, {}, {}};
	vlk_doc_result res;
	int r = -1;
	u64 freezes = writer->freezes();
	int major = (int)(w.dev(1) >> 20), minor = (int)(w.dev(1) & 0xfffff);
	w.as_agent([&] {
		r = backup(w.cow_dir.c_str(), major, minor, "/dev/sda1", image.data(), chunks, capture_full, &b,
			   &res);
	});
	ASSERT_EQ(r, 0) << "step " << res.failed_step << ": " << res.what;
	EXPECT_EQ(writer->freezes(), freezes + 2);
	EXPECT_EQ(res.full_chunks, chunks);
	EXPECT_EQ(res.tracking, 1);

	// the full backup is the file system at the first freeze, while it was written
	std::string why;
	EXPECT_EQ(bad_chunks(b.full, first, b.gens, why), 0u) << "full backup: " << why;
	// the incremental one read only what the records named, and the image is the second freeze
	EXPECT_GT(res.changed_chunks, 0u) << "the writer wrote, and no record said so";
	EXPECT_LE(res.changed_chunks, blocks / 16) << "records outside the blocks the writer writes";
	EXPECT_EQ(res.incremental_chunks, res.changed_chunks);
	EXPECT_EQ(bad_chunks(image, first, writer->frozen_generations(), why), 0u) << "incremental backup: " << why;

	// and the lines the document promises are in the log
	std::string log = ksim::klog::dump();
	for (const char *line : {
		     "vlk: ERROR: The velk or mox-agent making this snapshot request is out of date. Please update to the latest version.",
		     "vlk: ERROR: ioctl command not found.",
		     "vlk: INFO: starting new session on device:(8,1).",
		     "vlk: INFO: Using parent block device for mapping.",
		     "vlk: ERROR: cow file already set on vlk session with id: ",
		     "vlk: INFO: vlk_io: Thread(1) with user space address ",
		     "vlk: INFO: stopping vlk session vlk",
		     "vlk: INFO: CTS has been disabled 8.0[2048+61440]",
		     "vlk: INFO: vlk driver has been shutdown.",
		     "vlk: ERROR: Driver is currently not accepting new Velk sessions request.",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << "not in the kernel log: " << line;
}

} // namespace
