#include "manager/install_windows.h"

#include <chrono>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "conf/store.h"
#include "manager/eventlog.h"
#include "manager/install.h"
#include "manager/quote.h"
#include "services/names.h"

namespace gavo::manager {

namespace {

// Dependencies of every zum service, as a list of strings each closed by a
// zero, with one more zero after the last.
constexpr wchar_t kDependencies[] = {L'N', L's', L'i', 0, L'T', L'c', L'p', L'I', L'p', 0, 0};

// Where the Application event log keeps its sources.
constexpr wchar_t kEventSources[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// A third of a second between two looks at a service being removed.
constexpr std::chrono::nanoseconds kRemovalPoll{333333333};

const Error& AlreadyRunning() {
  static const Error error = Error::Msg("Zum already installed and running");
  return error;
}

Error LastError() { return Error::Windows(GetLastError()); }

SC_HANDLE g_serviceManager = nullptr;

// Waits until the SCM has removed the service `name` for good: while it can
// still be opened, or is only marked for deletion, look again later.
void waitForRemoval(SC_HANDLE manager, const std::wstring& name) {
  for (;;) {
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service == nullptr && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return;
    if (service != nullptr) CloseServiceHandle(service);
    std::this_thread::sleep_for(kRemovalPoll);
  }
}

// Removes a stopped (or already deleted) service of that name before a new
// one is created; refuses to touch one in any other state.
Error replaceStoppedService(SC_HANDLE manager, const std::wstring& name) {
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) return {};  // nothing to replace, whatever the reason

  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    DWORD err = GetLastError();
    if (err != ERROR_SERVICE_MARKED_FOR_DELETE) {
      CloseServiceHandle(service);
      return Error::Windows(err);
    }
  } else if (status.dwCurrentState != SERVICE_STOPPED) {
    CloseServiceHandle(service);
    return AlreadyRunning();
  }

  DWORD deleteError = DeleteService(service) ? ERROR_SUCCESS : GetLastError();
  CloseServiceHandle(service);
  if (deleteError != ERROR_SUCCESS && deleteError != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return Error::Windows(deleteError);
  }
  waitForRemoval(manager, name);
  return {};
}

}  // namespace

namespace internal {

ChangeServiceConfig2Fn changeServiceConfig2 = ChangeServiceConfig2W;

Result<SC_HANDLE> serviceManager() {
  if (g_serviceManager == nullptr) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return Fail(LastError());
    g_serviceManager = manager;
  }
  return g_serviceManager;
}

Result<std::wstring> executablePath() {
  // Long paths do not fit MAX_PATH; grow until the path is not cut.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Fail(LastError());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 0x10000) return Fail(Error::Windows(ERROR_INSUFFICIENT_BUFFER));
    path.resize(path.size() * 2);
  }
}

Error registerEventSource(const std::wstring& source, const std::wstring& messageFile) {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kEventSources) + source).c_str(), 0,
                      nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Error::Windows(status);
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(messageFile.c_str()),
                          static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? Error() : Error::Windows(status);
}

void removeUnusedEventSource(SC_HANDLE manager, const std::wstring& source,
                             const std::wstring& prefix, const std::wstring& leaving) {
  auto sameText = [](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::vector<BYTE> buffer(64 * 1024);
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, count = 0;
    BOOL done = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                      SERVICE_STATE_ALL, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &needed, &count, &resume,
                                      nullptr);
    if (!done && GetLastError() != ERROR_MORE_DATA) return;  // unknown: keep it
    auto* services = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      std::wstring_view name = services[i].lpServiceName;
      if (name.size() >= prefix.size() && sameText(name.substr(0, prefix.size()), prefix) &&
          !sameText(name, leaving)) {
        return;
      }
    }
    if (done) break;
    if (needed > buffer.size()) buffer.resize(needed);
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventSources) + source).c_str());
}

Result<SC_HANDLE> createZumService(SC_HANDLE manager, const std::wstring& serviceName,
                                   const std::wstring& displayName,
                                   const std::wstring& commandLine) {
  SC_HANDLE service = CreateServiceW(
      manager, serviceName.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(),
      /*lpLoadOrderGroup=*/nullptr, /*lpdwTagId=*/nullptr, kDependencies,
      /*lpServiceStartName=*/nullptr, /*lpPassword=*/nullptr);
  if (service == nullptr) return Fail(LastError());
  return service;
}

}  // namespace internal

