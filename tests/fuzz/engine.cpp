// The control-device storm: see engine.h.
#include "tests/fuzz/engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "backupdriver/vlkdriver.h"
#include "kernel/debug/debug.h"
#include "kernel/drivers/simdisk.h"
#include "kernel/fs/simfs/simfs.h"
#include "kernel/ksim.h"
#include "kernel/module/module.h"
#include "kernel/printk/printk.h"
#include "kernel/sched/sched.h"
#include "kernel/time/time.h"
#include "kernel/uaccess/uaccess.h"
#include "kernel/user/process.h"
#include "kernel/user/syscalls.h"

namespace storm {

namespace {

// The module name given to insmod, rmmod and module_loaded.
const char *const MOD = "vlkdriver";
constexpr size_t PAGE = 4096;

// Choices from the input; past its end every choice is 0.
class reader {
public:
	// Borrows the bytes without copying them, so the input must outlive the reader.
	reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
	bool more() const { return at_ < n_; }
	uint8_t byte() { return at_ < n_ ? d_[at_++] : 0; }
	// Built low byte first from single bytes, so an input that ends part way gives zeros in the
	// high bytes.
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= (uint32_t)byte() << (8 * i);
		return v;
	}
	uint64_t u64() { return (uint64_t)u32() | (uint64_t)u32() << 32; }
	// Takes one input byte for k up to 256 and four above that. With k = 16 a byte of 43 gives 11.
	// For k = 0 it returns 0 and uses no input.
	uint32_t below(uint32_t k) { return k ? (k <= 256 ? byte() % k : u32() % k) : 0; }
	// True about once in k. Since 0 counts as a hit, it is also true whenever the input has run
	// out, so the branches under chance are the ones an exhausted input takes.
	bool chance(uint32_t k) { return below(k) == 0; }
	// Fills all of dst: what the input cannot supply is set to zero, so no uninitialised byte
	// reaches the driver.
	void bytes(void *dst, size_t len)
	{
		size_t take = at_ < n_ ? std::min(len, n_ - at_) : 0;
		memcpy(dst, d_ + at_, take);
		memset((char *)dst + take, 0, len - take);
		at_ += take;
	}

private:
	const uint8_t *d_;
	size_t n_, at_ = 0;
};

// Windows of memory that end at a guard page, handed to the driver as user
// addresses; they stay mapped for the life of the engine.
struct window_set {
	char *base = nullptr;
	size_t pages = 0;	// writable pages of each window
	int count = 0;
	// Grows without wrapping; take reduces it by count.
	int next = 0;

