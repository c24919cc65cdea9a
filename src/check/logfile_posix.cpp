#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "check/logfile.h"

namespace gavo::check {
namespace {

Error MoreThanOneLink(const std::string& path) {
  return Error::Wrap("open " + path, Error::Msg("file has more than one link"));
}

}  // namespace

std::string LogFilePath(const std::string& dir) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  return out + "log.bin";
}

Error ProbeLogFile(const std::string& path) {
  // The service opens log.bin without following a link and refuses a file
  // with a second name, so that nobody who can write into the folder can
  // point it at another file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Error::Posix(ELOOP, "open " + path);
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      // Opening these may block or act on a device, so the check only asks
      // for the rights. The service would open one and then fail to give it
      // the ring's length.
      if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        return Error::Posix(errno, "open " + path);
      }
      if (st.st_nlink > 1) return MoreThanOneLink(path);
      return Error::Posix(EINVAL, "truncate " + path);
    }
  }
  // Read-write without O_CREAT or O_TRUNC: neither the contents nor the
  // times of an existing file change. A folder or a socket fails here as it
  // fails for the service.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    const bool linked = ::fstat(fd, &st) == 0 && st.st_nlink > 1;
    ::close(fd);
    if (linked) return MoreThanOneLink(path);
    return {};
  }
  if (errno != ENOENT) return Error::Posix(errno, "open " + path);
  // Missing: could the service create it? Asked with a name of the check's
  // own, removed at once; a missing folder gives ENOENT as the service's
  // open would.
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    std::string probe =
        path + ".check-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(probe.c_str());
      ::close(fd);
      return {};
    }
    err = errno;
  }
  return Error::Posix(err, "open " + path);
}

ServiceFilesStandIn::ServiceFilesStandIn() {
  // A file and its mapping: the service keeps both or, when the second
  // cannot be had, neither.
  for (int i = 0; i < 4; i += 2) {
    held_[i] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    held_[i + 1] = held_[i] >= 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (held_[i + 1] < 0 && held_[i] >= 0) {
      ::close(held_[i]);
      held_[i] = -1;
    }
  }
}

ServiceFilesStandIn::~ServiceFilesStandIn() {
  for (int fd : held_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace gavo::check
