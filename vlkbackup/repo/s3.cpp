// S3 storage: libcurl does the HTTP and the Signature V4; this file only
// says which requests to make and what their answers mean.

#include "vlkbackup/repo/s3.h"
#include "vlkbackup/repo/crash.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace vlkbackup::repo {

namespace {

// Keeps repository objects in an S3 bucket. open_impl() turns an address, a region and credentials
// into an s3_storage, whose operations each fill a request and pass it down: call() repeats it
// while the failure looks temporary, once() performs a single signed exchange on a pooled curl
// handle, and judge() turns the HTTP answer into a status. A status from call() only says whether
// an answer came, so callers look at the code themselves or hand it to judge(). The idle handles
// are the only state that operations change, and a mutex guards them.
const char empty_sha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each byte gives two lower-case digits, high half first: 0x3f becomes "3f", and the 32 bytes of a
// SHA-256 become 64 characters.
std::string hex_sha256(const char *p, size_t n)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
	static const char hex[] = "0123456789abcdef";
	std::string s(2 * len, '0');
	for (unsigned i = 0; i < len; i++) {
		s[2 * i] = hex[md[i] >> 4];
		s[2 * i + 1] = hex[md[i] & 15];
	}
	return s;
}

// RFC 3986 unreserved characters stay; '/' too where asked (object keys).
std::string uri_encode(const std::string &s, bool keep_slash)
{
	// The signature is computed over the encoded text, and Signature V4 wants upper-case digits
	// here, unlike the lower-case ones of hex_sha256(). "a/b c" becomes "a/b%20c" with keep_slash
	// and "a%2Fb%20c" without.
	static const char hex[] = "0123456789ABCDEF";
	std::string r;
	for (unsigned char c : s) {
		if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
			r += char(c);
		} else {
			r += '%';
			r += hex[c >> 4];
			r += hex[c & 15];
		}
	}
	return r;
}

