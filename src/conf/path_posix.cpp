// The data directory on Linux: /var/lib/gavo-client/data, mode 0700. The
// folder is checked through the descriptor that was opened without following
// links, never through its path, so that nothing can be swapped in between.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd_posix.h"
#include "conf/path.h"

namespace gavo::conf {

namespace {

constexpr const char kDefaultParent[] = "/var/lib";

std::string rootDirectoryOverride;
std::string defaultParentForTesting;

// Joins with '/' and removes repeated separators, "." elements and resolvable
// ".." elements, without looking at the disk.
std::string joinClean(const std::string& a, const std::string& b) {
  std::string joined = a + "/" + b;
  bool rooted = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Why the data path did not open as a directory without following links:
// told apart through a descriptor of the entry itself.
Error notADirectory(const std::string& data) {
  int fd = ::open(data.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Posix(errno, "open " + data);
  Fd entry(fd);
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return Error::Posix(errno, "stat " + data);
  if (S_ISLNK(st.st_mode)) return Error::Msg("Data directory is reparse point");
  return Error::Msg("Data directory is actually a file");
}

Result<std::string> createDataDirectory(const std::string& base) {
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::Posix(errno, "mkdir " + base));
  }
  std::string data = joinClean(base, "data");
  int fd;
  for (;;) {
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::Posix(errno, "mkdir " + data));
    }
    fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) break;
    // Removed between the two calls: make it again.
    if (errno == ENOENT) continue;
    if (errno == ELOOP || errno == ENOTDIR) return Fail(notADirectory(data));
    return Fail(Error::Posix(errno, "open " + data));
  }
  Fd dir(fd);

  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(Error::Posix(errno, "stat " + data));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Msg("Data directory is actually a file"));

  // Where the descriptor really leads: a linked parent folder shows here.
  std::string link = "/proc/self/fd/" + std::to_string(dir.get());
  std::string final(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), final.data(), final.size());
  if (n < 0) return Fail(Error::Posix(errno, "readlink " + link));
  if (static_cast<size_t>(n) >= final.size()) {
    return Fail(Error::Msg("Data directory jumped to unexpected location"));
  }
  final.resize(static_cast<size_t>(n));
  if (final != data) return Fail(Error::Msg("Data directory jumped to unexpected location"));

  // Reset what a folder that existed before may carry.
  if (::geteuid() == 0 && ::fchown(dir.get(), 0, 0) != 0) {
    return Fail(Error::Posix(errno, "chown " + data));
  }
  if (::fchmod(dir.get(), 0700) != 0) return Fail(Error::Posix(errno, "chmod " + data));
  return data;
}

}  // namespace

Result<std::string> RootDirectory(bool create) {
  if (!rootDirectoryOverride.empty()) return rootDirectoryOverride;
  std::string parent = defaultParentForTesting.empty() ? kDefaultParent : defaultParentForTesting;
  std::string base = joinClean(parent, "gavo-client");
  if (!create) return joinClean(base, "data");
  Result<std::string> data = createDataDirectory(base);
  if (data) rootDirectoryOverride = *data;
  return data;
}

void PresetRootDirectory(std::string root) { rootDirectoryOverride = std::move(root); }

void SetDefaultParentForTesting(std::string parent) { defaultParentForTesting = std::move(parent); }

}  // namespace gavo::conf
