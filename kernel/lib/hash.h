// Multiplicative hashing of integers into a power-of-two table.
#pragma once

#include "kernel/types.h"

// Hashes integers and pointers by multiplying and keeping the top bits, which gives an index below
// 2^bits.
#define GOLDEN_RATIO_PRIME 0x9e37fffffffc0001UL

static inline unsigned long hash_long(unsigned long val, unsigned int bits)
{
	u64 hash = (u64)val * GOLDEN_RATIO_PRIME;

	// Shifting by 64 would be undefined.
	if (bits == 0)
		return 0;
	return (unsigned long)(hash >> (64 - bits));
}

static inline unsigned long hash_ptr(const void *ptr, unsigned int bits)
{
	return hash_long((unsigned long)ptr, bits);
}