	void make(int n, size_t window_pages)
	{
		count = n;
		pages = window_pages;
		// One guard page follows each window, so 4 writable pages make a stride of 5 pages, or
		// 20480 bytes.
		size_t stride = (pages + 1) * PAGE;
		base = (char *)mmap(nullptr, stride * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (base == MAP_FAILED) {
			base = nullptr;
			return;
		}
		for (int i = 0; i < n; i++)
			mprotect(base + i * stride + pages * PAGE, PAGE, PROT_NONE);
	}
	// `valid` bytes right before window i's guard page.
	char *edge(int i, size_t valid)
	{
		// A larger request is cut to the window, so the result never reaches back into the guard
		// page of the window before.
		if (valid > pages * PAGE)
			valid = pages * PAGE;
		// For 4 pages, window 1 and 100 valid bytes this is base + 20480 + 16384 - 100. Byte 100
		// from there is the first of the guard page. With valid 0 the address is the guard page
		// itself.
		return base + i * (pages + 1) * PAGE + pages * PAGE - valid;
	}
	// Hands windows out in turn, so that a call still blocked in the driver keeps its window to
	// itself for the next count - 1 takes.
	int take() { return next++ % count; }
};

// Which record a command's argument points to. op_command picks a kind with below(10) for unnamed
// commands, so a new kind means changing that number as well as record_size and make_arg.
enum arg_kind { A_SNAP, A_LIST, A_LIST2, A_STRING, A_RECORDS, A_RECORDS2, A_INT, A_VERSION, A_COWFILE, A_THREAD };

struct command_def {
	uint32_t value;
	arg_kind kind;
	const char *name;
};

// play maps an input byte to an index here, so inserting or moving a row changes what stored
// inputs do.
const command_def command_table[] = {
	{VLK_START_VK, A_SNAP, "StartVK"},
	{VLK_STOP_VK, A_SNAP, "StopVK"},
	{VLK_GET_VK_LIST, A_LIST, "GetVKList"},
	{VLK_GET_VK_DEV, A_SNAP, "GetVKDev"},
	{VLK_GET_DEV_PATH, A_STRING, "GetDevPath"},
	{VLK_GET_BACKING_FILE, A_STRING, "GetBackingFile"},
	{VLK_GET_SESSION_ERROR, A_STRING, "GetSessionError"},
	{VLK_GET_CHANGED_RECORDS, A_RECORDS, "GetChangedRecords"},
	{VLK_UNBLOCK_CHANGE_RECORDS, A_INT, "UnblockChangeRecords"},
	{VLK_LIST_LOKCS, A_INT, "ListLokcs"},
	{VLK_GET_VERSION, A_VERSION, "GetVersion"},
	{VLK_GET_VK_LIST2, A_LIST2, "GetVKList2"},
	{VLK_GET_VK_LIST_COUNT, A_INT, "GetVKListCount"},
	{VLK_UNLOAD, A_INT, "Unload"},
	{VLK_ERROR_CTS, A_INT, "ErrorCTS"},
	{VLK_SET_COW_FILE, A_COWFILE, "SetCowFile"},
	{VLK_START_VK2, A_SNAP, "StartVK2"},
	{VLK_RUN_IO_THREAD, A_THREAD, "RunIOThread"},
	{VLK_THREAD_WAIT_TIMEOUT, A_SNAP, "ThreadWaitTimeout"},
	{VLK_NO_THREAD_SHUTDOWN, A_SNAP, "NoThreadShutdown"},
	{VLK_GET_CHANGED_RECORDS_V2, A_RECORDS2, "GetChangedRecordsV2"},
};
constexpr int NCOMMANDS = sizeof(command_table) / sizeof(command_table[0]);

// The full size of the record the driver is expected to copy; make_arg allocates and places
// exactly this much.
size_t record_size(arg_kind k)
{
	switch (k) {
	case A_SNAP: return sizeof(snap_shot_request);
	case A_LIST: return VLK_SESSION_LIST_MAX * sizeof(session_list);
	case A_LIST2: return sizeof(session_list_request);
	case A_STRING: return sizeof(get_string);
	case A_RECORDS: return sizeof(change_recrod_request);
	case A_RECORDS2: return sizeof(change_recrod_request_v2);
	case A_INT: return sizeof(int);
	case A_VERSION: return sizeof(version_info);
	case A_COWFILE: return sizeof(set_cow_file);
	case A_THREAD: return sizeof(zq_thread_info);
	}
	return 0;
}

// A call into the driver on a thread of a process; it may block (workers,
// waits for change records), so it is waited for only briefly.
struct call {
	// Joined only once done is set, since joining a blocked thread would hang the engine.
	ksim::thread th;
	// Shared with the thread's closure, so the flag stays valid when the call is moved into
	// pending.
	std::shared_ptr<std::atomic<bool>> done;
	std::string what;
};

struct proc {
	ksim::process *p = nullptr;
	// Negative while closed; open_ctl opens it on demand.
	int ctl = -1;
	std::vector<int> vlk;	// snapshot device descriptors
};

} // namespace

struct engine::impl {
	ksim::simdisk *disk = nullptr;
	ksim::simfs *fs = nullptr;
	proc agent, user;
	// records holds the argument itself, nested what its pointers lead to, and buffers the data of
	// workers and of reads and writes. They are separate so that filling one does not overwrite
	// another.
	window_set records, nested, buffers;
	std::string dir;
	std::vector<int> cow_fds;	// host descriptors, closed after each sequence
	// Filled only by op_good_session and not trimmed when a session stops, so later choices can
	// also name a session that is gone.
	std::vector<int> ids;		// sessions started in this sequence
	std::vector<call> pending;
	int origin_fd = -1;		// the user's descriptor of sda2
	// Makes play reload the module after the sequence; reload clears it.
	bool unloaded = false;		// an Unload command ran
	unsigned long seqs = 0, cmds = 0;
	// Empty means all is well. play stops choosing operations as soon as it holds something, and
	// returns it with the kernel log.
	std::string problem;

	// Appends, so one sequence can report several failures, one to a line.
	void fail(const std::string &what)
	{
		problem += what + "\n";
	}

	void boot_world();
	void end_world();

	// --- arguments ---
	int pick_id(reader &r);
	void pick_dev(reader &r, int *major, int *minor);
	int pick_size(reader &r);
	int pick_fd(reader &r);
	unsigned long place(reader &r, window_set &w, size_t size, const void *content);
	unsigned long pick_ptr(reader &r, size_t want);
	void fill_string(reader &r, char *s, size_t len);
	unsigned long make_arg(reader &r, arg_kind k);

	// --- calls ---
	void run(proc &pr, const char *what, std::function<void()> fn, bool wait = true);
	int open_ctl(proc &pr);
	int new_cow_file();

