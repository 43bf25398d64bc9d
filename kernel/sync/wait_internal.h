// Wake-ups with the queue's lock already held. Private to the model.
#pragma once

#include "kernel/sync/wait.h"

namespace ksim {
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);
} // namespace ksim
