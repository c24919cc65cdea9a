// gavozum-status.exe: a console program that asks for no elevation. Reading
// the folder of a service installed under Program Files needs an
// administrator's prompt, and its refusal says so.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "status/report.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(gavo::WideToUtf8(argv[i]));
  // The report is UTF-8 with line feeds, as written: a text-mode stream
  // would make them CRLF, which the exposition format's parsers refuse.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // --watch redraws with terminal sequences.
  SetConsoleOutputCP(CP_UTF8);
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) {
    SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  auto write = [](std::FILE* f) {
    return [f](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), f);
      std::fflush(f);
    };
  };
  return gavo::status::RunStatus(args, write(stdout), write(stderr), [](double s) {
    Sleep(static_cast<DWORD>(s * 1000));
  });  // -municode: no implicit return 0 from wmain
}
