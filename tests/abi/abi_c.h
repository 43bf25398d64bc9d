#ifndef TESTS_ABI_C_H
#define TESTS_ABI_C_H

/* one record size (offset 0) or one field, as the C compiler sees it */
struct abi_c_row {
	const char *name;
	unsigned long offset;
	unsigned long size;
};

#ifdef __cplusplus
extern "C" {
#endif
const struct abi_c_row *abi_c_rows(unsigned long *n);
const unsigned int *abi_c_commands(unsigned long *n);
#ifdef __cplusplus
}
#endif

#endif
