/*
 * Builds the formatted and process-ending messages on ShowError and ShowInfo, so only those two
 * depend on the platform; Fatal and Usage exit after the text is shown.
 */
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "cmd/cli.h"
#include "cmd/messagebox.h"

namespace gavo::cmd {

void Fatal(const Error& err) {
  ShowError(err.Message());
  std::exit(kExitFailure);
}

void Info(const char* title, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  ShowInfo(title, text);
}

void Usage(std::string_view program) {
  ShowInfo(kUsageTitle, UsageText(program));
  std::exit(kExitFailure);
}

}  // namespace gavo::cmd