	// --- operations ---
	void op_command(reader &r, int i);
	void op_good_session(reader &r);
	void op_stop(reader &r);
	void op_vlk(reader &r);
	void op_origin(reader &r);
	void op_close_ctl(reader &r);

	void settle();
	void reload();
	std::string report_text(const std::string &what);
};

// ---- the world ----

void engine::impl::boot_world()
{
	ksim::boot();
	// Waits of 30000 ticks take 30 ms, the stop's retries 1 ms each.
	ksim::set_time_scale(1000);
	ksim::simdisk_options d;
	d.name = "sda";
	d.major = 8;
	d.minors = 16;
	d.sectors = 16384; // 8 MiB
	// Sectors of 512 bytes: the first partition covers 2048 to 10239 (4 MiB) and the second 10240
	// to 16383 (3 MiB), which fills the disk exactly.
	d.partitions = {{1, 2048, 8192}, {2, 10240, 6144}};
	d.threaded = true;
	disk = ksim::simdisk::create(d);
	int err = 0;
	fs = disk ? ksim::simfs_mount(disk->dev(1), &err) : nullptr;
	agent.p = ksim::process_create("mox-agent");
	user.p = ksim::process_create("user");
	// Without a disk or a file system the module is not loaded, and the first problem is the one
	// kept.
	if (!disk || !fs)
		fail("the world could not be made");
	else if (int r = ksim::insmod(MOD))
		fail("insmod: " + std::to_string(r));
}

void engine::impl::end_world()
{
	// Open devices, live sessions and blocked callers would stand in the way of rmmod, so settle
	// comes first. The file system is then unmounted before its disk is destroyed.
	settle();
	if (ksim::module_loaded(MOD) && ksim::rmmod(MOD))
		fail("rmmod at the end");
	if (fs)
		ksim::simfs_umount(fs);
	if (disk)
		disk->destroy();
	ksim::shutdown();
	// The count is dropped here, so reports from the teardown itself are not added to problem.
	ksim::take_debug_reports();
}

// ---- arguments ----

int engine::impl::pick_id(reader &r)
{
	// Two times in three a known session is named, if there is one; otherwise the id is an edge
	// value or a raw number. On exhausted input both chances are true, which gives odd[0], the id
	// 0.
	if (!ids.empty() && !r.chance(3))
		return ids[r.below((uint32_t)ids.size())];
	static const int odd[] = {0, -1, 1, 2, 3, 16, 17, 253, 254, 255, 256, INT_MAX, INT_MIN};
	if (r.chance(2))
		return odd[r.below(sizeof(odd) / sizeof(odd[0]))];
	return (int)r.u32();
}

void engine::impl::pick_dev(reader &r, int *major, int *minor)
{
	// Half of the choices name the disk's own devices, sda1 most often, so that many requests get
	// past the device lookup. The default case takes any pair of numbers.
	switch (r.below(8)) {
	case 0: case 1: case 2: *major = 8; *minor = 1; break;
	case 3: *major = 8; *minor = 0; break;
	case 4: *major = 8; *minor = 2; break;
	case 5: *major = 121; *minor = pick_id(r); break;
	case 6: *major = 7; *minor = 0; break;
	default: *major = (int)r.u32(); *minor = (int)r.u32(); break;
	}
}

int engine::impl::pick_size(reader &r)
{
	// Zero, negative and huge values try the driver's size checks: INT_MAX times any record larger
	// than one byte no longer fits an int.
	static const int sizes[] = {0, 1, 2, 15, 16, 17, 64, 256, 4096, 65536, 1 << 20, 1 << 28, INT_MAX, -1, -4096, INT_MIN};
	if (r.chance(4))
		return (int)r.u32();
	return sizes[r.below(sizeof(sizes) / sizeof(sizes[0]))];
}

int engine::impl::pick_fd(reader &r)
{
	// Mixes files a session can use with descriptors of the wrong sort: the control device, an
	// open snapshot, -1, or a number that may not be open. The descriptors are the agent's,
	// whichever process makes the call.
	switch (r.below(6)) {
	case 0: case 1: return new_cow_file();
	case 2: return agent.ctl;
	case 3: return agent.vlk.empty() ? -1 : agent.vlk[0];
	case 4: return -1;
	default: return (int)r.below(4096);
	}
}

// Where a record goes: mostly a window that ends at a guard page, so that
// reading past it faults; sometimes cut short, nowhere, unwritable, or an
// address no user owns.
unsigned long engine::impl::place(reader &r, window_set &w, size_t size, const void *content)
{
	// Cases 0 to 10 fall to the default, so 11 of 16 records arrive whole.
	switch (r.below(16)) {
	case 11: { // cut short: the copy faults part way
		int i = w.take();
		// With size 100 and a choice of 40, 40 bytes lie before the guard page, and a copy of all
		// 100 faults after them.
		size_t valid = size ? r.below((uint32_t)size) : 0;
		char *at = w.edge(i, valid);
		if (valid)
			memcpy(at, content, valid);
		return (unsigned long)at;
	}
	case 12: return 0;
	case 13: return (unsigned long)ksim::user_fault_page();
	case 14: return (unsigned long)ksim::user_readonly_page();
	case 15: return r.chance(2) ? 0xffff880000000000ul + (r.u32() & ~7u) : (unsigned long)r.u64();
	default: {
		int i = w.take();
		char *at = w.edge(i, size);
		// With size 0 the address is already the guard page and content may be null, so nothing is
		// copied.
		if (size)
			memcpy(at, content, size);
		return (unsigned long)at;
	}
	}
}

unsigned long engine::impl::pick_ptr(reader &r, size_t want)
{
	// Capped before the buffer is allocated: a claimed size of 1 << 28 entries gets at most the 64
	// pages of a window, 262144 bytes, and a driver that goes on past them hits the guard page.
	if (want > nested.pages * PAGE)
		want = nested.pages * PAGE;
	std::vector<char> zero(want, 0);
	return place(r, nested, want, zero.data());
}

void engine::impl::fill_string(reader &r, char *s, size_t len)
{
	// Tries a field without a terminator. Zero bytes in the pattern become 'x', so an exhausted
	// input gives a field full of 'x'.
	if (r.chance(4)) { // no NUL anywhere: a pattern of a few input bytes
		char pat[8];
		r.bytes(pat, sizeof(pat));
		for (size_t i = 0; i < len; i++)
			s[i] = pat[i % sizeof(pat)] ? pat[i % sizeof(pat)] : 'x';
		return;
	}
	std::string v;
	switch (r.below(4)) {
	case 0: v = "/dev/sda1"; break;
	// Only eight names, so that different requests often ask for the same backing file.
	case 1: v = dir + "/b" + std::to_string(r.below(8)); break;
	case 2: v = ""; break;
	default: v = std::string(r.below((uint32_t)len), 'a' + (char)r.below(26)); break;
	}
	memset(s, 0, len);
	// At most len - 1 bytes are copied over the cleared field, so these strings keep their
	// terminating NUL.
	memcpy(s, v.data(), std::min(v.size(), len - 1));
}

// Builds one record in local memory and lets place copy it to where the driver will look. The
// result is an address for the ioctl and may be invalid on purpose.
unsigned long engine::impl::make_arg(reader &r, arg_kind k)
{
	size_t size = record_size(k);
	std::vector<char> rec(size);
	bool raw = r.chance(8); // the bytes as they come
	// Only the first 32 bytes come from the input and the rest stay zero, so that a large record
	// does not eat up the whole sequence. The fields set below then replace part of them.
	r.bytes(rec.data(), size < 32 ? size : 32);
	if (!raw) {
		switch (k) {
		case A_SNAP: {
			auto *q = (snap_shot_request *)rec.data();
			q->id = pick_id(r);
			pick_dev(r, &q->major, &q->minor);
			q->mode = (int)r.below(8);
			fill_string(r, q->device_name, sizeof(q->device_name));
			fill_string(r, q->device_path, sizeof(q->device_path));
			fill_string(r, q->backing_file, sizeof(q->backing_file));
			fill_string(r, q->backing_dev, sizeof(q->backing_dev));
			q->bfree = r.chance(2) ? 0 : r.u64();
			break;
		}
		case A_LIST2: {
			auto *q = (session_list_request *)rec.data();
			q->size = pick_size(r);
			// The pointer is made from the size just chosen. A negative size asks for 0 bytes,
			// which mostly gives the address of a guard page.
			q->sl = (session_list *)pick_ptr(r, q->size > 0 ? (size_t)q->size * sizeof(session_list) : 0);
			break;
		}
		case A_STRING:
			((get_string *)rec.data())->id = pick_id(r);
			break;
		case A_RECORDS:
		case A_RECORDS2: {
			// Both record requests are filled through this one type, which relies on size and cru
			// lying at the same offsets in each. Only the entry size differs between them.
			auto *q = (change_recrod_request *)rec.data();
			q->size = pick_size(r);
			size_t each = k == A_RECORDS ? sizeof(change_record_usr) : sizeof(change_record_usr_v2);
			q->cru = (change_record_usr *)pick_ptr(r, q->size > 0 ? (size_t)q->size * each : 0);
			break;
		}
		case A_COWFILE: {
			auto *q = (set_cow_file *)rec.data();
			q->id = pick_id(r);
			q->fd = pick_fd(r);
			fill_string(r, q->backing_file, sizeof(q->backing_file));
			break;
		}
		case A_THREAD: {
			auto *q = (zq_thread_info *)rec.data();
			q->id = (int)r.below(70);
			q->session_id = pick_id(r);
			q->file_fd = pick_fd(r);
			// The shifts give 4096 up to 262144 bytes, and the last is exactly one window of
			// buffers.
			q->buffer_size = r.chance(2) ? (int)(4096u << r.below(7)) : pick_size(r);
			int b = buffers.take();
			// Chosen without regard to buffer_size, so in a quarter of the cases the memory may
			// end before the size the worker is told.
			size_t valid = r.chance(4) ? r.below((uint32_t)(buffers.pages * PAGE)) : buffers.pages * PAGE;
			q->user_addr = r.chance(8) ? (unsigned long)r.u64() : (unsigned long)buffers.edge(b, valid);
			break;
		}
		default:
			break;
		}
	}
	return place(r, records, size, rec.data());
}

// ---- calls ----

void engine::impl::run(proc &pr, const char *what, std::function<void()> fn, bool wait)
{
	// Set as the last act of the thread, so a true value means that fn has returned and the join
	// will be short.
	auto done = std::make_shared<std::atomic<bool>>(false);
	call c;
	c.done = done;
	c.what = what;
	c.th = ksim::thread_start(pr.p, [fn = std::move(fn), done] {
		fn();
		done->store(true);
	});
	cmds++;
	if (wait) {
		// Real time, not model time. A call still inside after 20 ms is taken as blocked, and the
		// sequence goes on beside it.
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
		while (!done->load() && std::chrono::steady_clock::now() < until)
			std::this_thread::yield();
	}
	// Checked even when wait is false, so a call that returned at once does not stay in pending.
	if (done->load())
		c.th.join();
	else
		pending.push_back(std::move(c));
}

int engine::impl::open_ctl(proc &pr)
{
	// A failed open leaves the value negative, so the next operation tries again, and callers pass
	// the bad descriptor on to the ioctl.
	if (pr.ctl < 0)
		ksim::run_as(pr.p, [&] { pr.ctl = sys_open("/dev/vlkdriver", O_RDWR); });
	return pr.ctl;
}

int engine::impl::new_cow_file()
{
	// The list grows with each file, so the number in the name is new within a sequence.
	std::string path = dir + "/cow" + std::to_string(cow_fds.size());
	int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd >= 0) {
		::unlink(path.c_str());
		// The name is already removed, so this descriptor is what keeps the file alive until
		// settle closes it.
		cow_fds.push_back(fd);
	}
	return fd;
}