// One pass from left to right, so text that an entity produced is not decoded again: "&amp;lt;"
// gives "&lt;". Anything outside the five named entities, numeric references included, is copied
// as it stands.
std::string xml_decode(const std::string &s)
{
	static const std::pair<const char *, char> ents[] = {
		{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
	std::string r;
	for (size_t i = 0; i < s.size();) {
		bool hit = false;
		if (s[i] == '&') {
			for (auto &[e, c] : ents) {
				size_t n = strlen(e);
				if (s.compare(i, n, e) == 0) {
					r += c;
					i += n;
					hit = true;
					break;
				}
			}
		}
		if (!hit)
			r += s[i++];
	}
	return r;
}

// The text of the next <tag>...</tag> from pos on; pos moves past it.
bool xml_next(const std::string &doc, const std::string &tag, size_t &pos, std::string &out)
{
	// Plain text search, not a parser: a tag is found only when written without attributes. When
	// either end is missing, pos and out stay as they were, which ends the loop in list() and
	// leaves xml_first() with an empty string.
	std::string open = "<" + tag + ">", close = "</" + tag + ">";
	size_t a = doc.find(open, pos);
	if (a == std::string::npos)
		return false;
	a += open.size();
	size_t b = doc.find(close, a);
	if (b == std::string::npos)
		return false;
	out = xml_decode(doc.substr(a, b - a));
	pos = b + close.size();
	return true;
}

// A missing tag and an empty one look the same to the caller: both give "".
std::string xml_first(const std::string &doc, const std::string &tag)
{
	size_t pos = 0;
	std::string out;
	xml_next(doc, tag, pos, out);
	return out;
}

// The rule for names inside the repository, before the prefix of the address is added. With prefix
// set, n is the start of a name, so it may be empty or end in '/'. Dots are not in the alphabet,
// so no "." or ".." component can occur.
bool valid_name(const std::string &n, bool prefix)
{
	if (n.empty())
		return prefix;
	if (n.front() == '/' || n.find("//") != std::string::npos)
		return false;
	if (!prefix && n.back() == '/')
		return false;
	return std::all_of(n.begin(), n.end(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/';
	});
}

struct target {
	std::string scheme, hostport, bucket, prefix;
};

status bad_spec(const std::string &why)
{
	return {fail::io, "bad S3 repository address: " + why +
		" (expected s3:http(s)://HOST:PORT/BUCKET[/PREFIX])"};
}

// Never echoes the address as given: a user may have pasted a secret into it.
status parse_spec(const std::string &spec, target &t)
{
	std::string s = spec;
	if (s.rfind("s3:", 0) != 0)
		return bad_spec("no s3: in front");
	s = s.substr(3);
	if (s.rfind("http://", 0) == 0) {
		t.scheme = "http";
		s = s.substr(7);
	} else if (s.rfind("https://", 0) == 0) {
		t.scheme = "https";
		s = s.substr(8);
	} else {
		return bad_spec("the URL must start with http:// or https://");
	}
	// Refused before the address is split, so neither character can end up in the host, the bucket
	// or the prefix.
	if (s.find_first_of("?#") != std::string::npos)
		return bad_spec("no query or fragment allowed");
	size_t slash = s.find('/');
	t.hostport = s.substr(0, slash);
	// Tested ahead of the general host check, which would refuse '@' as well but could not say
	// where credentials belong.
	if (t.hostport.find('@') != std::string::npos)
		return bad_spec("credentials do not belong in the address; set AWS_ACCESS_KEY_ID and "
				"AWS_SECRET_ACCESS_KEY or use a credentials file");
	if (t.hostport.empty() || !std::all_of(t.hostport.begin(), t.hostport.end(), [](char c) {
		    return isalnum((unsigned char)c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
	    }))
		return bad_spec("bad host");
	if (slash == std::string::npos)
		return bad_spec("no bucket");
	s = s.substr(slash + 1);
	slash = s.find('/');
	t.bucket = s.substr(0, slash);
	if (t.bucket.size() < 3 || t.bucket.size() > 63 ||
	    !std::all_of(t.bucket.begin(), t.bucket.end(), [](char c) {
		    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
	    }))
		return bad_spec("bad bucket name (3 to 63 of a-z, 0-9, '.', '-')");
	t.prefix = slash == std::string::npos ? "" : s.substr(slash + 1);
	// Without this, key_of(), which adds its own '/', would make keys with a double slash.
	while (!t.prefix.empty() && t.prefix.back() == '/')
		t.prefix.pop_back();
	// The slashes added around the prefix let one search find "." and ".." at its start, middle
	// and end, while a name such as "a..b" passes.
	if (!t.prefix.empty() &&
	    (t.prefix.find("//") != std::string::npos ||
	     !std::all_of(t.prefix.begin(), t.prefix.end(), [](char c) {
		     return isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.' || c == '/';
	     }) ||
	     ("/" + t.prefix + "/").find("/../") != std::string::npos ||
	     ("/" + t.prefix + "/").find("/./") != std::string::npos))
		return bad_spec("bad prefix (letters, digits, '-', '_', '.', '/')");
	return status::ok();
}

struct credentials {
	std::string key, secret, token;
};

// A variable that is set but empty counts as not set.
const char *getenv_nonempty(const char *n)
{
	const char *v = getenv(n);
	return v && *v ? v : nullptr;
}

std::string trim(const std::string &s)
{
	size_t a = s.find_first_not_of(" \t\r\n");
	size_t b = s.find_last_not_of(" \t\r\n");
	return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The file must be the caller's own, readable by nobody else: it holds a
// secret. Its contents never reach a message.
status read_credentials_file(const std::string &path, credentials &c)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {fail::denied, "cannot read the S3 credentials file " + path + ": " + strerror(errno)};
	// fstat() asks about the descriptor that is then read, so the file checked and the file read
	// are the same even if the path is replaced in between.
	struct stat sb;
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
		close(fd);
		return {fail::denied, "the S3 credentials file " + path + " is not a regular file"};
	}
	// 077 covers every permission bit of group and others, so 0600 and 0400 pass and 0640 does
	// not.
	if (sb.st_uid != geteuid() || (sb.st_mode & 077) != 0) {
		close(fd);
		char mode[8];
		snprintf(mode, sizeof(mode), "%04o", unsigned(sb.st_mode & 07777));
		return {fail::denied, "refusing the S3 credentials file " + path + ": it must be yours and mode 0600 (it is " +
					      mode + (sb.st_uid != geteuid() ? ", owned by another user)" : ")")};
	}
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, size_t(n));
	close(fd);
	const char *p = getenv_nonempty("AWS_PROFILE");
	std::string profile = p ? p : "default";
	std::string section;
	size_t pos = 0;
	// pos may equal the size once, which handles a last line without a newline; text.size() + 1
	// then ends the loop.
	while (pos <= text.size()) {
		size_t e = text.find('\n', pos);
		std::string line = trim(text.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
		pos = e == std::string::npos ? text.size() + 1 : e + 1;
		if (line.empty() || line[0] == '#' || line[0] == ';')
			continue;
		if (line.front() == '[' && line.back() == ']') {
			section = trim(line.substr(1, line.size() - 2));
			// A header may be "[name]" or "[profile name]"; both select the section called name.
			if (section.rfind("profile ", 0) == 0)
				section = trim(section.substr(8));
			continue;
		}
		if (section != profile)
			continue;
		// Split at the first '=' only, so a value that contains more of them stays whole. If a key
		// is repeated within the profile, the last one wins.
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
		if (k == "aws_access_key_id")
			c.key = v;
		else if (k == "aws_secret_access_key")
			c.secret = v;
		else if (k == "aws_session_token")
			c.token = v;
	}
	if (c.key.empty() || c.secret.empty())
		return {fail::denied, "the S3 credentials file " + path + " has no aws_access_key_id and "
				      "aws_secret_access_key for profile " + profile};
	return status::ok();
}

// The sources in order: the file named in the options, the pair of key variables,
// AWS_SHARED_CREDENTIALS_FILE, then the default under HOME. With a file in the options the key
// variables are not looked at. Half a pair is an error rather than a reason to go on, so a mistake
// does not silently select another account.
status load_credentials(const s3_options &o, credentials &c)
{
	if (o.credentials_file.empty()) {
		const char *k = getenv_nonempty("AWS_ACCESS_KEY_ID"), *s = getenv_nonempty("AWS_SECRET_ACCESS_KEY");
		if (k && s) {
			c.key = k;
			c.secret = s;
			if (const char *t = getenv_nonempty("AWS_SESSION_TOKEN"))
				c.token = t;
			return status::ok();
		}
		if (k || s)
			return {fail::denied, "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"};
	}
	std::string path = o.credentials_file;
	if (path.empty()) {
		if (const char *f = getenv_nonempty("AWS_SHARED_CREDENTIALS_FILE")) {
			path = f;
		} else if (const char *h = getenv_nonempty("HOME")) {
			path = std::string(h) + "/.aws/credentials";
			// Only the default path is tested for existence: when it is absent the message
			// explains how to supply credentials, while a missing file that was named explicitly
			// gives the error from opening it.
			if (access(path.c_str(), F_OK) != 0)
				path.clear();
		}
	}
	if (path.empty())
		return {fail::denied, "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
				      "write them to a credentials file of mode 0600 (AWS_SHARED_CREDENTIALS_FILE)"};
	return read_credentials_file(path, c);
}

// One answer, or what kept it from coming.
struct answer {
	CURLcode curl = CURLE_OK;
	std::string curl_error;
	// Stays 0 when curl got no complete answer, as once() reads it only after CURLE_OK.
	long code = 0;
	std::string body;
	std::map<std::string, std::string> headers;	// names in lower case
	std::string error_code() const { return xml_first(body, "Code"); }
};

struct request {
	const char *method = "GET";
	std::string key;	// full object key; empty: the bucket itself
	std::string query;	// already encoded and sorted
	// Borrowed, not copied: the caller's buffer must live until call() returns, through every
	// repeat.
	const char *body = nullptr;
	size_t body_len = 0;
	std::vector<std::string> headers;
};

struct upload_cursor {
	const char *p;
	size_t left;
};

// curl calls this until the body is gone; the 0 returned once left is 0 marks its end.
size_t on_read(char *buf, size_t size, size_t n, void *arg)
{
	auto *c = static_cast<upload_cursor *>(arg);
	size_t k = std::min(size * n, c->left);
	memcpy(buf, c->p, k);
	c->p += k;
	c->left -= k;
	return k;
}

size_t on_write(char *buf, size_t size, size_t n, void *arg)
{
	static_cast<answer *>(arg)->body.append(buf, size * n);
	// Any other number would make curl break off the transfer.
	return size * n;
}

size_t on_header(char *buf, size_t size, size_t n, void *arg)
{
	// buf is not terminated, hence the explicit length. The status line normally has no colon and
	// is passed over; trim() takes off the line end, and a repeated header keeps its last value.
	std::string line(buf, size * n);
	size_t colon = line.find(':');
	if (colon != std::string::npos) {
		std::string name = line.substr(0, colon);
		std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return tolower(c); });
		static_cast<answer *>(arg)->headers[name] = trim(line.substr(colon + 1).c_str());
	}
	return size * n;
}

