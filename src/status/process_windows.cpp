#include <windows.h>

#include <string>

#include "status/status_file.h"

namespace gavo::status {

namespace {

uint64_t FileTimeValue(const FILETIME& t) {
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// The creation time of the process with that handle, or 0.
uint64_t CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return FileTimeValue(created);
}

}  // namespace

uint64_t CurrentProcessId() { return GetCurrentProcessId(); }

ProcessIdentity CurrentProcessIdentity() {
  ProcessIdentity id;
  // Process ids are this computer's; its name tells a reader whether it
  // reads on the same one.
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &size)) {
    uint64_t h = 14695981039346656037ull;
    for (DWORD i = 0; i < size; ++i) h = (h ^ static_cast<uint16_t>(name[i])) * 1099511628211ull;
    id.machine = h | 1;
  }
  id.start = CreationTime(GetCurrentProcess());
  return id;
}

ProcessLook LookUpProcess(uint64_t pid, uint64_t start) {
  if (pid > 0xFFFFFFFFu) return ProcessLook::kGone;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // ERROR_INVALID_PARAMETER: no process has that id. Access denied and
    // the like: one runs, but it is not ours to look at.
    return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessLook::kGone : ProcessLook::kUnknown;
  }
  ProcessLook look = ProcessLook::kSame;
  DWORD code = 0;
  // A handle held elsewhere keeps an ended process's id alive.
  if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) look = ProcessLook::kGone;
  const uint64_t created = CreationTime(process);
  if (look == ProcessLook::kSame && start != 0 && created != 0 && created != start) {
    look = ProcessLook::kGone;
  }
  CloseHandle(process);
  return look;
}

}  // namespace gavo::status
