// A second module, to tell owners apart.
#include "tests/module/testmod.h"

#include "kernel/mm/slab.h"
#include "kernel/module/module.h"

// Init and exit do nothing, so what is charged to this module comes from calls to
// othermod_kmalloc, loaded or not.
static int othermod_init(void)
{
	return 0;
}

static void othermod_exit(void)
{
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
