// The fixture of the snapshot device tests: the default world on a disk
// that completes from its own thread (so reads can be held in its queue),
// sda1 filled with the pattern, a snapshot of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/virt_fixture.h"

namespace dvirt {

constexpr u64 FILLED_CHUNKS = 32;

inline vlktest::world_options threaded_world()
{
	vlktest::world_options o;
	o.disk.threaded = true;
	return o;
}

class Virt : public ::testing::Test {
protected:
	void SetUp() override
	{
		fill_pattern(w, FILLED_CHUNKS);
		snap = std::make_unique<snapshot>(w);
		ASSERT_GT(snap->id, 0);
	}
	void TearDown() override
	{
		wk.reset();
		snap.reset();
	}
	void start_worker() { wk = std::make_unique<worker>(w, snap->cs); }
	long user_read(void *buf, size_t len, u64 pos) { return node_io(w.user, snap->node(), buf, len, pos, false); }
	long user_write(const void *buf, size_t len, u64 pos)
	{
		return node_io(w.user, snap->node(), (void *)buf, len, pos, true);
	}
	long agent_read(void *buf, size_t len, u64 pos) { return node_io(w.agent, snap->node(), buf, len, pos, false); }
	long agent_write(const void *buf, size_t len, u64 pos)
	{
		return node_io(w.agent, snap->node(), (void *)buf, len, pos, true);
	}
	// What sda1 holds now at pos, read below every queue.
	std::vector<unsigned char> origin(u64 pos, size_t len)
	{
		std::vector<unsigned char> v(len);
		w.disk->read(PART_START * 512 + pos, v.data(), len);
		return v;
	}

	vlktest::world w{threaded_world()};
	std::unique_ptr<snapshot> snap;
	std::unique_ptr<worker> wk;
};

} // namespace dvirt
