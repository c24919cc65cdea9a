// Pieces of the installer that its tests reach directly. Windows only.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace gavo::manager::internal {

// The process-wide connection to the local service control manager, opened
// on first use and kept open. A failed open is retried by the next use.
Result<SC_HANDLE> serviceManager();

// The full path of the running executable, however long.
Result<std::wstring> executablePath();

// ChangeServiceConfig2W, or what a test puts in its place to see the calls.
using ChangeServiceConfig2Fn = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPVOID);
extern ChangeServiceConfig2Fn changeServiceConfig2;

// Registers `source` in the Application event log, with messageFile as the
// file that holds its texts.
Error registerEventSource(const std::wstring& source, const std::wstring& messageFile);

// Removes the registration of `source` unless a service whose name starts
// with `prefix` (letter case aside) is left, apart from `leaving` (the one
// just removed, which the SCM may still list until it has stopped). Keeps it
// when the services cannot be listed.
void removeUnusedEventSource(SC_HANDLE manager, const std::wstring& source,
                             const std::wstring& prefix, const std::wstring& leaving);

// Creates the service with every setting of a zum service (own process,
// automatic start, normal error control, dependencies Nsi and TcpIp, local
// system account). The caller owns the returned handle.
Result<SC_HANDLE> createZumService(SC_HANDLE manager, const std::wstring& serviceName,
                                   const std::wstring& displayName,
                                   const std::wstring& commandLine);

}  // namespace gavo::manager::internal
