// Test switches of the user-copy model (not API).
#pragma once

namespace ksim {
// How copies reach the model's own process: the first route that works
// (pick), a copy that recovers from faults, process_vm_* on our own pid, or
// a pipe page by page.
enum class copy_route { pick, fault_fixup, process_vm, pipe };
// Uses route r from now on (pick: lets the model pick again); false, and
// nothing changed, when the host does not have it.
bool uaccess_use_route(copy_route r);
copy_route uaccess_route();
}
