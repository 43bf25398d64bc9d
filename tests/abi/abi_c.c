/* Built by the C compiler: the header is plain C and lays records out as C++ does. */
#include "backupdriver/vlkdriver.h"
#include "tests/abi/abi_c.h"

/* The name is built from the unexpanded arguments, so ROW(get_string, id) yields "get_string.id".
   The null pointer is never followed, because sizeof only needs the field's type. */
#define ROW(rec, fld) { #rec "." #fld, __builtin_offsetof(struct rec, fld), sizeof(((struct rec *)0)->fld) }
/* Takes the whole record, tail padding included, so padding that differs only at the end shows up
   here though no field moves. The name has no dot, which tells this row from that of a first
   field, also at offset 0. */
#define SIZE(rec) { #rec, 0, sizeof(struct rec) }

/* Kept by hand: a renamed or removed field stops the build, but a newly added one goes unnoticed
   until it gets its own ROW here. */
static const struct abi_c_row rows[] = {
	SIZE(snap_shot_request),
	ROW(snap_shot_request, id), ROW(snap_shot_request, major),
	ROW(snap_shot_request, minor), ROW(snap_shot_request, mode),
	ROW(snap_shot_request, active_sessions), ROW(snap_shot_request, device_name),
	ROW(snap_shot_request, device_path), ROW(snap_shot_request, backing_file),
	ROW(snap_shot_request, backing_dev), ROW(snap_shot_request, time),
	ROW(snap_shot_request, bfree), ROW(snap_shot_request, sec_get_freez),
	ROW(snap_shot_request, nsec_get_freez), ROW(snap_shot_request, sec_froze),
	ROW(snap_shot_request, nsec_froze),
	SIZE(session_list),
	ROW(session_list, id), ROW(session_list, time), ROW(session_list, changed_blocks),
	ROW(session_list, block_size), ROW(session_list, sec_get_freez),
	ROW(session_list, nsec_get_freez), ROW(session_list, sec_froze),
	ROW(session_list, nsec_froze), ROW(session_list, mode), ROW(session_list, error),
	SIZE(session_list_request),
	ROW(session_list_request, size), ROW(session_list_request, sl),
	SIZE(get_string), ROW(get_string, id), ROW(get_string, string),
	SIZE(set_cow_file), ROW(set_cow_file, id), ROW(set_cow_file, fd),
	ROW(set_cow_file, backing_file),
	SIZE(zq_thread_info), ROW(zq_thread_info, id), ROW(zq_thread_info, session_id),
	ROW(zq_thread_info, file_fd), ROW(zq_thread_info, buffer_size),
	ROW(zq_thread_info, user_addr),
	SIZE(change_recrod_request), ROW(change_recrod_request, size),
	ROW(change_recrod_request, tracking), ROW(change_recrod_request, inqueue),
	ROW(change_recrod_request, cru),
	SIZE(change_recrod_request_v2), ROW(change_recrod_request_v2, size),
	ROW(change_recrod_request_v2, tracking), ROW(change_recrod_request_v2, inqueue),
	ROW(change_recrod_request_v2, cru),
	SIZE(change_record_usr), ROW(change_record_usr, major), ROW(change_record_usr, minor),
	ROW(change_record_usr, start_sector), ROW(change_record_usr, num_sectors),
	SIZE(change_record_usr_v2), ROW(change_record_usr_v2, major),
	ROW(change_record_usr_v2, minor), ROW(change_record_usr_v2, start_sector),
	ROW(change_record_usr_v2, num_sectors),
	SIZE(version_info), ROW(version_info, major), ROW(version_info, minor),
	ROW(version_info, maint), ROW(version_info, build),
};

/* Entries are bare numbers without names, so their order is the only link back to the constants. */
static const unsigned int commands[] = {
	VLK_START_VK, VLK_STOP_VK, VLK_GET_VK_LIST, VLK_GET_VK_DEV,
	VLK_GET_DEV_PATH, VLK_GET_BACKING_FILE, VLK_GET_SESSION_ERROR,
	VLK_GET_CHANGED_RECORDS, VLK_UNBLOCK_CHANGE_RECORDS, VLK_LIST_LOKCS,
	VLK_GET_VERSION, VLK_GET_VK_LIST2, VLK_GET_VK_LIST_COUNT, VLK_UNLOAD,
	VLK_ERROR_CTS, VLK_SET_COW_FILE, VLK_START_VK2, VLK_RUN_IO_THREAD,
	VLK_THREAD_WAIT_TIMEOUT, VLK_NO_THREAD_SHUTDOWN, VLK_GET_CHANGED_RECORDS_V2,
};

/* Writes the element count through n, which must not be null. The table is static: the pointer
   stays valid for the whole run and must not be freed. */
const struct abi_c_row *abi_c_rows(unsigned long *n)
{
	*n = sizeof(rows) / sizeof(rows[0]);
	return rows;
}

/* Same contract as abi_c_rows. The count is in elements, not bytes: 21 commands of 4 bytes give 84
   / 4 = 21. */
const unsigned int *abi_c_commands(unsigned long *n)
{
	*n = sizeof(commands) / sizeof(commands[0]);
	return commands;
}
