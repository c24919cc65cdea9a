#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "check/logfile.h"

namespace gavo::check {

std::string LogFilePath(const std::string& dir) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  return out + "log.bin";
}

Error ProbeLogFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    // Opening these may block or act on a device, so the check only asks
    // for the rights. The service would open one and then fail to give it
    // the ring's length.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
      return Error::Posix(errno, "open " + path);
    }
    return Error::Posix(EINVAL, "truncate " + path);
  }
  // Read-write without O_CREAT or O_TRUNC: neither the contents nor the
  // times of an existing file change. A folder or a socket fails here as it
  // fails for the service.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != ENOENT) return Error::Posix(errno, "open " + path);
  // A link to a missing file: the service's open creates the file it names,
  // so the folder that counts is that file's, not the link's.
  std::string target = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    char buf[4096];
    const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) break;
    const std::string link(buf, static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    target = (link.front() == '/' || slash == std::string::npos)
                 ? link
                 : target.substr(0, slash + 1) + link;
  }
  // Missing: could the service create it? Asked with a name of the check's
  // own, removed at once; a missing folder gives ENOENT as the service's
  // open would.
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    std::string probe =
        target + ".check-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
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

LogFileStandIn::LogFileStandIn() {
  for (int& fd : held_) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

LogFileStandIn::~LogFileStandIn() {
  for (int fd : held_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace gavo::check
