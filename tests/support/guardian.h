#pragma once
// A test process's guardian (guardian.cpp): whatever ends the test, the
// programs it left running and the bridges it left mounted go with it.

namespace vlktest {

// Call first in main, while the process has one thread. VLK_NO_GUARDIAN=1
// goes without.
void start_guardian();

} // namespace vlktest
