#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/text.h"

namespace gavo {

namespace {

// Closes the handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Error tooLong(const std::string& path, uint64_t max_bytes) {
  return Error::Msg("read " + path + ": the file is longer than " + std::to_string(max_bytes) +
                    " bytes");
}

HANDLE streamHandle(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& utf8_path, uint64_t max_bytes) {
  // A folder does not open without backup semantics, so it fails here.
  Handle file(CreateFileW(Utf8ToWide(utf8_path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return Fail(Error::Wrap("open " + utf8_path, Error::Windows(GetLastError())));
  }
  // A pipe, a console or a device could block a read or never end.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Fail(Error::Msg("read " + utf8_path + ": not a regular file"));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) {
    return Fail(Error::Wrap("read " + utf8_path, Error::Windows(GetLastError())));
  }
  if (static_cast<uint64_t>(size.QuadPart) > max_bytes) return Fail(tooLong(utf8_path, max_bytes));
  std::string data;
  data.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return Fail(Error::Wrap("read " + utf8_path, Error::Windows(GetLastError())));
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (data.size() + n > max_bytes) return Fail(tooLong(utf8_path, max_bytes));
    data.append(buffer, n);
  }
  return data;
}

Result<std::optional<FileId>> FileIdOfHandle(intptr_t native) {
  HANDLE h = reinterpret_cast<HANDLE>(native);
  if (h == INVALID_HANDLE_VALUE) return Fail(Error::Windows(ERROR_INVALID_HANDLE));
  if (GetFileType(h) != FILE_TYPE_DISK) return std::optional<FileId>();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(Error::Windows(GetLastError()));
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<std::optional<FileId>> FileIdOfStream(std::FILE* stream) {
  return FileIdOfHandle(reinterpret_cast<intptr_t>(streamHandle(stream)));
}

Error EmptyStream(std::FILE* stream, const std::string& name) {
  if (std::fflush(stream) != 0) return Error::Posix(errno, "write " + name);
  HANDLE h = streamHandle(stream);
  if (GetFileType(h) != FILE_TYPE_DISK) return {};
  FILE_END_OF_FILE_INFO info{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof(info))) {
    return Error::Wrap("truncate " + name, Error::Windows(GetLastError()));
  }
  if (std::fseek(stream, 0, SEEK_SET) != 0) return Error::Posix(errno, "truncate " + name);
  return {};
}

}  // namespace gavo
