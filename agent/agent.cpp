// The backup agent's side of the driver: commands, workers, snapshot reads
// and change records.

#include "agent/agent.h"

#include <fcntl.h>

#include "agent/errno_text.h"
#include "agent/private_dir.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace vlkagent {

namespace {

// The copy ends in a zero byte even when src is too long: the fill clears the whole field and
// strncpy stops one byte short, so a 64-byte field keeps at most 63 characters. len must be at
// least 1, or len - 1 wraps.
void copy_name(char *dst, size_t len, const std::string &src)
{
	memset(dst, 0, len);
	strncpy(dst, src.c_str(), len - 1);
}

double seconds(unsigned long s, unsigned long ns)
{
	return (double)s + (double)ns / 1e9;
}

} // namespace

std::string errno_text(int e)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "errno %d (%s)", e, strerror(e));
	return buf;
}

// ---- control device -------------------------------------------------------

control::~control()
{
	close();
}

int control::open()
{
	if (fd_ >= 0)
		return 0;
	std::string path = sys_->node(VLK_CTL_NAME);
	fd_ = sys_->open(path.c_str(), O_RDWR);
	if (fd_ < 0) {
		err_ = "cannot open " + path + ": " + errno_text(errno);
		return -1;
	}
	return 0;
}

void control::close()
{
	if (fd_ >= 0)
		sys_->close(fd_);
	fd_ = -1;
}

int control::command(unsigned int cmd, void *rec) const
{
	// Cleared first so that errno, when read below, stems from this call. A failure with errno 5
	// comes back as -5; 0 and positive results pass through unchanged.
	errno = 0;
	int r = sys_->ioctl(fd_, cmd, rec);
	if (r == -1 && errno != 1)
		return -errno;
	return r;
}

std::string control::session_error(int id) const
{
	auto gs = std::make_unique<get_string>();
	memset(gs.get(), 0, sizeof(*gs));
	gs->id = id;
	// stop() takes a non-empty text as a failed session, so a query that fails makes the stop
	// report an error instead of passing for a sound session.
	if (command(VLK_GET_SESSION_ERROR, gs.get()) != 0)
		return "(session error unavailable)";
	gs->string[sizeof(gs->string) - 1] = 0;
	return gs->string;
}

// ---- snapshot sessions ----------------------------------------------------

int run_io_worker(const sys &os, int ctl_fd, int session_id, int number, int file_fd, std::vector<char> &buffer,
		  int &err)
{
	zq_thread_info ti;
	memset(&ti, 0, sizeof(ti));
	ti.id = number;
	ti.session_id = session_id;
	ti.file_fd = file_fd;
	ti.buffer_size = (int)buffer.size();
	// The driver gets the bare address, so the vector must not be resized or destroyed until the
	// ioctl returns.
	ti.user_addr = (unsigned long)buffer.data();
	errno = 0;
	int res = os.ioctl(ctl_fd, VLK_RUN_IO_THREAD, &ti);
	err = res == -1 ? errno : 0;
	return res;
}

// One I/O worker: a thread of the agent's process that lends the driver its
// own cow file and buffer and stays inside RunIOThread until the stop.
struct snapshot::worker {
	const sys &os;
	private_dir &dir;
	int number = 0;
	std::string path;
	int fd = -1;
	std::vector<char> buffer;
	std::unique_ptr<sys_thread> th;
	std::atomic<int> result{-100}; // RunIOThread's result once it returned
	int err = 0;

	worker(const sys &s, private_dir &d) : os(s), dir(d) {}
	// Joins first because the thread's call still uses fd and buffer. The unlink goes through dir,
	// so the private_dir must outlive its workers.
	~worker()
	{
		if (th && th->joinable())
			th->join();
		if (fd >= 0)
			os.close(fd);
		if (!path.empty())
			dir.unlink(path);
	}
};

snapshot::snapshot(control &ctl) : ctl_(ctl)
{
}

snapshot::~snapshot()
{
	// A failed stop() leaves running_ set, and take_down() then sends StopVK once more. Only if
	// that fails too are the workers still in the driver handed over below.
	if (running_)
		stop();
	take_down();
	// Workers of a session the driver would not stop are still inside it;
	// joining them would never return. The model ends them at shutdown.
	// Those that came back (the driver went away under them) are joined.
	// They are kept where a leak check finds them: let go of on purpose.
	if (running_) {
		static std::mutex abandoned_m;
		static auto *abandoned = new std::vector<worker *>;
		std::lock_guard<std::mutex> g(abandoned_m);
		for (auto &w : workers_)
			if (w->result.load() == -100)
				abandoned->push_back(w.release());
	}
}