// Decides whether call() tries again. Transport errors come first, because without an answer there
// is no code to look at; those not listed, such as a host name that does not resolve or a
// certificate that fails verification, are final. Of the HTTP answers, 429, everything from 500 up
// and two error codes under 400 count as temporary.
bool transient(const answer &a)
{
	switch (a.curl) {
	case CURLE_OK:
		break;
	case CURLE_COULDNT_CONNECT:
	case CURLE_OPERATION_TIMEDOUT:
	case CURLE_SEND_ERROR:
	case CURLE_RECV_ERROR:
	case CURLE_GOT_NOTHING:
	case CURLE_PARTIAL_FILE:
	case CURLE_SSL_CONNECT_ERROR:
		return true;
	default:
		return false;
	}
	if (a.code >= 500 || a.code == 429)
		return true;
	std::string ec = a.error_code();
	return a.code == 400 && (ec == "RequestTimeout" || ec == "SlowDown");
}

class s3_storage final : public storage {
public:
	s3_storage(target t, credentials c, s3_options o, std::string region)
		: t_(std::move(t)), cred_(std::move(c)), opt_(o), region_(std::move(region))
	{
		where_ = "s3:" + t_.scheme + "://" + t_.hostport + "/" + t_.bucket + (t_.prefix.empty() ? "" : "/" + t_.prefix);
		// curl's form is provider, provider, region and service, separated by colons; open_impl()
		// admits no colon in a region.
		sigv4_ = "aws:amz:" + region_ + ":s3";
		if (const char *ca = getenv_nonempty("AWS_CA_BUNDLE"))
			ca_ = ca;
	}

