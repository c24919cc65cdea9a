// The service control manager's calls that the Windows dispatcher makes, as a
// table that a test can replace with a fake manager: what the manager has been
// told at the moment a control handler returns decides how it treats the next
// control, and only a fake can look at that moment exactly.
#pragma once

#include <windows.h>

namespace gavo::manager {

struct DispatcherCalls {
  decltype(&::StartServiceCtrlDispatcherW) StartServiceCtrlDispatcherW =
      ::StartServiceCtrlDispatcherW;
  decltype(&::RegisterServiceCtrlHandlerExW) RegisterServiceCtrlHandlerExW =
      ::RegisterServiceCtrlHandlerExW;
  decltype(&::SetServiceStatus) SetServiceStatus = ::SetServiceStatus;
};

// For tests only: replaces the calls; DispatcherCalls{} restores the real ones.
// REQUIRES: no dispatcher is running.
void SetDispatcherCallsForTesting(const DispatcherCalls& calls);

}  // namespace gavo::manager
