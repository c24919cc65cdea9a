#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/output_file.h"

namespace gavo::cmd {

Result<std::FILE*> OpenOutputFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return Fail(Error::Posix(errno, "open " + path));
  std::FILE* file = fdopen(fd, "r+");
  if (file == nullptr) {
    int err = errno;
    close(fd);
    return Fail(Error::Posix(err, "open " + path));
  }
  return file;
}

}  // namespace gavo::cmd
