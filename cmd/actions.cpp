/*
 * Binds each callback of Actions to its real operation; the dump alone needs glue, to open the
 * output file, fill it and close it.
 */
#include "cmd/actions.h"

#include <cstdio>

#include "cmd/messagebox.h"
#include "cmd/output_file.h"
#include "manager/install.h"
#include "manager/service.h"
#include "ringlogger/dump.h"

namespace gavo::cmd {

Actions ProductActions() {
  Actions actions;
  actions.install = manager::InstallZum;
  actions.uninstall = manager::UninstallZum;
  actions.runService = manager::Run;
  actions.dumpLog = [](const std::string& dir, const std::string& output) -> Error {
    Result<std::FILE*> out = OpenOutputFile(output);
    if (!out) return out.error();
    Error err = ringlogger::DumpLog(dir, *out, output);
    // Closed even after a failed dump, so the stream is never left open. The dump's own error wins
    // over one from closing.
    Error closed = CloseOutputFile(*out, output);
    return err ? err : closed;
  };
  actions.showError = [](const std::string& text) { ShowError(text); };
  actions.showInfo = [](const std::string& title, const std::string& text) {
    ShowInfo(title, text);
  };
  return actions;
}

}  // namespace gavo::cmd
