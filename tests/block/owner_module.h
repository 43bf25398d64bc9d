// The test module of owner_module.cpp.
#pragma once

#define OWNER_MAJOR 121
#define OWNER_IOCTL_ECHO 0x1234

extern int owner_opens, owner_releases;
