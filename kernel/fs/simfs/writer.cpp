// Pattern blocks and the background writer used by consistency checks.

#include <atomic>
#include <memory>

#include "kernel/fs/simfs/simfs.h"
#include "kernel/host/sync.h"
#include "kernel/lib/string.h"
#include "kernel/sched/sched.h"

namespace ksim {

namespace {

// Produces block contents that can be verified later and keeps a record to verify them against.
// Worker threads stamp blocks with a pattern naming its own block and generation, and a per-block
// table follows the newest generation in the cache. The table changes only in the commit callback
// of a write, which a freeze cannot overtake, so the copy made by the freeze observer matches what
// was frozen. Threads live between start and stop, the observer from constructor to destructor.
constexpr u64 PATTERN_MAGIC = 0x73696d66732d6762ULL;

struct pattern_head {
	u64 magic;
	u64 block;
	u64 gen;
	u64 check; /* mixes the three above */
};

u64 mix(u64 x)
{
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53ULL;
	x ^= x >> 33;
	return x;
}

// Block, generation and word index all enter the value, so words shifted within a block or left
// over from an older generation show up as mismatches.
u64 filler(u64 block, u64 gen, u64 word)
{
	return mix(block * 0x9e3779b97f4a7c15ULL ^ mix(gen) ^ word);
}

} // namespace

void simfs_pattern_fill(void *buf, u64 block, u64 gen)
{
	u64 *w = static_cast<u64 *>(buf);
	auto *h = static_cast<pattern_head *>(buf);
	constexpr unsigned words = SIMFS_BLOCK_SIZE / sizeof(u64);

	h->magic = PATTERN_MAGIC;
	h->block = block;
	h->gen = gen;
	h->check = mix(PATTERN_MAGIC ^ mix(block) ^ gen);
	// The head fills 32 bytes, words 0 to 3, so filler covers words 4 to 511 of the 4096-byte
	// block.
	for (unsigned i = sizeof(pattern_head) / sizeof(u64); i < words; i++)
		w[i] = filler(block, gen, i);
}

bool simfs_pattern_check(const void *buf, u64 block, u64 *gen)
{
	const u64 *w = static_cast<const u64 *>(buf);
	const auto *h = static_cast<const pattern_head *>(buf);
	constexpr unsigned words = SIMFS_BLOCK_SIZE / sizeof(u64);
	bool zero = true;

	for (unsigned i = 0; i < words && zero; i++)
		zero = w[i] == 0;
	if (zero) {
		*gen = 0;
		return true;
	}
	// Generation 0 is refused because it is reserved for all-zero blocks; comparing block catches
	// a valid pattern that landed in the wrong place. *gen stays untouched when the result is
	// false.
	if (h->magic != PATTERN_MAGIC || h->block != block || h->gen == 0 ||
	    h->check != mix(PATTERN_MAGIC ^ mix(block) ^ h->gen))
		return false;
	for (unsigned i = sizeof(pattern_head) / sizeof(u64); i < words; i++)
		if (w[i] != filler(block, h->gen, i))
			return false;
	*gen = h->gen;
	return true;
}

struct simfs_writer::impl {
	simfs *fs;
	u64 first, count;
	unsigned nthreads;
	unsigned flush_every;
	std::unique_ptr<std::atomic<u64>[]> gens; /* generation in the cache, per block */
	process *proc = nullptr;
	std::vector<thread> threads;
	std::atomic<bool> stopping{false};
	std::atomic<u64> writes{0};
	std::atomic<long> error{0};
	int observer = 0;

	host::mutex frozen_lock;
	std::vector<u64> frozen;
	u64 freezes = 0;

	void fail(long err)
	{
		// The exchange succeeds only while error is still 0, so later failures of other threads do
		// not replace the first.
		long none = 0;
		error.compare_exchange_strong(none, err);
	}

	void run(unsigned t)
	{
		std::vector<u8> buf(SIMFS_BLOCK_SIZE);
		unsigned since_flush = 0;
		/* thread t writes blocks t, t + n, ...: together they dirty runs */
		for (u64 i = t; !stopping.load(); i += nthreads) {
			// With count 10 and 4 threads, thread 1 writes 1, 5, 9, then 13 wraps back to 1. A
			// thread whose own t is past count has no block and ends at the second test.
			if (i >= count)
				i = t;
			if (i >= count)
				return;
			// Block i belongs to this thread alone, so a plain load and a later store lose no
			// generation.
			u64 gen = gens[i].load() + 1;
			simfs_pattern_fill(buf.data(), first + i, gen);
			long r = fs->write((first + i) * SIMFS_BLOCK_SIZE, buf.data(), SIMFS_BLOCK_SIZE,
					   [&] { gens[i].store(gen); });
			if (r < 0) {
				fail(r);
				return;
			}
			writes++;
			if (flush_every && ++since_flush == flush_every) {
				since_flush = 0;
				int err = fs->flush();
				if (err) {
					fail(err);
					return;
				}
			}
		}
	}
};

simfs_writer::simfs_writer(simfs *fs, u64 first, u64 count, unsigned threads, unsigned flush_every)
	: p(new impl)
{
	p->flush_every = flush_every;
	p->fs = fs;
	p->first = first;
	p->count = count;
	p->nthreads = threads ? threads : 1;
	p->gens.reset(new std::atomic<u64>[count]);
	for (u64 i = 0; i < count; i++)
		p->gens[i].store(0);
	p->frozen.assign(count, 0);
	/* writers are waited out before this runs: the table matches the cache */
	p->observer = fs->on_freeze([this] {
		// The lock keeps frozen_generations from returning a half-copied table.
		host::lock_guard<host::mutex> g(p->frozen_lock);
		for (u64 i = 0; i < p->count; i++)
			p->frozen[i] = p->gens[i].load();
		p->freezes++;
	});
}

simfs_writer::~simfs_writer()
{
	// Threads must be joined before p goes, and the observer removed too, since its lambda reaches
	// p through this.
	stop();
	p->fs->off_freeze(p->observer);
	delete p;
}

void simfs_writer::start()
{
	// Threads that ended on an error still count as started until stop clears the list.
	if (!p->threads.empty())
		return;
	p->stopping = false;
	if (!p->proc)
		p->proc = process_create("simfs-writer");
	for (unsigned t = 0; t < p->nthreads; t++)
		p->threads.push_back(thread_start(p->proc, [this, t] { p->run(t); }));
}

void simfs_writer::stop()
{
	p->stopping = true;
	for (auto &t : p->threads)
		t.join();
	p->threads.clear();
}

u64 simfs_writer::writes() const { return p->writes.load(); }
u64 simfs_writer::generation(u64 i) const { return p->gens[i].load(); }
long simfs_writer::error() const { return p->error.load(); }

std::vector<u64> simfs_writer::frozen_generations() const
{
	host::lock_guard<host::mutex> g(p->frozen_lock);
	return p->frozen;
}

u64 simfs_writer::freezes() const
{
	host::lock_guard<host::mutex> g(p->frozen_lock);
	return p->freezes;
}

} // namespace ksim
