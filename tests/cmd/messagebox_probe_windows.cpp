// Shows one message box the way the command forms do, for the end-to-end test
// that reads MessageBoxW's arguments from Wine's relay trace.
//   messagebox_probe fatal TEXT | error TEXT | info TITLE TEXT | usage PROGRAM
#include <string>

#include "base/text.h"
#include "cmd/messagebox.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring what = argv[1];
  std::string a = gavo::WideToUtf8(argv[2]);
  if (what == L"fatal") gavo::cmd::Fatal(gavo::Error::Msg(a));
  if (what == L"usage") gavo::cmd::Usage(a);
  if (what == L"error") gavo::cmd::ShowError(a);
  if (what == L"info" && argc == 4)
    gavo::cmd::Info(a.c_str(), "%s", gavo::WideToUtf8(argv[3]).c_str());
  return 0;
}