	~s3_storage() override
	{
		// Only handles that were given back are here, so no operation may still be running.
		for (CURL *h : pool_)
			curl_easy_cleanup(h);
	}

	std::string where() const override { return where_; }

	// The bucket has to exist already; s3_make_bucket() is the way to make one.
	status create() override { return check_bucket(); }

	status put(const std::string &name, const std::string &data) override
	{
		if (status st = check_name(name); !st)
			return st;
		if (data.size() > opt_.multipart_threshold)
			return put_multipart(name, data);
		// the kill points of a local store's write and sync: here nothing
		// is on the server before the one request that names it
		pack_points(name);
		request q;
		q.method = "PUT";
		q.key = key_of(name);
		q.body = data.data();
		q.body_len = data.size();
		answer a;
		status st = judge(call(q, a), a, "storing", name);
		if (st)
			crash_point("rename");
		return st;
	}

	status get(const std::string &name, std::string &out) override
	{
		if (status st = check_name(name); !st)
			return st;
		request q;
		q.key = key_of(name);
		answer a;
		status st = judge(call(q, a), a, "reading", name);
		if (st) {
			out = std::move(a.body);
			// Compared as text with the length the server announced. An answer without that header
			// is taken at its word.
			if (auto it = a.headers.find("content-length");
			    it != a.headers.end() && std::to_string(out.size()) != it->second)
				return {fail::io, "reading " + name + " from " + where_ + ": short answer"};
		}
		return st;
	}

	status get_range(const std::string &name, uint64_t off, uint64_t len, std::string &out) override
	{
		if (status st = check_name(name); !st)
			return st;
		out.clear();
		// HTTP has no way to ask for an empty range, so this only finds out whether the object
		// exists.
		if (len == 0) {
			object_info info;
			return stat(name, info);
		}
		// Range ends are inclusive: off 100 and len 50 ask for bytes 100-149. The other branch
		// keeps the sum from wrapping when the caller asks for more than 64 bits can address.
		uint64_t last = len > UINT64_MAX - off ? UINT64_MAX - 1 : off + len - 1;
		request q;
		q.key = key_of(name);
		q.headers.push_back("Range: bytes=" + std::to_string(off) + "-" + std::to_string(last));
		answer a;
		status st = call(q, a);
		// Looked at before judge(), which would report 416 as an unexpected answer.
		if (st && a.code == 416) {
			// past the end: nothing, if the object is there at all
			object_info info;
			return stat(name, info);
		}
		st = judge(st, a, "reading", name);
		if (!st)
			return st;
		if (a.code == 200) {
			// a server that ignored the range sent the whole object
			out = off < a.body.size() ? a.body.substr(off, len) : "";
			return st;
		}
		out = std::move(a.body);
		if (out.size() < len) {
			// fewer bytes only where the object ends
			auto it = a.headers.find("content-range");
			// The total after the slash tells a true end from a cut transfer. For 50 bytes at 80
			// of a 100-byte object, 20 arrive with "bytes 80-99/100", and 80 + 20 is 100; any
			// other total, or none, is an error.
			size_t slash = it == a.headers.end() ? std::string::npos : it->second.rfind('/');
			if (slash == std::string::npos ||
			    strtoull(it->second.c_str() + slash + 1, nullptr, 10) != off + out.size())
				return {fail::io, "reading " + name + " from " + where_ + ": short answer"};
		}
		return st;
	}

