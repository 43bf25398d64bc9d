// Module registry, owner references, insmod and rmmod.
#include "kernel/module/module.h"

#include <string.h>

#include <vector>

#include "kernel/debug/debug.h"
#include "kernel/errno.h"
#include "kernel/host/sync.h"
#include "kernel/ksim.h"
#include "kernel/module/owner_internal.h"
#include "kernel/sched/kthread.h"

namespace ksim {

// Guards every module's state and refcnt, and the registry.
static host::mutex &module_mutex()
{
	// Created on first use, because registrars that run as static constructors in other source
	// files may need it before this file's own statics are set up.
	static host::mutex m;
	return m;
}

static std::vector<struct module *> &registry()
{
	static std::vector<struct module *> r;
	return r;
}

// The caller must hold module_mutex. If two modules share a name, the one registered first is
// found.
static struct module *__find_module(const char *name)
{
	for (struct module *m : registry())
		if (strcmp(m->name, name) == 0)
			return m;
	return nullptr;
}

void module_register(struct module *m)
{
	host::lock_guard<host::mutex> g(module_mutex());
	// Registering the same module again does nothing, so it is listed once.
	for (struct module *o : registry())
		if (o == m)
			return;
	registry().push_back(m);
}

module_init_registrar::module_init_registrar(struct module *m, int (*fn)(void))
{
	m->init = fn;
	module_register(m);
}

module_exit_registrar::module_exit_registrar(struct module *m, void (*fn)(void))
{
	// Only stores the function; the init registrar is the one that adds the module to the
	// registry.
	m->exit = fn;
}

module_tag_registrar::module_tag_registrar(struct module *m, const char *tag, const char *value)
{
	// Keeps the pointer, not a copy, and ignores other tags.
	if (strcmp(tag, "version") == 0)
		m->version = value;
	else if (strcmp(tag, "description") == 0)
		m->description = value;
	else if (strcmp(tag, "license") == 0)
		m->license = value;
	else if (strcmp(tag, "author") == 0)
		m->author = value;
}

// One report per leftover, then a count once the lines get too many to be
// useful.
static void report_leftovers(struct module *m, const char *when)
{
	const size_t shown = 64;
	// Takes the records away from the module, so the same leftovers are not reported again. With
	// 70 of them, 64 get a line each and the last line says 6 more.
	std::vector<owned_desc> left = owner_take_all(m);
	for (size_t i = 0; i < left.size() && i < shown; i++) {
		const owned_desc &d = left[i];
		debug_report("module %s %s: leaked %s%s%s of %zu bytes", m->name, when, d.kind,
			     d.name.empty() ? "" : " ", d.name.c_str(), d.size);
	}
	if (left.size() > shown)
		debug_report("module %s %s: %zu more leaked allocations", m->name, when,
			     left.size() - shown);
}

int insmod(const char *name)
{
	struct module *m;
	{
		host::lock_guard<host::mutex> g(module_mutex());
		m = __find_module(name);
		if (!m)
			return -ENOENT;
		if (m->state != MODULE_STATE_UNLOADED)
			return -EEXIST;
		// Marks the module as taken before the lock is dropped, so a second insmod during init
		// gets -EEXIST and rmmod gets -EBUSY.
		m->state = MODULE_STATE_COMING;
		m->refcnt = 0;
	}
	// Not under module_mutex: init takes owner references itself.
	int ret = m->init ? m->init() : 0;
	{
		host::lock_guard<host::mutex> g(module_mutex());
		// A failed init returns the module to unloaded, so insmod can be tried again; its exit is
		// not called.
		m->state = ret == 0 ? MODULE_STATE_LIVE : MODULE_STATE_UNLOADED;
	}
	if (ret != 0)
		report_leftovers(m, "failed init");
	return ret;
}

int rmmod(const char *name)
{
	struct module *m;
	{
		host::lock_guard<host::mutex> g(module_mutex());
		m = __find_module(name);
		if (!m)
			return -ENOENT;
		if (m->state == MODULE_STATE_UNLOADED)
			return -ENOENT;
		// Also refuses a module whose init or exit is still running, as its state is then COMING
		// or GOING.
		if (m->state != MODULE_STATE_LIVE || m->refcnt > 0)
			return -EBUSY;
		// Like the kernel: a module with init but no exit stays.
		if (m->init && !m->exit)
			return -EBUSY;
		// From here try_module_get fails, so no new user gets in that way while exit runs without
		// the lock.
		m->state = MODULE_STATE_GOING;
	}
	if (m->exit)
		m->exit();
	{
		host::lock_guard<host::mutex> g(module_mutex());
		m->state = MODULE_STATE_UNLOADED;
	}
	report_module_kthreads(m);
	report_leftovers(m, "removed");
	return 0;
}

const struct module *module_info(const char *name)
{
	host::lock_guard<host::mutex> g(module_mutex());
	return __find_module(name);
}

module_usage module_memory(const char *name)
{
	module_usage u = {0, 0};
	struct module *m;
	{
		host::lock_guard<host::mutex> g(module_mutex());
		m = __find_module(name);
	}
	// The lock is no longer needed, as entries are not removed from the registry. An unknown name
	// gives zeros.
	if (m)
		owner_usage(m, &u.objects, &u.bytes);
	return u;
}

bool module_loaded(const char *name)
{
	host::lock_guard<host::mutex> g(module_mutex());
	struct module *m = __find_module(name);
	return m && m->state != MODULE_STATE_UNLOADED;
}

long module_allocations(const struct module *m)
{
	return owner_count(m);
}

// A test that leaves a module loaded leaves the world non-empty; so does
// module code that allocated while its module was not loaded. Every record
// goes to the orphans so that a later load starts clean.
static void modules_shutdown()
{
	std::vector<struct module *> loaded, unloaded;
	{
		host::lock_guard<host::mutex> g(module_mutex());
		// Picks the list by the old state, so this must come before the state is overwritten.
		for (struct module *m : registry()) {
			(m->state != MODULE_STATE_UNLOADED ? loaded : unloaded).push_back(m);
			m->state = MODULE_STATE_UNLOADED;
			m->refcnt = 0;
		}
	}
	// A module still loaded gets a single line and its records are dropped unlisted; leftovers of
	// unloaded modules are reported one by one.
	for (struct module *m : loaded) {
		debug_report("module %s still loaded at shutdown", m->name);
		owner_take_all(m);
	}
	for (struct module *m : unloaded)
		report_leftovers(m, "at shutdown");
}

// The comma expression registers the shutdown hook during static initialization; the value 0 is
// only there to initialize the variable.
static int modules_registrar = (on_shutdown(modules_shutdown), 0);

} // namespace ksim

