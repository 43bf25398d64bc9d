// A temporary host file, removed at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace fstest {

struct temp_file {
	std::string path;
	int fd = -1;
	temp_file()
	{
		char tmpl[] = "/tmp/vlk_fs_XXXXXX";
		fd = mkstemp(tmpl);
		path = tmpl;
	}
	~temp_file()
	{
		if (fd >= 0)
			close(fd);
		unlink(path.c_str());
	}
	temp_file(const temp_file &) = delete;
	temp_file &operator=(const temp_file &) = delete;
};

} // namespace fstest
