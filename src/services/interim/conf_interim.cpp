// Minimal name rules with the configuration package's interface: enough for
// the installer and service names to be built and tested on their own.
#include <algorithm>
#include <array>
#include <cctype>

#include "conf/name.h"
#include "conf/store.h"

namespace gavo::conf {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

bool ZumNameIsValid(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (auto reserved : kReserved) {
    if (EqualsIgnoreCase(name, reserved)) return false;
  }
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '=' || c == '+' ||
           c == '.' || c == '-';
  });
}

Result<std::string> NameFromPath(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::string_view base = path.substr(path.find_last_of("/\\:") + 1);
  if (base.size() <= 5 || !(EndsWith(base, ".json") || EndsWith(base, ".conf"))) {
    return Fail(Error::Msg("Path must end in either .json or .conf"));
  }
  std::string name(base.substr(0, base.size() - 5));
  if (!ZumNameIsValid(name)) return Fail(Error::Msg("Zum name is not valid"));
  return name;
}

}  // namespace gavo::conf