bool try_module_get(struct module *m)
{
	if (!m)
		return true;
	ksim::host::lock_guard<ksim::host::mutex> g(ksim::module_mutex());
	// COMING is accepted so that references can be taken while init is still running. The count
	// then makes rmmod return -EBUSY.
	if (m->state != MODULE_STATE_LIVE && m->state != MODULE_STATE_COMING)
		return false;
	m->refcnt++;
	return true;
}

void __module_get(struct module *m)
{
	if (!m)
		return;
	ksim::host::lock_guard<ksim::host::mutex> g(ksim::module_mutex());
	// Unlike try_module_get, this does not look at the state, so the caller must already know that
	// the module stays loaded.
	m->refcnt++;
}

void module_put(struct module *m)
{
	if (!m)
		return;
	bool underflow = false;
	{
		ksim::host::lock_guard<ksim::host::mutex> g(ksim::module_mutex());
		if (m->refcnt > 0)
			m->refcnt--;
		else
			underflow = true;
	}
	// The count stays at 0 and the report is made after the lock is released.
	if (underflow)
		ksim::debug_report("module_put: %s has no reference to drop", m->name);
}

unsigned int module_refcount(struct module *m)
{
	if (!m)
		return 0;
	ksim::host::lock_guard<ksim::host::mutex> g(ksim::module_mutex());
	// A snapshot: the count may change as soon as the lock is dropped.
	return (unsigned int)m->refcnt;
}
