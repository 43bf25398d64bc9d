#pragma once
// Files vlkd makes are root's alone: created 0600 with O_EXCL|O_NOFOLLOW, so
// that no path it writes follows a link or reuses a file another user
// planted; a record that must appear whole is put in place by rename.

#include <string>

namespace vlkd {

// A new file, 0600, open for writing; -1 with *err (naming the path) when
// it exists or cannot be made.
int create_private(const std::string &path, std::string *err);

// A file made anew: what is at path (a file or a link, never followed) is
// removed first. The descriptor, or -1 with *err.
int create_anew(const std::string &path, std::string *err);

// A file appended to: made 0600 when missing; an existing one must be a
// regular file of ours (not a link), and loses any group or other
// permission (*tightened says so). The descriptor, or -1 with *err.
int open_append(const std::string &path, bool *tightened, std::string *err);

// text as the whole of path, in place at once (a private temporary file
// beside it, synced, renamed over it, the directory synced). 0 or -1 with
// *err.
int replace_private(const std::string &path, const std::string &text, std::string *err);

// A file's bytes, read without following a final link; it must be a
// regular file owned by us and writable by nobody else. 0, -ENOENT when
// missing, or another -errno with *err.
int read_own(const std::string &path, std::string *out, std::string *err);

// "" when an image file is private (no permission for group or others),
// else why not, naming the file and the chmod that fixes it.
std::string shared_image_problem(const std::string &path);

// n random bytes as 2n hex digits.
std::string random_hex(size_t n);

} // namespace vlkd
