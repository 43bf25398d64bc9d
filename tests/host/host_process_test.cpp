// Host processes as model processes: a real host child's memory, descriptors,
// thread names, signals and end, as the model's user copies, fget(), current
// and the reaper see them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fs/fs.h"
#include "kernel/host/host.h"
#include "kernel/mm/kmem.h"
#include "kernel/sched/sched.h"
#include "kernel/uaccess/uaccess.h"
#include "kernel/user/host_process.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"
#include "tests/host/host_child.h"

namespace {


TEST(HostProcess, UserCopiesReachTheHostProcessesMemory)
{
	host_child c("vlk-child");
	char got[sizeof(child_text)] = {};
	bool ran = ksim::run_as_host(c.info.tid_main, [&] {
		struct row {
			const char *what;
			unsigned long addr;
			bool to_user;
			unsigned long n, left;
		};
		const row rows[] = {
			{"from a good page", c.info.buf, false, sizeof(child_text), 0},
			{"to a PROT_NONE page", c.info.none, true, 100, 100},
			{"from a PROT_NONE page", c.info.none, false, 100, 100},
			{"to a read-only page", c.info.ro, true, 32, 32},
			{"from a read-only page", c.info.ro, false, 32, 0},
			{"across the end of the good pages", c.info.none - 10, true, 30, 20},
		};
		for (const row &r : rows) {
			char tmp[128] = {};
			unsigned long left = r.to_user ? copy_to_user((void *)r.addr, tmp, r.n)
						       : copy_from_user(tmp, (const void *)r.addr, r.n);
			EXPECT_EQ(left, r.left) << r.what;
		}
		EXPECT_EQ(copy_from_user(got, (const void *)c.info.buf, sizeof(got)), 0u);
		EXPECT_EQ(copy_to_user((void *)c.info.buf, "parent bytes", 13), 0u);
	});
	ASSERT_TRUE(ran);
	EXPECT_STREQ(got, child_text);
	EXPECT_EQ(c.ask('v'), 'y') << "the child sees what the model wrote into its memory";
	// The model's own memory is not the child's.
	char mine[16] = "mine";
	ksim::run_as_host(c.info.tid_main,
			  [&] { EXPECT_NE(copy_from_user(mine, (const void *)(c.info.none), 8), 0u); });
}

TEST(HostProcess, DescriptorsInRecordsAreTheHostProcessesOwn)
{
	host_child c("vlk-child");
	ksim::run_as_host(c.info.tid_main, [&] {
		// The child's descriptor, not ours: the number may mean nothing here.
		struct file *f = fget((unsigned int)c.info.file_fd);
		ASSERT_NE(f, nullptr);
		// A file transfer through a buffer in the child's memory.
		ASSERT_EQ(copy_to_user((void *)c.info.buf, "parent bytes", 13), 0u);
		loff_t pos = 4096;
		EXPECT_EQ(f->f_op->write(f, (const char __user *)c.info.buf, 12, &pos), 12);
		pos = 4096;
		EXPECT_EQ(f->f_op->read(f, (char __user *)(c.info.buf + 100), 12, &pos), 12);
		char back[13] = {};
		EXPECT_EQ(copy_from_user(back, (const void *)(c.info.buf + 100), 12), 0u);
		EXPECT_STREQ(back, "parent bytes");
		// A buffer that faults: nothing moves.
		pos = 0;
		EXPECT_EQ(f->f_op->write(f, (const char __user *)c.info.none, 12, &pos), -EFAULT);
		EXPECT_EQ(f->f_op->read(f, (char __user *)c.info.ro, 12, &pos), -EFAULT);
		fput(f);
		EXPECT_EQ(fget(9999), nullptr);
	});
	EXPECT_EQ(c.ask('f'), 'y') << "the write reached the child's own file";
}

// Kernel memory is the model's own: in a host process, an address that
// happens to be one of our allocations is still that process's user memory,
// for the user copies and for file transfers alike (two processes built the
// same way, with sanitizers above all, lay out their heaps alike).
TEST(HostProcess, AnAddressOfOursIsTheHostProcessesUserMemoryThere)
{
	host_child c("vlk-child");
	const size_t n = 2 * 4096;
	ksim::kernel_memory_add((const void *)c.info.buf, n);
	ksim::run_as_host(c.info.tid_main, [&] {
		EXPECT_TRUE(access_ok(VERIFY_WRITE, (const void *)c.info.buf, n));
		ASSERT_EQ(copy_to_user((void *)c.info.buf, "parent bytes", 13), 0u);
		char back[13] = {};
		EXPECT_EQ(copy_from_user(back, (const void *)c.info.buf, 13), 0u);
		EXPECT_STREQ(back, "parent bytes");
		struct file *f = fget((unsigned int)c.info.file_fd);
		ASSERT_NE(f, nullptr);
		loff_t pos = 4096;
		EXPECT_EQ(f->f_op->write(f, (const char __user *)c.info.buf, 12, &pos), 12);
		pos = 4096;
		EXPECT_EQ(f->f_op->read(f, (char __user *)(c.info.buf + 100), 12, &pos), 12);
		fput(f);
	});
	// In the model's own process the same numbers are kernel memory.
	ksim::process *own = ksim::process_create("vlk-own");
	ksim::run_as(own, [&] {
		EXPECT_FALSE(access_ok(VERIFY_WRITE, (const void *)c.info.buf, n));
		char tmp[16] = {};
		EXPECT_EQ(copy_from_user(tmp, (const void *)c.info.buf, sizeof(tmp)), sizeof(tmp));
	});
	ksim::kernel_memory_del((const void *)c.info.buf, n);
	EXPECT_EQ(c.ask('v'), 'y') << "the child sees what the model wrote into its memory";
	EXPECT_EQ(c.ask('f'), 'y') << "the write reached the child's own file";
}

TEST(HostProcess, ThreadsAreTasksOfOneProcessNamedByTheHost)
{
	host_child c("mox-agent", "mox-worker");
	ASSERT_NE(c.info.tid_worker, 0);
	std::string comm_main, comm_worker;
	pid_t tgid_main = 0, tgid_worker = 0, pid_main = 0, pid_worker = 0;
	ksim::run_as_host(c.info.tid_main, [&] {
		comm_main = current->comm;
		tgid_main = current->tgid;
		pid_main = current->pid;
	});
	ksim::run_as_host(c.info.tid_worker, [&] {
		comm_worker = current->comm;
		tgid_worker = current->tgid;
		pid_worker = current->pid;
	});
	EXPECT_EQ(comm_main, "mox-agent");
	EXPECT_EQ(comm_worker, "mox-worker");
	EXPECT_EQ(tgid_main, tgid_worker);
	EXPECT_NE(pid_main, pid_worker);
	EXPECT_EQ(ksim::host_task(c.info.tid_main)->pid, pid_main) << "the same task every call";
	// A name the model gave a task stays while the host keeps its own.
	task_struct *t = ksim::host_task(c.info.tid_worker);
	strcpy(t->comm, "vlk_io/1/0");
	ksim::run_as_host(c.info.tid_worker, [&] { EXPECT_STREQ(current->comm, "vlk_io/1/0"); });
	EXPECT_FALSE(ksim::run_as_host(999999999, [] { ADD_FAILURE() << "no such host thread"; }));
}

TEST(HostProcess, AnInterruptingHostSignalGoesToTheTask)
{
	host_child c("vlk-child");
	task_struct *t = ksim::host_task(c.info.tid_main);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(ksim::host_interrupt(c.info.tid_main), 0) << "nothing pending";
	// Stopped, the child keeps a signal pending, as a thread blocked in a
	// call keeps the one that interrupts it.
	kill(c.pid(), SIGSTOP);
	for (int i = 0; i < 1000; i++) {
		char st[64];
		snprintf(st, sizeof(st), "/proc/%d/stat", c.pid());
		FILE *f = fopen(st, "r");
		char buf[256] = {};
		if (f) {
			(void)!fread(buf, 1, sizeof(buf) - 1, f);
			fclose(f);
		}
		const char *p = strrchr(buf, ')');
		if (p && p[2] == 'T')
			break;
		usleep(1000);
	}
	kill(c.pid(), SIGUSR1);
	EXPECT_EQ(ksim::host_interrupt(c.info.tid_main), SIGUSR1);
	EXPECT_TRUE(signal_pending(t));
	EXPECT_TRUE(__atomic_load_n(&t->pending_signals, __ATOMIC_SEQ_CST) & (1ULL << (SIGUSR1 - 1)));
	flush_signals(t);
}

TEST(HostProcess, AnEndedHostProcessIsReapedWithItsNodes)
{
	ksim::process *p = nullptr;
	{
		host_child c("vlk-child");
		ksim::run_as_host(c.info.tid_main, [&] {
			p = ksim::current_process();
			ksim::get_process(p); // to ask about it once reaped
			int fd = sys_open("/dev/null", O_RDONLY); // a host file: not the process's node
			EXPECT_GE(fd, 0);
			sys_close(fd);
		});
		EXPECT_EQ(ksim::host_processes(), 1);
	}
	// The child is gone (ended and collected).
	EXPECT_EQ(ksim::reap_host_processes(), 1);
	EXPECT_EQ(ksim::host_processes(), 0);
	EXPECT_EQ(ksim::process_open_nodes(p), 0);
	ksim::put_process(p);
}

// A host child that waits until it is killed.
struct brief_child {
	pid_t pid = -1;
	brief_child()
	{
		pid = fork();
		if (pid == 0) {
			for (;;)
				pause();
		}
	}
	void end()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		pid = -1;
	}
	~brief_child() { end(); }
};

