// The host child of the host process tests: host_child NAME [WORKER].
// Names itself NAME (and a second thread WORKER), reports child_info on
// standard output, then answers one byte per command read from standard
// input until it ends: 'v' "does buf hold "parent bytes"?", 'f' "does the
// file hold it at 4096?", 'z' "does the file hold four chunks?".
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/host/host_child.h"

static int worker_pipe[2];

static void *worker_main(void *name)
{
	prctl(PR_SET_NAME, (const char *)name);
	pid_t tid = (pid_t)syscall(SYS_gettid);
	if (write(worker_pipe[1], &tid, sizeof(tid)) != sizeof(tid))
		_exit(3);
	for (;;)
		pause();
	return nullptr;
}

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	prctl(PR_SET_NAME, argv[1]);
	child_info ci{};
	ci.tid_main = (pid_t)syscall(SYS_gettid);
	char *m = (char *)mmap(nullptr, (CHILD_PAGES + 2) * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED)
		return 3;
	memcpy(m, child_text, sizeof(child_text));
	mprotect(m + CHILD_PAGES * 4096, 4096, PROT_NONE);
	memset(m + (CHILD_PAGES + 1) * 4096, 'r', 4096);
	mprotect(m + (CHILD_PAGES + 1) * 4096, 4096, PROT_READ);
	ci.buf = (unsigned long)m;
	ci.none = (unsigned long)(m + CHILD_PAGES * 4096);
	ci.ro = (unsigned long)(m + (CHILD_PAGES + 1) * 4096);
	char path[] = "/tmp/vlk-host-child-XXXXXX";
	ci.file_fd = mkstemp(path);
	unlink(path);
	if (argc > 2 && argv[2][0]) {
		pthread_t th;
		if (pipe(worker_pipe) || pthread_create(&th, nullptr, worker_main, argv[2]) ||
		    read(worker_pipe[0], &ci.tid_worker, sizeof(ci.tid_worker)) != sizeof(ci.tid_worker))
			return 3;
	}
	if (write(1, &ci, sizeof(ci)) != sizeof(ci))
		return 3;
	char c;
	while (read(0, &c, 1) == 1) {
		bool ok = false;
		if (c == 'v')
			ok = strcmp(m, "parent bytes") == 0;
		if (c == 'f') {
			char back[32] = {};
			ok = pread(ci.file_fd, back, sizeof(back) - 1, 4096) == 12 && !strcmp(back, "parent bytes");
		}
		if (c == 'z') {
			off_t end = lseek(ci.file_fd, 0, SEEK_END);
			ok = end >= 4 * 65536;
		}
		if (write(1, ok ? "y" : "n", 1) != 1)
			return 3;
	}
	return 0;
}
