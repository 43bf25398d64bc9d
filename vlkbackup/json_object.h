#pragma once
// A JSON text that must be one object (a state file, a collector's line):
// parsed into out, or false, never an exception.

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace vlkbackup {

inline bool parse_object(const std::string &text, nlohmann::json &out)
{
	try {
		out = nlohmann::json::parse(text);
	} catch (const std::exception &) {
		return false;
	}
	return out.is_object();
}

} // namespace vlkbackup
