#include "base/filepath.h"

namespace gavo::filepath {

namespace {

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsPosixSeparator(char c) { return c == '/'; }

template <bool kWindows>
std::string Clean(std::string_view path) {
  constexpr char kSep = kWindows ? '\\' : '/';
  auto is_sep = kWindows ? IsWindowsSeparator : IsPosixSeparator;
  std::string volume;
  if constexpr (kWindows) {
    volume = std::string(VolumeNameWindows(path));
    path.remove_prefix(volume.size());
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  if (path.empty()) {
    // A bare share already names a folder; a "." added would name another.
    if (volume.size() > 2) return volume;
    return volume + ".";
  }
  const bool rooted = is_sep(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += kSep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (is_sep(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || is_sep(path[r + 1]))) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || is_sep(path[r + 2]))) {
      r += 2;  // ".."
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !is_sep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kSep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kSep;
      for (; r < n && !is_sep(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  if constexpr (kWindows) {
    // Removing elements must not turn a relative path into one on a drive:
    // "a\..\C:x" stays relative as ".\C:x".
    if (volume.empty() && out != path) {
      for (char c : out) {
        if (c == kSep) break;
        if (c == ':') {
          out.insert(0, ".\\");
          break;
        }
      }
    }
  }
  return volume + out;
}

}  // namespace

std::string CleanWindows(std::string_view path) { return Clean<true>(path); }
std::string CleanPosix(std::string_view path) { return Clean<false>(path); }

std::string_view VolumeNameWindows(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return path.substr(0, 2);
  }
  // \\server\share: two separators, a server name, a separator, a share name.
  if (path.size() >= 5 && IsWindowsSeparator(path[0]) && IsWindowsSeparator(path[1]) &&
      !IsWindowsSeparator(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !IsWindowsSeparator(path[n])) ++n;
    if (n + 1 < path.size() && !IsWindowsSeparator(path[n + 1])) {
      ++n;
      while (n < path.size() && !IsWindowsSeparator(path[n])) ++n;
      return path.substr(0, n);
    }
  }
  return {};
}

std::string DirWindows(std::string_view path) {
  // The volume is never cut; what precedes the last element is cleaned whole,
  // so that separators doubled right after a share go too.
  size_t volume = VolumeNameWindows(path).size();
  size_t i = path.size();
  while (i > volume && !IsWindowsSeparator(path[i - 1])) --i;
  return Clean<true>(path.substr(0, i));
}

std::string DirPosix(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return Clean<false>(path.substr(0, i));
}

std::string Dir(std::string_view path) {
#ifdef _WIN32
  return DirWindows(path);
#else
  return DirPosix(path);
#endif
}

}  // namespace gavo::filepath
