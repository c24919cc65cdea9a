#include <windows.h>

#include <string>

#include "base/file.h"
#include "base/text.h"

namespace gavo {

Result<std::string> ReadWholeFile(const std::string& utf8_path) {
  HANDLE file = CreateFileW(Utf8ToWide(utf8_path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Fail(Error::Wrap("open " + utf8_path, Error::Windows(GetLastError())));
  }
  std::string data;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30)) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  }
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      Error err = Error::Wrap("read " + utf8_path, Error::Windows(GetLastError()));
      CloseHandle(file);
      return Fail(err);
    }
    if (n == 0) break;
    data.append(buffer, n);
  }
  CloseHandle(file);
  return data;
}

}  // namespace gavo
