#include "cmd/output_file.h"

#include <cerrno>

namespace gavo::cmd {

Error CloseOutputFile(std::FILE* file, const std::string& path) {
  errno = 0;
  Error err;
  if (std::fflush(file) != 0) err = Error::Posix(errno ? errno : EIO, "write " + path);
  // fclose releases the file also when it fails; there is nothing to retry.
  errno = 0;
  if (std::fclose(file) != 0 && !err) err = Error::Posix(errno ? errno : EIO, "close " + path);
  return err;
}

}  // namespace gavo::cmd
