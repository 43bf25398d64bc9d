// A second module, to tell owners apart.
#include "tests/module/testmod.h"

#include "kernel/errno.h"
#include "kernel/mm/slab.h"
#include "kernel/module/module.h"
#include "kernel/sched/kthread.h"

othermod_ctl othermod;

static int othermod_thread(void *)
{
	while (!kthread_should_stop()) {
		// The state is set before the second check: a kthread_stop arriving in between makes the
		// thread runnable again, so schedule() cannot sleep through the wake-up.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

static int othermod_init(void)
{
	othermod.thread = nullptr;
	if (!othermod.thread_at_load)
		return 0;
	struct task_struct *t = kthread_run(othermod_thread, nullptr, "mmother_thread");
	if (IS_ERR(t))
		return -ENOMEM;
	othermod.thread = t;
	return 0;
}

static void othermod_exit(void)
{
	// With leave_thread the pointer is kept, so that the test can stop the thread later.
	if (othermod.thread && !othermod.leave_thread) {
		kthread_stop(othermod.thread);
		othermod.thread = nullptr;
	}
}

module_init(othermod_init);
module_exit(othermod_exit);
MODULE_LICENSE("GPL");

struct module *othermod_module()
{
	return THIS_MODULE;
}

void *othermod_kmalloc(size_t n)
{
	return kmalloc(n, GFP_ATOMIC);
}
