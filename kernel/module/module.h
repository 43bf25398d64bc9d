// Loadable modules: registration by module_init/module_exit, metadata,
// owner reference counts, and ksim::insmod / ksim::rmmod.
#pragma once

#include "kernel/module/owner.h"

enum module_state {
	MODULE_STATE_UNLOADED,	// registered, not loaded (model only)
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
};

struct module {
	const char *name;
	int (*init)(void);
	void (*exit)(void);
	int state;			// enum module_state
	int refcnt;			// owner references (try_module_get)
	const char *version;
	const char *description;
	const char *license;
	const char *author;
	ksim::owned *ksim_owned;	// what the module owns now (model bookkeeping)
};

// true when a reference was taken (always for a null module); false while
// the module is not live (loading failed, being removed, not loaded).
bool try_module_get(struct module *m);
void module_put(struct module *m);
void __module_get(struct module *m);
unsigned int module_refcount(struct module *m);

namespace ksim {

// Static registration, used by the macros below.
void module_register(struct module *m);
struct module_init_registrar {
	module_init_registrar(struct module *m, int (*fn)(void));
};
struct module_exit_registrar {
	module_exit_registrar(struct module *m, void (*fn)(void));
};
struct module_tag_registrar {
	module_tag_registrar(struct module *m, const char *tag, const char *value);
};

// Loads a registered module: runs its init and returns the result. A failed
// init leaves the module unloaded (and reports what it left allocated).
// -ENOENT: no such module; -EEXIST: already loaded.
int insmod(const char *name);

// Removes a loaded module: -EBUSY while referenced, -ENOENT if not loaded.
// Runs exit, then reports every allocation the module still owns.
int rmmod(const char *name);

// What a module owns now: every allocation still attributed to it (kmalloc,
// vmalloc, pages, slab objects and caches, pools, bios, ...).
struct module_usage {
	long objects;
	unsigned long long bytes;
};
module_usage module_memory(const char *name);

// The registered module of that name (metadata readable), or null.
const struct module *module_info(const char *name);
bool module_loaded(const char *name);

// Allocations m currently owns (objects linked with owner_add).
long module_allocations(const struct module *m);

} // namespace ksim

#if defined(MODULE) && defined(KSIM_MODULE)

#ifndef KBUILD_MODNAME
#error "module code needs KBUILD_MODNAME"
#endif

// The module object lives in the unit that has module_init.
#define module_init(fn)                                                          \
	constinit struct module KSIM_THIS_MODULE_OBJ = {                         \
		KBUILD_MODNAME, nullptr, nullptr, MODULE_STATE_UNLOADED, 0,      \
		nullptr, nullptr, nullptr, nullptr, nullptr};                    \
	static ksim::module_init_registrar KSIM_UNIQUE(ksim_modinit_)(THIS_MODULE, fn)

#define module_exit(fn)                                                          \
	static ksim::module_exit_registrar KSIM_UNIQUE(ksim_modexit_)(THIS_MODULE, fn)

#define KSIM_MODULE_TAG(tag, value)                                              \
	static ksim::module_tag_registrar KSIM_UNIQUE(ksim_modtag_)(THIS_MODULE, tag, value)

#define MODULE_VERSION(v) KSIM_MODULE_TAG("version", v)
#define MODULE_DESCRIPTION(d) KSIM_MODULE_TAG("description", d)
#define MODULE_LICENSE(l) KSIM_MODULE_TAG("license", l)
#define MODULE_AUTHOR(a) KSIM_MODULE_TAG("author", a)

#else

// Built-in code: the model has no initcalls; metadata is dropped.
#define module_init(fn) static_assert(sizeof(&fn) == 0, "module_init needs MODULE and KSIM_MODULE")
#define module_exit(fn) static_assert(sizeof(&fn) != 0, "")
#define MODULE_VERSION(v) static_assert(true, "")
#define MODULE_DESCRIPTION(d) static_assert(true, "")
#define MODULE_LICENSE(l) static_assert(true, "")
#define MODULE_AUTHOR(a) static_assert(true, "")

#endif

// Section markers, empty here. The host's C++ library uses these names for
// its own identifiers, so its headers that do are read before the macros
// exist; module code that includes such a header later must do so before
// this one.
#include <cstdlib>
#include <memory>
#include <numeric>
#define __init
#define __exit

// No symbol table: everything links into one program.
#define EXPORT_SYMBOL(sym) static_assert(true, "")
#define EXPORT_SYMBOL_GPL(sym) static_assert(true, "")
