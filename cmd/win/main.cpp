// Entry point of the Windows build: a GUI-subsystem program that reports in
// message boxes.
#include <windows.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/cli.h"
#include "cmd/messagebox.h"
#include "manager/install.h"
#include "manager/service.h"
#include "ringlogger/dump.h"

namespace {

// The dump's output file: created or cut to zero length, readable and
// writable, shared for reading and writing.
gavo::Error DumpLog(const std::string& dir, const std::string& output) {
  using gavo::Error;
  HANDLE file = CreateFileW(gavo::Utf8ToWide(output).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Error::Wrap("open " + output, Error::Windows(GetLastError()));
  }
  auto sink = [file](std::string_view chunk) -> Error {
    while (!chunk.empty()) {
      DWORD written = 0;
      DWORD n = static_cast<DWORD>(std::min<size_t>(chunk.size(), 1u << 30));
      if (!WriteFile(file, chunk.data(), n, &written, nullptr)) {
        return Error::Windows(GetLastError());
      }
      chunk.remove_prefix(written);
    }
    return {};
  };
  Error err = gavo::ringlogger::DumpTo(sink, dir, true);
  CloseHandle(file);
  return err;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace gavo;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(WideToUtf8(argv[i]));
  cmd::Actions actions;
  actions.install = manager::InstallZum;
  actions.uninstall = manager::UninstallZum;
  actions.runService = manager::Run;
  actions.dumpLog = DumpLog;
  actions.showError = [](const std::string& text) { cmd::ShowError(text); };
  actions.showInfo = [](const std::string& title, const std::string& text) {
    cmd::ShowInfo(title, text);
  };
  return cmd::RunCommandLine(args, actions);
}
