#pragma once
// Where a repository's objects live. Everything above this line speaks only
// of named objects; the backends (a local directory, S3 object storage) keep
// them. Names are relative paths of lower-case letters, digits, '-', '_' and
// '/': "config", "keys/...", "data/ab/<64 hex>", "index/<64 hex>",
// "snapshots/<64 hex>", "locks/<64 hex>".
//
// The one promise every backend keeps: an object is seen whole or not at
// all. put() returns 0 only once the object is durable (synced on a disk,
// acknowledged by the server); a crash before that leaves no object of that
// name, never a part of one. The repository's order of writes (packs before
// the index that names them, the index before the snapshot record) rests on
// this alone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlkbackup::repo {

// What went wrong, for the caller's choice of exit code and retry.
enum class fail {
	none = 0,
	not_found,	// no such object
	unreachable,	// the repository's place cannot be reached at all
	denied,		// credentials refused, permission denied
	io,		// anything else (a damaged transfer, ENOSPC, EIO, 5xx after retries)
	// The repository's own, above the backends:
	exists,		// init over a repository that is there
	format,		// not a repository of ours, or a version we do not read
	locked,		// a conflicting lock held past the wait
	damaged,	// an object or chunk fails its checksum or shape
	interrupted,	// the caller's progress callback asked to stop
};

struct status {
	fail what = fail::none;
	std::string message;	// one line, for the user; never holds a secret
	explicit operator bool() const { return what == fail::none; }
	static status ok() { return {}; }
};

// Builds a status: err(fail::io, "what: ", strerror(e)).
template <class... A>
inline status err(fail what, const A &...parts)
{
	status s;
	s.what = what;
	((s.message += std::string(parts)), ...);
	return s;
}

struct object_info {
	std::string name;
	uint64_t size = 0;
};

class storage {
public:
	virtual ~storage() = default;
	storage() = default;
	storage(const storage &) = delete;
	storage &operator=(const storage &) = delete;

	// Where this is, for messages: a path or s3:URL, never with a secret.
	virtual std::string where() const = 0;
	// Makes the place (the directory, or checks the bucket exists);
	// fails when a repository's config is there already is the caller's
	// check, not this one's.
	virtual status create() = 0;
	// Stores name whole (see above), replacing an object of that name.
	virtual status put(const std::string &name, const std::string &data) = 0;
	// Reads a whole object.
	virtual status get(const std::string &name, std::string &out) = 0;
	// Reads len bytes at off; fewer only where the object ends.
	virtual status get_range(const std::string &name, uint64_t off, uint64_t len, std::string &out) = 0;
	virtual status stat(const std::string &name, object_info &out) = 0;
	// Every object whose name starts with prefix (a "dir/" prefix lists a
	// folder and everything under it), in no set order.
	virtual status list(const std::string &prefix, std::vector<object_info> &out) = 0;
	// Removes name; removing what is not there is not an error.
	virtual status remove(const std::string &name) = 0;
};

// Opens the storage named by spec: "s3:http(s)://HOST:PORT/BUCKET[/PREFIX]",
// or a local directory path (also "local:PATH").
std::unique_ptr<storage> open_storage(const std::string &spec, status &st);

} // namespace vlkbackup::repo