// Returns -1 so that callers can return its result directly. With a session id set it asks the
// driver for that session's error text, which is why start() calls it before take_down() stops the
// session.
int snapshot::fail(const std::string &what)
{
	err_ = what;
	if (id_ > 0) {
		std::string se = ctl_.session_error(id_);
		if (!se.empty())
			err_ += " [session error: " + se + "]";
	}
	return -1;
}

int snapshot::start(const session_options &opt)
{
	if (running_)
		return fail("a session is already running");
	if (opt.workers < 1)
		return fail("a session needs at least one worker");
	opt_ = opt;
	err_.clear();

	// Names in a directory others share can be planted (a link to a file of
	// ours, a file they can read): ours go into a directory of our own.
	dir_ = std::make_unique<private_dir>();
	std::string derr;
	if (dir_->make(opt.cow_dir, ".vlk-", derr) != 0) {
		dir_.reset();
		return fail("cannot keep cow files in " + opt.cow_dir + ": " + derr);
	}

	auto req = std::make_unique<snap_shot_request>();
	memset(req.get(), 0, sizeof(*req));
	req->major = (int)opt.origin_major;
	req->minor = (int)opt.origin_minor;
	req->mode = VLK_MODE_USER_SPACE_FILE | (opt.track_changes ? VLK_MODE_CHANGE_TRACKING : 0);
	copy_name(req->device_name, sizeof(req->device_name), opt.origin_path);
	copy_name(req->device_path, sizeof(req->device_path), opt.origin_path);
	std::string base = dir_->path() + "/" + opt.cow_name;
	copy_name(req->backing_file, sizeof(req->backing_file), base);
	copy_name(req->backing_dev, sizeof(req->backing_dev), opt.cow_dir);
	req->bfree = opt.bfree;

	int r = ctl_.command(VLK_START_VK2, req.get());
	if (r != 0) {
		char buf[160];
		snprintf(buf, sizeof(buf), "StartVK2 on (%u,%u) failed: result %d, id %d", opt.origin_major,
			 opt.origin_minor, r, req->id);
		// Cleared before fail(), which would otherwise ask for the error text of an earlier
		// session's id.
		id_ = 0;
		dir_.reset();
		return fail(buf);
	}
	if (req->id < 1 || !(req->mode & VLK_MODE_STARTED)) {
		id_ = 0;
		dir_.reset();
		return fail("StartVK2 succeeded without a started session (id " + std::to_string(req->id) + ")");
	}
	id_ = req->id;
	running_ = true;
	time_ = req->time;
	freeze_s_ = seconds(req->sec_get_freez, req->nsec_get_freez);
	frozen_s_ = seconds(req->sec_froze, req->nsec_froze);

	// The session's own cow file, held by the driver until the stop.
	std::string cow_path;
	const sys &os = ctl_.os();
	cow_fd_ = dir_->create(opt.cow_name + ".cow_vlk" + std::to_string(id_) + ".", O_RDWR, cow_path, derr);
	if (cow_fd_ < 0) {
		fail(derr);
		take_down();
		return -1;
	}
	// The open descriptor keeps the data alive without a name, so this file does not stay behind
	// if the agent dies. cow_path still goes to the driver as text below.
	dir_->unlink(cow_path);
	auto scf = std::make_unique<set_cow_file>();
	memset(scf.get(), 0, sizeof(*scf));
	scf->id = id_;
	scf->fd = cow_fd_;
	copy_name(scf->backing_file, sizeof(scf->backing_file), cow_path);
	r = ctl_.command(VLK_SET_COW_FILE, scf.get());
	if (r != 0) {
		fail("SetCowFile on vlk" + std::to_string(id_) + " failed: result " + std::to_string(r));
		take_down();
		return -1;
	}

	for (int i = 0; i < opt.workers; i++) {
		auto w = std::make_unique<worker>(os, *dir_);
		w->number = i;
		w->fd = dir_->create(opt.cow_name + ".vlk" + std::to_string(id_) + ".w" + std::to_string(i) + ".",
				     O_RDWR, w->path, derr);
		if (w->fd < 0) {
			fail(derr);
			w->path.clear();
			take_down();
			return -1;
		}
		w->buffer.assign((size_t)opt.buffer_size, 0);
		// Moving the unique_ptr into workers_ leaves the worker at the same address, so wp stays
		// valid. sid and cfd are copied so that the thread need not read the snapshot's members.
		worker *wp = w.get();
		int sid = id_, cfd = ctl_.fd();
		std::string name = "mox-w" + std::to_string(i) + "-vlk" + std::to_string(id_);
		w->th = os.start_thread(name, [wp, sid, cfd] {
			int res = run_io_worker(wp->os, cfd, sid, wp->number, wp->fd, wp->buffer, wp->err);
			// Stored last: a value other than -100 tells the other threads that the call has
			// returned and that err is filled in.
			wp->result.store(res);
		});
		workers_.push_back(std::move(w));
	}

	// One confirmation per worker; a session no worker reached is shut down.
	int arrived = 0;
	for (size_t i = 0; i < workers_.size(); i++) {
		auto rq = std::make_unique<snap_shot_request>();
		memset(rq.get(), 0, sizeof(*rq));
		rq->id = id_;
		if (ctl_.command(VLK_THREAD_WAIT_TIMEOUT, rq.get()) == 0)
			arrived++;
	}
	if (arrived == 0) {
		auto rq = std::make_unique<snap_shot_request>();
		memset(rq.get(), 0, sizeof(*rq));
		rq->id = id_;
		r = ctl_.command(VLK_NO_THREAD_SHUTDOWN, rq.get());
		fail("no worker reached vlk" + std::to_string(id_) + " (NoThreadShutdown result " +
		     std::to_string(r) + ")");
		if (r != 0)
			running_ = false; // the driver stopped it
		take_down();
		return -1;
	}
	if (arrived < (int)workers_.size()) {
		fail(std::to_string(workers_.size() - arrived) + " of " + std::to_string(workers_.size()) +
		     " workers did not reach vlk" + std::to_string(id_));
		take_down();
		return -1;
	}
	for (auto &w : workers_) {
		int res = w->result.load();
		if (res != -100) {
			fail("worker " + std::to_string(w->number) + " left RunIOThread at once: result " +
			     std::to_string(res));
			take_down();
			return -1;
		}
	}

	std::string dev = os.node("vlk" + std::to_string(id_));
	dev_fd_ = os.open(dev.c_str(), O_RDONLY);
	if (dev_fd_ < 0) {
		fail("cannot open " + dev + ": " + errno_text(errno));
		take_down();
		return -1;
	}
	unsigned long long bytes = 0;
	if (os.device_size(dev_fd_, &bytes) != 0) {
		fail("size of " + dev + ": " + errno_text(errno));
		take_down();
		return -1;
	}
	size_ = bytes;
	return 0;
}