// ---- operations ----

void engine::impl::op_command(reader &r, int i)
{
	proc &pr = r.chance(4) ? user : agent;
	int ctl = open_ctl(pr);
	// Index NCOMMANDS, one past the table, stands for a command value taken raw from the input,
	// with a record of any kind.
	uint32_t value = i < NCOMMANDS ? command_table[i].value : r.u32();
	const char *name = i < NCOMMANDS ? command_table[i].name : "a command of no name";
	unsigned long arg = i < NCOMMANDS ? make_arg(r, command_table[i].kind) : make_arg(r, (arg_kind)r.below(10));
	// Noted before the call is made, since the call may not be back when run returns.
	if (value == VLK_UNLOAD)
		unloaded = true;
	// Sessions it starts are found by the session list at the end.
	run(pr, name, [ctl, value, arg] { sys_ioctl(ctl, value, arg); }, value != VLK_RUN_IO_THREAD);
}

// A session started the way the agent starts one: deeper states come sooner.
void engine::impl::op_good_session(reader &r)
{
	// The order matters: the session is started, then given its file, and only then do workers and
	// waiters name its id.
	int ctl = open_ctl(agent);
	// Records and results belong to the calls: a call that blocks outlives
	// this function.
	auto req = std::make_shared<snap_shot_request>();
	memset(req.get(), 0, sizeof(*req));
	req->major = 8;
	req->minor = r.chance(4) ? 2 : 1;
	req->mode = VLK_MODE_USER_SPACE_FILE | (r.chance(3) ? 0 : VLK_MODE_CHANGE_TRACKING);
	snprintf(req->device_name, sizeof(req->device_name), "/dev/sda%d", req->minor);
	// cmds grows with each call and seqs with each sequence, so the name is not used twice by one
	// engine.
	snprintf(req->backing_file, sizeof(req->backing_file), "%s/good%lu.%lu", dir.c_str(), seqs, cmds);
	// -100 stands for a call that has not returned. If run gives up waiting, the check below
	// leaves here without reading req, which the blocked thread may still be writing.
	auto res = std::make_shared<std::atomic<int>>(-100);
	run(agent, "StartVK2 (as the agent does)", [res, ctl, req] { *res = sys_ioctl(ctl, VLK_START_VK2, req.get()); });
	if (res->load() != 0 || req->id < 1)
		return;
	int id = req->id;
	ids.push_back(id);
	auto scf = std::make_shared<set_cow_file>();
	memset(scf.get(), 0, sizeof(*scf));
	scf->id = id;
	scf->fd = new_cow_file();
	run(agent, "SetCowFile (as the agent does)", [ctl, scf] { sys_ioctl(ctl, VLK_SET_COW_FILE, scf.get()); });
	int workers = 1 + (int)r.below(3);
	for (int w = 0; w < workers; w++) {
		// Captured by value below, so each worker thread has its own copy for as long as it runs.
		zq_thread_info ti;
		memset(&ti, 0, sizeof(ti));
		ti.id = w;
		ti.session_id = id;
		ti.file_fd = new_cow_file();
		ti.buffer_size = 65536;
		ti.user_addr = (unsigned long)buffers.edge(buffers.take(), 65536);
		// A worker is expected to stay inside the driver, so waiting for it would cost 20 ms each
		// time.
		run(agent, "RunIOThread (as the agent does)", [ctl, ti]() mutable { sys_ioctl(ctl, VLK_RUN_IO_THREAD, &ti); },
		    false);
	}
	// One wait for each worker started.
	for (int w = 0; w < workers; w++) {
		auto rq = std::make_shared<snap_shot_request>();
		memset(rq.get(), 0, sizeof(*rq));
		rq->id = id;
		run(agent, "ThreadWaitTimeout (as the agent does)",
		    [ctl, rq] { sys_ioctl(ctl, VLK_THREAD_WAIT_TIMEOUT, rq.get()); });
	}
}

