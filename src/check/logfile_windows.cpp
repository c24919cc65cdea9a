#include <windows.h>

#include <string>

#include "base/text.h"
#include "check/logfile.h"

namespace gavo::check {

std::string LogFilePath(const std::string& dir) {
  std::string out = dir;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out + "log.bin";
}

namespace {

Error OpenError(const std::string& path, DWORD code) {
  return Error::Wrap("open " + path, Error::Windows(code));
}

}  // namespace

Error ProbeLogFile(const std::string& path) {
  const std::wstring wide = Utf8ToWide(path);
  // The service's access and sharing, but OPEN_EXISTING: nothing is created
  // or written, and a running service's open file allows it.
  // The service opens a reparse point itself rather than what it names, and
  // refuses it or a file with a second name.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    const DWORD code = known ? 0 : GetLastError();
    CloseHandle(h);
    if (!known) return OpenError(path, code);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Error::Wrap("open " + path, Error::Msg("file is a reparse point"));
    }
    if (info.nNumberOfLinks > 1) {
      return Error::Wrap("open " + path, Error::Msg("file has more than one link"));
    }
    return {};
  }
  DWORD err = GetLastError();
  // A missing folder gives ERROR_PATH_NOT_FOUND, as it does for the service.
  if (err != ERROR_FILE_NOT_FOUND) return OpenError(path, err);
  // Missing: could the service create it? Asked with a name of the check's
  // own that the system removes when the handle closes.
  err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && err == ERROR_FILE_EXISTS; ++attempt) {
    std::wstring probe = wide + L".check-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                         std::to_wstring(attempt);
    h = CreateFileW(probe.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return {};
    }
    err = GetLastError();
  }
  return OpenError(path, err);
}

ServiceFilesStandIn::ServiceFilesStandIn() : held_{-1, -1, -1, -1} {}

ServiceFilesStandIn::~ServiceFilesStandIn() = default;

}  // namespace gavo::check