int snapshot::read(void *buf, size_t len, unsigned long long pos)
{
	if (dev_fd_ < 0)
		return fail("the snapshot device is not open");
	size_t done = 0;
	// pread may return less than asked: if 65536 bytes are wanted at 0 and 4096 arrive, the next
	// round asks for 61440 at 4096. An end before len is an error, so a partly filled buffer is
	// not reported as success.
	while (done < len) {
		long n = ctl_.os().pread(dev_fd_, (char *)buf + done, len - done, (long long)(pos + done));
		if (n < 0) {
			char what[128];
			snprintf(what, sizeof(what), "read of vlk%d at %llu failed: ", id_, pos + done);
			return fail(what + errno_text(errno));
		}
		if (n == 0) {
			char what[128];
			snprintf(what, sizeof(what), "read of vlk%d at %llu ended early (device of %llu bytes)", id_,
				 pos + done, size_);
			return fail(what);
		}
		done += (size_t)n;
	}
	return 0;
}

// This session's entry of the session list: 1 found, 0 not listed, -1 when
// the list itself could not be had (the command failed).
static int list_entry_of(const control &ctl, int id, session_list &out)
{
	// The vector zeroes its entries, so those the driver leaves untouched have id 0 and do not
	// match a session, whose id is at least 1.
	std::vector<session_list> sl(VLK_SESSION_LIST_MAX);
	session_list_request rq;
	memset(&rq, 0, sizeof(rq));
	rq.size = (int)sl.size();
	rq.sl = sl.data();
	if (ctl.command(VLK_GET_VK_LIST2, &rq) != 0)
		return -1;
	for (const session_list &e : sl)
		if (e.id == id) {
			out = e;
			return 1;
		}
	return 0;
}

int snapshot::failed()
{
	session_list e;
	if (!running_ || list_entry_of(ctl_, id_, e) != 1)
		return -1;
	return e.error ? 1 : 0;
}

long long snapshot::preserved_chunks()
{
	session_list e;
	if (!running_)
		return preserved_;
	if (list_entry_of(ctl_, id_, e) != 1)
		return -1;
	return (long long)e.changed_blocks;
}

