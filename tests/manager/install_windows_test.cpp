// The installer against the real service control manager (Wine's, in the
// build's prefix). Every test uses service names of its own and removes what
// it created.
#include "manager/install_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/text.h"
#include "manager/install.h"
#include "manager/quote.h"

namespace gavo::manager {
namespace {

using namespace std::chrono_literals;

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring RegistryText(const std::wstring& service, const wchar_t* value, DWORD* type) {
  std::wstring key = L"System\\CurrentControlSet\\Services\\" + service;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_ANY | RRF_NOEXPAND, type, nullptr,
                   &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  std::wstring data(size / sizeof(wchar_t), L'\0');
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_ANY | RRF_NOEXPAND, type, data.data(),
               &size);
  data.resize(size / sizeof(wchar_t));
  return data;
}

const std::wstring kEventSources = L"System\\CurrentControlSet\\Services\\EventLog\\Application\\";

// A value of an event source's key: its text, or its number in decimal;
// "<missing>" when there is none.
std::wstring EventSourceValue(const std::wstring& source, const wchar_t* value, DWORD* type) {
  std::wstring key = kEventSources + source;
  BYTE data[2048];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_ANY | RRF_NOEXPAND, type, data,
                   &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  if (*type == REG_DWORD) return std::to_wstring(*reinterpret_cast<DWORD*>(data));
  return std::wstring(reinterpret_cast<wchar_t*>(data), size / sizeof(wchar_t));
}

bool EventSourceExists(const std::wstring& source) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kEventSources + source).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

DWORD RegistryNumber(const std::wstring& service, const wchar_t* value) {
  std::wstring key = L"System\\CurrentControlSet\\Services\\" + service;
  DWORD data = 0xFFFFFFFF, size = sizeof data;
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &data, &size);
  return data;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << GetLastError();
    static int counter = 0;
    name_ = Sprintf("zt%lu_%d", GetCurrentProcessId(), ++counter);
    service_ = Utf8ToWide("GavoZum$" + name_);
    configPath_ = "C:\\gavo test\\" + name_ + ".json";
  }

  void TearDown() override {
    // Whatever a test left behind goes, running or not.
    SC_HANDLE s = OpenServiceW(scm_, service_.c_str(), SERVICE_ALL_ACCESS);
    if (s != nullptr) {
      SERVICE_STATUS status;
      ControlService(s, SERVICE_CONTROL_STOP, &status);
      DeleteService(s);
      CloseServiceHandle(s);
    }
    EXPECT_TRUE(WaitGone()) << "service left behind";
    CloseServiceHandle(scm_);
  }

  static std::wstring FakeServicePath() {
    auto exe = internal::executablePath();
    std::wstring path = exe.value();
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"zum_fake_service.exe";
  }

  // A service of the test's name that runs the fake service program.
  SC_HANDLE CreateOld() {
    std::wstring line = Utf8ToWide(QuoteArgument(WideToUtf8(FakeServicePath())));
    // Display names must be unique too: tests run side by side.
    SC_HANDLE s =
        CreateServiceW(scm_, service_.c_str(), OldDisplayName().c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(s, nullptr) << GetLastError();
    return s;
  }

  std::wstring OldDisplayName() const { return L"old " + service_; }

  DWORD OpenError() {
    SC_HANDLE s = OpenServiceW(scm_, service_.c_str(), SERVICE_QUERY_STATUS);
    if (s == nullptr) return GetLastError();
    CloseServiceHandle(s);
    return ERROR_SUCCESS;
  }

  // Bounded wait until the SCM has removed the service for good.
  bool WaitGone() {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (OpenError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Sleep(20);
    }
    return true;
  }

  static DWORD State(SC_HANDLE s) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return 0;
    }
    return status.dwCurrentState;
  }

  static bool WaitState(SC_HANDLE s, DWORD state) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (State(s) != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Sleep(20);
    }
    return true;
  }

  SC_HANDLE scm_ = nullptr;
  std::string name_;
  std::wstring service_;
  std::string configPath_;
};

TEST_F(InstallTest, ExecutablePathIsThisProgram) {
  auto path = internal::executablePath();
  ASSERT_TRUE(path) << path.error().Message();
  std::wstring big(32768, L'\0');
  big.resize(GetModuleFileNameW(nullptr, big.data(), static_cast<DWORD>(big.size())));
  EXPECT_EQ(*path, big);
  EXPECT_TRUE(path->ends_with(L"manager_test.exe"));
}

