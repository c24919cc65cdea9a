#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd_posix.h"
#include "base/file.h"

namespace gavo {

namespace {

Error tooLong(const std::string& path, uint64_t max_bytes) {
  return Error::Msg("read " + path + ": the file is longer than " + std::to_string(max_bytes) +
                    " bytes");
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& utf8_path, uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It changes nothing for a regular file, the only kind read below.
  Fd fd(::open(utf8_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Fail(Error::Posix(errno, "open " + utf8_path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Posix(errno, "read " + utf8_path));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Posix(EISDIR, "read " + utf8_path));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Msg("read " + utf8_path + ": not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Fail(tooLong(utf8_path, max_bytes));

  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Posix(errno, "read " + utf8_path));
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (data.size() + static_cast<size_t>(n) > max_bytes)
      return Fail(tooLong(utf8_path, max_bytes));
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

Result<std::optional<FileId>> FileIdOfHandle(intptr_t native) {
  struct stat st {};
  if (::fstat(static_cast<int>(native), &st) != 0) return Fail(Error::Posix(errno, "stat"));
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<std::optional<FileId>> FileIdOfStream(std::FILE* stream) {
  return FileIdOfHandle(::fileno(stream));
}

Error EmptyStream(std::FILE* stream, const std::string& name) {
  if (std::fflush(stream) != 0) return Error::Posix(errno, "write " + name);
  int fd = ::fileno(stream);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Posix(errno, "truncate " + name);
  if (!S_ISREG(st.st_mode)) return {};
  if (::ftruncate(fd, 0) != 0) return Error::Posix(errno, "truncate " + name);
  if (std::fseek(stream, 0, SEEK_SET) != 0) return Error::Posix(errno, "truncate " + name);
  return {};
}

}  // namespace gavo
