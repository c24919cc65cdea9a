#include <windows.h>

#include "base/stacktrace.h"
#include "base/text.h"

namespace gavo {

// Frames as module name and offset: the build carries no symbol reader, and an
// offset can be resolved later against the matching executable.
std::string CurrentStackTrace() {
  void* frames[64];
  USHORT n = RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    std::string name = "?";
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t path[MAX_PATH];
      DWORD len = GetModuleFileNameW(module, path, MAX_PATH);
      std::wstring_view wide(path, len);
      size_t slash = wide.find_last_of(L"\\/");
      if (len > 0) name = WideToUtf8(slash == wide.npos ? wide : wide.substr(slash + 1));
    }
    auto offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(module);
    out += Sprintf("%s+0x%llx\n", name.c_str(), static_cast<unsigned long long>(offset));
  }
  return out;
}

}  // namespace gavo
