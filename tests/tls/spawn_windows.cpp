#include <windows.h>

#include <string>
#include <vector>

#include "tests/tls/next_hops.h"

namespace gavo::testing {

// Wine runs a Linux executable named by its Unix path. The process handle it
// returns cannot be waited for, so the child ends when the test closes its
// control connection. The arguments hold no blanks or quotes.
bool SpawnNative(const std::vector<std::string>& argv) {
  std::string cmdline;
  for (const std::string& a : argv) {
    if (!cmdline.empty()) cmdline += ' ';
    cmdline += a;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(argv[0].c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::string NativePath(const std::string& path) { return "Z:" + path; }

}  // namespace gavo::testing