	status stat(const std::string &name, object_info &out) override
	{
		if (status st = check_name(name); !st)
			return st;
		request q;
		q.method = "HEAD";
		q.key = key_of(name);
		answer a;
		status st = judge(call(q, a), a, "looking up", name);
		if (st.what == fail::not_found) {
			// a HEAD has no body to tell a missing bucket from a missing object
			if (status b = check_bucket(); !b)
				return b;
		}
		if (!st)
			return st;
		out.name = name;
		auto it = a.headers.find("content-length");
		out.size = it == a.headers.end() ? 0 : strtoull(it->second.c_str(), nullptr, 10);
		return st;
	}

	status list(const std::string &prefix, std::vector<object_info> &out) override
	{
		if (!valid_name(prefix, true))
			return {fail::io, "bad object name prefix '" + prefix + "'"};
		out.clear();
		// Names are handed out without the address's prefix, so base is added to the query and
		// taken off each key, the reverse of key_of().
		std::string base = t_.prefix.empty() ? "" : t_.prefix + "/";
		std::string token;
		for (;;) {
			request q;
			// The parameters are in alphabetical order, as the request signature needs, so the
			// token goes in front.
			q.query = (token.empty() ? "" : "continuation-token=" + uri_encode(token, false) + "&") +
				  "list-type=2&max-keys=" + std::to_string(opt_.list_page) +
				  "&prefix=" + uri_encode(base + prefix, false);
			answer a;
			// out may hold the earlier pages when a later one fails; it is complete only with an
			// ok status.
			if (status st = judge(call(q, a), a, "listing", prefix.empty() ? "the repository" : prefix); !st)
				return st;
			size_t pos = 0;
			std::string item;
			while (xml_next(a.body, "Contents", pos, item)) {
				std::string key = xml_first(item, "Key");
				if (key.compare(0, base.size(), base) != 0)
					continue;
				out.push_back({key.substr(base.size()), strtoull(xml_first(item, "Size").c_str(), nullptr, 10)});
			}
			if (xml_first(a.body, "IsTruncated") != "true")
				return status::ok();
			std::string next = xml_first(a.body, "NextContinuationToken");
			// A token that is empty or the same as before would fetch the same page for ever.
			if (next.empty() || next == token)
				return {fail::io, "listing " + where_ + ": the server's continuation does not advance"};
			token = next;
		}
	}

	status remove(const std::string &name) override
	{
		if (status st = check_name(name); !st)
			return st;
		request q;
		q.method = "DELETE";
		q.key = key_of(name);
		answer a;
		status st = judge(call(q, a), a, "removing", name);
		// Removing what is already gone succeeds, which also covers a repeat whose first try
		// worked but lost its answer. A missing bucket is a different kind of failure and is still
		// reported.
		return st.what == fail::not_found ? status::ok() : st;
	}

	status make_bucket()
	{
		request q;
		q.method = "PUT";
		answer a;
		status st = call(q, a);
		// Lets the call be repeated for a bucket the account already has; any other conflict goes
		// to judge() and fails.
		if (st && a.code == 409 && a.error_code() == "BucketAlreadyOwnedByYou")
			return status::ok();
		return judge(st, a, "making the bucket", t_.bucket);
	}

private:
	status check_name(const std::string &name) const
	{
		if (!valid_name(name, false))
			return {fail::io, "bad object name '" + name + "'"};
		return status::ok();
	}

	static void pack_points(const std::string &name)
	{
		if (name.compare(0, 5, "data/") == 0) {
			crash_point("pack-data");
			crash_point("pack-sync");
		}
	}

