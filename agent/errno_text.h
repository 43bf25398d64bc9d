#pragma once
// How the agent and the programs on it name a failed call's errno in what
// they report: "errno 2 (No such file or directory)".

#include <string>

namespace vlkagent {

std::string errno_text(int e);

} // namespace vlkagent
