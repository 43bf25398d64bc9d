// Names for code and data addresses, for the task dump: function, file and
// line from the program's debug information where it has some.
#pragma once

#include <string>

namespace ksim {

// "function (file:line)" for a return address (the call before it), or the
// address in hex.
std::string describe_code(const void *pc);
// "symbol" or "symbol+0x10" for a global, else the address in hex.
std::string describe_data(const void *addr);

} // namespace ksim