	std::string key_of(const std::string &name) const { return t_.prefix.empty() ? name : t_.prefix + "/" + name; }

	status check_bucket()
	{
		request q;
		// A listing rather than a HEAD, because its error has a body in which judge() can find
		// NoSuchBucket. A prefix with no objects under it gives an empty list, not an error.
		q.query = "list-type=2&max-keys=1&prefix=" + uri_encode(t_.prefix.empty() ? "" : t_.prefix + "/", false);
		answer a;
		return judge(call(q, a), a, "opening", "the bucket");
	}

	// What an answer means for the caller; messages name the place and the
	// object, never a credential.
	status judge(status sent, const answer &a, const std::string &doing, const std::string &name) const
	{
		// No answer came, so a has no code to judge, and call() has already written the message.
		if (!sent)
			return sent;
		if (a.code >= 200 && a.code < 300)
			return status::ok();
		std::string ec = a.error_code();
		std::string what = doing + " " + name + " at " + where_ + ": ";
		std::string tag = " (HTTP " + std::to_string(a.code) + (ec.empty() ? "" : " " + ec) + ")";
		// Must come before the plain 404 below, or a missing bucket would pass for a missing
		// object, which remove() counts as success.
		if (a.code == 404 && ec == "NoSuchBucket")
			return {fail::unreachable, "no bucket " + t_.bucket + " at " + t_.scheme + "://" + t_.hostport};
		if (a.code == 404)
			return {fail::not_found, what + "no such object"};
		if (a.code == 401 || a.code == 403) {
			if (ec == "InvalidAccessKeyId" || ec == "SignatureDoesNotMatch")
				return {fail::denied, what + "the credentials were refused" + tag};
			return {fail::denied, what + "access denied" + tag};
		}
		if (transient(a))
			return {fail::io, what + "the server kept failing after " + std::to_string(tries()) + " tries" + tag};
		return {fail::io, what + "unexpected answer" + tag};
	}

	// The option wins over VLK_S3_RETRIES, which is capped at 100; zero, a negative number or text
	// that is no number falls through to 6. The count includes the first try.
	int tries() const
	{
		if (opt_.tries > 0)
			return opt_.tries;
		if (const char *r = getenv_nonempty("VLK_S3_RETRIES")) {
			int n = atoi(r);
			if (n > 0)
				return std::min(n, 100);
		}
		return 6;
	}

	// Sends q until it gets an answer that is not worth another try. A
	// status that is not ok means no answer came at all.
	status call(const request &q, answer &a)
	{
		int n = tries();
		for (int i = 1;; i++) {
			// A fresh answer for each try: on_write() appends, so part of a failed body would
			// otherwise stay in front of the next one.
			a = answer{};
			once(q, a);
			if (!transient(a) || i >= n)
				break;
			// The wait doubles with each try up to 5 seconds; limiting the shift to 10 keeps it
			// from overflowing first. A random half then spreads out threads that failed together:
			// with backoff_ms 200 the third failure gives 800, so the wait is 400 to 800 ms.
			long ms = std::min<long>(5000, long(opt_.backoff_ms) << std::min(i - 1, 10));
			thread_local std::minstd_rand jitter(std::random_device{}());
			ms = ms / 2 + long(jitter() % uint64_t(ms / 2 + 1));
			std::this_thread::sleep_for(std::chrono::milliseconds(ms));
		}
		if (a.curl == CURLE_OK)
			return status::ok();
		std::string why = a.curl_error.empty() ? curl_easy_strerror(a.curl) : a.curl_error;
		fail f = a.curl == CURLE_COULDNT_CONNECT || a.curl == CURLE_COULDNT_RESOLVE_HOST ||
				 a.curl == CURLE_OPERATION_TIMEDOUT || a.curl == CURLE_SSL_CONNECT_ERROR ||
				 a.curl == CURLE_PEER_FAILED_VERIFICATION || a.curl == CURLE_GOT_NOTHING
			 ? fail::unreachable
			 : fail::io;
		return {f, "cannot reach " + where_ + ": " + why + " (after " + std::to_string(n) + " tries)"};
	}

