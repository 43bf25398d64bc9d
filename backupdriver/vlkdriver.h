/*
 * vlkdriver.h - control device interface of the vlk snapshot driver.
 *
 * This is the whole contract between user-space backup agents and the
 * driver: the command values of the control character device and the
 * records each command moves across the user/kernel boundary.  Agents
 * compile against it (in C or C++), so it depends on nothing but the
 * compiler, and every size and offset is pinned below.
 *
 * Platform: x86-64 (LP64), little-endian, natural alignment.
 */
#ifndef VLKDRIVER_H
#define VLKDRIVER_H

#ifdef __cplusplus
#define VLK_ABI_ASSERT(expr, msg) static_assert(expr, msg)
#else
#define VLK_ABI_ASSERT(expr, msg) _Static_assert(expr, msg)
#endif
#define VLK_ABI_OFFSET(type, field) __builtin_offsetof(struct type, field)

/* control character device */
#define VLK_CTL_MAJOR		120
#define VLK_CTL_NAME		"vlkdriver"

/*
 * Command values: the write-direction ioctl encoding (direction 1 in bits
 * 31-30, size field in bits 29-16, type in bits 15-8, number in bits 7-0),
 * also for commands that return data.  The size field is part of the value
 * and is not always the number of bytes moved.
 */
#define VLK_IOC_MAGIC		0x2a
#define VLK_IOC_WRITE		1U
#define VLK_IOC_W(nr, size) \
	((VLK_IOC_WRITE << 30) | ((unsigned int)(size) << 16) | \
	 ((unsigned int)VLK_IOC_MAGIC << 8) | (unsigned int)(nr))

#define VLK_START_VK			0x71482a15U	/* obsolete, always -255 */
#define VLK_STOP_VK			0x71482a16U
#define VLK_GET_VK_LIST			0x40482a17U
/* number 24 is not assigned */
#define VLK_GET_VK_DEV			0x71482a19U
#define VLK_GET_DEV_PATH		0x50042a1aU
#define VLK_GET_BACKING_FILE		0x50042a1bU
#define VLK_GET_SESSION_ERROR		0x50042a1cU
#define VLK_GET_CHANGED_RECORDS		0x40182a1dU
#define VLK_UNBLOCK_CHANGE_RECORDS	0x40042a1eU
#define VLK_LIST_LOKCS			0x40042a1fU
#define VLK_GET_VERSION			0x40082a20U
#define VLK_GET_VK_LIST2		0x40102a21U
#define VLK_GET_VK_LIST_COUNT		0x40042a22U
#define VLK_UNLOAD			0x40042a23U
#define VLK_ERROR_CTS			0x40042a24U
#define VLK_SET_COW_FILE		0x50082a25U
#define VLK_START_VK2			0x71482a26U
#define VLK_RUN_IO_THREAD		0x40182a27U
#define VLK_THREAD_WAIT_TIMEOUT		0x71482a28U
#define VLK_NO_THREAD_SHUTDOWN		0x71482a29U
#define VLK_GET_CHANGED_RECORDS_V2	0x40182a2aU

/* snap_shot_request.mode */
#define VLK_MODE_CHANGE_TRACKING	0x1	/* in: also track changes */
#define VLK_MODE_STARTED		0x2	/* out: the session was started */
#define VLK_MODE_USER_SPACE_FILE	0x4	/* in: cow file comes from user space */

/* GetVKList moves this many session_list entries */
#define VLK_SESSION_LIST_MAX		16

#define VLK_NAME_LEN			256
#define VLK_PATH_LEN			4096

/* session start, stop and the commands that address a session by id */
struct snap_shot_request {
	int id;				/* session id == minor of vlk<id> */
	int major;			/* origin device */
	int minor;
	int mode;			/* VLK_MODE_* */
	int active_sessions;		/* out: sessions after the command */
	char device_name[VLK_NAME_LEN];
	char device_path[VLK_PATH_LEN];
	char backing_file[VLK_PATH_LEN];
	char backing_dev[VLK_PATH_LEN];
	unsigned long time;		/* out: snapshot time, wall seconds */
	unsigned long long bfree;	/* in: free blocks that must remain */
	unsigned long sec_get_freez;	/* out: time taken by the freeze */
	unsigned long nsec_get_freez;
	unsigned long sec_froze;	/* out: freeze start to thaw end */
	unsigned long nsec_froze;
};

/* one entry of the session lists */
struct session_list {
	int id;
	unsigned long time;
	unsigned long long changed_blocks;	/* chunks copied so far */
	unsigned long block_size;		/* chunk size in bytes */
	unsigned long sec_get_freez;
	unsigned long nsec_get_freez;
	unsigned long sec_froze;
	unsigned long nsec_froze;
	int mode;
	int error;			/* non-zero once the session failed */
};

