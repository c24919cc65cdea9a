#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/output_file.h"

namespace gavo::cmd {

Result<std::FILE*> OpenOutputFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Fail(Error::Posix(errno, "open " + path));
  // Open for reading too, a pipe or FIFO (also "/dev/stdout" piped into a
  // pager) counts this process among its readers: once the real reader has
  // gone, the dump would block forever on a full pipe instead of failing.
  // Such an output is opened again for writing only, which waits for a
  // reader as any writer of a FIFO does.
  const char* mode = "r+";
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    close(fd);
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(Error::Posix(errno, "open " + path));
    mode = "w";  // fdopen neither creates nor empties
  }
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    int err = errno;
    close(fd);
    return Fail(Error::Posix(err, "open " + path));
  }
  return file;
}

}  // namespace gavo::cmd