int snapshot::stop()
{
	if (!running_)
		return fail("no session is running");
	int ret = 0;
	// A session that failed meanwhile has served reads that cannot be
	// trusted. The flag decides; the text may lag behind it.
	session_list e;
	// The list entry and the error text are fetched before StopVK, while the session still runs. A
	// bad finding only sets ret; the stop below is sent all the same.
	int found = list_entry_of(ctl_, id_, e);
	bool listed = found == 1;
	std::string se = ctl_.session_error(id_);
	if (found < 0) {
		err_ = "the session list could not be read (GetVKList2 failed), so vlk" + std::to_string(id_) +
		       " cannot be trusted";
		ret = -1;
	} else if (!listed) {
		err_ = "vlk" + std::to_string(id_) + " is missing from the session list";
		ret = -1;
	} else if (e.error || !se.empty()) {
		err_ = "vlk" + std::to_string(id_) + " failed while running: " + (se.empty() ? "(no reason given)" : se);
		ret = -1;
	}
	preserved_ = listed ? (long long)e.changed_blocks : -1;
	// The close stands before the test of ret so that it is carried out even after an earlier
	// failure, whose text in err_ is then kept.
	if (dev_fd_ >= 0 && ctl_.os().close(dev_fd_) != 0 && !ret) {
		err_ = "closing vlk" + std::to_string(id_) + ": " + errno_text(errno);
		ret = -1;
	}
	dev_fd_ = -1;

	auto rq = std::make_unique<snap_shot_request>();
	memset(rq.get(), 0, sizeof(*rq));
	rq->id = id_;
	int r = ctl_.command(VLK_STOP_VK, rq.get());
	if (r != 0) {
		// Workers stay inside the driver while the session lives: joining
		// them now would hang.
		err_ = "StopVK on vlk" + std::to_string(id_) + " failed: result " + std::to_string(r);
		return -1;
	}
	running_ = false;
	for (auto &w : workers_) {
		// With the session stopped the workers come back from the driver, so the joins end. All
		// are joined, but just the first failure is reported, and only if nothing went wrong
		// earlier.
		w->th->join();
		int res = w->result.load();
		if (res != 0 && !ret) {
			err_ = "worker " + std::to_string(w->number) + " of vlk" + std::to_string(id_) +
			       " ended with result " + std::to_string(res) +
			       (res == -1 ? " (" + errno_text(w->err) + ")" : "");
			ret = -1;
		}
	}
	// Must come before dir_.reset(), since the worker destructors unlink their files through that
	// directory.
	workers_.clear();
	if (cow_fd_ >= 0)
		ctl_.os().close(cow_fd_);
	cow_fd_ = -1;
	dir_.reset();
	return ret;
}

// Undoes a start that went wrong part way.
void snapshot::take_down()
{
	if (dev_fd_ >= 0)
		ctl_.os().close(dev_fd_);
	dev_fd_ = -1;
	// err_ is left alone here, so the reason start() gave to fail() survives. If StopVK fails,
	// running_ stays true and the workers started so far are kept, not joined.
	if (running_) {
		auto rq = std::make_unique<snap_shot_request>();
		memset(rq.get(), 0, sizeof(*rq));
		rq->id = id_;
		if (ctl_.command(VLK_STOP_VK, rq.get()) == 0)
			running_ = false;
	}
	if (!running_)
		workers_.clear(); // joins: the stop made them leave
	if (cow_fd_ >= 0)
		ctl_.os().close(cow_fd_);
	cow_fd_ = -1;
	// Workers still inside the driver keep their files by name.
	if (workers_.empty())
		dir_.reset();
}

// ---- change records ------------------------------------------------------

struct change_collector::impl {
	control &ctl;
	unsigned int major, minor;
	int batch;
	std::vector<change_record_usr_v2> recs;
	std::mutex m;
	change_set acc;		// under m
	std::string err;	// under m
	std::atomic<bool> stopping{false};
	bool running = false;
	std::unique_ptr<sys_thread> th;

	impl(control &c, unsigned int ma, unsigned int mi, int b) : ctl(c), major(ma), minor(mi), batch(b) {}

