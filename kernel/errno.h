// Kernel error numbers (the values of x86-64 Linux).
#pragma once

#include <cerrno>

#undef EPERM
// Gives the error names fixed numbers in place of the host's. Each name is undefined before it is
// defined again, because redefining a macro with a different value is an error. The host's header
// is included first, so its definitions are already there to be replaced.
#define EPERM 1
#undef ENOENT
#define ENOENT 2
#undef ESRCH
#define ESRCH 3
#undef EINTR
#define EINTR 4
#undef EIO
#define EIO 5
#undef ENXIO
#define ENXIO 6
#undef E2BIG
#define E2BIG 7
#undef ENOEXEC
#define ENOEXEC 8
#undef EBADF
#define EBADF 9
#undef ECHILD
#define ECHILD 10
#undef EAGAIN
#define EAGAIN 11
#undef ENOMEM
#define ENOMEM 12
#undef EACCES
#define EACCES 13
#undef EFAULT
#define EFAULT 14
#undef ENOTBLK
#define ENOTBLK 15
#undef EBUSY
#define EBUSY 16
#undef EEXIST
#define EEXIST 17
#undef EXDEV
#define EXDEV 18
#undef ENODEV
#define ENODEV 19
#undef ENOTDIR
#define ENOTDIR 20
#undef EISDIR
#define EISDIR 21
#undef EINVAL
#define EINVAL 22
#undef ENFILE
#define ENFILE 23
#undef EMFILE
#define EMFILE 24
#undef ENOTTY
#define ENOTTY 25
#undef ETXTBSY
#define ETXTBSY 26
#undef EFBIG
#define EFBIG 27
#undef ENOSPC
#define ENOSPC 28
#undef ESPIPE
#define ESPIPE 29
#undef EROFS
#define EROFS 30
#undef EMLINK
#define EMLINK 31
#undef EPIPE
#define EPIPE 32
#undef EDOM
#define EDOM 33
#undef ERANGE
#define ERANGE 34
#undef EDEADLK
#define EDEADLK 35
#undef ENAMETOOLONG
#define ENAMETOOLONG 36
#undef ENOSYS
// The numbers have gaps from here on: a name without an entry keeps the value the host's header
// gave it.
#define ENOSYS 38
#undef ENOTEMPTY
#define ENOTEMPTY 39
#undef ENODATA
#define ENODATA 61
#undef EOVERFLOW
#define EOVERFLOW 75
#undef EOPNOTSUPP
#define EOPNOTSUPP 95
#undef ETIMEDOUT
#define ETIMEDOUT 110
#undef EDQUOT
#define EDQUOT 122

// Kernel-internal: a system call interrupted by a signal, to be restarted.
#define ERESTARTSYS 512
// The codes from 512 to 515 lie above the highest number in the list before them, 122, so they
// cannot be mistaken for one of those errors.
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
