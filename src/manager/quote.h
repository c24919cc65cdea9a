// Building a Windows command line from separate arguments, so that the
// program started with it gets back exactly those arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gavo::manager {

// One argument, quoted by the rules with which CommandLineToArgvW (and the C
// runtime) split a command line: an empty argument becomes "", one without
// blanks, tabs, double quotes and backslashes stays as it is; otherwise every
// double quote gets a backslash, the backslashes before a double quote are
// doubled, and an argument with a blank or tab is enclosed in double quotes,
// doubling the backslashes before the closing quote too. Works on UTF-8
// bytes: every character that matters is ASCII.
std::string QuoteArgument(std::string_view argument);

// The arguments, each quoted, joined with single blanks.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

// The command line with which the SCM starts the service of a configuration:
// the executable, "/zumservice" and the configuration path, each quoted.
std::string ServiceCommandLine(std::string_view executablePath, std::string_view configPath);

}  // namespace gavo::manager