	// One collection into recs; the number of records taken or -1.
	int collect(std::vector<change_record_usr_v2> &buf)
	{
		change_recrod_request_v2 rq;
		memset(&rq, 0, sizeof(rq));
		rq.size = batch;
		rq.cru = buf.data();
		// Called without the mutex, because it may wait for records; the lock is needed only for
		// merging into acc and err.
		int r = ctl.command(VLK_GET_CHANGED_RECORDS_V2, &rq);
		std::lock_guard<std::mutex> g(m);
		// A count above batch would index past buf, so it is treated like a failed command. Either
		// way the set is marked incomplete and the first error text is kept.
		if (r < 0 || r > batch) {
			acc.complete = false;
			if (err.empty())
				err = "GetChangedRecordsV2 failed: result " + std::to_string(r);
			return -1;
		}
		if (!rq.tracking)
			acc.complete = false;
		for (int i = 0; i < r; i++) {
			const change_record_usr_v2 &c = buf[(size_t)i];
			if (c.major != major || c.minor != minor) {
				acc.other++;
				continue;
			}
			acc.records++;
			// An empty record has no last sector; the sum below would name the sector before its
			// start.
			if (!c.num_sectors)
				continue;
			unsigned long long first = c.start_sector / CHUNK_SECTORS;
			// The - 1 gives the last sector touched, not the one after it. With 128 sectors per
			// chunk, 16 sectors from sector 120 end at 135 and mark chunks 0 and 1; 128 sectors
			// from 0 end at 127 and mark chunk 0 alone.
			unsigned long long last = (c.start_sector + c.num_sectors - 1) / CHUNK_SECTORS;
			for (unsigned long long k = first; k <= last; k++)
				acc.chunks.insert(k);
		}
		return r;
	}

	// Lets a waiting collection return: end_thread() uses it to get loop() out of the driver,
	// take() to keep its own collect() from waiting on an empty queue.
	int unblock()
	{
		int dummy = 0;
		int r = ctl.command(VLK_UNBLOCK_CHANGE_RECORDS, &dummy);
		if (r != 0) {
			std::lock_guard<std::mutex> g(m);
			if (err.empty())
				err = "UnblockChangeRecords failed: result " + std::to_string(r);
		}
		return r;
	}

	void loop()
	{
		std::vector<change_record_usr_v2> buf((size_t)batch);
		while (!stopping.load()) {
			if (collect(buf) < 0)
				break;
		}
	}

	int end_thread()
	{
		if (!running)
			return 0;
		// Set before the unblock, so that loop() finds it when the woken collect() returns; the
		// other way round it could go back and wait again.
		stopping.store(true);
		int r = unblock();
		th->join();
		running = false;
		return r;
	}
};

// A batch below 1 becomes 1, since with 0 the test r < batch in take() would not end its loop on
// an empty queue.
change_collector::change_collector(control &ctl, unsigned int major, unsigned int minor, int batch)
	: p_(new impl(ctl, major, minor, batch < 1 ? 1 : batch))
{
}

change_collector::~change_collector()
{
	p_->end_thread();
}

int change_collector::start()
{
	if (p_->running)
		return 0;
	p_->stopping.store(false);
	impl *p = p_.get();
	p_->th = p_->ctl.os().start_thread("mox-changes", [p] { p->loop(); });
	p_->running = true;
	return 0;
}

int change_collector::stop()
{
	int r = p_->end_thread();
	std::lock_guard<std::mutex> g(p_->m);
	if (!p_->err.empty()) {
		err_ = p_->err;
		return -1;
	}
	return r ? -1 : 0;
}

int change_collector::take(change_set &out)
{
	bool was_running = p_->running;
	// The thread is ended first, so that the records it took are already in acc and the loop below
	// is the only one collecting for this object.
	int ret = p_->end_thread() ? -1 : 0;
	// Everything queued before now lies ahead of what comes later: take
	// until a collection comes back short.
	std::vector<change_record_usr_v2> buf((size_t)p_->batch);
	while (ret == 0) {
		if (p_->unblock() != 0) {
			ret = -1;
			break;
		}
		int r = p_->collect(buf);
		if (r < 0)
			ret = -1;
		// A full batch may mean that more is waiting. With batch 256 and 600 records queued the
		// rounds give 256, 256 and 88, and the short third one ends the loop.
		if (r < p_->batch)
			break;
	}
	{
		std::lock_guard<std::mutex> g(p_->m);
		// What was gathered is handed out even after a failure, then marked incomplete. acc is
		// replaced because a move leaves its plain counters as they were.
		out = std::move(p_->acc);
		p_->acc = change_set();
		if (!p_->err.empty()) {
			err_ = p_->err;
			out.complete = false;
			ret = -1;
		}
	}
	// After a failure the thread stays off, even if it ran before.
	if (was_running && ret == 0)
		start();
	return ret;
}

} // namespace vlkagent
