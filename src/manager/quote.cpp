#include "manager/quote.h"

namespace gavo::manager {

std::string QuoteArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  bool hasBlank = argument.find_first_of(" \t") != std::string_view::npos;
  bool hasSpecial = argument.find_first_of("\"\\") != std::string_view::npos;
  if (!hasBlank && !hasSpecial) return std::string(argument);

  std::string out;
  out.reserve(argument.size() + 8);
  if (hasBlank) out += '"';
  size_t backslashes = 0;  // backslashes right before the current character
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        // The run of backslashes before a quote is doubled, then the quote
        // itself is escaped.
        out.append(backslashes, '\\');
        out += '\\';
      }
      backslashes = 0;
    }
    out += c;
  }
  if (hasBlank) {
    // The closing quote must not be escaped by a trailing run of backslashes.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += QuoteArgument(argument);
  }
  return line;
}

std::string ServiceCommandLine(std::string_view executablePath, std::string_view configPath) {
  return JoinCommandLine(
      {std::string(executablePath), std::string("/zumservice"), std::string(configPath)});
}

}  // namespace gavo::manager