struct session_list_request {
	int size;			/* entries in sl; negative fails */
	struct session_list *sl;
};

/* text queries: device path, backing file, session error */
struct get_string {
	int id;
	char string[VLK_PATH_LEN];
};

struct set_cow_file {
	int id;
	int fd;				/* cow file, in the caller's process */
	char backing_file[VLK_PATH_LEN];
};

/* passed by a thread offering itself as I/O worker */
struct zq_thread_info {
	int id;				/* caller's own number, for messages */
	int session_id;
	int file_fd;
	int buffer_size;
	unsigned long user_addr;	/* transfer buffer in the caller */
};

struct change_record_usr {
	unsigned short major;		/* low 16 bits only */
	unsigned short minor;
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

struct change_record_usr_v2 {
	unsigned long long major;
	unsigned long long minor;
	unsigned long long start_sector;
	unsigned long long num_sectors;
};

struct change_recrod_request {
	int size;			/* capacity of cru, and records waited for */
	int tracking;			/* out: 1 while tracking is intact */
	int inqueue;			/* out: records still queued */
	struct change_record_usr *cru;
};

struct change_recrod_request_v2 {
	int size;
	int tracking;
	int inqueue;
	struct change_record_usr_v2 *cru;
};

struct version_info {
	unsigned long long major;
	unsigned long long minor;
	unsigned long long maint;
	unsigned long long build;
};

/* command values are the encoding of their number and size field */
VLK_ABI_ASSERT(VLK_START_VK == VLK_IOC_W(21, 12616), "StartVK");
VLK_ABI_ASSERT(VLK_STOP_VK == VLK_IOC_W(22, 12616), "StopVK");
VLK_ABI_ASSERT(VLK_GET_VK_LIST == VLK_IOC_W(23, 72), "GetVKList");
VLK_ABI_ASSERT(VLK_GET_VK_DEV == VLK_IOC_W(25, 12616), "GetVKDev");
VLK_ABI_ASSERT(VLK_GET_DEV_PATH == VLK_IOC_W(26, 4100), "GetDevPath");
VLK_ABI_ASSERT(VLK_GET_BACKING_FILE == VLK_IOC_W(27, 4100), "GetBackingFile");
VLK_ABI_ASSERT(VLK_GET_SESSION_ERROR == VLK_IOC_W(28, 4100), "GetSessionError");
VLK_ABI_ASSERT(VLK_GET_CHANGED_RECORDS == VLK_IOC_W(29, 24), "GetChangedRecords");
VLK_ABI_ASSERT(VLK_UNBLOCK_CHANGE_RECORDS == VLK_IOC_W(30, 4), "UnblockChangeRecords");
VLK_ABI_ASSERT(VLK_LIST_LOKCS == VLK_IOC_W(31, 4), "ListLokcs");
VLK_ABI_ASSERT(VLK_GET_VERSION == VLK_IOC_W(32, 8), "GetVersion");
VLK_ABI_ASSERT(VLK_GET_VK_LIST2 == VLK_IOC_W(33, 16), "GetVKList2");
VLK_ABI_ASSERT(VLK_GET_VK_LIST_COUNT == VLK_IOC_W(34, 4), "GetVKListCount");
VLK_ABI_ASSERT(VLK_UNLOAD == VLK_IOC_W(35, 4), "Unload");
VLK_ABI_ASSERT(VLK_ERROR_CTS == VLK_IOC_W(36, 4), "ErrorCTS");
VLK_ABI_ASSERT(VLK_SET_COW_FILE == VLK_IOC_W(37, 4104), "SetCowFile");
VLK_ABI_ASSERT(VLK_START_VK2 == VLK_IOC_W(38, 12616), "StartVK2");
VLK_ABI_ASSERT(VLK_RUN_IO_THREAD == VLK_IOC_W(39, 24), "RunIOThread");
VLK_ABI_ASSERT(VLK_THREAD_WAIT_TIMEOUT == VLK_IOC_W(40, 12616), "ThreadWaitTimeout");
VLK_ABI_ASSERT(VLK_NO_THREAD_SHUTDOWN == VLK_IOC_W(41, 12616), "NoThreadShutdown");
VLK_ABI_ASSERT(VLK_GET_CHANGED_RECORDS_V2 == VLK_IOC_W(42, 24), "GetChangedRecordsV2");

/* the size fields that do match a record */
VLK_ABI_ASSERT(sizeof(struct snap_shot_request) == 12616, "snap_shot_request size");
VLK_ABI_ASSERT(sizeof(struct get_string) == 4100, "get_string size");
VLK_ABI_ASSERT(sizeof(struct set_cow_file) == 4104, "set_cow_file size");

VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, id) == 0, "snap_shot_request.id");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, major) == 4, "snap_shot_request.major");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, minor) == 8, "snap_shot_request.minor");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, mode) == 12, "snap_shot_request.mode");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, active_sessions) == 16, "snap_shot_request.active_sessions");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, device_name) == 20, "snap_shot_request.device_name");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, device_path) == 276, "snap_shot_request.device_path");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, backing_file) == 4372, "snap_shot_request.backing_file");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, backing_dev) == 8468, "snap_shot_request.backing_dev");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, time) == 12568, "snap_shot_request.time");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, bfree) == 12576, "snap_shot_request.bfree");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, sec_get_freez) == 12584, "snap_shot_request.sec_get_freez");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, nsec_get_freez) == 12592, "snap_shot_request.nsec_get_freez");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, sec_froze) == 12600, "snap_shot_request.sec_froze");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(snap_shot_request, nsec_froze) == 12608, "snap_shot_request.nsec_froze");

