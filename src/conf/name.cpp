#include "conf/name.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace gavo::conf {

namespace {

// Device names Windows reserves in every folder; a service must not be named
// after one, whatever the letter case.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr size_t kMaxNameLength = 32;

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool isReserved(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view reserved : kReservedNames) {
    if (EqualFoldAscii(name, reserved)) return true;
  }
  return false;
}

// Characters that are unsafe in file names or service names, and "$", which
// separates the service prefix from the name.
bool hasSpecialChars(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
    if (std::string_view("/\\<>:\"|?*$").find(c) != std::string_view::npos) return true;
  }
  return false;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == '+' || c == '.' || c == '-';
}

// The whole text is 1 to 32 name characters; nothing may follow, not even a
// line feed.
bool MatchesNamePattern(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

}  // namespace

bool ZumNameIsValid(std::string_view name) {
  if (isReserved(name)) return false;
  if (hasSpecialChars(name)) return false;
  return MatchesNamePattern(name);
}

}  // namespace gavo::conf
