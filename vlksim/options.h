#pragma once
// vlksim's command line, read with CLI11 in both of its modes: the whole
// numbers its options take, each in a range, and how a bad one is told.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace vlksim {

// A whole number from lo to hi, in decimal, nothing around it.
inline bool whole_number(const std::string &s, unsigned long long lo, unsigned long long hi, unsigned long long *out)
{
	if (s.empty() || s[0] == '-')
		return false;
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(s.c_str(), &end, 10);
	if (errno || *end || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

// An option whose value set checks and takes (throwing a CLI::ValidationError
// that says what is wrong).
inline CLI::Option *add_value(CLI::App &app, const std::string &name, const std::string &type,
			      const std::string &what, std::function<void(const std::string &)> set)
{
	return app.add_option_function<std::string>(name, std::move(set), what)->type_name(type);
}

// --name N: a whole number from lo to hi, given to set; anything else fails
// with "--name needs a number from lo to hi".
inline CLI::Option *add_number(CLI::App &app, const std::string &name, const std::string &type,
			       unsigned long long lo, unsigned long long hi, const std::string &what,
			       std::function<void(unsigned long long)> set)
{
	return add_value(app, name, type, what, [name, lo, hi, set](const std::string &v) {
		unsigned long long n = 0;
		if (!whole_number(v, lo, hi, &n))
			throw CLI::ValidationError(name + " needs a number from " + std::to_string(lo) + " to " +
						   std::to_string(hi));
		set(n);
	});
}

// An option given again counts once, with its last value.
inline void last_one_counts(CLI::App &app)
{
	app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Reads the command line: -1 to run; otherwise the exit status, 0 after
// --help (on the standard output), 2 after bad usage (the reason on the
// standard error).
inline int parse_options(CLI::App &app, int argc, char **argv)
{
	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		app.exit(e);
		return 0;
	} catch (const CLI::ExtrasError &e) {
		// what it takes, as after any word it does not know
		fprintf(stderr, "vlksim: %s\n%s", e.what(), app.help().c_str());
		return 2;
	} catch (const CLI::ParseError &e) {
		fprintf(stderr, "vlksim: %s\n", e.what());
		return 2;
	}
	return -1;
}

} // namespace vlksim
