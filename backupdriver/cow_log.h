/*
 * cow_log.h - how the module speaks: its log line format and its version.
 */
#ifndef VLK_COW_LOG_H
#define VLK_COW_LOG_H

#include "kernel/printk/printk.h"

/*
 * Log lines: one printk each, level, tag, "ERROR: " or "INFO: ", message.
 *	printk(VLK_ERR "ioctl command not found.\n", VLK_TAG);
 * Warnings keep "INFO: " in their text.
 */
#define VLK_TAG		"vlk"
#define VLK_ERR		KERN_ERR "%s: ERROR: "
#define VLK_INFO	KERN_INFO "%s: INFO: "
#define VLK_WARN	KERN_WARNING "%s: INFO: "

/* version reported by GetVersion and logged at load */
#define VLK_VERSION_MAJOR	4
#define VLK_VERSION_MINOR	6
#define VLK_VERSION_MAINT	0
#define VLK_VERSION_BUILD	27
#define VLK_VERSION_STRING	"4.6.0 build 27"
#define VLK_DESCRIPTION		"Linux Velk Driver"

#endif /* VLK_COW_LOG_H */
