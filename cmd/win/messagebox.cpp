#include "cmd/messagebox.h"

#include <windows.h>

#include <string>

#include "base/text.h"

namespace gavo::cmd {

namespace {

// No owner window: the process has none.
void Show(std::string_view title, std::string_view text, UINT flags) {
  std::wstring wideText = Utf8ToWide(text);
  std::wstring wideTitle = Utf8ToWide(title);
  MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(), flags);
}

}  // namespace

void ShowError(std::string_view text) { Show("Error", text, MB_ICONERROR | MB_OK); }

void ShowInfo(std::string_view title, std::string_view text) {
  Show(title, text, MB_ICONINFORMATION | MB_OK);
}

}  // namespace gavo::cmd