void engine::impl::op_stop(reader &r)
{
	int ctl = open_ctl(agent);
	auto rq = std::make_shared<snap_shot_request>();
	memset(rq.get(), 0, sizeof(*rq));
	// Often a live session, but also one already stopped or one that never existed.
	rq->id = pick_id(r);
	run(agent, "StopVK (as the agent does)", [ctl, rq] { sys_ioctl(ctl, VLK_STOP_VK, rq.get()); });
}

void engine::impl::op_vlk(reader &r)
{
	proc &pr = r.chance(3) ? user : agent;
	switch (r.below(4)) {
	case 0: { // open
		// pick_id can also give negative or huge numbers, so names with no device behind them are
		// tried too.
		std::string node = "/dev/vlk" + std::to_string(r.chance(4) ? (int)r.below(20) : pick_id(r));
		int flags = r.chance(2) ? O_RDONLY : O_RDWR;
		int fd = -1;
		ksim::run_as(pr.p, [&] { fd = sys_open(node.c_str(), flags); });
		if (fd >= 0)
			pr.vlk.push_back(fd);
		break;
	}
	case 1: { // close
		if (pr.vlk.empty())
			break;
		size_t i = r.below((uint32_t)pr.vlk.size());
		int fd = pr.vlk[i];
		// Taken off the list before the close, so that no later operation or settle closes the
		// same descriptor again.
		pr.vlk.erase(pr.vlk.begin() + (long)i);
		ksim::run_as(pr.p, [fd] { sys_close(fd); });
		break;
	}
	default: { // read or write
		if (pr.vlk.empty())
			break;
		int fd = pr.vlk[r.below((uint32_t)pr.vlk.size())];
		bool write = r.chance(4);
		// Half are block multiples from 4096 to 65536, half any length below 200000; both fit the
		// 262144 bytes of a window.
		size_t len = r.chance(2) ? 4096u << r.below(5) : r.below(200000);
		// Half start on a sector within 8 MiB, the size of the disk; the others are any 64 bits,
		// negative ones included.
		long long pos = r.chance(2) ? (long long)r.below(16384) * 512 : (long long)r.u64();
		int b = buffers.take();
		// One time in eight the memory is shorter than len: with 4096 asked and 1000 valid, the
		// copy faults after 1000 bytes.
		char *buf = buffers.edge(b, r.chance(8) ? r.below((uint32_t)len + 1) : len);
		run(pr, write ? "snapshot write" : "snapshot read", [fd, buf, len, pos, write] {
			if (write)
				sys_pwrite64(fd, buf, len, pos);
			else
				sys_pread64(fd, buf, len, pos);
		});
		break;
	}
	}
}