VLK_ABI_ASSERT(sizeof(struct session_list) == 72, "session_list size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, id) == 0, "session_list.id");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, time) == 8, "session_list.time");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, changed_blocks) == 16, "session_list.changed_blocks");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, block_size) == 24, "session_list.block_size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, sec_get_freez) == 32, "session_list.sec_get_freez");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, nsec_get_freez) == 40, "session_list.nsec_get_freez");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, sec_froze) == 48, "session_list.sec_froze");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, nsec_froze) == 56, "session_list.nsec_froze");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, mode) == 64, "session_list.mode");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list, error) == 68, "session_list.error");

VLK_ABI_ASSERT(sizeof(struct session_list_request) == 16, "session_list_request size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list_request, size) == 0, "session_list_request.size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(session_list_request, sl) == 8, "session_list_request.sl");

VLK_ABI_ASSERT(VLK_ABI_OFFSET(get_string, id) == 0, "get_string.id");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(get_string, string) == 4, "get_string.string");

VLK_ABI_ASSERT(VLK_ABI_OFFSET(set_cow_file, id) == 0, "set_cow_file.id");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(set_cow_file, fd) == 4, "set_cow_file.fd");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(set_cow_file, backing_file) == 8, "set_cow_file.backing_file");

VLK_ABI_ASSERT(sizeof(struct zq_thread_info) == 24, "zq_thread_info size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(zq_thread_info, id) == 0, "zq_thread_info.id");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(zq_thread_info, session_id) == 4, "zq_thread_info.session_id");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(zq_thread_info, file_fd) == 8, "zq_thread_info.file_fd");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(zq_thread_info, buffer_size) == 12, "zq_thread_info.buffer_size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(zq_thread_info, user_addr) == 16, "zq_thread_info.user_addr");

VLK_ABI_ASSERT(sizeof(struct change_recrod_request) == 24, "change_recrod_request size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request, size) == 0, "change_recrod_request.size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request, tracking) == 4, "change_recrod_request.tracking");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request, inqueue) == 8, "change_recrod_request.inqueue");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request, cru) == 16, "change_recrod_request.cru");

VLK_ABI_ASSERT(sizeof(struct change_recrod_request_v2) == 24, "change_recrod_request_v2 size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request_v2, size) == 0, "change_recrod_request_v2.size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request_v2, tracking) == 4, "change_recrod_request_v2.tracking");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request_v2, inqueue) == 8, "change_recrod_request_v2.inqueue");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_recrod_request_v2, cru) == 16, "change_recrod_request_v2.cru");

VLK_ABI_ASSERT(sizeof(struct change_record_usr) == 24, "change_record_usr size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr, major) == 0, "change_record_usr.major");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr, minor) == 2, "change_record_usr.minor");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr, start_sector) == 8, "change_record_usr.start_sector");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr, num_sectors) == 16, "change_record_usr.num_sectors");

VLK_ABI_ASSERT(sizeof(struct change_record_usr_v2) == 32, "change_record_usr_v2 size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr_v2, major) == 0, "change_record_usr_v2.major");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr_v2, minor) == 8, "change_record_usr_v2.minor");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr_v2, start_sector) == 16, "change_record_usr_v2.start_sector");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(change_record_usr_v2, num_sectors) == 24, "change_record_usr_v2.num_sectors");

VLK_ABI_ASSERT(sizeof(struct version_info) == 32, "version_info size");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(version_info, major) == 0, "version_info.major");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(version_info, minor) == 8, "version_info.minor");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(version_info, maint) == 16, "version_info.maint");
VLK_ABI_ASSERT(VLK_ABI_OFFSET(version_info, build) == 24, "version_info.build");

VLK_ABI_ASSERT(VLK_SESSION_LIST_MAX * sizeof(struct session_list) == 1152, "GetVKList transfer");

#endif /* VLKDRIVER_H */
