#include <cstdio>
#include <string>

#include "cmd/messagebox.h"

namespace gavo::cmd {

namespace {

// The text as one write, closed by a line feed.
void Print(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ShowError(std::string_view text) { Print(text); }

void ShowInfo(std::string_view, std::string_view text) { Print(text); }

}  // namespace gavo::cmd