TEST_F(InstallTest, CreatedServiceHasTheZumSettings) {
  auto manager = internal::serviceManager();
  ASSERT_TRUE(manager) << manager.error().Message();
  const std::wstring line =
      L"\"C:\\Program Files\\Gavo\\gavozum.exe\" /zumservice \"C:\\a b\\x.json\"";
  auto s = internal::createZumService(*manager, service_, L"Gavo Zum: " + Utf8ToWide(name_), line);
  ASSERT_TRUE(s) << s.error().Message();
  CloseServiceHandle(*s);

  DWORD type = 0;
  EXPECT_EQ(RegistryText(service_, L"ImagePath", &type), line + L'\0');
  EXPECT_EQ(RegistryText(service_, L"DisplayName", &type),
            L"Gavo Zum: " + Utf8ToWide(name_) + L'\0');
  // QueryServiceConfigW gives no dependencies under Wine; the registry has them.
  EXPECT_EQ(RegistryText(service_, L"DependOnService", &type), std::wstring(L"Nsi\0TcpIp\0\0", 11));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_EQ(RegistryNumber(service_, L"Type"), static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(RegistryNumber(service_, L"Start"), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(RegistryNumber(service_, L"ErrorControl"), static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  std::wstring account = RegistryText(service_, L"ObjectName", &type);
  EXPECT_TRUE(account == L"<missing>" || account == std::wstring(L"LocalSystem\0", 12))
      << WideToUtf8(account);
}

// A source of the test's own and the test's service name as the prefix of
// "ours", so that suites running side by side do not meet.
TEST_F(InstallTest, EventSourceStaysWhileAServiceOfOursIsLeft) {
  auto manager = internal::serviceManager();
  ASSERT_TRUE(manager) << manager.error().Message();
  const std::wstring source = L"GavoZumTest_" + Utf8ToWide(name_);
  const std::wstring file = L"C:\\Program Files\\Gavo %x\\gavozum.exe";
  ASSERT_TRUE(internal::registerEventSource(source, file).ok());
  DWORD type = 0;
  EXPECT_EQ(EventSourceValue(source, L"EventMessageFile", &type), file + L'\0');
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(EventSourceValue(source, L"TypesSupported", &type), L"7");  // error, warning, information
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));

  SC_HANDLE old = CreateOld();
  ASSERT_NE(old, nullptr);
  CloseServiceHandle(old);
  // Another service of ours, in other letter case, is left.
  std::wstring upper = service_;
  for (wchar_t& c : upper) c = towupper(c);
  internal::removeUnusedEventSource(*manager, source, upper, L"GavoZum$other");
  EXPECT_TRUE(EventSourceExists(source));
  // The only one left is the one being removed.
  internal::removeUnusedEventSource(*manager, source, service_, upper);
  EXPECT_FALSE(EventSourceExists(source));
  // Gone already: nothing to do, and registering again works.
  internal::removeUnusedEventSource(*manager, source, service_, upper);
  ASSERT_TRUE(internal::registerEventSource(source, file).ok());
  ASSERT_TRUE(UninstallZum(name_).ok());
  ASSERT_TRUE(WaitGone());
  internal::removeUnusedEventSource(*manager, source, service_, L"");
  EXPECT_FALSE(EventSourceExists(source));
}

TEST_F(InstallTest, BadPathOrNameFailsBeforeTouchingServices) {
  EXPECT_EQ(InstallZum("C:\\cfg\\" + name_ + ".txt").Message(),
            "Path must end in either .json or .conf");
  EXPECT_EQ(InstallZum("C:\\cfg\\con.json").Message(), "Zum name is not valid");
  EXPECT_EQ(OpenError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Wine refuses the flag that counts error exits as failures and the service
// SID type (ChangeServiceConfig2W fails with 124, ERROR_INVALID_LEVEL), so an
// install there ends in the failure path: the new
// service is deleted again and the error returned. On Windows the install
// would go on and start this test program as a service.
class WineInstallTest : public InstallTest {
 protected:
  void SetUp() override {
    if (!UnderWine()) GTEST_SKIP() << "expects Wine's refusal of the service SID type";
    InstallTest::SetUp();
  }
};

TEST_F(WineInstallTest, FailedSidTypeLeavesNoService) {
  Error err = InstallZum(configPath_);
  EXPECT_EQ(err.WindowsCode(), static_cast<uint32_t>(ERROR_INVALID_LEVEL)) << err.Message();
  EXPECT_TRUE(WaitGone());
}

TEST_F(WineInstallTest, StoppedServiceIsReplaced) {
  SC_HANDLE old = CreateOld();
  ASSERT_NE(old, nullptr);
  CloseServiceHandle(old);
  // 124 comes after a successful create; had the old service still been
  // there, the create would have failed with ERROR_SERVICE_EXISTS.
  Error err = InstallZum(configPath_);
  EXPECT_EQ(err.WindowsCode(), static_cast<uint32_t>(ERROR_INVALID_LEVEL)) << err.Message();
  EXPECT_TRUE(WaitGone());
}

TEST_F(WineInstallTest, WaitsWhileAnotherHandleKeepsTheOldService) {
  SC_HANDLE old = CreateOld();
  ASSERT_NE(old, nullptr);
  // With this handle open the deleted service stays until it is closed.
  auto install = std::async(std::launch::async, [&] { return InstallZum(configPath_); });
  EXPECT_EQ(install.wait_for(1s), std::future_status::timeout);
  DWORD whileWaiting = OpenError();
  EXPECT_TRUE(whileWaiting == ERROR_SUCCESS || whileWaiting == ERROR_SERVICE_MARKED_FOR_DELETE)
      << whileWaiting;
  auto closed = std::chrono::steady_clock::now();
  CloseServiceHandle(old);
  ASSERT_EQ(install.wait_for(10s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - closed;
  // The next poll, a third of a second at most, sees it gone.
  EXPECT_LT(took, 2s);
  Error err = install.get();
  EXPECT_EQ(err.WindowsCode(), static_cast<uint32_t>(ERROR_INVALID_LEVEL)) << err.Message();
}

// What the installer asks of ChangeServiceConfig2W, passed on to the real
// one. Wine accepts the failure actions and ignores them, so the settings can
// only be seen here, not read back.
struct ConfigCall {
  DWORD level = 0;
  DWORD resetPeriod = 0;
  bool rebootMessage = false, command = false;
  std::vector<std::pair<SC_ACTION_TYPE, DWORD>> actions;
  BOOL onNonCrashFailures = -1;
  DWORD error = 0;  // of the real call
};
std::vector<ConfigCall> g_configCalls;

BOOL WINAPI RecordConfig(SC_HANDLE service, DWORD level, LPVOID info) {
  ConfigCall call;
  call.level = level;
  if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    auto* actions = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
    call.resetPeriod = actions->dwResetPeriod;
    call.rebootMessage = actions->lpRebootMsg != nullptr;
    call.command = actions->lpCommand != nullptr;
    for (DWORD i = 0; i < actions->cActions; ++i) {
      call.actions.emplace_back(actions->lpsaActions[i].Type, actions->lpsaActions[i].Delay);
    }
  } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    call.onNonCrashFailures =
        static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
  }
  BOOL ok = ChangeServiceConfig2W(service, level, info);
  call.error = ok ? ERROR_SUCCESS : GetLastError();
  g_configCalls.push_back(call);
  if (!ok) SetLastError(call.error);
  return ok;
}

TEST_F(WineInstallTest, SetsRestartsThenNoActionAndCountsErrorExits) {
  g_configCalls.clear();
  internal::changeServiceConfig2 = RecordConfig;
  Error err = InstallZum(configPath_);
  internal::changeServiceConfig2 = ChangeServiceConfig2W;

  // Restarts after 5 s, 30 s and 60 s, then none (the last action repeats),
  // the count reset after a day.
  ASSERT_GE(g_configCalls.size(), 2u);
  const ConfigCall& actions = g_configCalls[0];
  EXPECT_EQ(actions.level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
  EXPECT_EQ(actions.error, 0u);
  EXPECT_EQ(actions.resetPeriod, 86400u);
  EXPECT_FALSE(actions.rebootMessage);
  EXPECT_FALSE(actions.command);
  using Action = std::pair<SC_ACTION_TYPE, DWORD>;
  EXPECT_EQ(actions.actions, (std::vector<Action>{{SC_ACTION_RESTART, 5000},
                                                  {SC_ACTION_RESTART, 30000},
                                                  {SC_ACTION_RESTART, 60000},
                                                  {SC_ACTION_NONE, 0}}));
  EXPECT_EQ(g_configCalls[1].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
  EXPECT_EQ(g_configCalls[1].onNonCrashFailures, TRUE);
  // Wine refuses this level as it refuses the SID type: the install stops
  // there, with that error, and takes its new service away again.
  EXPECT_EQ(g_configCalls[1].error, static_cast<DWORD>(ERROR_INVALID_LEVEL));
  EXPECT_EQ(g_configCalls.size(), 2u);
  EXPECT_EQ(err.WindowsCode(), static_cast<uint32_t>(ERROR_INVALID_LEVEL)) << err.Message();
  EXPECT_TRUE(WaitGone());
}

TEST_F(InstallTest, RunningServiceIsNotReplacedAndUninstallStopsIt) {
  SC_HANDLE old = CreateOld();
  ASSERT_NE(old, nullptr);
  ASSERT_TRUE(StartServiceW(old, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(old, SERVICE_RUNNING));

  EXPECT_EQ(InstallZum(configPath_).Message(), "Zum already installed and running");
  EXPECT_EQ(State(old), static_cast<DWORD>(SERVICE_RUNNING));
  DWORD type = 0;
  EXPECT_EQ(RegistryText(service_, L"DisplayName", &type), OldDisplayName() + L'\0');

  EXPECT_TRUE(UninstallZum(name_).ok());
  CloseServiceHandle(old);
  EXPECT_TRUE(WaitGone());
}

TEST_F(InstallTest, UninstallStoppedMissingAndInvalid) {
  SC_HANDLE old = CreateOld();
  ASSERT_NE(old, nullptr);
  CloseServiceHandle(old);
  // The stop request fails (not active); the service goes all the same.
  Error err = UninstallZum(name_);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(WaitGone());

  EXPECT_EQ(UninstallZum(name_).WindowsCode(), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(UninstallZum("con").Message(), "Zum name is not valid");
  EXPECT_EQ(UninstallZum("").Message(), "Zum name is not valid");
}

}  // namespace
}  // namespace gavo::manager
