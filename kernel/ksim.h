// Booting and shutting down the kernel model.
#pragma once

#include <functional>

#include "kernel/time/time.h"

namespace ksim {

// Gives a fresh model: clears the log, reports, lock classes, tasks, time
// scale (1), then runs the boot hooks in registration order.
void boot();
// Runs the shutdown hooks (last registered first), then stops what is left:
// kernel threads and threads still running are reported and ended.
void shutdown();
bool booted();

// Hooks of other areas, registered from static registrars.
void on_boot(std::function<void()> fn);
void on_shutdown(std::function<void()> fn);

} // namespace ksim
