// The Windows event log's calls, reached through a table that tests replace.
#pragma once

#include <windows.h>

namespace gavo::manager::eventlog::internal {

struct Api {
  HANDLE(WINAPI* registerEventSource)(LPCWSTR server, LPCWSTR source);
  BOOL(WINAPI* reportEvent)(HANDLE log, WORD type, WORD category, DWORD eventId, PSID user,
                            WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID data);
  BOOL(WINAPI* deregisterEventSource)(HANDLE log);
};

// RegisterEventSourceW, ReportEventW and DeregisterEventSource unless a test
// has put its own in their place.
extern Api api;

}  // namespace gavo::manager::eventlog::internal
