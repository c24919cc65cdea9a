// Entry point of the Windows build: a GUI-subsystem program that reports in
// message boxes.
#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/actions.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(gavo::WideToUtf8(argv[i]));
  return gavo::cmd::RunCommandLine(args, gavo::cmd::ProductActions());
}
