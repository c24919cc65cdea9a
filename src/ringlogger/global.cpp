#include "ringlogger/global.h"

#include <memory>
#include <mutex>

#include "base/logger.h"
#include "base/mapping.h"
#include "conf/path.h"
#include "ringlogger/ringlogger.h"

namespace gavo::ringlogger {

namespace {

std::mutex globalMu;
// Never closed: it lives until the process ends.
std::shared_ptr<Ringlogger> globalRinglogger;

}  // namespace

Error InitGlobalLogger(std::string tag) {
  std::lock_guard lock(globalMu);
  if (globalRinglogger) return {};
  Result<std::string> dir = conf::RootDirectory(true);
  if (!dir) return dir.error();
  Result<std::shared_ptr<Ringlogger>> logger = NewRinglogger(JoinPath(*dir, "log.bin"), tag);
  if (!logger) return logger.error();
  globalRinglogger = *logger;
  log::SetOutput(globalRinglogger);
  log::SetFlags(0);
  return {};
}

}  // namespace gavo::ringlogger
