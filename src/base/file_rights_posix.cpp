#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_rights.h"
#include "base/filepath.h"

namespace gavo {

namespace {

std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

Result<std::vector<std::string>> AccountsThatMayChange(const std::string& utf8_path,
                                                       bool trust_self) {
  std::vector<std::string> out;
  auto add = [&out](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  const uid_t self = geteuid();
  auto look = [&](const std::string& path, bool folder) -> Error {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Error::Posix(errno, "stat " + path);
    if (st.st_uid != 0 && !(trust_self && st.st_uid == self)) add(UserName(st.st_uid));
    // In a sticky folder only the owners of an entry and of the folder may
    // remove or rename it.
    if (folder && (st.st_mode & S_ISVTX)) return Error();
    if (st.st_mode & S_IWGRP) add("group " + GroupName(st.st_gid));
    if (st.st_mode & S_IWOTH) add("everyone");
    return Error();
  };
  if (Error e = look(utf8_path, false)) return Fail(e);
  if (Error e = look(filepath::Dir(utf8_path), true)) return Fail(e);
  return out;
}

}  // namespace gavo
