// Completions: a count of done events that waiters consume one at a time.
#pragma once

#include "kernel/sync/wait.h"

struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

void init_completion(struct completion *x);
// Re-arms a completion nobody waits on.
#define INIT_COMPLETION(x) __atomic_store_n(&(x).done, 0u, __ATOMIC_SEQ_CST)

void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
// Ticks left (at least 1) when completed, 0 on time-out.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
// 0 when completed, -ERESTARTSYS on a pending signal.
int wait_for_completion_interruptible(struct completion *x);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
// Consumes a done event without waiting; 1 when there was one.
int try_wait_for_completion(struct completion *x);
int completion_done(struct completion *x);
