// The event log: what reaches RegisterEventSourceW and ReportEventW, and the
// texts gavozum.exe holds for the Event Viewer.
#include "manager/eventlog_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "manager/eventlog.h"

namespace gavo::manager::eventlog {
namespace {

struct Call {
  std::wstring what;  // the source registered, or "report", or "deregister"
  WORD type = 0;
  DWORD id = 0;
  std::vector<std::wstring> strings;
};
std::vector<Call> g_calls;
HANDLE const kLog = reinterpret_cast<HANDLE>(0x4711);
bool g_registerFails = false;

HANDLE WINAPI FakeRegister(LPCWSTR server, LPCWSTR source) {
  EXPECT_EQ(server, nullptr);
  g_calls.push_back(Call{source, 0, 0, {}});
  return g_registerFails ? nullptr : kLog;
}

BOOL WINAPI FakeReport(HANDLE log, WORD type, WORD category, DWORD id, PSID user, WORD count,
                       DWORD dataSize, LPCWSTR* strings, LPVOID data) {
  EXPECT_EQ(log, kLog);
  EXPECT_EQ(category, 0);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(dataSize, 0u);
  EXPECT_EQ(data, nullptr);
  Call call{L"report", type, id, {}};
  for (WORD i = 0; i < count; ++i) call.strings.push_back(strings[i]);
  g_calls.push_back(call);
  return TRUE;
}

BOOL WINAPI FakeDeregister(HANDLE log) {
  EXPECT_EQ(log, kLog);
  g_calls.push_back(Call{L"deregister", 0, 0, {}});
  return TRUE;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = internal::api;
    internal::api = {FakeRegister, FakeReport, FakeDeregister};
    g_calls.clear();
    g_registerFails = false;
  }
  void TearDown() override { internal::api = saved_; }
  internal::Api saved_{};
};

TEST_F(EventLogTest, EachEventOpensReportsAndClosesTheSource) {
  struct {
    Event event;
    std::vector<std::string> inserts;
    WORD type;
    std::vector<std::wstring> strings;
  } cases[] = {
      {Event::kStarted, {"office", "2"}, EVENTLOG_INFORMATION_TYPE, {L"office", L"2"}},
      {Event::kStopped, {"b\xc3\xbcro"}, EVENTLOG_INFORMATION_TYPE, {L"b\u00fcro"}},
      {Event::kStartFailed,
       {"office", "Unable to load configuration from path: bad json", "2"},
       EVENTLOG_ERROR_TYPE,
       {L"office", L"Unable to load configuration from path: bad json", L"2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.event));
    g_calls.clear();
    Report(c.event, c.inserts);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].what, L"GavoZum");
    EXPECT_EQ(g_calls[1].what, L"report");
    EXPECT_EQ(g_calls[1].type, c.type);
    EXPECT_EQ(g_calls[1].id, static_cast<DWORD>(c.event));
    EXPECT_EQ(g_calls[1].strings, c.strings);
    EXPECT_EQ(g_calls[2].what, L"deregister");
  }
}

TEST_F(EventLogTest, SourceThatCannotBeOpenedIsSkipped) {
  g_registerFails = true;
  Report(Event::kStopped, {"office"});
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].what, L"GavoZum");
}

// gavozum.exe, two folders up from this suite, holds a text for every event
// id, so that the Event Viewer shows it and not "the description cannot be
// found".
TEST(EventMessagesTest, ExecutableHoldsTheTextOfEachEvent) {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  path = path.substr(0, path.find_last_of(L'\\') + 1) + L"..\\..\\gavozum.exe";
  HMODULE exe =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << GetLastError() << " " << WideToUtf8(path);
  struct {
    Event event;
    std::vector<const wchar_t*> inserts;
    std::wstring text;
  } cases[] = {
      {Event::kStarted, {L"office", L"2"}, L"Startup complete: configuration office, 2 endpoints.\r\n"},
      {Event::kStopped, {L"office"}, L"Stopped: configuration office.\r\n"},
      {Event::kStartFailed,
       {L"office", L"Unable to load configuration from path: bad json", L"2"},
       L"Configuration office failed to start: Unable to load configuration from path: bad json "
       L"(exit code 2).\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.event));
    std::vector<DWORD_PTR> args;
    for (const wchar_t* insert : c.inserts) args.push_back(reinterpret_cast<DWORD_PTR>(insert));
    wchar_t text[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, exe,
                             static_cast<DWORD>(c.event), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             text, 512, reinterpret_cast<va_list*>(args.data()));
    EXPECT_NE(n, 0u) << GetLastError();
    EXPECT_EQ(std::wstring(text, n), c.text);
  }
  FreeLibrary(exe);
}

}  // namespace
}  // namespace gavo::manager::eventlog
