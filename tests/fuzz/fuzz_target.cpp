// libFuzzer target: command sequences against the loaded driver on a model
// booted once (tools/fuzz). A sequence that leaves a report, a caller that
// does not come back or a module that will not go is a crash.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static storm::engine *e = new storm::engine();
	std::string problem = e->play(data, size);
	if (!problem.empty()) {
		fprintf(stderr, "=== the sequence broke the driver ===\n%s", problem.c_str());
		fflush(stderr);
		abort();
	}
	return 0;
}
