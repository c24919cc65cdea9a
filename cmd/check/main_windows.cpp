// gavozum-check.exe: a console program, so that its report prints in the
// administrator's prompt; it asks for no elevation and touches no service.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "check/check.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(gavo::WideToUtf8(argv[i]));
  std::string out, err;
  int code = gavo::check::RunCheck(args, out, err, {.drop_privileges = true});
  // The report is UTF-8 (paths and names as written in the file).
  SetConsoleOutputCP(CP_UTF8);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(nullptr);
  return code;  // -municode: no implicit return 0 from wmain
}
