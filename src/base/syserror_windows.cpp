/*
 * Looks up an error's system text in one fixed language, then in whichever language Windows finds,
 * and falls back to the bare number.
 */
#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/text.h"

namespace gavo {

namespace {

std::wstring FormatSystemMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the call store a new pointer in buffer, hence the cast; IGNORE_INSERTS
  // keeps placeholders like %1, as no arguments are passed.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n > 0 && buffer) text.assign(buffer, n);
  if (buffer) LocalFree(buffer);
  return text;
}

}  // namespace

std::string WindowsErrorText(uint32_t code) {
  std::wstring text = FormatSystemMessage(code, 0x409);
  if (text.empty()) text = FormatSystemMessage(code, 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return "winapi error #" + std::to_string(code);
  return WideToUtf8(text);
}

}  // namespace gavo