void engine::impl::op_origin(reader &r)
{
	if (r.chance(2)) { // through the file system on sda1
		// Copied into the closure, since the write may still be running when this function has
		// returned.
		std::vector<char> data(4096u << r.below(4));
		r.bytes(data.data(), data.size() < 32 ? data.size() : 32);
		u64 off = (u64)r.below(1024) * 4096;
		run(user, "file system write", [this, data, off] {
			fs->write(off, data.data(), data.size());
			fs->flush();
		});
		return;
	}
	if (origin_fd < 0)
		ksim::run_as(user.p, [this] { origin_fd = sys_open("/dev/sda2", O_RDWR); });
	int fd = origin_fd;
	size_t len = 512u << r.below(8);
	// Starts on one of the partition's 6144 sectors. The length is up to 65536 bytes, so a late
	// start can reach past the end.
	long long pos = (long long)r.below(6144) * 512;
	char *buf = buffers.edge(buffers.take(), len);
	run(user, "origin write", [fd, buf, len, pos] { sys_pwrite64(fd, buf, len, pos); });
}

// Closes a control handle in mid-sequence, possibly while calls made through it are pending. The
// next operation of that process opens a new one.
void engine::impl::op_close_ctl(reader &r)
{
	proc &pr = r.chance(2) ? user : agent;
	if (pr.ctl < 0)
		return;
	int fd = pr.ctl;
	pr.ctl = -1;
	ksim::run_as(pr.p, [fd] { sys_close(fd); });
}

