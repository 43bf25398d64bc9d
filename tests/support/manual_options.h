#pragma once
// The long options a text names, for the checks that a program's manual
// page and its --help name the same ones.

#include <cctype>
#include <set>
#include <string>

namespace vlkdocs {

// Every "--word" or "--two-words" in text.
inline std::set<std::string> long_options(const std::string &text)
{
	std::set<std::string> s;
	for (size_t i = text.find("--"); i != std::string::npos; i = text.find("--", i + 2)) {
		if (i && (isalnum((unsigned char)text[i - 1]) || text[i - 1] == '-'))
			continue;
		size_t e = i + 2;
		while (e < text.size() && (islower((unsigned char)text[e]) || text[e] == '-'))
			e++;
		while (e > i + 2 && text[e - 1] == '-')
			e--;
		if (e > i + 2)
			s.insert(text.substr(i, e - i));
	}
	return s;
}

} // namespace vlkdocs
