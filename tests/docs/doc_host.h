/*
 * Put in front of the document's fragments when they run against the
 * driver in this process: the calls an agent makes to its host go to the
 * kernel model's system calls instead (docs_run_test.cpp). Only macros, so
 * that the fragments' own includes still come first; the host headers then
 * declare these names.
 */
#define open vlk_doc_open
#define close vlk_doc_close
#define ioctl vlk_doc_ioctl
#define pread vlk_doc_pread
#define prctl vlk_doc_prctl
#define pthread_create vlk_doc_pthread_create
#define pthread_join vlk_doc_pthread_join
