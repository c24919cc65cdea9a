/*
 * Both operations ignore their argument and return one shared message error, so callers get no
 * Windows error number.
 */
#include "manager/install.h"

namespace gavo::manager {

namespace {

Error NotAvailable() { return Error::Msg("Service installation is only available on Windows"); }

}  // namespace

Error InstallZum(const std::string&) { return NotAvailable(); }

Error UninstallZum(const std::string&) { return NotAvailable(); }

}  // namespace gavo::manager
