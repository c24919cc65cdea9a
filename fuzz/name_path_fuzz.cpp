// The name and path rules with arbitrary text: configuration names derived
// from paths, name validity, and the lexical path helpers of both platforms.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/filepath.h"
#include "conf/name.h"
#include "conf/store.h"

namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '=' || c == '+' || c == '.' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gavo;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // A valid name is 1 to 32 characters from a fixed set.
  if (conf::ZumNameIsValid(in)) {
    if (in.empty() || in.size() > 32) std::abort();
    for (char c : in) {
      if (!NameChar(c)) std::abort();
    }
  }
  // A derived name is always valid.
  Result<std::string> name = conf::NameFromPath(in);
  if (name && !conf::ZumNameIsValid(*name)) std::abort();

  // Cleaning is lexical and settles at once: cleaning twice changes nothing,
  // and a folder comes back already clean.
  std::string cw = filepath::CleanWindows(in);
  if (cw.empty() || filepath::CleanWindows(cw) != cw) std::abort();
  std::string cp = filepath::CleanPosix(in);
  if (cp.empty() || filepath::CleanPosix(cp) != cp) std::abort();
  std::string dw = filepath::DirWindows(in);
  if (dw.empty() || filepath::CleanWindows(dw) != dw) std::abort();
  std::string dp = filepath::DirPosix(in);
  if (dp.empty() || filepath::CleanPosix(dp) != dp) std::abort();
  std::string_view vol = filepath::VolumeNameWindows(in);
  if (vol.size() > in.size() || in.substr(0, vol.size()) != vol) std::abort();
  return 0;
}
