// The Windows dispatcher: StartServiceCtrlDispatcherW, a control handler that
// queues every control for the host and returns at once (reporting a stop or
// shutdown as STOP_PENDING itself first), a thread that hands the queued
// controls to the host through the request queue, and SetServiceStatus for
// every report the host makes.
#include "manager/dispatcher_windows.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "manager/dispatcher.h"

namespace gavo::manager {

namespace {

// Controls the handler took and the host has not, oldest first. The handler
// never waits for the host: the manager sends no control to any other
// service until a handler returns, and a host still starting (relays,
// privileges) would hold it for that long. Bounded: one stop or shutdown (the
// first ends the run, and none is ever dropped for room), one interrogate
// (the host answers with its status when it takes it, so one stands for
// several), and at most kMaxOthers other controls; beyond that a control is
// dropped. Thread-safe.
class PendingControls {
 public:
  static constexpr size_t kMaxOthers = 16;

  void Push(const ChangeRequest& request) {
    std::lock_guard lock(mu_);
    if (closed_ || stop_queued_) return;  // nothing after a stop reaches the host
    const bool stop = request.Cmd == kControlStop || request.Cmd == kControlShutdown;
    if (!stop) {
      size_t others = 0;
      for (const ChangeRequest& queued : queue_) {
        if (request.Cmd == kControlInterrogate && queued.Cmd == kControlInterrogate) return;
        others += queued.Cmd != kControlInterrogate;
      }
      if (request.Cmd != kControlInterrogate && others >= kMaxOthers) return;
    }
    stop_queued_ = stop;
    queue_.push_back(request);
    cv_.notify_all();
  }

  // Waits for the oldest control; nullopt once closed.
  std::optional<ChangeRequest> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (closed_) return std::nullopt;
    ChangeRequest request = queue_.front();
    queue_.pop_front();
    return request;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
  bool stop_queued_ = false;
  bool closed_ = false;
};

// The dispatcher calls back through plain functions; the one service of this
// process lives here while it runs.
struct Dispatch {
  ZumService* service = nullptr;
  std::wstring name;
  SERVICE_STATUS_HANDLE handle = nullptr;
  PendingControls pending;
  Channel<ChangeRequest> requests;
  Channel<Status> changes;
  std::mutex last_mu;
  Status last;  // the host's last report
  // Orders the SetServiceStatus calls of the control handler and ServiceMain.
  std::mutex report_mu;
  bool stopping = false;  // the handler reported STOP_PENDING
  bool stopped = false;   // SERVICE_STOPPED was reported
};
Dispatch* g_dispatch = nullptr;
DispatcherCalls calls;

// The time the manager is asked to allow for the stop: the host has only its
// closing lines to write before the dispatcher reports STOPPED.
constexpr DWORD kStopWaitHintMs = 10000;

// REQUIRES: d.report_mu is held.
void Report(Dispatch& d, const Status& s, DWORD win32_exit, DWORD specific_exit) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = s.State;
  status.dwControlsAccepted = s.Accepts;
  status.dwCheckPoint = s.CheckPoint;
  status.dwWaitHint = s.WaitHint;
  status.dwWin32ExitCode = win32_exit;
  status.dwServiceSpecificExitCode = specific_exit;
  calls.SetServiceStatus(d.handle, &status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  Dispatch& d = *static_cast<Dispatch*>(context);
  ChangeRequest request{.Cmd = control,
                        .EventType = event_type,
                        .EventData = reinterpret_cast<uintptr_t>(event_data),
                        .CurrentStatus = {},
                        .Context = reinterpret_cast<uintptr_t>(context)};
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // The manager takes a control's answer as the service's word: a service
    // that took a stop and still says it runs looks as if it ignored the stop
    // to the next control (Wine even ends the process, which then stays
    // STOP_PENDING for good). So STOP_PENDING is told before this returns, and
    // it stands until STOPPED.
    std::lock_guard lock(d.report_mu);
    if (!d.stopped) {
      d.stopping = true;
      Report(d, Status{.State = kServiceStopPending, .WaitHint = kStopWaitHintMs}, 0, 0);
    }
  }
  d.pending.Push(request);  // its current status is filled in as the host takes it
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *g_dispatch;
  d.handle = calls.RegisterServiceCtrlHandlerExW(d.name.c_str(), ControlHandler, &d);
  if (!d.handle) return;

  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(WideToUtf8(argv[i]));

  // A request that waited in the queue carries the host's status as of
  // when the host takes it, not as of when the manager asked.
  d.requests.OnTake([&d](ChangeRequest& request) {
    std::lock_guard lock(d.last_mu);
    request.CurrentStatus = d.last;
  });
  std::thread forward([&d] {
    while (std::optional<ChangeRequest> request = d.pending.Pop()) {
      if (!d.requests.Send(*request)) return;  // Execute has returned
    }
  });
  std::pair<bool, uint32_t> result{false, 0};
  std::thread execute([&] {
    // An exception escaping here ends the process, after the host logged it.
    result = d.service->Execute(args, d.requests, d.changes);
    d.changes.Close();
  });
  // Handled before the host goes on: a request the host takes next must find
  // this status as the latest, or an interrogate right after the start would
  // echo the one before it (running, but accepting no stop).
  while (d.changes.ReceiveAndHandle([&d](const Status& status) {
    {
      std::lock_guard lock(d.last_mu);
      d.last = status;
    }
    std::lock_guard lock(d.report_mu);
    // After the stop was told, the host has nothing left to tell before
    // STOPPED: an interrogate's echo of RUNNING would say the service runs
    // again, and its own STOP_PENDING, with no wait hint and the same
    // checkpoint, would read as a stop that made no progress in time.
    if (d.stopping) return;
    Report(d, status, 0, 0);
  })) {
  }
  execute.join();
  d.requests.Close();
  d.pending.Close();
  forward.join();

  DWORD win32_exit = 0, specific_exit = 0;
  if (result.second != 0) {
    win32_exit = result.first ? ERROR_SERVICE_SPECIFIC_ERROR : result.second;
    specific_exit = result.first ? result.second : 0;
  }
  std::lock_guard lock(d.report_mu);
  d.stopped = true;
  Report(d, Status{.State = kServiceStopped}, win32_exit, specific_exit);
}

}  // namespace

Error StartDispatcher(const std::string& service_name, ZumService& service) {
  Dispatch dispatch;
  dispatch.service = &service;
  dispatch.name = Utf8ToWide(service_name);
  g_dispatch = &dispatch;
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), ServiceMain}, {nullptr, nullptr}};
  Error err;
  if (!calls.StartServiceCtrlDispatcherW(table)) err = Error::Windows(GetLastError());
  g_dispatch = nullptr;
  return err;
}

void SetDispatcherCallsForTesting(const DispatcherCalls& replacement) { calls = replacement; }

std::optional<ScmLock> QueryScmLock() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return std::nullopt;
  std::optional<ScmLock> lock;
  DWORD needed = 0;
  QueryServiceLockStatusW(scm, nullptr, 0, &needed);
  if (needed >= sizeof(QUERY_SERVICE_LOCK_STATUSW)) {
    std::vector<unsigned char> buffer(needed);
    auto* status = reinterpret_cast<QUERY_SERVICE_LOCK_STATUSW*>(buffer.data());
    if (QueryServiceLockStatusW(scm, status, needed, &needed) && status->fIsLocked) {
      lock = ScmLock{status->dwLockDuration,
                     status->lpLockOwner ? WideToUtf8(status->lpLockOwner) : std::string()};
    }
  }
  CloseServiceHandle(scm);
  return lock;
}

}  // namespace gavo::manager
