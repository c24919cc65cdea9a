// How the command forms talk to the user. The Windows build has no console
// and shows message boxes; the Linux build writes the same texts to standard
// error. The exit codes are the same on both.
#pragma once

#include <string_view>

#include "base/error.h"

namespace gavo::cmd {

// A box with an error icon and an OK button, titled "Error".
void ShowError(std::string_view text);
// A box with an information icon and an OK button.
void ShowInfo(std::string_view title, std::string_view text);

// The error's text in an error box; ends the process with exit code 1 once
// the box is closed.
[[noreturn]] void Fatal(const Error& err);
// printf-style text in an information box; returns once the box is closed.
void Info(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The usage text for `program` under "Command Line Options"; ends the process
// with exit code 1 once the box is closed.
[[noreturn]] void Usage(std::string_view program);

}  // namespace gavo::cmd
