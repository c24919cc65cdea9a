// Entry point of the Windows build: a GUI-subsystem program that reports in
// message boxes.
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "cmd/cli.h"
#include "cmd/messagebox.h"
#include "cmd/output_file.h"
#include "manager/install.h"
#include "manager/service.h"
#include "ringlogger/dump.h"

int wmain(int argc, wchar_t** argv) {
  using namespace gavo;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(WideToUtf8(argv[i]));
  cmd::Actions actions;
  actions.install = manager::InstallZum;
  actions.uninstall = manager::UninstallZum;
  actions.runService = manager::Run;
  actions.dumpLog = [](const std::string& dir, const std::string& output) -> Error {
    Result<std::FILE*> out = cmd::CreateOutputFile(output);
    if (!out) return out.error();
    Error err = ringlogger::DumpLog(dir, *out);
    std::fclose(*out);
    return err;
  };
  actions.showError = [](const std::string& text) { cmd::ShowError(text); };
  actions.showInfo = [](const std::string& title, const std::string& text) {
    cmd::ShowInfo(title, text);
  };
  return cmd::RunCommandLine(args, actions);
}