	void once(const request &q, answer &a)
	{
		CURL *h = take();
		// Clears every option of the handle's previous request but keeps its open connections,
		// which is the point of the pool.
		curl_easy_reset(h);
		std::string url = t_.scheme + "://" + t_.hostport + "/" + t_.bucket;
		if (!q.key.empty())
			url += "/" + uri_encode(q.key, true);
		if (!q.query.empty())
			url += "?" + q.query;
		char errbuf[CURL_ERROR_SIZE] = "";
		curl_easy_setopt(h, CURLOPT_URL, url.c_str());
		// Keeps curl from using signals for its timeouts, which would not do in a process with
		// several threads.
		curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
		// A signature covers the host it was made for, so a redirect is not followed and reaches
		// judge() as an ordinary answer.
		curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
		curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
		// a transfer that stalls for a minute is a timeout, however big
		curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
		curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
		curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
		curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
		curl_easy_setopt(h, CURLOPT_USERNAME, cred_.key.c_str());
		curl_easy_setopt(h, CURLOPT_PASSWORD, cred_.secret.c_str());
		if (!ca_.empty())
			curl_easy_setopt(h, CURLOPT_CAINFO, ca_.c_str());

		struct curl_slist *hdrs = nullptr;
		// S3 expects the hash of the body in a header, and the body goes through a callback, so it
		// is computed here before anything is sent.
		std::string sha = q.body_len ? hex_sha256(q.body, q.body_len) : empty_sha256;
		hdrs = curl_slist_append(hdrs, ("x-amz-content-sha256: " + sha).c_str());
		if (!cred_.token.empty())
			hdrs = curl_slist_append(hdrs, ("x-amz-security-token: " + cred_.token).c_str());
		for (const std::string &x : q.headers)
			hdrs = curl_slist_append(hdrs, x.c_str());

		// Made anew for each try, so a repeated PUT starts again at the first byte.
		upload_cursor cur{q.body, q.body_len};
		if (!strcmp(q.method, "HEAD")) {
			// Without this curl would wait for the body whose length a HEAD answer announces.
			curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
		} else if (!strcmp(q.method, "PUT")) {
			curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
			curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
			curl_easy_setopt(h, CURLOPT_READDATA, &cur);
			// With the size known, curl sends a Content-Length instead of chunked transfer
			// encoding.
			curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(q.body_len));
		} else if (!strcmp(q.method, "POST")) {
			curl_easy_setopt(h, CURLOPT_POST, 1L);
			// A null pointer would make curl ask a read callback for the body, so an empty POST
			// passes "".
			curl_easy_setopt(h, CURLOPT_POSTFIELDS, q.body ? q.body : "");
			curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(q.body_len));
			hdrs = curl_slist_append(hdrs, "Content-Type: application/xml");
		} else if (strcmp(q.method, "GET")) {
			curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, q.method);
		}
		curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
		curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
		curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
		curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
		curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);

		a.curl = curl_easy_perform(h);
		// Copied out now, since errbuf ends with this call.
		a.curl_error = errbuf;
		if (a.curl == CURLE_OK)
			curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.code);
		// the handle keeps pointers into this frame: drop them
		curl_easy_reset(h);
		// curl does not copy the header list, so it can be freed only after the transfer.
		curl_slist_free_all(hdrs);
		give(h);
	}

	// Three steps: start an upload to get its id, send the parts, then complete it with the list
	// of their ETags. The object appears under its name only with the completion, so readers never
	// see a part of it.
	status put_multipart(const std::string &name, const std::string &data)
	{
		std::string key = key_of(name);
		request q;
		q.method = "POST";
		q.key = key;
		q.query = "uploads=";
		answer a;
		if (status st = judge(call(q, a), a, "starting the upload of", name); !st)
			return st;
		std::string id = xml_first(a.body, "UploadId");
		if (id.empty())
			return {fail::io, "starting the upload of " + name + " at " + where_ + ": no upload id in the answer"};
		std::string up = "uploadId=" + uri_encode(id, false);
		// S3 refuses parts under 5 MiB except the last, so a smaller part_size is raised. With 5
		// MiB parts, 12 MiB of data goes as 5, 5 and 2.
		uint64_t part = std::max<uint64_t>(opt_.part_size, 5ull << 20);
		std::string done = "<CompleteMultipartUpload>";
		status st;
		int num = 1;
		for (uint64_t off = 0; off < data.size(); off += part, num++) {
			request p;
			p.method = "PUT";
			p.key = key;
			p.query = "partNumber=" + std::to_string(num) + "&" + up;
			p.body = data.data() + off;
			p.body_len = std::min<uint64_t>(part, data.size() - off);
			answer pa;
			st = judge(call(p, pa), pa, "storing part " + std::to_string(num) + " of", name);
			if (!st)
				break;
			// The completion must list the parts by rising number, each with the ETag of its own
			// answer, and this loop yields them in that order.
			done += "<Part><PartNumber>" + std::to_string(num) + "</PartNumber><ETag>" + pa.headers["etag"] +
				"</ETag></Part>";
		}
		if (st) {
			// the parts are on the server, named by nothing yet
			pack_points(name);
			done += "</CompleteMultipartUpload>";
			request c;
			c.method = "POST";
			c.key = key;
			c.query = up;
			c.body = done.data();
			c.body_len = done.size();
			answer ca;
			st = call(c, ca);
			if (st && ca.code == 404 && ca.error_code() == "NoSuchUpload") {
				// an earlier try completed it and its answer was lost
				object_info info;
				if (stat(name, info) && info.size == data.size())
					return status::ok();
			}
			st = judge(st, ca, "completing the upload of", name);
			// a completion can fail inside a 200 answer
			if (st && ca.body.find("<CompleteMultipartUploadResult") == std::string::npos)
				st = {fail::io, "completing the upload of " + name + " at " + where_ + ": " +
							(ca.error_code().empty() ? "no result" : ca.error_code())};
			if (st) {
				crash_point("rename");
				return st;
			}
		}
		// nothing was named: let the server drop the parts
		request ab;
		ab.method = "DELETE";
		ab.key = key;
		ab.query = up;
		answer aa;
		// The result is dropped on purpose: the caller should see the failure already in st, not
		// how the tidying went.
		call(ab, aa);
		return st;
	}

	CURL *take()
	{
		{
			std::lock_guard<std::mutex> g(pool_mu_);
			// The handle given back last goes out first, as its connection is the most likely to
			// be still open. A new one is made outside the lock, so the pool grows to the largest
			// number of requests that ran at once.
			if (!pool_.empty()) {
				CURL *h = pool_.back();
				pool_.pop_back();
				return h;
			}
		}
		return curl_easy_init();
	}

	void give(CURL *h)
	{
		std::lock_guard<std::mutex> g(pool_mu_);
		pool_.push_back(h);
	}

	target t_;
	credentials cred_;
	s3_options opt_;
	std::string region_, where_, sigv4_, ca_;
	std::mutex pool_mu_;
	std::vector<CURL *> pool_;	// idle handles, each keeping its connections
};

