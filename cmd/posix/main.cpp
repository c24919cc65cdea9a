// Entry point of the Linux build: the same command forms as on Windows, with
// message-box texts on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/cli.h"
#include "cmd/messagebox.h"
#include "cmd/output_file.h"
#include "manager/install.h"
#include "manager/service.h"
#include "ringlogger/dump.h"

int main(int argc, char** argv) {
  using namespace gavo;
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
  return cmd::RunCommandLine(std::vector<std::string>(argv, argv + argc), actions);
}
