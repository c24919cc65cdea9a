#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "base/text.h"
#include "cmd/output_file.h"

namespace gavo::cmd {

Result<std::FILE*> OpenOutputFile(const std::string& path) {
  // OPEN_ALWAYS, not CREATE_ALWAYS: the file is emptied only once the dump
  // has made sure that it is not the ring log.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(Error::Wrap("open " + path, Error::Windows(GetLastError())));
  }
  // From here on the C runtime owns the handle and closes it with the file.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Fail(Error::Posix(errno, "open " + path));
  }
  std::FILE* file = _fdopen(fd, "r+b");
  if (file == nullptr) {
    int err = errno;
    _close(fd);
    return Fail(Error::Posix(err, "open " + path));
  }
  return file;
}

}  // namespace gavo::cmd