std::unique_ptr<s3_storage> open_impl(const std::string &spec, const s3_options &opt, status &st)
{
	static std::once_flag once;
	// curl's global setup must run before any handle is made and is not safe from several threads
	// in every build, hence once per process.
	std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
	target t;
	if (st = parse_spec(spec, t); !st)
		return nullptr;
	std::string region = opt.region;
	if (region.empty()) {
		const char *r = getenv_nonempty("AWS_REGION");
		if (!r)
			r = getenv_nonempty("AWS_DEFAULT_REGION");
		region = r ? r : "us-east-1";
	}
	// The region becomes part of the colon-separated signing string, so only characters that
	// cannot alter its form are let through.
	if (region.size() > 64 || !std::all_of(region.begin(), region.end(), [](char c) {
		    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
	    })) {
		st = {fail::io, "bad S3 region name (a-z, 0-9, '-')"};
		return nullptr;
	}
	credentials c;
	// Read last, so a bad address or region is reported without touching the credentials. No
	// request is made here; a wrong key shows up only with the first operation.
	if (st = load_credentials(opt, c); !st)
		return nullptr;
	st = status::ok();
	return std::make_unique<s3_storage>(std::move(t), std::move(c), opt, std::move(region));
}

} // namespace

std::unique_ptr<storage> open_s3(const std::string &spec, const s3_options &opt, status &st)
{
	return open_impl(spec, opt, st);
}

std::unique_ptr<storage> open_s3(const std::string &spec, status &st)
{
	return open_impl(spec, s3_options{}, st);
}

status s3_make_bucket(const std::string &spec, const s3_options &opt)
{
	status st;
	// Uses the concrete type, since make_bucket() is not part of the storage interface.
	auto s = open_impl(spec, opt, st);
	if (!s)
		return st;
	return s->make_bucket();
}

} // namespace vlkbackup::repo