Error InstallZum(const std::string& configPath) {
  auto manager = internal::serviceManager();
  if (!manager) return manager.error();
  auto exe = internal::executablePath();
  if (!exe) return exe.error();
  auto name = conf::NameFromPath(configPath);
  if (!name) return name.error();
  auto serviceName = services::ServiceNameOfZum(*name);
  if (!serviceName) return serviceName.error();
  std::wstring wideName = Utf8ToWide(*serviceName);

  if (Error err = replaceStoppedService(*manager, wideName)) return err;
  // The texts of the service's event log entries are in this executable.
  if (Error err = internal::registerEventSource(Utf8ToWide(eventlog::kSource), *exe)) return err;

  std::string commandLine = ServiceCommandLine(WideToUtf8(*exe), configPath);
  auto service = internal::createZumService(*manager, wideName, Utf8ToWide("Gavo Zum: " + *name),
                                            Utf8ToWide(commandLine));
  if (!service) return service.error();

  // A service that dies is restarted after 5 s, 30 s and 60 s; then it is
  // left stopped (Windows repeats the last action for every later failure,
  // and a configuration that can never start would restart for ever). The
  // count starts again after a day. A stop with an error exit code counts
  // as a failure too, so that a start failure that may clear (an address
  // not yet assigned at boot) is retried. A service without them is not
  // left behind.
  SC_ACTION restarts[] = {{SC_ACTION_RESTART, 5000},
                          {SC_ACTION_RESTART, 30000},
                          {SC_ACTION_RESTART, 60000},
                          {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failureActions{};
  failureActions.dwResetPeriod = 24 * 60 * 60;
  failureActions.cActions = static_cast<DWORD>(std::size(restarts));
  failureActions.lpsaActions = restarts;
  SERVICE_FAILURE_ACTIONS_FLAG onErrorExit{TRUE};
  if (!internal::changeServiceConfig2(*service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions) ||
      !internal::changeServiceConfig2(*service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                      &onErrorExit)) {
    Error err = LastError();
    DeleteService(*service);
    CloseServiceHandle(*service);
    return err;
  }

  // The service gets a SID of its own, so that rights can be granted to this
  // service alone. A service without it is not left behind.
  SERVICE_SID_INFO sidInfo{SERVICE_SID_TYPE_UNRESTRICTED};
  if (!internal::changeServiceConfig2(*service, SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo)) {
    Error err = LastError();
    DeleteService(*service);
    CloseServiceHandle(*service);
    return err;
  }

  Error result = StartServiceW(*service, 0, nullptr) ? Error() : LastError();
  CloseServiceHandle(*service);
  return result;
}

Error UninstallZum(const std::string& name) {
  auto manager = internal::serviceManager();
  if (!manager) return manager.error();
  auto serviceName = services::ServiceNameOfZum(name);
  if (!serviceName) return serviceName.error();
  std::wstring wideName = Utf8ToWide(*serviceName);
  // The event source goes with the last service of ours (also when this one
  // is missing: a failed install may have left the source).
  auto forgetSource = [&] {
    internal::removeUnusedEventSource(*manager, Utf8ToWide(eventlog::kSource),
                                      Utf8ToWide(services::kServiceNamePrefix), wideName);
  };
  SC_HANDLE service = OpenServiceW(*manager, wideName.c_str(), SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    DWORD openError = GetLastError();
    if (openError == ERROR_SERVICE_DOES_NOT_EXIST) forgetSource();
    return Error::Windows(openError);
  }

  // A service that is not running refuses the stop; it is removed just the
  // same, and a running one is removed by the SCM once it has stopped.
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);

  DWORD deleteError = DeleteService(service) ? ERROR_SUCCESS : GetLastError();
  bool closed = CloseServiceHandle(service);
  DWORD closeError = closed ? ERROR_SUCCESS : GetLastError();
  if (deleteError != ERROR_SUCCESS && deleteError != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return Error::Windows(deleteError);
  }
  forgetSource();
  return closed ? Error() : Error::Windows(closeError);
}

}  // namespace gavo::manager
