// The security call behind AccountsThatMayChange, as a table a test can
// replace: Wine stores no access lists, so only a stand-in can hand the code
// the descriptors Windows would.
#pragma once

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

namespace gavo {

struct FileSecurityCalls {
  decltype(&::GetNamedSecurityInfoW) GetNamedSecurityInfoW = ::GetNamedSecurityInfoW;
};

// For tests only: replaces the calls; FileSecurityCalls{} restores them.
void SetFileSecurityCallsForTesting(const FileSecurityCalls& calls);

}  // namespace gavo