// The records of short-lived host processes go back: when each has ended
// on the host, the count of tasks and processes is where it started.
TEST(HostProcess, AThousandShortLivedHostProcessesGiveTheirRecordsBack)
{
	(void)current;
	int tasks = ksim::live_tasks(), procs = ksim::live_processes();
	int ran = 0;
	for (int round = 0; round < 20; round++) {
		std::vector<std::unique_ptr<brief_child>> kids;
		for (int i = 0; i < 50; i++)
			kids.push_back(std::make_unique<brief_child>());
		for (auto &k : kids)
			ran += ksim::run_as_host(k->pid, [] { EXPECT_EQ(current->exit_state, 0); });
		EXPECT_GE(ksim::live_tasks(), tasks + 50);
		for (auto &k : kids)
			k->end();
	}
	EXPECT_EQ(ran, 1000);
	ksim::reap_host_processes();
	EXPECT_EQ(ksim::host_processes(), 0);
	EXPECT_EQ(ksim::live_tasks(), tasks);
	EXPECT_EQ(ksim::live_processes(), procs);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

// A host process that keeps making threads keeps the tasks of its live
// ones only: those of ended threads go, a few at a time.
TEST(HostProcess, TasksOfEndedHostThreadsGo)
{
	(void)current;
	int tasks = ksim::live_tasks();
	for (int i = 0; i < 300; i++) {
		std::thread t([] { EXPECT_TRUE(ksim::run_as_host(ksim::host::ops->gettid(), [] {})); });
		t.join();
	}
	EXPECT_LE(ksim::live_tasks(), tasks + 40) << "of 300 ended threads";
}

// A caller killed while its call runs is reaped meanwhile: the call's task
// lasts until the call ends, then goes with the rest.
TEST(HostProcess, ACallKeepsItsTaskWhileItsProcessIsReaped)
{
	(void)current;
	int tasks = ksim::live_tasks(), procs = ksim::live_processes();
	brief_child k;
	ASSERT_GT(k.pid, 0);
	pid_t child = k.pid;
	bool ran = ksim::run_as_host(child, [&] {
		task_struct *me = current;
		k.end();
		EXPECT_EQ(ksim::reap_host_processes(), 1);
		EXPECT_EQ(current, me);
		EXPECT_NE(me->exit_state, 0) << "its host thread is gone";
		EXPECT_EQ(me->pid, me->process->pid);
		EXPECT_EQ(ksim::send_signal(me, SIGKILL), 0);
		EXPECT_TRUE(signal_pending(me));
		msleep(1);
	});
	EXPECT_TRUE(ran);
	EXPECT_EQ(ksim::live_tasks(), tasks);
	EXPECT_EQ(ksim::live_processes(), procs);
	EXPECT_EQ(ksim::take_debug_reports(), 0);
}

} // namespace
