// User copies: byte counts on faults, both host routes.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <functional>
#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/mm/kmem.h"
#include "kernel/mm/page.h"
#include "kernel/mm/slab.h"
#include "kernel/mm/vmalloc.h"
#include "kernel/sync/spinlock.h"
#include "kernel/uaccess/uaccess.h"
#include "kernel/uaccess/uaccess_internal.h"

namespace {

// Runs every case on each host route: the copy that recovers from faults,
// process_vm on our own pid, and the pipe.
struct UserCopy : testing::TestWithParam<ksim::copy_route> {
	// A skip here keeps the test body from running, but gtest still calls TearDown, so the route
	// is reset on that path too.
	void SetUp() override
	{
		if (!ksim::uaccess_use_route(GetParam()))
			GTEST_SKIP() << "the host has no such route in this build";
	}
	// The chosen route outlives the fixture object, so it goes back to pick; otherwise later tests
	// would run on the last parameter's route.
	void TearDown() override { ksim::uaccess_use_route(ksim::copy_route::pick); }
};

TEST_P(UserCopy, GoodAddressesCopyEverything)
{
	// The size ends in the middle of a page, and the user side starts at offset 1, so the two
	// buffers are misaligned against each other. The length is one byte short of the buffers to
	// make room for that offset.
	std::vector<char> user(3 * PAGE_SIZE + 123), kern(user.size());
	for (size_t i = 0; i < kern.size(); i++)
		kern[i] = (char)(i * 7);
	EXPECT_EQ(copy_to_user(user.data() + 1, kern.data(), kern.size() - 1), 0u);
	EXPECT_EQ(memcmp(user.data() + 1, kern.data(), kern.size() - 1), 0);
	std::vector<char> back(kern.size());
	EXPECT_EQ(copy_from_user(back.data(), user.data() + 1, kern.size() - 1), 0u);
	EXPECT_EQ(memcmp(back.data(), kern.data(), kern.size() - 1), 0);
	// A zero length is a success with nothing left over.
	EXPECT_EQ(copy_to_user(user.data(), kern.data(), 0), 0u);
	// The copies must have stayed on the route under test; a silent change to another one would
	// make the parameter meaningless.
	EXPECT_EQ(ksim::uaccess_route(), GetParam());
}

TEST_P(UserCopy, LargeCopyCrossesManyPages)
{
	// 1 << 20 bytes are 256 pages of 4096 bytes. The user vector starts out as zeros, so 0x3c in
	// its first and last byte can only have come from the copy.
	size_t n = 1 << 20;
	std::vector<unsigned char> user(n), kern(n, 0x3c);
	EXPECT_EQ(copy_to_user(user.data(), kern.data(), n), 0u);
	EXPECT_EQ(user[n - 1], 0x3c);
	EXPECT_EQ(user[0], 0x3c);
}

TEST_P(UserCopy, BadAddressesFailWithTheBytesNotCopied)
{
	// n is the length asked for and left the expected return value, which counts the bytes not
	// copied, so 0 means success.
	struct row {
		const char *what;
		void *addr;
		bool to_user;
		unsigned long n;
		unsigned long left;
	};
	void *none = ksim::user_fault_page();
	void *ro = ksim::user_readonly_page();
	// An edge address has the given number of usable bytes before the bad page: 300 asked at
	// user_edge(100) leaves 200, and 4096 at user_edge(4000, true) leaves 96. Of 80 pages, 70
	// pages and 5 bytes arrive, so 10 pages less 5 bytes are left. At TASK_SIZE - 4 the first 4
	// bytes are below the limit, yet the range is refused whole and all 8 are left.
	const row rows[] = {
		{"to a PROT_NONE page", none, true, 100, 100},
		{"from a PROT_NONE page", none, false, 100, 100},
		{"to a read-only page", ro, true, 32, 32},
		{"from a read-only page", ro, false, 32, 0},
		{"to a null address", nullptr, true, 8, 8},
		{"from a null address", nullptr, false, 8, 8},
		{"to beyond the user range", (void *)(TASK_SIZE - 4), true, 8, 8},
		{"to 100 writable then PROT_NONE", ksim::user_edge(100), true, 300, 200},
		{"from 100 readable then PROT_NONE", ksim::user_edge(100), false, 300, 200},
		{"to 4000 writable then read-only", ksim::user_edge(4000, true), true, 4096, 96},
		{"from 4000 then read-only (readable)", ksim::user_edge(4000, true), false, 4096, 0},
		{"to 70 pages and 5 bytes, then PROT_NONE", ksim::user_edge(70 * PAGE_SIZE + 5), true,
		 80 * PAGE_SIZE, 10 * PAGE_SIZE - 5},
		{"from 70 pages and 5 bytes, then PROT_NONE", ksim::user_edge(70 * PAGE_SIZE + 5), false,
		 80 * PAGE_SIZE, 10 * PAGE_SIZE - 5},
	};
	// Sized for the longest rows, since one buffer serves them all.
	std::vector<unsigned char> kern(80 * PAGE_SIZE);
	for (const row &r : rows) {
		// The nonzero fill makes the zeroing check below meaningful: a tail that copy_from_user
		// left alone would still read 0xee.
		memset(kern.data(), 0xee, kern.size());
		unsigned long left = r.to_user ? copy_to_user(r.addr, kern.data(), r.n)
					       : copy_from_user(kern.data(), r.addr, r.n);
		EXPECT_EQ(left, r.left) << r.what;
		// The unread tail starts at n - left; for 300 asked and 200 left that is bytes 100 to 299.
		if (!r.to_user) {
			// What could not be read comes back zeroed.
			for (unsigned long i = r.n - r.left; i < r.n; i++)
				ASSERT_EQ(kern[i], 0) << r.what << " at " << i;
		}
	}
	// The part before the fault did arrive.
	unsigned char *edge = (unsigned char *)ksim::user_edge(10);
	// 20 bytes are sent to where 10 fit, so 10 are reported left and the first 10 must hold the
	// new value.
	memset(kern.data(), 0x42, 20);
	EXPECT_EQ(copy_to_user(edge, kern.data(), 20), 10u);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(edge[i], 0x42);
}

TEST_P(UserCopy, GetPutAndClearUser)
{
	int v = 0;
	int src = 1234;
	EXPECT_EQ(get_user(v, &src), 0);
	EXPECT_EQ(v, 1234);
	EXPECT_EQ(put_user(99, &src), 0);
	EXPECT_EQ(src, 99);
	// v is made nonzero first, so the 0 below shows that a failed get_user overwrites its target
	// instead of keeping the old value.
	v = 5;
	EXPECT_EQ(get_user(v, (int *)ksim::user_fault_page()), -EFAULT);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(put_user(1, (int *)ksim::user_readonly_page()), -EFAULT);

	std::vector<char> buf(100, 'x');
	EXPECT_EQ(clear_user(buf.data(), buf.size()), 0u);
	EXPECT_EQ(buf[99], 0);
	// 50 bytes can be cleared before the fault, which leaves 80 - 50 = 30.
	EXPECT_EQ(clear_user(ksim::user_edge(50), 80), 30u);

	const char str[] = "mox-agent";
	// The count includes the terminating NUL: 9 characters give 10. With a limit of 4 no NUL is
	// found and the result is limit + 1, so 5 means too long. A fault gives 0, which no readable
	// string can return.
	EXPECT_EQ(strnlen_user(str, 100), 10);
	EXPECT_EQ(strnlen_user(str, 4), 5);
	EXPECT_EQ(strnlen_user((const char *)ksim::user_fault_page(), 10), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, UserCopy,
			 testing::Values(ksim::copy_route::fault_fixup, ksim::copy_route::process_vm,
					 ksim::copy_route::pipe),
			 [](const testing::TestParamInfo<ksim::copy_route> &i) {
				 // These strings become part of the test names, which gtest wants unique. A route
				 // added to the values above needs its own case here, or it would be named pipe as
				 // well.
				 switch (i.param) {
				 case ksim::copy_route::fault_fixup:
					 return "fault_fixup";
				 case ksim::copy_route::process_vm:
					 return "process_vm";
				 default:
					 return "pipe";
				 }
			 });

// Memory of the model's allocators is the kernel's: as a user address every
// user access refuses it whole, as the kernel refuses an address above the
// user range; after set_fs(KERNEL_DS) it is taken as it is.
struct kernel_buffer {
	const char *kind;
	// What get returns must be released by the put of the same entry.
	std::function<void *()> get;
	std::function<void(void *)> put;
};

// The cache entry's lambdas keep the bare cache pointer, so the cache has to outlive the use of
// the list. Each buffer holds at least 256 bytes, which the test fills.
std::vector<kernel_buffer> kernel_buffers(kmem_cache_t *cache)
{
	return {
		{ "kmalloc", [] { return kmalloc(256, GFP_KERNEL); }, [](void *p) { kfree(p); } },
		{ "cache object", [cache] { return kmem_cache_alloc(cache, GFP_KERNEL); },
		  [cache](void *p) { kmem_cache_free(cache, p); } },
		{ "page", [] { return (void *)__get_free_pages(GFP_KERNEL, 0); },
		  [](void *p) { free_pages((unsigned long)p, 0); } },
		{ "vmalloc", [] { return vmalloc(3 * PAGE_SIZE); }, [](void *p) { vfree(p); } },
	};
}

TEST_P(UserCopy, KernelMemoryIsNoUserAddressUnlessKernelDs)
{
	kmem_cache_t *cache = kmem_cache_create("user_copy_probe", 256, 0, 0, nullptr, nullptr);
	ASSERT_NE(cache, nullptr);
	for (const kernel_buffer &b : kernel_buffers(cache)) {
		SCOPED_TRACE(b.kind);
		char *k = (char *)b.get();
		ASSERT_NE(k, nullptr);
		// Kernel buffer and local buffer get different patterns, so each later check can tell
		// whose bytes it sees.
		memset(k, 0x11, 256);
		char mine[64];
		memset(mine, 0x22, sizeof(mine));
		int v = 7;

		// An address inside the allocation must be recognised, not just its start.
		EXPECT_TRUE(ksim::kernel_memory(k + 100, 8));
		EXPECT_FALSE(access_ok(VERIFY_WRITE, k + 100, 8));
		EXPECT_EQ(copy_to_user(k + 8, mine, sizeof(mine)), sizeof(mine)) << "nothing copied";
		EXPECT_EQ((unsigned char)k[8], 0x11);
		EXPECT_EQ(copy_from_user(mine, k, sizeof(mine)), sizeof(mine));
		EXPECT_EQ(mine[0], 0) << "what could not be read is zeroed";
		EXPECT_EQ(get_user(v, (int *)k), -EFAULT);
		EXPECT_EQ(put_user(v, (int *)k), -EFAULT);
		EXPECT_EQ(clear_user(k, 16), 16u);

		// The limit stays in force until it is set again. It must be restored before the next
		// buffer, whose first checks expect refusals.
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		EXPECT_TRUE(access_ok(VERIFY_WRITE, k, 8));
		memset(mine, 0x33, sizeof(mine));
		EXPECT_EQ(copy_to_user(k + 8, mine, sizeof(mine)), 0u);
		EXPECT_EQ((unsigned char)k[8], 0x33);
		// This reads k[0], which the copy to k + 8 did not touch. Finding 0x11 there also proves
		// that the refused put_user and clear_user wrote nothing.
		EXPECT_EQ(copy_from_user(mine, k, 4), 0u);
		EXPECT_EQ((unsigned char)mine[0], 0x11);
		set_fs(old);
		EXPECT_TRUE(segment_eq(get_fs(), USER_DS));
		b.put(k);
	}
	// Every object went back through put in the loop, so the cache is empty by now.
	kmem_cache_destroy(cache);
	// the task's own buffers stay user memory
	std::vector<char> user(64);
	EXPECT_FALSE(ksim::kernel_memory(user.data(), user.size()));
	EXPECT_EQ(copy_to_user(user.data(), "abc", 4), 0u);
}

TEST(UserCopySleep, CopyUnderSpinlockIsReported)
{
	DEFINE_SPINLOCK(lock);
	char user[16], kern[16] = {};
	// A user copy may sleep, which is forbidden under a spinlock. The copy is still carried out in
	// full, and the mistake shows up as one debug report.
	spin_lock(&lock);
	unsigned long left = copy_to_user(user, kern, sizeof(user));
	spin_unlock(&lock);
	EXPECT_EQ(left, 0u);
	EXPECT_EQ(ksim::take_debug_reports(), 1);
}

} // namespace

// Only the copies recover from a fault: any other bad access still ends
// the program with the signal, as it would without the copies' handler.
TEST(UserCopyFaults, OtherFaultsStillKill)
{
	// This test has no fixture, so it picks the route and puts it back itself.
	if (!ksim::uaccess_use_route(ksim::copy_route::fault_fixup))
		GTEST_SKIP() << "the host has no such route in this build";
	EXPECT_EQ(copy_to_user(ksim::user_fault_page(), "x", 1), 1u);
	ksim::uaccess_use_route(ksim::copy_route::pick);
	// In this style the child starts the program anew and runs this test from its beginning up to
	// the death statement, so it goes through the route calls above as well.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The copy's fault is survived first; the plain store to the same page then has to end the
	// child with SIGSEGV.
	EXPECT_EXIT(
		{
			copy_to_user(ksim::user_fault_page(), "x", 1);
			*(volatile char *)ksim::user_fault_page() = 1;
		},
		testing::KilledBySignal(SIGSEGV), "");
}
