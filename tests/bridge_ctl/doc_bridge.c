/*
 * Put after the prelude of docs/control-interface.md when its fragments
 * run as a host program on vlkd's bridge directory: the directory named by
 * VLK_BRIDGE stands for /dev, so "/dev/vlkdriver" and "/dev/vlk<N>" open
 * its files. Every other call of the fragments is the host's own.
 */
#include <stdarg.h>

static int vlk_bridge_open(const char *path, int flags, ...)
{
	char moved[4096];
	const char *dir = getenv("VLK_BRIDGE");
	unsigned int mode = 0;

	if (flags & O_CREAT) {
		va_list ap;

		va_start(ap, flags);
		mode = va_arg(ap, unsigned int);
		va_end(ap);
	}
	if (dir && !strncmp(path, "/dev/", 5)) {
		snprintf(moved, sizeof(moved), "%s/%s", dir, path + 5);
		path = moved;
	}
	return open(path, flags, mode);
}
#define open vlk_bridge_open