// Takes everything down: devices closed, sessions stopped, blocked callers
// released and joined, control handles closed. What will not come down is
// the problem of the sequence.
void engine::impl::settle()
{
	for (proc *pr : {&agent, &user}) {
		std::vector<int> fds;
		// Moves the list out, so that each descriptor is closed once even if settle runs again.
		fds.swap(pr->vlk);
		if (!fds.empty())
			ksim::run_as(pr->p, [&] {
				for (int fd : fds)
					sys_close(fd);
			});
	}
	if (origin_fd >= 0) {
		int fd = origin_fd;
		origin_fd = -1;
		ksim::run_as(user.p, [fd] { sys_close(fd); });
	}

	auto all_done = [this] {
		for (call &c : pending)
			if (!c.done->load())
				return false;
		return true;
	};
	// The limit for the whole teardown, in real time.
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	int rounds = 0;
	while (ksim::module_loaded(MOD)) {
		// Every session the list names is stopped; readers waiting for
		// change records are let go.
		int ctl = open_ctl(agent);
		// The entries start zeroed, so those the driver does not fill have id 0 and are skipped.
		std::vector<session_list> sl(VLK_SESSION_LIST_MAX);
		session_list_request rq;
		rq.size = (int)sl.size();
		rq.sl = sl.data();
		// -1 means the list could not be read, 0 that it was empty, and more how many sessions
		// were found in this round.
		int listed = -1;
		ksim::run_as(agent.p, [&] {
			if (sys_ioctl(ctl, VLK_GET_VK_LIST2, &rq) == 0) {
				listed = 0;
				for (const session_list &e : sl)
					if (e.id > 0) {
						listed++;
						auto stop = std::make_unique<snap_shot_request>();
						memset(stop.get(), 0, sizeof(*stop));
						stop->id = e.id;
						sys_ioctl(ctl, VLK_STOP_VK, stop.get());
					}
			}
			int dummy = 0;
			// Repeated in each round, because a reader may start to wait after the last one.
			sys_ioctl(ctl, VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
		});
		// Both must hold in the same round: a pending call may still start a session after an
		// empty list was seen. A round that stops two sessions has listed 2, so another round has
		// to confirm that they are gone.
		if (listed == 0 && all_done())
			break;
		if (std::chrono::steady_clock::now() > until) {
			std::string stuck;
			for (call &c : pending)
				if (!c.done->load())
					stuck += (stuck.empty() ? "" : ", ") + c.what;
			fail(listed != 0 ? "a session would not stop (" + std::to_string(listed) + " listed)"
					 : "callers did not come back: " + stuck);
			fail(ksim::show_tasks());
			// Blocked threads are left unjoined and stay in pending; joining them here could hang
			// for good.
			return;
		}
		// The first two rounds follow each other at once, and later ones pause so that the threads
		// being stopped can run.
		if (++rounds > 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	for (call &c : pending)
		if (c.done->load())
			c.th.join();
	// Reached when the loop ended because the module was gone, where no ioctl is left to release
	// the callers.
	if (!all_done()) {
		fail("callers are still inside the driver after its removal");
		return;
	}
	pending.clear();
	// Closed only now, because the loop above needs the agent's handle to list and stop sessions.
	for (proc *pr : {&agent, &user})
		if (pr->ctl >= 0) {
			int fd = pr->ctl;
			pr->ctl = -1;
			ksim::run_as(pr->p, [fd] { sys_close(fd); });
		}
	// Kept open until the sessions are down and the callers joined, since these are the files they
	// were given.
	for (int fd : cow_fds)
		::close(fd);
	cow_fds.clear();
	ids.clear();
	for (proc *pr : {&agent, &user}) {
		// After all the closes above, a node still open means that a descriptor was lost on the
		// way.
		std::vector<std::string> open = ksim::process_open_node_names(pr->p);
		if (!open.empty())
			fail(std::string(pr->p->comm) + " still holds " + open[0] + " open");
	}
}

void engine::impl::reload()
{
	// Expects settle to have run. When the module is already gone, only the reports are taken and
	// a new one is loaded.
	if (ksim::module_loaded(MOD)) {
		int r = ksim::rmmod(MOD);
		if (r) {
			fail("rmmod: " + std::to_string(r));
			// The old module is still in place, so loading another would only hide this failure.
			return;
		}
	}
	if (int n = ksim::take_debug_reports())
		fail(std::to_string(n) + " debug report(s) at rmmod");
	// Done even when reports were found, so that the next sequence has a module to work with.
	int r = ksim::insmod(MOD);
	if (r)
		fail("insmod: " + std::to_string(r));
	unloaded = false;
}

std::string engine::impl::report_text(const std::string &what)
{
	return what + "\n--- kernel log ---\n" + ksim::klog::dump() + "--- end of kernel log ---\n";
}

// ---- the engine ----

engine::engine() : p_(new impl)
{
	char tmpl[] = "/tmp/vlk_storm_XXXXXX";
	if (mkdtemp(tmpl))
		p_->dir = tmpl;
	p_->records.make(16, 4);	// the largest record is 12616 bytes
	p_->nested.make(8, 64);		// lists and record arrays behind pointers
	p_->buffers.make(8, 64);	// workers' and readers' buffers
	p_->boot_world();
}

engine::~engine()
{
	p_->end_world();
	// With an error code remove_all reports failure without throwing, which matters in a
	// destructor.
	std::error_code ec;
	if (!p_->dir.empty())
		std::filesystem::remove_all(p_->dir, ec);
}

// Runs one input as a sequence of operations and returns an empty string, or the problems with the
// kernel log. The world is kept between calls, so what an input does can depend on the sequences
// before it.
std::string engine::play(const uint8_t *data, size_t size)
{
	impl &m = *p_;
	m.problem.clear();
	// An earlier sequence may have ended without a loaded module.
	if (!ksim::module_loaded(MOD))
		m.reload();
	reader r(data, size);
	// Ends with the input, after 64 operations or at the first problem, whichever comes first.
	for (int steps = 0; r.more() && steps < 64 && m.problem.empty(); steps++) {
		// The ranges set the weights: of 256 values 160 are commands, 24 good sessions, 16 stops,
		// 30 snapshot operations, 16 origin writes, 6 closes and 4 a reload. A value of 43 gives
		// 43 % 22 = 21, the unnamed command.
		uint8_t op = r.byte();
		if (op < 160)
			m.op_command(r, op % (NCOMMANDS + 1));
		else if (op < 184)
			m.op_good_session(r);
		else if (op < 200)
			m.op_stop(r);
		else if (op < 230)
			m.op_vlk(r);
		else if (op < 246)
			m.op_origin(r);
		else if (op < 252)
			m.op_close_ctl(r);
		else {
			m.settle();
			m.reload();
		}
	}
	// Runs after a problem too, so that as little as possible carries over into the next sequence.
	m.settle();
	if (m.problem.empty()) {
		if (int n = ksim::take_debug_reports())
			m.fail(std::to_string(n) + " debug report(s)");
	}
	// A fresh module now and then, and after an Unload: its leaks show at rmmod.
	m.seqs++;
	// Skipped after a problem, so the state and the log that led to it are not disturbed before
	// the report is made.
	if (m.problem.empty() && (m.unloaded || m.seqs % 16 == 0))
		m.reload();
	// The model keeps every task until it shuts down: a fresh one now and
	// then keeps a long run's memory flat.
	if (m.problem.empty() && m.seqs % 512 == 0) {
		// Both steps can add to problem, which is why it is looked at again below.
		m.end_world();
		m.boot_world();
	}
	if (!m.problem.empty()) {
		// The text takes in the log, so it has to be built before the log is cleared.
		std::string out = m.report_text(m.problem);
		ksim::klog::clear();
		return out;
	}
	// The log would grow without end over a long run.
	if (ksim::klog::size() > 20000)
		ksim::klog::clear();
	return "";
}

unsigned long engine::sequences() const
{
	// Sequences played, failed ones included; the count carries on when the world is made anew.
	return p_->seqs;
}

unsigned long engine::commands() const
{
	// Counts the calls made through run; opens and closes made directly with run_as are not
	// included.
	return p_->cmds;
}

} // namespace storm
